#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::testing {

// Page links and ids the imitations answer.
struct ImitationLinks {
  static constexpr const char* kRutubeID = "7c4a3b1f9e2d4c6a8b0e1f2a3b4c5d6e";           // master with 3 qualities
  static constexpr const char* kRutubeMediaOnlyID = "a1b2c3d4e5f60718293a4b5c6d7e8f90";  // media playlist only
  static constexpr const char* kRutubeBlockedID = "b10c4ed0b10c4ed0b10c4ed0b10c4ed0";    // "detail" with blocking_rule
  static constexpr const char* kRutubeRemovedID = "deadbeefdeadbeefdeadbeefdeadbeef";    // "detail" as text
  static constexpr const char* kRutubeBadDurationID = "0dd0dd0dd0dd0dd0dd0dd0dd0dd0dd0d";  // quoted "duration"
  static constexpr const char* kOKID = "7418393593475";
  static constexpr const char* kOKPrivateID = "7418393590000";  // login page without player
  static constexpr const char* kVKVideo = "-220754053_456243197";
  static constexpr const char* kVKPrivateVideo = "-220754053_1";
  // A private Rutube video: its play options answer only with the key as "p".
  static constexpr const char* kRutubePrivateID = "5e7a1c9b3d2f4e6a8c0b1d3f5a7c9e1b";
  static constexpr const char* kRutubePrivateKey = "Xk3_pQ-9zR";
  // A VK video that its embedded player shows only with the embed's hash.
  static constexpr const char* kVKEmbedOwner = "-220754053";
  static constexpr const char* kVKEmbedNumber = "456243198";
  static constexpr const char* kVKEmbedHash = "8b5c7e2f1a9d";

  static std::string Rutube(const std::string& id = kRutubeID) { return "https://rutube.ru/video/" + id + "/"; }
  static std::string OK(const std::string& id = kOKID) { return "https://ok.ru/video/" + id; }
  static std::string VK(const std::string& id = kVKVideo) { return "https://vkvideo.ru/video" + id; }
  static std::string RutubePrivate(const std::string& key = kRutubePrivateKey) {
    return std::string("https://rutube.ru/video/private/") + kRutubePrivateID + "/?p=" + key;
  }
  static std::string VKEmbed(const std::string& hash = kVKEmbedHash) {
    return std::string("https://vk.com/video_ext.php?oid=") + kVKEmbedOwner + "&id=" + kVKEmbedNumber +
           (hash.empty() ? "" : "&hash=" + hash);
  }
};

// How the VK imitation treats player requests without its check cookie.
enum class VKCheck {
  kOff,         // answers them
  kPassable,    // sends them to the rate-limit check, which sets the cookie when answered right
  kUnpassable,  // sends them to the check, which never lets them through
};

struct ImitationOptions {
  // Make real media with FFmpeg (HLS in 360/720/1080, MP4 in 240/360/480/720,
  // a preview image). Without it only the pages, APIs and playlists answer.
  bool make_media = true;
  int seconds = 3;           // length of every clip; HLS segments are 1 s long
  int listing_delay_ms = 0;  // waited before answering each page of a playlist or channel listing
};

// One request as the imitation saw it.
struct ImitationRequest {
  std::string host;    // without port
  std::string target;  // path and query as sent
  std::string referer;
  std::string user_agent;
  std::string range;
  std::string cookie;
};

// HTTPS imitations of Rutube, VK (and VK Video) and OK, with their content
// servers, in this process: one TLS server on 127.0.0.1 with a random port and
// a certificate from a test CA made at start. Clients reach it by routing the
// services' host names to that port (ConnectTo()) and trusting CAFile().
// Answers come from the files under tests/fixtures/services/. The picture
// hosts also serve subtitles: ".../<name>.vtt" is subtitles/<name>.vtt, and
// "slow.vtt" answers after 4 s.
class ServiceImitation {
 public:
  static Result<std::unique_ptr<ServiceImitation>> Start(const ImitationOptions& options = {});
  ~ServiceImitation();
  ServiceImitation(const ServiceImitation&) = delete;
  ServiceImitation& operator=(const ServiceImitation&) = delete;

  // Every host name served (all of them in the certificate and in ConnectTo()).
  static const std::vector<std::string>& Hosts();

  int port() const { return port_; }
  // "host:443:127.0.0.1:<port>,..." for KORVEL_CONNECT_TO / ClientOptions::connect_to.
  std::string ConnectTo() const;
  std::vector<std::string> ConnectToList() const;
  std::string CAFile() const;
  // The temporary folder (certificates and media); removed by the destructor.
  const std::string& folder() const { return folder_; }

  // Replaces the answer for a host and path (any query) with a fixed one.
  // A redirect status sends `body` as its Location instead.
  void SetAnswer(const std::string& host, const std::string& path, int status, const std::string& content_type,
                 std::string body);
  void SetVKCheck(VKCheck check);
  // The hash in the check's address and the answer VK expects (its MD5).
  static constexpr const char* kVKCheckHash = "5f1c0a9e7b3d";
  static constexpr const char* kVKCheckKey = "d60395e57cf6f2363957f24888448a30";
  static constexpr const char* kVKCheckCookie = "remixch=4e2b9a";
  std::vector<ImitationRequest> Requests() const;
  // Requests for a host and path, any query.
  std::vector<ImitationRequest> RequestsFor(const std::string& host, const std::string& path) const;

  struct Impl;

 private:
  ServiceImitation() = default;
  std::unique_ptr<Impl> impl_;
  std::string folder_;
  int port_ = 0;
};

// The text of a fixture file under tests/fixtures/services/ ("rutube/master.m3u8").
std::string ServiceFixture(const std::string& relative_path);

}  // namespace korvel::testing
