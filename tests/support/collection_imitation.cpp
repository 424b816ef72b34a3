/*
 * Imitates the collection listings of rutube.ru and the video sections of vk.com and vkvideo.ru
 * for tests. ServeCollection decides from host and path whether a request is a listing request,
 * waits if asked, and hands it to that site's handler. The rutube side builds pages from a fixed
 * table of listings keyed by kind and number and gives each item a 32-character id from itemID;
 * RutubeItemLink and RutubeItemTitle rebuild the same ids and titles, so tests can predict what a
 * listing returns. The vk side answers the silent video-load request with fixed counts and the
 * owner pages with a small HTML page. CollectionVideoOptions maps an item id back to a
 * play-options file name by its head.
 */
#include "support/collection_imitation.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace korvel::testing {

namespace {

using json = nlohmann::json;

struct RutubeListing {
  int count = 0;
  // Every listing in the table keeps this default.
  int per_page = 20;
  bool tells_total = false;  // "count" in the answer
  int removed = 0;           // the item (1-based) whose video was taken down
  int without_address = 0;   // the item (1-based) listed without "video_url"
};

// Built once on first use; each key is a kind followed by the number that appears in the request
// path, which itemID reads back from the first digit on.
const std::map<std::string, RutubeListing>& rutubeListings() {
  static const std::map<std::string, RutubeListing> listings{
      {"plst5005", {.count = 5}},
      {"plst5006", {.count = 45}},
      {"plst5007", {.count = 4, .removed = 2}},
      {"person7007", {.count = 45, .tells_total = true}},
      {"shorts7007", {.count = 3}},
      {"person1000", {.count = 1000, .tells_total = true}},
      {"tv8008", {.count = 25}},
      {"tag9009", {.count = 3, .without_address = 2}},
  };
  return listings;
}

const char* const kPlaylistTitles[] = {"Первый день весны", "Ручьи: 10 минут тишины", "Ледоход на Волге",
                                       "Скворцы прилетели", "Майские грозы"};

std::string itemID(const std::string& listing, int n, bool removed) {
  // 32 hexadecimal digits: a fixed head, the listing's number, the item's.
  char buf[64];
  // Worked example: itemID("plst5005", 3, false) is the first head, then 5005 as eight hex digits
  // "0000138d", then 3 padded to "00000000000003", 32 characters in all; a removed item differs
  // only in its head.
  std::snprintf(buf, sizeof buf, "%s%08x%014d", removed ? "deadc0de00" : "c011ec7100",
                std::stoi(listing.substr(listing.find_first_of("0123456789"))), n);
  return buf;
}

void sendJSON(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), "application/json; charset=utf-8");
}

// next_base already ends in "?" or "&", so "page=N" is appended as the last query parameter.
void rutubePage(const std::string& key, int page, const std::string& next_base, httplib::Response& res) {
  const RutubeListing& l = rutubeListings().at(key);
  // With count 45 and 20 per page, page 2 covers items 21 to 40 with has_next true, and page 3
  // covers 41 to 45 with has_next false; a page past the end gives first greater than last and an
  // empty results array.
  const int first = (page - 1) * l.per_page + 1;
  const int last = std::min(l.count, page * l.per_page);
  json results = json::array();
  for (int n = first; n <= last; ++n) {
    // A removed or without_address value of 0 never matches, since n starts at 1.
    const bool removed = n == l.removed;
    const std::string id = itemID(key, n, removed);
    // Duration and hits vary with n, and created_ts cycles through days 1 to 9.
    json item{{"id", id},
              {"title", CollectionLinks::RutubeItemTitle(key, n)},
              {"description", ""},
              {"duration", 3 + n % 50},
              {"hits", 1000 + n},
              {"is_livestream", false},
              {"is_adult", false},
              {"created_ts", "2024-03-0" + std::to_string(1 + n % 9) + "T10:00:00"},
              {"thumbnail_url", "https://pic.rutube.ru/video/c0/11/" + id + ".jpg"},
              {"author", {{"id", 7007}, {"name", CollectionLinks::kRutubeChannelName}, {"site_url", ""}}},
              {"category", {{"id", 13}, {"name", "Природа"}}}};
    if (n != l.without_address) item["video_url"] = "https://rutube.ru/video/" + id + "/";
    results.push_back(std::move(item));
  }
  const bool has_next = last < l.count;
  json answer{{"has_next", has_next},
              {"next", has_next ? json(next_base + "page=" + std::to_string(page + 1)) : json(nullptr)},
              {"previous", page > 1 ? json(next_base + "page=" + std::to_string(page - 1)) : json(nullptr)},
              {"page", page},
              {"per_page", l.per_page},
              {"results", results}};
  // count appears only for listings that tell their total, so a reader has to page through the
  // others to learn their size.
  if (l.tells_total) answer["count"] = l.count;
  sendJSON(res, answer);
}

