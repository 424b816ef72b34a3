// Playlists, channels, shows and tags: link recognition, paging, and the
// listings of the imitated services.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extract/collection.h"
#include "extract/collection_internal.h"
#include "support/collection_imitation.h"
#include "support/routed_imitation.h"
#include "support/service_imitation.h"

namespace korvel::extract {
namespace {

using testing::CollectionLinks;
using testing::ServiceImitation;

// IsCollectionLink separates links to a list of videos (playlists, channels, shows, tags, user
// pages) from links to one video on the same services; only the host and path shape decide.
TEST(CollectionLinks, RecognisedFormsAndVideoLinksApart) {
  struct Case {
    const char* link;
    bool collection;
  };
  // A YouTube watch link counts as one video even when it carries a list parameter; only the
  // /playlist and @name forms are lists.
  const Case cases[] = {
      {"https://rutube.ru/plst/5005/", true},
      {"https://rutube.ru/channel/7007/", true},
      {"https://rutube.ru/channel/7007/shorts/", true},
      {"https://rutube.ru/u/semerka/", true},
      {"https://rutube.ru/metainfo/tv/8008/", true},
      {"https://rutube.ru/tags/video/9009/", true},
      {"https://vk.com/video/playlist/-220754053_7", true},
      {"https://vkvideo.ru/playlist/-220754053_7", true},
      {"https://vk.com/video/@korvelclub", true},
      {"https://vkvideo.ru/@korvelclub", true},
      {"https://vk.com/videos-220754053", true},
      {"https://ok.ru/video/c1234567", true},
      {"https://www.youtube.com/playlist?list=PLabcdefghijk", true},
      {"https://www.youtube.com/@somechannel", true},
      {"https://rutube.ru/video/7c4a3b1f9e2d4c6a8b0e1f2a3b4c5d6e/", false},
      {"https://vk.com/video-220754053_456243197", false},
      {"https://vkvideo.ru/video-220754053_456243197", false},
      {"https://ok.ru/video/7418393593475", false},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PLabcdefghijk", false},
      // A list is recognised on the hosts its service's videos are: a
      // subdomain, case aside, but no host that merely contains the name,
      // and no service's list named in another site's link.
      {"https://M.RUTUBE.RU/plst/5005/", true},
      {"https://m.vk.com/video/playlist/-220754053_7", true},
      {"https://m.ok.ru/video/c1234567", true},
      {"https://notrutube.ru/plst/5005/", false},
      {"https://example.com/?u=rutube.ru/plst/5005", false},
      {"https://notvk.com/video/playlist/-220754053_7", false},
      {"https://myok.ru/video/c1234567", false},
      {"https://notyoutube.com/playlist?list=PLabcdefghijk", false},
  };
  // Streamed with each link, so a failure names the form that broke.
  for (const auto& c : cases) EXPECT_EQ(IsCollectionLink(c.link), c.collection) << c.link;

  // The shorts tab is recognised whatever the case of its path segment.
  auto tab = RutubeCollectionOf("https://rutube.ru/channel/7007/SHORTS/");
  ASSERT_TRUE(tab);
  EXPECT_TRUE(tab->shorts);
  // A VK playlist link becomes the section "playlist_" plus the number after the underscore; the
  // owner part -1 is not in it.
  EXPECT_EQ(VKCollectionOf("https://vk.com/video/playlist/-1_22")->section, "playlist_22");
}

// A listing of `total` numbered items in pages of `per` that the fetcher
// makes up; `shape` changes how the pages describe themselves.
struct FakeListing {
  int total = 0;
  int per = 10;
  // When set, every page states the total, and these tests pair it with pages fetched by index, so
  // the next-link check below is skipped.
  bool tells_total = false;
  bool drop_next = false;      // pages say has_next but name no next page
  int lie_has_next_until = 0;  // has_next stays true up to this page even after a short one
  // Atomic because ListPages may call the listing from several threads at once.
  std::atomic<int> calls{0};

