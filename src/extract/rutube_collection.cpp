#include <re2/re2.h>

#include "core/text.h"
#include "extract/collection_internal.h"
#include "extract/json_read.h"
#include "extract/url.h"
#include "fetch/client.h"

namespace korvel::extract {

namespace {

constexpr const char* kRutubeRoot = "https://rutube.ru/";
constexpr const char* kRutubeAPI = "https://rutube.ru/api/";

std::string numberText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return {};
}

// A member's text, or empty when it is absent or not text.
std::string textOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string absoluteLink(const std::string& link) {
  if (link.rfind("https://", 0) == 0 || link.rfind("http://", 0) == 0) return link;
  if (link.rfind("//", 0) == 0) return "https:" + link;
  if (!link.empty() && link[0] == '/') return std::string("https://rutube.ru") + link;
  return link;
}

// The collection's name from its description; empty when it cannot be had.
std::string fetchTitle(const CancelToken& ctx, const std::string& address, const char* key) {
  auto body = fetch::GetBytes(ctx, address, kRutubeRoot);
  if (!body.ok()) return {};
  auto doc = ParseJSON(*body);
  return doc.ok() ? textOf(*doc, key) : std::string();
}

}  // namespace

std::optional<RutubeCollectionLink> RutubeCollectionOf(const std::string& url) {
  static const RE2 playlist(R"((?i)rutube\.ru/plst/(\d+))");
  static const RE2 channel(R"((?i)rutube\.ru/channel/(\d+)(?:/(videos|shorts))?)");
  static const RE2 user(R"((?i)rutube\.ru/u/([A-Za-z0-9_.-]+))");
  static const RE2 tv(R"((?i)rutube\.ru/metainfo/tv/(\d+))");
  static const RE2 tag(R"((?i)rutube\.ru/tags/video/(\d+))");
  using Kind = RutubeCollectionLink::Kind;
  if (!OnServiceHost("rutube", url)) return std::nullopt;
  std::string id, tab;
  if (RE2::PartialMatch(url, playlist, &id)) return RutubeCollectionLink{Kind::Playlist, id};
  if (RE2::PartialMatch(url, channel, &id, &tab)) {
    return RutubeCollectionLink{Kind::Channel, id, ToLowerASCII(tab) == "shorts"};
  }
  if (RE2::PartialMatch(url, user, &id)) return RutubeCollectionLink{Kind::User, id};
  if (RE2::PartialMatch(url, tv, &id)) return RutubeCollectionLink{Kind::TV, id};
  if (RE2::PartialMatch(url, tag, &id)) return RutubeCollectionLink{Kind::Tag, id};
  return std::nullopt;
}

std::string RutubeListingURL(const RutubeCollectionLink& link, int index) {
  const std::string page = std::to_string(index + 1);
  using Kind = RutubeCollectionLink::Kind;
  switch (link.kind) {
    case Kind::Playlist:
      return std::string(kRutubeAPI) + "playlist/custom/" + link.id + "/videos/?page=" + page;
    case Kind::Channel:
    case Kind::User:
      // The shorts tab is the same listing narrowed to short videos.
      return std::string(kRutubeAPI) + "video/person/" + link.id + "/?page=" + page +
             (link.shorts ? "&origin__type=rshorts" : "");
    case Kind::TV:
      return std::string(kRutubeAPI) + "metainfo/tv/" + link.id + "/video/?page=" + page;
    case Kind::Tag:
      return std::string(kRutubeAPI) + "tags/video/" + link.id + "/?page=" + page;
  }
  return {};
}