bool serveRutube(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  // atoi gives 0 for a value that is not a number, and anything below 1 becomes page 1.
  int page = req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1;
  if (page < 1) page = 1;
  // An unknown listing key answers 404 with a "detail" object instead of a page.
  auto listing = [&](const std::string& key, const std::string& base) {
    if (rutubeListings().count(key) == 0) {
      sendJSON(res, json{{"detail", "Не найдено."}}, 404);
    } else {
      rutubePage(key, page, base, res);
    }
  };
  // next and previous links are built on the public host, whatever host the request came to.
  static const std::string api = "https://rutube.ru";
  unsigned long id = 0;
  char tail[32] = {0};
  // sscanf returns 1 as soon as the id is read, even when "/videos/" does not follow, so find
  // confirms the listing path; the tail itself is ignored.
  if (std::sscanf(p.c_str(), "/api/playlist/custom/%lu/videos/%31s", &id, tail) >= 1 &&
      p.find("/videos/") != std::string::npos) {
    listing("plst" + std::to_string(id), api + p + "?");
    return true;
  }
  // Exactly one conversion means nothing but an optional slash follows the id, i.e. the playlist
  // description; an unknown playlist returns false rather than 404, and only 5005 gets the fixed
  // title.
  if (std::sscanf(p.c_str(), "/api/playlist/custom/%lu/%31s", &id, tail) == 1) {
    if (rutubeListings().count("plst" + std::to_string(id)) == 0) return false;
    sendJSON(res, json{{"id", id},
                       {"title", id == 5005 ? CollectionLinks::kRutubePlaylistTitle : "Плейлист " + std::to_string(id)},
                       {"description", ""},
                       {"videos_count", rutubeListings().at("plst" + std::to_string(id)).count}});
    return true;
  }
  if (std::sscanf(p.c_str(), "/api/video/person/%lu/", &id) == 1) {
    // origin__type=rshorts picks the shorts listing of the same person number and stays in the
    // paging base so later pages keep it.
    const bool shorts = req.get_param_value("origin__type") == "rshorts";
    listing((shorts ? "shorts" : "person") + std::to_string(id),
            api + p + "?" + (shorts ? "origin__type=rshorts&" : ""));
    return true;
  }
  if (std::sscanf(p.c_str(), "/api/profile/user/%lu/", &id) == 1) {
    // Only the profiles 7007 and 1000 are known.
    if (id != 7007 && id != 1000) return false;
    sendJSON(res, json{{"id", id},
                       {"name", id == 7007 ? CollectionLinks::kRutubeChannelName : "Большой канал"},
                       {"is_official", false}});
    return true;
  }
  // sscanf counts conversions only: the words after the number are checked apart.
  auto endsWith = [&p](const std::string& tail) {
    return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
  };
  // This check must come before the description pattern below, which also matches paths ending in
  // "/video/".
  if (std::sscanf(p.c_str(), "/api/metainfo/tv/%lu/video/", &id) == 1 && endsWith("/video/")) {
    listing("tv" + std::to_string(id), api + p + "?");
    return true;
  }
  if (std::sscanf(p.c_str(), "/api/metainfo/tv/%lu/", &id) == 1) {
    // Only show 8008 has a description.
    if (id != 8008) return false;
    sendJSON(res, json{{"id", id}, {"name", "Шоу «Восемь»"}, {"type", {{"name", "Сериал"}}}});
    return true;
  }
  if (std::sscanf(p.c_str(), "/api/tags/video/%lu/", &id) == 1) {
    listing("tag" + std::to_string(id), api + p + "?");
    return true;
  }
  // The channel number appears only inside the script's reduxState object, so a reader must find
  // it there.
  if (p == std::string("/u/") + CollectionLinks::kRutubeUser + "/") {
    res.status = 200;
    res.set_content(std::string("<!doctype html><html><head><title>Канал</title></head><body><div id=\"app\"></div>"
                                "<script>window.reduxState = {\"userChannel\":{\"channel_id\":") +
                        CollectionLinks::kRutubeChannel + ",\"name\":\"Канал Семь\"}};</script></body></html>",
                    "text/html; charset=utf-8");
    return true;
  }
  return false;
}

json vkItem(int n) {
  // Each item is a nine-element array: a fixed negative owner, the id 456240000 + n, a thumbnail,
  // a title whose HTML entities stay encoded, and a duration of 10 + n % 60.
  return json::array({-220754053, 456240000 + n, "https://sun9-1.userapi.com/impg/thumb" + std::to_string(n) + ".jpg",
                      "Ролик &quot;" + std::to_string(n) + "&quot; &amp; друзья", 0, 10 + n % 60, "a1b2c3", "",
                      json::array()});
}