  // Pages are numbered from 0, and page i holds items i*per+1 through min(total, (i+1)*per); with
  // total 25 and per 10, page 2 holds u21 to u25.
  Result<ListingPage> operator()(const CancelToken&, int index, const std::string& next) {
    ++calls;
    if (index > 0 && !tells_total) {
      // Only chained paging must pass on the name that the previous page gave.
      EXPECT_EQ(next, "p" + std::to_string(index)) << "pages follow their next link";
    }
    if (tells_total) {
      // Later pages answer first, so joining them in arrival order would mix them up.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0, 30 - index * 3)));
    }
    ListingPage p;
    for (int n = index * per + 1; n <= std::min(total, (index + 1) * per); ++n) {
      p.items.push_back({.url = "u" + std::to_string(n), .title = "t" + std::to_string(n)});
    }
    // With total 25, per 10 and lie_has_next_until 9, page 2 gives 30 < 25 false but 3 < 9 true,
    // so has_next stays true after a short page.
    const bool more = (index + 1) * per < total || index + 1 < lie_has_next_until;
    p.has_next = more;
    if (more && !drop_next) p.next = "p" + std::to_string(index + 1);
    p.per_page = per;
    if (tells_total) p.total = total;
    return p;
  }
};

std::vector<std::string> urls(const std::vector<CollectionItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.url);
  return out;
}

TEST(ListPages, EndsWhereTheListingEnds) {
  struct Case {
    const char* what;
    int total, per;
    bool drop_next;
    int lie_until;
    size_t items;
    int calls;
  };
  // Listing stops when has_next is false, when a page comes back shorter than its page size even
  // though has_next is true, or when no next page is named. In that last case only the first
  // page's ten items are kept.
  const Case cases[] = {
      {"has_next false on the last full page", 30, 10, false, 0, 30, 3},
      {"a short last page", 25, 10, false, 0, 25, 3},
      {"a short page that still says has_next", 25, 10, false, 9, 25, 3},
      {"has_next without a next page", 25, 10, true, 0, 10, 1},
      {"one empty page", 0, 10, false, 0, 0, 1},
  };
  for (const auto& c : cases) {
    FakeListing l;
    l.total = c.total;
    l.per = c.per;
    l.drop_next = c.drop_next;
    l.lie_has_next_until = c.lie_until;
    // std::ref passes the listing itself, so calls is counted on l; FakeListing holds an atomic
    // and cannot be copied.
    auto items = ListPages(CancelToken(), std::ref(l));
    ASSERT_TRUE(items.ok()) << c.what;
    EXPECT_EQ(items->size(), c.items) << c.what;
    EXPECT_EQ(l.calls.load(), c.calls) << c.what;
  }
}

TEST(ListPages, PagesFetchedTogetherKeepTheCollectionsOrder) {
  FakeListing l;
  l.total = 95;
  l.tells_total = true;
  // With the total stated on every page, the 95 items come back in index order although later
  // pages answer sooner.
  auto items = ListPages(CancelToken(), std::ref(l), 4);
  ASSERT_TRUE(items.ok()) << items.error().message();
  ASSERT_EQ(items->size(), 95u);
  for (int n = 1; n <= 95; ++n) ASSERT_EQ((*items)[n - 1].url, "u" + std::to_string(n));
  // Ten calls, since 95 items at 10 a page need pages 0 through 9.
  EXPECT_EQ(l.calls.load(), 10);
}

// A first page alone says whether others follow and how many items there are in all.
TEST(ListPages, FirstPageAloneTellsWhatIsLeft) {
  struct Case {
    const char* what;
    int total;
    bool tells_total;
    int max_pages;
    size_t items;
    bool more;
    int64_t total_seen;
  };
  // With max_pages 1 only the first page is read. rest.more tells whether more exist, and
  // rest.total is the stated total, or -1 when pages do not state one; a short first page of 4
  // leaves nothing more.
  const Case cases[] = {
      {"pages by index, first alone", 95, true, 1, 10, true, 95},
      {"pages by index, all", 95, true, kMaxListingPages, 95, false, 95},
      {"pages one after another, first alone", 30, false, 1, 10, true, -1},
      {"a single page", 10, false, 1, 10, false, -1},
      {"a single short page", 4, true, 1, 4, false, 4},
  };
  for (const auto& c : cases) {
    FakeListing l;
    l.total = c.total;
    l.tells_total = c.tells_total;
    ListingRest rest;
    auto items = ListPages(CancelToken(), std::ref(l), 4, c.max_pages, &rest);
    ASSERT_TRUE(items.ok()) << c.what;
    EXPECT_EQ(items->size(), c.items) << c.what;
    EXPECT_EQ(rest.more, c.more) << c.what;
    EXPECT_EQ(rest.total, c.total_seen) << c.what;
  }
}

// A first page may claim any total and page size: the listing still reads
// pages by index up to its limit and says that more were there.
TEST(ListPages, AnyTotalAndPageSizeStayWithinTheLimit) {
  struct Case {
    int64_t total, per_page;
    int calls;
    bool more;
  } cases[] = {
      {INT64_MAX, 10, 3, true},
      {5, INT64_MAX, 1, false},
      {INT64_MAX, INT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    auto claiming = [&](const CancelToken&, int index, const std::string&) -> Result<ListingPage> {
      ++calls;
      ListingPage p{.has_next = true, .total = c.total, .per_page = c.per_page};
      for (int n = 0; n < 10; ++n) p.items.push_back({.url = "u" + std::to_string(index * 10 + n)});
      return p;
    };
    ListingRest rest;
    // The last two arguments cap the pages read at 3 and receive what is left in rest.
    auto items = ListPages(CancelToken(), claiming, 2, 3, &rest);
    ASSERT_TRUE(items.ok()) << c.total << "/" << c.per_page;
    EXPECT_EQ(items->size(), static_cast<size_t>(10 * c.calls)) << c.total << "/" << c.per_page;
    EXPECT_EQ(calls.load(), c.calls) << c.total << "/" << c.per_page;
    EXPECT_EQ(rest.more, c.more) << c.total << "/" << c.per_page;
    // The claimed total is reported back unchanged, however large.
    EXPECT_EQ(rest.total, c.total);
  }
}

// However many pages and items a service offers, a listing keeps the first
// items up to its limit, in order, asks for little more than those, and says
// that more were there.
TEST(ListPages, KeepsAtMostTheItemLimitInOrder) {
  for (bool tells_total : {true, false}) {
    std::atomic<int> calls{0};
    const int64_t per = 1000;
    // Every page claims more follow and names a next one, and when a total is stated it is three
    // times the item limit, so only the limit can stop the listing.
    auto endless = [&](const CancelToken&, int index, const std::string&) -> Result<ListingPage> {
      ++calls;
      ListingPage p{.has_next = true,
                    .next = "p" + std::to_string(index + 1),
                    .total = tells_total ? 3 * kMaxListingItems : -1,
                    .per_page = per};
      for (int64_t n = 0; n < per; ++n) p.items.push_back({.url = "u" + std::to_string(index * per + n)});
      return p;
    };
    ListingRest rest;
    auto items = ListPages(CancelToken(), endless, 4, kMaxListingPages, &rest);
    ASSERT_TRUE(items.ok()) << tells_total;
    ASSERT_EQ(static_cast<int64_t>(items->size()), kMaxListingItems) << tells_total;
    // Checking every 997th item shows the order without comparing every entry.
    for (int64_t n = 0; n < kMaxListingItems; n += 997) ASSERT_EQ((*items)[n].url, "u" + std::to_string(n));
    EXPECT_EQ(items->back().url, "u" + std::to_string(kMaxListingItems - 1)) << tells_total;
    EXPECT_TRUE(rest.more) << tells_total;
    // Calls may exceed the pages the item limit needs by at most four.
    EXPECT_LE(calls.load(), kMaxListingItems / per + 4) << tells_total;
  }
}

TEST(ListPages, OneFailedPageFailsTheListingAndRepeatsAreDropped) {
  // The fourth page (index 3) of five fails, and the whole listing fails with that page's message
  // unchanged.
  auto failing = [](const CancelToken&, int index, const std::string&) -> Result<ListingPage> {
    if (index == 3) return Error("GET page 4 -> 502");
    ListingPage p{.has_next = true, .total = 50, .per_page = 10};
    for (int n = 0; n < 10; ++n) p.items.push_back({.url = "u" + std::to_string(index * 10 + n)});
    return p;
  };
  auto items = ListPages(CancelToken(), failing, 3);
  ASSERT_FALSE(items.ok());
  EXPECT_EQ(items.error().message(), "GET page 4 -> 502");

  // A list that shifted between two pages repeats its boundary item.
  auto shifting = [](const CancelToken&, int index, const std::string&) -> Result<ListingPage> {
    // Only the first page says more follow; "b" sits on both pages yet appears once in the result.
    ListingPage p{.has_next = index == 0, .next = "x", .per_page = 2};
    p.items = index == 0 ? std::vector<CollectionItem>{{.url = "a"}, {.url = "b"}}
                         : std::vector<CollectionItem>{{.url = "b"}, {.url = "c"}};
    return p;
  };
  auto once = ListPages(CancelToken(), shifting);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(urls(*once), (std::vector<std::string>{"a", "b", "c"}));
}

class Listings : public ::testing::Test {
 protected:
  // One routed imitation of the services, made without media, serves the whole suite and is
  // stopped after its last test.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = false}); }
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }
  // Shared by every test in the suite.
  static ServiceImitation* imitation_;
};
ServiceImitation* Listings::imitation_ = nullptr;

TEST_F(Listings, EveryLinkFormListsItsVideosInOrder) {
  struct Case {
    std::string link;
    std::string service;
    std::string title;
    size_t count;
    std::string first_title;
    std::string last_title;
  };
  // Several forms of one channel link (/channel/7007/, its /videos/ tab, /u/semerka/) give the
  // same 45 videos, while its shorts tab is a list of its own with its own title.
  const Case cases[] = {
      {"https://rutube.ru/plst/5005/", "rutube", "Весна: лучшее за год", 5, "Первый день весны", "Майские грозы"},
      {"https://rutube.ru/plst/5006/", "rutube", "Плейлист 5006", 45, "Видео 1 из plst5006", "Видео 45 из plst5006"},
      {"https://rutube.ru/channel/7007/", "rutube", "Канал Семь", 45, "Видео 1 из person7007",
       "Видео 45 из person7007"},
      {"https://rutube.ru/channel/7007/videos/", "rutube", "Канал Семь", 45, "Видео 1 из person7007",
       "Видео 45 из person7007"},
      {"https://rutube.ru/channel/7007/shorts/", "rutube", "Канал Семь — Shorts", 3, "Видео 1 из shorts7007",
       "Видео 3 из shorts7007"},
      {"https://rutube.ru/u/semerka/", "rutube", "Канал Семь", 45, "Видео 1 из person7007", "Видео 45 из person7007"},
      {"https://rutube.ru/metainfo/tv/8008/", "rutube", "Шоу «Восемь»", 25, "Видео 1 из tv8008", "Видео 25 из tv8008"},
      // The second entry has no video address and is left out.
      {"https://rutube.ru/tags/video/9009/", "rutube", "Rutube: тег 9009", 2, "Видео 1 из tag9009",
       "Видео 3 из tag9009"},
      {"https://vk.com/video/playlist/-220754053_7", "vk_video", "Лучшее & новое", 5, "Ролик \"1\" & друзья",
       "Ролик \"5\" & друзья"},
      {"https://vkvideo.ru/playlist/-220754053_7", "vk_video", "Лучшее & новое", 5, "Ролик \"1\" & друзья",
       "Ролик \"5\" & друзья"},
      {"https://vk.com/videos-220754053", "vk_video", "VK: видео -220754053", 130, "Ролик \"1\" & друзья",
       "Ролик \"130\" & друзья"},
      {"https://vk.com/video/@korvelclub", "vk_video", "VK: @korvelclub", 130, "Ролик \"1\" & друзья",
       "Ролик \"130\" & друзья"},
      {"https://vkvideo.ru/@korvelclub", "vk_video", "VK: @korvelclub", 130, "Ролик \"1\" & друзья",
       "Ролик \"130\" & друзья"},
  };
  for (const auto& c : cases) {
    auto got = ListCollection(CancelToken(), c.link);
    ASSERT_TRUE(got.ok()) << c.link << ": " << got.error().message();
    EXPECT_EQ(got->service, c.service) << c.link;
    EXPECT_EQ(got->title, c.title) << c.link;
    // Asserted, so front and back are never read from an empty list.
    ASSERT_EQ(got->items.size(), c.count) << c.link;
    EXPECT_EQ(got->items.front().title, c.first_title) << c.link;
    EXPECT_EQ(got->items.back().title, c.last_title) << c.link;
  }
}

// The page shows a long list's first page at once and asks for the rest;
// the record says so. A list of one page is whole either way.
TEST_F(Listings, FirstPageOfALongListSaysMoreFollow) {
  struct Case {
    std::string link;
    size_t whole;
  };
  const Case cases[] = {{"https://rutube.ru/channel/7007/", 45},
                        {"https://vk.com/videos-220754053", 130},
                        {"https://rutube.ru/plst/5005/", 5}};
  for (const auto& c : cases) {
    // FirstPage reads only the head of the list; the whole listing serves as the reference.
    auto first = ListCollection(CancelToken(), c.link, ListingReach::FirstPage);
    ASSERT_TRUE(first.ok()) << c.link << ": " << first.error().message();
    auto whole = ListCollection(CancelToken(), c.link);
    ASSERT_TRUE(whole.ok()) << c.link << ": " << whole.error().message();
    ASSERT_EQ(whole->items.size(), c.whole) << c.link;
    EXPECT_EQ(first->title, whole->title) << c.link;
    nlohmann::json fj = *first, wj = *whole;
    EXPECT_FALSE(wj.contains("partial")) << c.link;
    // A list whose first page already holds everything, like playlist 5005 with 5 items, writes no
    // partial key.
    if (first->items.size() == c.whole) {
      EXPECT_FALSE(fj.contains("partial")) << c.link;
      continue;
    }
    ASSERT_FALSE(first->items.empty()) << c.link;
    EXPECT_EQ(fj["partial"], true) << c.link;
    // A partial record carries the whole list's total and the count of items it actually holds.
    EXPECT_EQ(fj["total"], c.whole) << c.link;
    EXPECT_EQ(fj["count"], first->items.size()) << c.link;
    // The first page is the head of the whole list.
    for (size_t i = 0; i < first->items.size(); ++i) EXPECT_EQ(first->items[i], whole->items[i]) << c.link;
  }
}

TEST_F(Listings, ItemsCarryTheirLinkDurationAndPreview) {
  auto rutube = ListCollection(CancelToken(), CollectionLinks::RutubePlaylist());
  ASSERT_TRUE(rutube.ok()) << rutube.error().message();
  // The second item, at index 1, is number 2 in its item link.
  const auto& r = rutube->items[1];
  EXPECT_EQ(r.url, CollectionLinks::RutubeItemLink("plst5005", 2));
  EXPECT_DOUBLE_EQ(r.duration, 5);
  EXPECT_EQ(r.author, "Канал Семь");
  EXPECT_NE(r.thumbnail.find("https://pic.rutube.ru/"), std::string::npos);

  auto vk = ListCollection(CancelToken(), "https://vk.com/video/playlist/-220754053_7");
  ASSERT_TRUE(vk.ok()) << vk.error().message();
  EXPECT_EQ(vk->items[0].url, "https://vk.com/video-220754053_456240001");
  // The VK item link is built from owner and video ids on the vk.com host, even though vkvideo.ru
  // links also list.
  EXPECT_EQ(vk->items[0].thumbnail, "https://sun9-1.userapi.com/impg/thumb1.jpg");
  EXPECT_DOUBLE_EQ(vk->items[0].duration, 11);

  nlohmann::json j = *vk;
  // A collection's JSON carries kind "collection" and a count equal to its items.
  EXPECT_EQ(j["kind"], "collection");
  EXPECT_EQ(j["count"], 5);
  EXPECT_EQ(j["items"][4]["url"], "https://vk.com/video-220754053_456240005");
}

TEST_F(Listings, RefusalsAreClearErrors) {
  struct Case {
    const char* link;
    std::string error;
  };
  // Each refusal gives a fixed message; a failed VK listing appends its code in parentheses.
  const Case cases[] = {
      {"https://vk.com/videos-1", kVKLoginRequired},
      {"https://vk.com/video/playlist/-220754053_99", std::string(kVKListingFailed) + " (код 8)"},
      {"https://ok.ru/video/c1234567", kOKCollectionsRefused},
  };
  for (const auto& c : cases) {
    auto got = ListCollection(CancelToken(), c.link);
    ASSERT_FALSE(got.ok()) << c.link;
    EXPECT_EQ(got.error().message(), c.error) << c.link;
  }
  // A missing playlist's message names the 404 status somewhere in its text.
  auto missing = ListCollection(CancelToken(), "https://rutube.ru/plst/404/");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace korvel::extract
