#pragma once

// The collection readers' steps, exposed for their tests.

#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "extract/collection.h"

namespace korvel::extract {

// Whether the service with this id claims the link by its descriptor's one
// rule (the host or a subdomain of it, case aside), so that a list is
// recognised on the same hosts as a video ("myok.ru" is nobody's).
bool OnServiceHost(const char* service_id, const std::string& url);

// What a Rutube collection link names.
struct RutubeCollectionLink {
  enum class Kind { Playlist, Channel, User, TV, Tag };
  Kind kind = Kind::Playlist;
  std::string id;       // playlist, channel, show or tag id; the user name for User
  bool shorts = false;  // a channel's "shorts" tab
  bool operator==(const RutubeCollectionLink&) const = default;
};
std::optional<RutubeCollectionLink> RutubeCollectionOf(const std::string& url);
// The address of page `index` (0-based) of a Rutube listing.
std::string RutubeListingURL(const RutubeCollectionLink& link, int index);
// Reads one page of a Rutube listing; items without a video address are left out.
Result<ListingPage> ParseRutubePage(const std::string& body);
// The channel id in a user page's state, or empty.
std::string RutubeChannelInPage(const std::string& html);
Result<Collection> ListRutubeCollection(const CancelToken& ctx, RutubeCollectionLink link, const std::string& url,
                                        ListingReach reach = ListingReach::Whole);

// What a VK collection link names.
struct VKCollectionLink {
  std::string owner;    // "-220754053"; empty when only the name is known
  std::string name;     // "@name" links
  std::string section;  // "all" or "playlist_<n>"
  bool operator==(const VKCollectionLink&) const = default;
};
std::optional<VKCollectionLink> VKCollectionOf(const std::string& url);
// The listing request for an owner, section and offset.
std::string VKListingURL(const std::string& owner, const std::string& section, int64_t offset);
// Reads one answer of the listing: its items, the total and the title.
// "Login required" and error answers become Russian errors.
struct VKListing {
  ListingPage page;
  std::string title;
};
Result<VKListing> ParseVKListing(const std::string& body, const std::string& section);
// The owner id in a channel's or user's page, or empty.
std::string VKOwnerInPage(const std::string& html);
Result<Collection> ListVKCollection(const CancelToken& ctx, VKCollectionLink link, const std::string& url,
                                    ListingReach reach = ListingReach::Whole);

// ListPages's page limit for a reach, and the record's mark of a first page
// that others follow.
int MaxPagesFor(ListingReach reach);
void MarkRest(Collection& c, ListingReach reach, const ListingRest& rest);

// Errors of the VK listing.
inline constexpr const char* kVKLoginRequired = "VK показывает этот список только после входа в аккаунт";
inline constexpr const char* kVKListingFailed = "VK не отдал список видео";

}  // namespace korvel::extract
