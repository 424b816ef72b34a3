/*
 * Recognises collection links and turns a paged service listing into one ordered item list.
 * ListCollection dispatches by link shape to the Rutube and VK readers. ListPages is the shared
 * paging step: it reads the first page, then either fetches the rest by index on several threads
 * or follows each page's `next` in turn, and at the end drops empty and repeated links under the
 * item cap.
 */
#include "extract/collection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <re2/re2.h>

#include "core/text.h"
#include "extract/collection_internal.h"
#include "extract/service.h"
#include "extract/url.h"

namespace korvel::extract {

void to_json(nlohmann::json& j, const CollectionItem& v) {
  j = nlohmann::json{{"url", v.url}, {"title", v.title}, {"thumbnail", v.thumbnail}, {"duration", v.duration}};
  if (!v.author.empty()) j["author"] = v.author;
}

void to_json(nlohmann::json& j, const Collection& v) {
  // `count` is the number of items kept, which for a partial listing can be below `total`; `total`
  // is written only with `partial` and may be -1.
  j = nlohmann::json{{"kind", "collection"}, {"platform", v.service},   {"title", v.title},
                     {"url", v.url},         {"count", v.items.size()}, {"items", v.items}};
  if (v.partial) {
    j["partial"] = true;
    j["total"] = v.total;
  }
}

namespace {

bool isOKCollection(const std::string& lowered) {
  if (!OnServiceHost("ok", lowered)) return false;
  static const RE2 re(
      R"((?:ok|odnoklassniki)\.ru/(?:video/(?:c\d+|playlist|channel)|[^/?#]+/video/c\d+|profile/\d+/video|group/\d+/video))");
  return RE2::PartialMatch(lowered, re);
}

}  // namespace

bool OnServiceHost(const char* service_id, const std::string& url) {
  const Service* service = FindService(service_id);
  auto parsed = ParseURL(url);
  return service != nullptr && parsed.ok() && Claims(*service, *parsed);
}

bool IsCollectionLink(const std::string& url) {
  const std::string lowered = ToLowerASCII(url);
  // The Rutube and VK parsers get the link as given, OK's pattern the lowered copy; YouTube's
  // patterns ignore case themselves.
  return RutubeCollectionOf(url).has_value() || VKCollectionOf(url).has_value() || isOKCollection(lowered) ||
         IsYouTubeCollection(url);
}

Result<Collection> ListCollection(const CancelToken& ctx, const std::string& url, ListingReach reach) {
  if (auto r = RutubeCollectionOf(url)) return ListRutubeCollection(ctx, *r, url, reach);
  if (auto v = VKCollectionOf(url)) return ListVKCollection(ctx, *v, url, reach);
  // OK links are recognised only to be refused; YouTube links, though IsCollectionLink accepts
  // them, fall through to the last error.
  if (isOKCollection(ToLowerASCII(url))) return Error(kOKCollectionsRefused);
  return Error("not a collection link: " + url);
}

int MaxPagesFor(ListingReach reach) { return reach == ListingReach::FirstPage ? 1 : kMaxListingPages; }

void MarkRest(Collection& c, ListingReach reach, const ListingRest& rest) {
  if (reach != ListingReach::FirstPage || !rest.more) return;
  c.partial = true;
  c.total = rest.total;
}

Result<std::vector<CollectionItem>> ListPages(const CancelToken& ctx, const PageFetcher& fetch_page, int concurrency,
                                              int max_pages, ListingRest* rest) {
  max_pages = std::max(max_pages, 1);
  KV_ASSIGN_OR_RETURN(ListingPage first, fetch_page(ctx, 0, ""));
  std::vector<std::vector<CollectionItem>> pages{std::move(first.items)};
  // Without a size from the service, the first page's item count stands in, so an empty first page
  // makes per_page 0 and no further page is read.
  const int64_t per_page = first.per_page > 0 ? first.per_page : static_cast<int64_t>(pages[0].size());
  ListingRest left{.total = first.total};

  if (first.total >= 0 && per_page > 0 && first.has_next) {
    // The total is known: every page is named by its index, so they can be
    // asked for together and put back in order.
    // Rounded up without adding first: the total is the service's word, INT64_MAX included.
    const int64_t all = first.total / per_page + (first.total % per_page != 0 ? 1 : 0);
    left.more = all > max_pages;
    int64_t count = std::min<int64_t>(all, max_pages);
    // Total 95 at 20 per page gives 5 pages; with max_pages 3 only 3 are kept and `more` is set. A
    // total of 0 still keeps the first page's slot.
    pages.resize(static_cast<size_t>(std::max<int64_t>(count, 1)));
    std::vector<std::optional<Error>> errors(pages.size());
    // char rather than bool: vector<bool> packs elements into shared bits, so workers writing
    // different indices would race. Each index is written only by the worker that drew it from
    // next_index.
    std::vector<char> fetched(pages.size(), 0);
    fetched[0] = 1;
    std::atomic<int64_t> gathered{static_cast<int64_t>(pages[0].size())};
    std::atomic<size_t> next_index{1};
    CancelToken stop = CancelToken::WithCancel(ctx);
    auto worker = [&] {
      for (size_t i = next_index++; i < pages.size(); i = next_index++) {
        // The cap is checked before a fetch, so pages drawn once it is reached stay unfetched and
        // are cut off below.
        if (stop.Done() || gathered.load() >= kMaxListingItems) return;
        auto page = fetch_page(stop, static_cast<int>(i), "");
        if (!page.ok()) {
          errors[i] = page.take_error();
          stop.Cancel();  // one failed page fails the listing: the others need not go on
          return;
        }
        gathered += static_cast<int64_t>(page->items.size());
        pages[i] = std::move(page->items);
        fetched[i] = 1;
      }
    };
    // The calling thread is one of the `n` workers, so n - 1 threads start; with only the first
    // page n is 0 and the call to worker returns at once.
    const size_t n = std::min<size_t>(std::max(concurrency, 1), pages.size() - 1);
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    if (ctx.Done()) return ctx.ErrOrCanceled();
    for (auto& e : errors) {
      // A page's own failure wins over the cancellation errors that stopping the other workers can
      // produce.
      if (e && !e->IsCancellation()) return *e;
    }
    for (auto& e : errors) {
      if (e) return *e;
    }
    // Enough items came before the rest was asked for: the listing ends at
    // the first page left unread.
    const auto unread = std::find(fetched.begin(), fetched.end(), 0);
    if (unread != fetched.end()) {
      // Pages fetched after the first gap are dropped too, so the items never skip a page.
      pages.resize(static_cast<size_t>(unread - fetched.begin()));
      left.more = true;
    }
  } else {
    ListingPage last = std::move(first);
    int64_t gathered = static_cast<int64_t>(pages[0].size());
    auto goesOn = [&] {
      return last.has_next && !last.next.empty() && per_page > 0 &&
             static_cast<int64_t>(pages.back().size()) >= per_page;
    };
    while (goesOn() && static_cast<int>(pages.size()) < max_pages && gathered < kMaxListingItems) {
      if (ctx.Done()) return ctx.ErrOrCanceled();
      KV_ASSIGN_OR_RETURN(ListingPage page, fetch_page(ctx, static_cast<int>(pages.size()), last.next));
      gathered += static_cast<int64_t>(page.items.size());
      pages.push_back(std::move(page.items));
      last = std::move(page);
    }
    // True only when the page or item limit, not the listing itself, ended the walk.
    left.more = goesOn();
  }
  std::vector<CollectionItem> out;
  std::set<std::string> seen;
  for (auto& page : pages) {
    for (auto& item : page) {
      // A list that shifts while it is read repeats an item across pages.
      if (item.url.empty() || !seen.insert(item.url).second) continue;
      // Duplicates are dropped before the cap is checked, so the cap counts distinct links; each
      // later page breaks again at its first new item, and `out` never grows past
      // kMaxListingItems.
      if (static_cast<int64_t>(out.size()) == kMaxListingItems) {
        left.more = true;
        break;
      }
      out.push_back(std::move(item));
    }
  }
  if (rest != nullptr) *rest = left;
  return out;
}

}  // namespace korvel::extract

namespace korvel::extract {

bool IsYouTubeCollection(const std::string& url) {
  // A watch link that also names a list is one video; a list's own page, or a
  // channel's, is the collection.
  static const RE2 re(
      R"((?i)(?:youtube\.com/(?:playlist\?(?:[^#]*&)?list=|@[^/?#]+|channel/UC[\w-]+|c/[^/?#]+|user/[^/?#]+)))");
  static const RE2 watch(R"((?i)(?:youtube\.com/(?:watch|shorts/|embed/|live/)|youtu\.be/))");
  // A watch, shorts, embed, live or youtu.be address is one video even when its query names a
  // list, so the second pattern vetoes the first.
  return OnServiceHost("youtube", url) && RE2::PartialMatch(url, re) && !RE2::PartialMatch(url, watch);
}

}  // namespace korvel::extract
