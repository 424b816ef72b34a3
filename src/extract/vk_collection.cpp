#include <re2/re2.h>

#include "extract/collection_internal.h"
#include "extract/json_read.h"
#include "extract/url.h"
#include "extract/vkvideo_internal.h"

namespace korvel::extract {

namespace {

// The few character references VK leaves in titles.
std::string decodeEntities(std::string s) {
  static const std::pair<const char*, const char*> refs[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : refs) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + std::string(from).size()) {
      out.append(s, pos, hit - pos);
      out += to;
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

std::string idText(const nlohmann::json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return {};
}

// "0" or 0 is a plain answer; anything else is VK's refusal code.
std::string codeOf(const nlohmann::json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return "?";
}

}  // namespace

std::optional<VKCollectionLink> VKCollectionOf(const std::string& url) {
  static const RE2 playlist(R"((?i)(?:vk\.com|vk\.ru|vkvideo\.ru)/(?:video/)?playlist/(-?\d+)_(\d+))");
  static const RE2 videos(R"((?i)(?:vk\.com|vk\.ru)/videos(-?\d+)(?:[/?#]|$))");
  static const RE2 named(R"((?i)(?:(?:vk\.com|vk\.ru)/video/|vkvideo\.ru/)@([A-Za-z0-9_.]+))");
  // VK video's hosts; its descriptor asks nothing of the path.
  if (!OnServiceHost("vk_video", url)) return std::nullopt;
  std::string owner, number, name;
  if (RE2::PartialMatch(url, playlist, &owner, &number)) return VKCollectionLink{owner, "", "playlist_" + number};
  if (RE2::PartialMatch(url, videos, &owner)) return VKCollectionLink{owner, "", "all"};
  if (RE2::PartialMatch(url, named, &name)) return VKCollectionLink{"", name, "all"};
  return std::nullopt;
}

std::string VKListingURL(const std::string& owner, const std::string& section, int64_t offset) {
  return std::string("https://") + kVKHost + "/al_video.php?act=load_videos_silent&al=1&oid=" + QueryEscape(owner) +
         "&offset=" + std::to_string(offset) + "&section=" + QueryEscape(section);
}

Result<VKListing> ParseVKListing(const std::string& body, const std::string& section) {
  std::string text = body;
  if (text.rfind("<!--", 0) == 0) text.erase(0, 4);  // VK's answers to its own pages start so
  auto doc = ParseJSON(text);
  if (!doc.ok() || !doc->is_object()) return Error(std::string(kVKListingFailed) + ": ответ не разобран");
  auto payload = doc->find("payload");
  if (payload == doc->end() || !payload->is_array() || payload->empty()) {
    return Error(std::string(kVKListingFailed) + ": ответ без данных");
  }
  const std::string code = codeOf((*payload)[0]);
  if (code == "3") return Error(kVKLoginRequired);
  if (code != "0") return Error(std::string(kVKListingFailed) + " (код " + code + ")");
  if (payload->size() < 2 || !(*payload)[1].is_array() || (*payload)[1].empty()) {
    return Error(std::string(kVKListingFailed) + ": ответ без данных");
  }
  nlohmann::json sections = (*payload)[1][0];
  if (sections.is_string()) {  // sometimes the object comes as JSON text
    auto inner = ParseJSON(sections.get<std::string>());
    if (!inner.ok()) return Error(std::string(kVKListingFailed) + ": ответ не разобран");
    sections = std::move(*inner);
  }
  if (!sections.is_object()) return Error(std::string(kVKListingFailed) + ": ответ без данных");
  auto sec = sections.find(section);
  if (sec == sections.end() || !sec->is_object()) return Error(std::string(kVKListingFailed) + ": нет такого списка");

  VKListing out;
  if (auto t = sec->find("title"); t != sec->end() && t->is_string()) out.title = decodeEntities(t->get<std::string>());
  if (auto n = sec->find("count"); n != sec->end() && n->is_number_integer()) out.page.total = n->get<int64_t>();
  auto list = sec->find("list");
  if (list != sec->end() && list->is_array()) {
    for (const auto& v : *list) {
      // [owner, number, preview, title, flags, duration, ...]
      if (!v.is_array() || v.size() < 2) continue;
      std::string owner = idText(v[0]);
      std::string number = idText(v[1]);
      if (owner.empty() || number.empty()) continue;
      CollectionItem item;
      item.url = std::string("https://") + kVKHost + "/video" + owner + "_" + number;
      if (v.size() > 2 && v[2].is_string()) item.thumbnail = unescapeJSONURL(v[2].get<std::string>());
      if (v.size() > 3 && v[3].is_string()) item.title = decodeEntities(v[3].get<std::string>());
      if (item.title.empty()) item.title = "VK видео";
      if (v.size() > 5 && v[5].is_number()) item.duration = v[5].get<double>();
      out.page.items.push_back(std::move(item));
    }
  }
  out.page.per_page = static_cast<int64_t>(out.page.items.size());
  return out;
}

std::string VKOwnerInPage(const std::string& html) {
  static const RE2 inState(R"re("(?:oid|owner_id|ownerId)"\s*:\s*"?(-?\d+))re");
  static const RE2 inLink(R"(/videos(-?\d+))");
  std::string id;
  if (RE2::PartialMatch(html, inState, &id) || RE2::PartialMatch(html, inLink, &id)) return id;
  return {};
}

Result<Collection> ListVKCollection(const CancelToken& ctx, VKCollectionLink link, const std::string& url,
                                    ListingReach reach) {
  if (link.owner.empty()) {
    auto page = VKGet(ctx, url);
    if (!page.ok()) return Error::Wrap("vk_video: channel page: ", page.take_error());
    link.owner = VKOwnerInPage(*page);
    if (link.owner.empty()) return Error("vk_video: owner id not found in the page");
  }
  Collection c;
  c.service = "vk_video";
  c.url = url;
  int64_t per_page = 0;  // set by the first page, before any other is asked for
  ListingRest rest;
  auto items = ListPages(
      ctx,
      [&](const CancelToken& t, int index, const std::string&) -> Result<ListingPage> {
        auto body = VKGet(t, VKListingURL(link.owner, link.section, index * per_page));
        if (!body.ok()) return Error::Wrap("vk_video: listing: ", body.take_error());
        KV_ASSIGN_OR_RETURN(VKListing listing, ParseVKListing(*body, link.section));
        if (index == 0) {
          per_page = listing.page.per_page;
          c.title = listing.title;
        }
        const int64_t reached = index * per_page + static_cast<int64_t>(listing.page.items.size());
        listing.page.has_next = listing.page.total > reached && !listing.page.items.empty();
        if (listing.page.has_next) listing.page.next = std::to_string(reached);
        return std::move(listing.page);
      },
      kListingConcurrency, MaxPagesFor(reach), &rest);
  if (!items.ok()) return items.take_error();
  c.items = std::move(*items);
  MarkRest(c, reach, rest);
  if (c.title.empty()) c.title = link.name.empty() ? "VK: видео " + link.owner : "VK: @" + link.name;
  return c;
}

}  // namespace korvel::extract
