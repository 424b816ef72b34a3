#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace korvel::testing {

// Playlists, channels, shows and tags of the imitated services, made up on
// the fly in the services' own answer shapes.
struct CollectionLinks {
  // A 5-video Rutube playlist whose videos all download.
  static constexpr const char* kRutubePlaylist = "5005";
  static constexpr const char* kRutubePlaylistTitle = "Весна: лучшее за год";
  // 45 videos in pages of 20 that name their next page but not the total.
  static constexpr const char* kRutubeLongPlaylist = "5006";
  // 4 videos; the second was removed from the service (its play options say so).
  static constexpr const char* kRutubeBrokenPlaylist = "5007";
  // A channel of 45 videos (pages of 20 with the total) and 3 shorts.
  static constexpr const char* kRutubeChannel = "7007";
  static constexpr const char* kRutubeChannelName = "Канал Семь";
  static constexpr const char* kRutubeUser = "semerka";  // the same channel by its user name
  // A channel of 1000 videos, for timing.
  static constexpr const char* kRutubeBigChannel = "1000";
  // A TV show of 25 videos: pages of 20 with a next link, the last one short.
  static constexpr const char* kRutubeShow = "8008";
  // A tag with 3 entries, one of them without a video address.
  static constexpr const char* kRutubeTag = "9009";
  // VK: a playlist of 5, an owner's 130 videos (pages of 50), a closed owner.
  static constexpr const char* kVKOwner = "-220754053";
  static constexpr const char* kVKPlaylist = "7";
  static constexpr const char* kVKName = "korvelclub";
  static constexpr const char* kVKClosedOwner = "-1";

  static std::string RutubePlaylist(const std::string& id = kRutubePlaylist) {
    return "https://rutube.ru/plst/" + id + "/";
  }
  // The file name stem a video of a made-up listing gets, numbered from 1.
  static std::string RutubeItemTitle(const std::string& listing, int n);
  // The page link of a made-up Rutube video.
  static std::string RutubeItemLink(const std::string& listing, int n);
};

// Answers a request when it asks for one of the made-up listings; false
// otherwise. `delay_ms` is waited before each listing answer.
bool ServeCollection(const std::string& host, const httplib::Request& req, httplib::Response& res, int delay_ms);
// The play options of a made-up Rutube video: "" when the id is none of
// them, else the fixture to answer with.
std::string CollectionVideoOptions(const std::string& video_id);

}  // namespace korvel::testing