Result<ListingPage> ParseRutubePage(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return Error::Wrap("rutube: decode listing: ", doc.take_error());
  KV_TRY(ExpectObject(*doc, "listing"));
  ListingPage page;
  if (doc->is_null()) return page;
  const nlohmann::json& d = *doc;
  if (auto it = d.find("has_next"); it != d.end() && it->is_boolean()) page.has_next = it->get<bool>();
  page.next = textOf(d, "next");
  KV_TRY(ReadInt64(d, "per_page", page.per_page));
  KV_TRY(ReadInt64(d, "count", page.total));
  KV_ASSIGN_OR_RETURN(const nlohmann::json* results, ReadArray(d, "results"));
  if (results == nullptr) return page;
  for (const auto& r : *results) {
    std::string link = textOf(r, "video_url");
    if (link.empty()) continue;  // a removed or hidden video leaves an entry without an address
    CollectionItem item;
    item.url = absoluteLink(link);
    item.title = textOf(r, "title");
    if (item.title.empty()) item.title = "RuTube видео " + numberText(r.value("id", nlohmann::json()));
    item.thumbnail = textOf(r, "thumbnail_url");
    if (auto it = r.find("duration"); it != r.end() && it->is_number()) item.duration = it->get<double>();
    if (auto it = r.find("author"); it != r.end()) item.author = textOf(*it, "name");
    page.items.push_back(std::move(item));
  }
  return page;
}

std::string RutubeChannelInPage(const std::string& html) {
  static const RE2 inState(R"re("(?:channel_id|channelId)"\s*:\s*"?(\d+))re");
  static const RE2 inLink(R"(rutube\.ru/(?:channel|video/person)/(\d+))");
  std::string id;
  if (RE2::PartialMatch(html, inState, &id) || RE2::PartialMatch(html, inLink, &id)) return id;
  return {};
}

Result<Collection> ListRutubeCollection(const CancelToken& ctx, RutubeCollectionLink link, const std::string& url,
                                        ListingReach reach) {
  using Kind = RutubeCollectionLink::Kind;
  if (link.kind == Kind::User) {
    auto page = fetch::GetBytes(ctx, std::string(kRutubeRoot) + "u/" + link.id + "/", kRutubeRoot);
    if (!page.ok()) return Error::Wrap("rutube: channel page: ", page.take_error());
    std::string id = RutubeChannelInPage(*page);
    if (id.empty()) return Error("rutube: channel id not found in the page");
    link.id = id;
  }
  Collection c;
  c.service = "rutube";
  c.url = url;
  // The title has an address of its own.
  std::string title_address, title_key = "name";
  switch (link.kind) {
    case Kind::Playlist:
      title_address = std::string(kRutubeAPI) + "playlist/custom/" + link.id + "/";
      title_key = "title";
      break;
    case Kind::Channel:
    case Kind::User:
      title_address = std::string(kRutubeAPI) + "profile/user/" + link.id + "/";
      break;
    case Kind::TV:
      title_address = std::string(kRutubeAPI) + "metainfo/tv/" + link.id + "/";
      break;
    case Kind::Tag:
      break;
  }
  // Asked before the pages, not beside them: two first handshakes with one
  // host at once race inside the TLS library's shared session cache.
  if (!title_address.empty()) c.title = fetchTitle(ctx, title_address, title_key.c_str());
  ListingRest rest;
  auto items = ListPages(
      ctx,
      [&link](const CancelToken& t, int index, const std::string& next) -> Result<ListingPage> {
        // A page asked for by index is named by its number; one that follows
        // another by the address that one gave.
        const std::string address = next.empty() ? RutubeListingURL(link, index) : next;
        auto body = fetch::GetBytes(t, address, kRutubeRoot);
        if (!body.ok()) return body.take_error();
        return ParseRutubePage(*body);
      },
      kListingConcurrency, MaxPagesFor(reach), &rest);
  if (!items.ok()) return Error::Wrap("rutube: listing: ", items.take_error());
  if (ctx.Done()) return ctx.ErrOrCanceled();
  if (!c.title.empty() && link.shorts) c.title += " — Shorts";
  if (c.title.empty()) c.title = link.kind == Kind::Tag ? "Rutube: тег " + link.id : "Rutube: список " + link.id;
  c.items = std::move(*items);
  MarkRest(c, reach, rest);
  return c;
}

}  // namespace korvel::extract
