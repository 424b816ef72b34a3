#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::extract {

// One video of a playlist, channel or show, as its listing names it. Nothing
// is probed while listing: the qualities are found when the item's turn comes.
struct CollectionItem {
  std::string url;  // the video's page link, canonical
  std::string title;
  std::string thumbnail;
  double duration = 0;  // seconds; 0 when the listing does not say
  std::string author;
  bool operator==(const CollectionItem&) const = default;
};

// A whole playlist, channel (one of its tabs), TV show or tag.
struct Collection {
  std::string service;  // platform identifier ("rutube", "vk_video", "youtube")
  std::string title;
  std::string url;  // the link as listed
  std::vector<CollectionItem> items;
  // Only the first page was listed (ListingReach::FirstPage) and more follow;
  // `total` is what the listing says it holds in all, -1 when it does not say.
  bool partial = false;
  int64_t total = -1;
};

// {"kind": "collection", "platform", "title", "url", "count", "items": [...]},
// and "partial": true with "total" for a first page that others follow.
void to_json(nlohmann::json& j, const CollectionItem& v);
void to_json(nlohmann::json& j, const Collection& v);

// The refusal for OK's playlists and channels.
inline constexpr const char* kOKCollectionsRefused = "списки OK пока не поддерживаются";

// True when the link names a playlist, channel, show or tag of a service
// (OK's included: they are recognised to be refused). Pure text test.
bool IsCollectionLink(const std::string& url);

// A YouTube playlist or channel link (listed by yt-dlp, not here).
bool IsYouTubeCollection(const std::string& url);

// How far a listing goes: every page, or the first alone (so that a long
// list can be shown while the rest is listed).
enum class ListingReach { Whole, FirstPage };

// Lists every video of a collection link, in the collection's order, without
// duplicates and without items that name no video. Pages are fetched several
// at a time when the first page tells the total. YouTube is not listed here
// (yt-dlp does it); OK's links fail with kOKCollectionsRefused.
Result<Collection> ListCollection(const CancelToken& ctx, const std::string& url,
                                  ListingReach reach = ListingReach::Whole);

// One page of a paged listing.
struct ListingPage {
  std::vector<CollectionItem> items;
  bool has_next = false;
  std::string next;    // what names the next page; empty: there is none
  int64_t total = -1;  // items in the whole listing, when the page says
  int64_t per_page = 0;
};
// Fetches the page at a 0-based index; `next` is the previous page's `next`
// (empty for the first page and for pages fetched by index).
using PageFetcher = std::function<Result<ListingPage>(const CancelToken&, int index, const std::string& next)>;

// How much of a listing ListPages left unread.
struct ListingRest {
  bool more = false;   // pages beyond `max_pages`, or items beyond kMaxListingItems, exist
  int64_t total = -1;  // what the first page says the listing holds
};

// Pages asked for at once, and the most pages one listing reads.
inline constexpr int kListingConcurrency = 8;
inline constexpr int kMaxListingPages = 500;
// The most items one listing keeps: far more than any channel shows, and a
// bound on what a service's pages can make the program hold.
inline constexpr int64_t kMaxListingItems = 20000;

// The items of every page. When the first page tells its total and page size,
// the remaining pages are fetched by index, up to `concurrency` at once, and
// joined in order; otherwise pages follow each other until one says there is
// no next, comes short, or names no next page. At most `max_pages` pages and
// kMaxListingItems items; `rest` (may be null) tells whether more were there.
Result<std::vector<CollectionItem>> ListPages(const CancelToken& ctx, const PageFetcher& fetch_page,
                                              int concurrency = kListingConcurrency, int max_pages = kMaxListingPages,
                                              ListingRest* rest = nullptr);

}  // namespace korvel::extract