bool serveVK(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  if (p == "/al_video.php" && req.get_param_value("act") == "load_videos_silent") {
    const std::string oid = req.get_param_value("oid");
    const std::string section = req.get_param_value("section");
    // A missing offset reads as 0.
    const int offset = std::atoi(req.get_param_value("offset").c_str());
    // The closed owner answers with code "3" and a login form instead of a list.
    if (oid == CollectionLinks::kVKClosedOwner) {
      sendJSON(res, json{{"payload", json::array({"3", json::array({"<div class=\"login_form\">Войдите</div>"})})}});
      return true;
    }
    int count = 0, per_page = 50;
    std::string title;
    // The playlist section has 5 items and an entity-encoded title, the "all" section 130 items;
    // any other owner and section pair gets code "8".
    if (oid == CollectionLinks::kVKOwner && section == std::string("playlist_") + CollectionLinks::kVKPlaylist) {
      count = 5;
      title = "Лучшее &amp; новое";
    } else if (oid == CollectionLinks::kVKOwner && section == "all") {
      count = 130;
    } else {
      sendJSON(res, json{{"payload", json::array({"8", json::array({"Ошибка доступа"})})}});
      return true;
    }
    json list = json::array();
    // Pages of 50 from the offset: offset 100 gives items 101 to 130, and an offset past the count
    // gives an empty list.
    for (int n = offset + 1; n <= std::min(count, offset + per_page); ++n) list.push_back(vkItem(n));
    json sec{{"list", list}, {"count", count}, {"total", count}};
    if (!title.empty()) sec["title"] = title;
    // The section object is dumped to a string and nested inside payload, so a reader has to parse
    // JSON twice to reach the list.
    sendJSON(res,
             json{{"payload", json::array({0, json::array({json{{section, sec}}.dump()})})}, {"langVersion", "4721"}});
    return true;
  }
  // Both owner page paths give the same HTML, with the owner in the script's cur object and in the
  // link to its videos.
  if (p == std::string("/video/@") + CollectionLinks::kVKName || p == std::string("/@") + CollectionLinks::kVKName) {
    res.status = 200;
    res.set_content(std::string("<!DOCTYPE html><html><body><script>var cur = {\"oid\":") + CollectionLinks::kVKOwner +
                        ",\"section\":\"all\"};</script><a href=\"/videos" + CollectionLinks::kVKOwner +
                        "\">Видео</a></body></html>",
                    "text/html; charset=utf-8");
    return true;
  }
  return false;
}

}  // namespace

std::string CollectionLinks::RutubeItemTitle(const std::string& listing, int n) {
  // Only items 1 to 5 of plst5005 have fixed titles; every other item gets a generated one naming
  // its number and listing.
  if (listing == "plst5005" && n >= 1 && n <= 5) return kPlaylistTitles[n - 1];
  return "Видео " + std::to_string(n) + " из " + listing;
}

std::string CollectionLinks::RutubeItemLink(const std::string& listing, int n) {
  // at() throws for an unknown listing; the removed item gets the same head as in the pages, so
  // the link matches the listing's video_url.
  const auto& l = rutubeListings().at(listing);
  return "https://rutube.ru/video/" + itemID(listing, n, n == l.removed) + "/";
}

bool ServeCollection(const std::string& host, const httplib::Request& req, httplib::Response& res, int delay_ms) {
  // Listing requests are rutube.ru paths under /api/ or /u/, and vk requests with
  // act=load_videos_silent or an '@' in the path.
  const bool listing =
      (host == "rutube.ru" && (req.path.rfind("/api/", 0) == 0 || req.path.rfind("/u/", 0) == 0)) ||
      ((host == "vk.com" || host == "vkvideo.ru") &&
       (req.get_param_value("act") == "load_videos_silent" || req.path.find("@") != std::string::npos));
  if (!listing) return false;
  // Paths under /api/play/ are left unanswered here, even though they start with /api/.
  if (host == "rutube.ru" && req.path.rfind("/api/play/", 0) == 0) return false;
  // The delay applies before the handler runs, so a request it then declines still waits.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return host == "rutube.ru" ? serveRutube(req, res) : serveVK(req, res);
}

std::string CollectionVideoOptions(const std::string& video_id) {
  // Only 32-character ids are recognised; the head then selects the ordinary or the removed
  // play-options file, and anything else gives an empty name.
  if (video_id.size() != 32) return "";
  if (video_id.rfind("c011ec7100", 0) == 0) return "rutube/play_options.json";
  if (video_id.rfind("deadc0de00", 0) == 0) return "rutube/play_options_removed.json";
  return "";
}

}  // namespace korvel::testing
