#include "support/service_imitation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "support/collection_imitation.h"
#include "support/test_ca.h"

// posix_spawnp receives this so the ffmpeg children inherit this process's environment.
extern char** environ;

namespace korvel::testing {

namespace fs = std::filesystem;

namespace {

// One reply set by SetAnswer; for a 3xx status handle sends `body` as the Location header instead
// of content.
struct FixedAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Reads the whole file as bytes; `found` tells whether it opened, so an empty file is told apart
// from a missing one.
std::string readFile(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decided by the exact extension alone; any other extension gets application/octet-stream.
std::string contentTypeOf(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// Runs one program to completion, without a shell; true on exit status 0.
bool runProgram(const std::vector<std::string>& args) {
  // The pointers point into `args`, which outlives the spawn; the array ends with nullptr as exec
  // requires.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The "p" variant searches PATH for argv[0], so "ffmpeg" needs no full path.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A wait interrupted by a signal is retried; any other wait error counts as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two generated inputs: a 25 fps test pattern and a 440 Hz tone, each `seconds` long.
std::vector<std::string> lavfiInput(int width, int height, int seconds) {
  std::string d = std::to_string(seconds);
  return {"-f", "lavfi",
          "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25:duration=" + d,
          "-f", "lavfi",
          "-i", "sine=frequency=440:sample_rate=44100:duration=" + d};
}

// A GOP of 25 frames at 25 fps with scene-cut detection off puts a keyframe every second, so the 1
// s HLS segments cut evenly; -shortest ends the output with the shorter stream.
std::vector<std::string> encodeArgs() {
  return {"-c:v", "libx264",       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g",  "25",       "-keyint_min",
          "25",   "-sc_threshold", "0",       "-c:a",      "aac",      "-b:a",    "64k", "-shortest"};
}

// Lays out hls/<height>/index.m3u8 with seg_NNN.ts for three heights, mp4/<height>.mp4 for four
// heights, and thumb.jpg. serveMedia and serveByType later find these files by height.
Status makeMedia(const std::string& dir, int seconds) {
  struct Job {
    std::vector<std::string> args;
  };
  std::vector<Job> jobs;
  // Common leading arguments: errors only, no reading from stdin, overwrite existing outputs.
  auto base = [] { return std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"}; };
  for (auto [w, h] : {std::pair{640, 360}, {1280, 720}, {1920, 1080}}) {
    std::string out = dir + "/hls/" + std::to_string(h);
    fs::create_directories(out);
    auto a = base();
    for (auto& x : lavfiInput(w, h, seconds)) a.push_back(x);
    for (auto& x : encodeArgs()) a.push_back(x);
    // The %03d pattern names segments seg_000.ts, seg_001.ts and so on, the names the fallback
    // playlists in Start also use.
    for (auto& x : std::vector<std::string>{"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                                            "-hls_segment_filename", out + "/seg_%03d.ts", out + "/index.m3u8"}) {
      a.push_back(x);
    }
    jobs.push_back({a});
  }
  fs::create_directories(dir + "/mp4");
  for (auto [w, h] : {std::pair{426, 240}, {640, 360}, {854, 480}, {1280, 720}}) {
    auto a = base();
    for (auto& x : lavfiInput(w, h, seconds)) a.push_back(x);
    for (auto& x : encodeArgs()) a.push_back(x);
    // Moves the index to the front of the file, so a reader can probe it from its first bytes.
    a.push_back("-movflags");
    a.push_back("+faststart");
    a.push_back(dir + "/mp4/" + std::to_string(h) + ".mp4");
    jobs.push_back({a});
  }
  {
    // A single 320x180 frame becomes the preview image the picture hosts serve.
    auto a = base();
    for (auto& x : std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=1", "-frames:v", "1",
                                            dir + "/thumb.jpg"}) {
      a.push_back(x);
    }
    jobs.push_back({a});
  }
  // Two at a time: the clips are tiny and the machine is small.
  for (size_t i = 0; i < jobs.size(); i += 2) {
    bool ok1 = true;
    bool ok2 = true;
    std::thread second;
    // Each pair runs with the second job on a thread and the first on this one, and both finish
    // before the check. Of the seven jobs the pairs are 0-1, 2-3 and 4-5, and job 6 runs alone. A
    // failure in a pair returns at once, so later jobs are not run.
    if (i + 1 < jobs.size()) second = std::thread([&] { ok2 = runProgram(jobs[i + 1].args); });
    ok1 = runProgram(jobs[i].args);
    if (second.joinable()) second.join();
    if (!ok1 || !ok2) return Error("imitation: ffmpeg failed to make the test media");
  }
  return Ok();
}

// rfind starting at position 0 can only match at the start.
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

struct ServiceImitation::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  TestCA ca;
  std::string media;  // folder of the generated media
  // Guards answers, vk_check and log. media and listing_delay_ms are set before the server starts
  // and are only read afterwards.
  mutable std::mutex mu;
  // The key is host and path joined with no separator, for example "vk.com" + "/al_video.php".
  std::map<std::string, FixedAnswer> answers;  // host + path -> answer
  VKCheck vk_check = VKCheck::kOff;
  std::vector<ImitationRequest> log;
  int listing_delay_ms = 0;

  // A missing file and a path to a folder both answer 404.
  void serveFile(httplib::Response& res, const std::string& path) {
    bool found = false;
    std::string body = readFile(path, &found);
    if (!found || fs::is_directory(path)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // Status left unset: the server answers 200, or 206 for a range request.
    res.set_content(std::move(body), contentTypeOf(path));
  }

  void serveFixture(httplib::Response& res, const std::string& name) {
    res.status = 200;
    // Always status 200; the content type follows the fixture name's extension.
    res.set_content(ServiceFixture(name), contentTypeOf(name));
  }

  // A type containing "json" gets a JSON detail body; any other type gets a small HTML page.
  void notFound(httplib::Response& res, const std::string& type = "text/html; charset=utf-8") {
    res.status = 404;
    res.set_content(type.find("json") != std::string::npos ? R"({"detail":"Not found."})"
                                                           : "<html><body><h1>404</h1></body></html>",
                    type);
  }

  // Media below a folder: "<h>/<file>" with only plain names.
  void serveMedia(httplib::Response& res, const std::string& sub, const std::string& height, const std::string& file) {
    // Refuses a file name with "/" or ".." and a height with non-digits, so the built path stays
    // below media/<sub>.
    if (file.find('/') != std::string::npos || file.find("..") != std::string::npos ||
        height.find_first_not_of("0123456789") != std::string::npos) {
      return notFound(res);
    }
    serveFile(res, media + "/" + sub + "/" + height + "/" + file);
  }

  // Maps the `type` query to an MP4 height; for example, type=3 serves mp4/720.mp4, types 4 and 5
  // reuse 240 and 720, and an unknown or missing type answers 404.
  void serveByType(const httplib::Request& req, httplib::Response& res) {
    static const std::map<std::string, std::string> byType{{"0", "240"}, {"1", "360"}, {"2", "480"},
                                                           {"3", "720"}, {"4", "240"}, {"5", "720"}};
    auto it = byType.find(req.get_param_value("type"));
    if (it == byType.end()) return notFound(res);
    serveFile(res, media + "/mp4/" + it->second + ".mp4");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    // Strips a port after the last ':' unless the host holds ']' (a bracketed IPv6 form); for
    // example, "vk.com:8443" becomes "vk.com".
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host.resize(colon);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Every request is logged before routing, including ones that end as 404.
      log.push_back({host, req.target, req.get_header_value("Referer"), req.get_header_value("User-Agent"),
                     req.get_header_value("Range"), req.get_header_value("Cookie")});
      // req.path excludes the query, so a fixed answer matches any query.
      auto it = answers.find(host + req.path);
      if (it != answers.end()) {
        res.status = it->second.status;
        if (res.status >= 300 && res.status < 400) {
          res.set_header("Location", it->second.body);
        } else {
          res.set_content(it->second.body, it->second.content_type);
        }
        return;
      }
    }
    const std::string& path = req.path;
    // Collection listings get the next chance; handle stops when ServeCollection reports that it
    // answered.
    if (ServeCollection(host, req, res, listing_delay_ms)) return;
    if (host == "rutube.ru") {
      static const std::map<std::string, std::string> options{
          {ImitationLinks::kRutubeID, "rutube/play_options.json"},
          {ImitationLinks::kRutubeMediaOnlyID, "rutube/play_options_media_only.json"},
          {ImitationLinks::kRutubeBlockedID, "rutube/play_options_blocked.json"},
          {ImitationLinks::kRutubeRemovedID, "rutube/play_options_removed.json"},
          {ImitationLinks::kRutubeBadDurationID, "rutube/play_options_bad_duration.json"},
      };
      const std::string prefix = "/api/play/options/";
      // The private id answers its options only when the "p" query equals the key; otherwise it
      // answers 403 with a JSON detail.
      if (path == prefix + ImitationLinks::kRutubePrivateID + "/") {
        if (req.get_param_value("p") == ImitationLinks::kRutubePrivateKey)
          return serveFixture(res, "rutube/play_options.json");
        res.status = 403;
        res.set_content(R"({"detail":"Приватное видео"})", "application/json");
        return;
      }
      // Takes the id between the prefix and the trailing slash; for example,
      // "/api/play/options/<kRutubeID>/" serves play_options.json. An id missing from the table is
      // passed to CollectionVideoOptions, where an empty result means unknown, and an unknown id
      // ends as a JSON 404.
      if (startsWith(path, prefix) && path.size() > prefix.size() + 1 && path.back() == '/') {
        auto it = options.find(path.substr(prefix.size(), path.size() - prefix.size() - 1));
        if (it != options.end()) return serveFixture(res, it->second);
        std::string listed = CollectionVideoOptions(path.substr(prefix.size(), path.size() - prefix.size() - 1));
        if (!listed.empty()) return serveFixture(res, listed);
      }
      return notFound(res, "application/json");
    }
    if (host == "bl.rutube.ru") {
      // Only kRutubeID has a master playlist.
      if (path == std::string("/route/") + ImitationLinks::kRutubeID + ".m3u8") {
        return serveFixture(res, "rutube/master.m3u8");
      }
      return notFound(res);
    }
    if (startsWith(host, "river-") && startsWith(path, "/hls-vod/")) {
      // /hls-vod/<token>/<expiry>/<id>/<h>p/<file>
      auto fileStart = path.rfind('/');
      // Takes the last two path parts; for example, ".../720p/seg_001.ts" gives dir "720p", height
      // "720" and file "seg_001.ts", which serves media/hls/720/seg_001.ts.
      auto dirStart = path.rfind('/', fileStart - 1);
      std::string dir = path.substr(dirStart + 1, fileStart - dirStart - 1);
      // dir must hold at least one character before the trailing 'p'.
      if (dir.size() < 2 || dir.back() != 'p') return notFound(res);
      return serveMedia(res, "hls", dir.substr(0, dir.size() - 1), path.substr(fileStart + 1));
    }
    if (host == "pic.rutube.ru" || host == "i.okcdn.ru" || host == "sun9-1.userapi.com") {
      // Subtitles by name (ru, en, broken); "slow" answers only after a pause.
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".vtt") == 0) {
        std::string name = path.substr(path.rfind('/') + 1);
        if (name == "slow.vtt") {
          // The pause holds this server worker thread for 4 s, then the Russian subtitles are
          // served.
          std::this_thread::sleep_for(std::chrono::seconds(4));
          name = "ru.vtt";
        }
        const std::string text = ServiceFixture("subtitles/" + name);
        if (text.empty()) return notFound(res);
        res.status = 200;
        res.set_content(text, "text/vtt; charset=utf-8");
        return;
      }
      // Every other path on these hosts returns the preview image.
      return serveFile(res, media + "/thumb.jpg");
    }
    if (host == "ok.ru" || host == "m.ok.ru") {
      if (path == std::string("/video/") + ImitationLinks::kOKID) return serveFixture(res, "ok/video_page.html");
      if (path == std::string("/video/") + ImitationLinks::kOKPrivateID) return serveFixture(res, "ok/login_page.html");
      return notFound(res);
    }
    if (host == "vd301.okcdn.ru" || host == "vkvd301.okcdn.ru") {
      if (path == "/") return serveByType(req, res);
      if (path == "/video.m3u8") return serveFixture(res, "ok/manifest.m3u8");
      if (startsWith(path, "/hls/")) {
        // The search starts at index 5, just after "/hls/".
        auto slash = path.find('/', 5);
        if (slash == std::string::npos) return notFound(res);
        return serveMedia(res, "hls", path.substr(5, slash - 5), path.substr(slash + 1));
      }
      return notFound(res);
    }
    if (host == "vk.com" && path == "/challenge.html") {
      VKCheck check;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Copied under the lock, so a SetVKCheck from the test thread is read whole.
        check = vk_check;
      }
      // Only kPassable with the right key sets the cookie; other modes answer the page without it,
      // so kUnpassable never lets a request through.
      if (check == VKCheck::kPassable && req.get_param_value("key") == ServiceImitation::kVKCheckKey) {
        res.set_header("Set-Cookie", std::string(ServiceImitation::kVKCheckCookie) + "; path=/; domain=.vk.com");
      }
      res.status = 200;
      res.set_content("<html><body>Проверка</body></html>", "text/html; charset=utf-8");
      return;
    }
    if (host == "vk.com" && path == "/al_video.php") {
      VKCheck check;
      {
        std::lock_guard<std::mutex> lock(mu);
        check = vk_check;
      }
      // Any mode but kOff redirects a request whose Cookie lacks kVKCheckCookie to the check page,
      // carrying kVKCheckHash.
      if (check != VKCheck::kOff &&
          req.get_header_value("Cookie").find(ServiceImitation::kVKCheckCookie) == std::string::npos) {
        res.status = 302;
        res.set_header("Location", std::string("https://vk.com/challenge.html?redirect_uri=https%3A%2F%2Fvk.com%2F"
                                               "al_video.php&hash429=") +
                                       ServiceImitation::kVKCheckHash + "&from=al");
        return;
      }
      const std::string video = req.get_param_value("video");
      // The embed form is "<owner>_<number>" with its hash. Either form needs act=show; any other
      // request gets the private-video fixture.
      bool embedded = video == std::string(ImitationLinks::kVKEmbedOwner) + "_" + ImitationLinks::kVKEmbedNumber &&
                      req.get_param_value("hash") == ImitationLinks::kVKEmbedHash;
      bool known = (video == ImitationLinks::kVKVideo || embedded) && req.get_param_value("act") == "show";
      return serveFixture(res, known ? "vk/al_video.json" : "vk/al_video_private.json");
    }
    // Any other host or path answers a 404 HTML page.
    notFound(res);
  }
};

// After an early error return, `s` is destroyed and its destructor removes whatever folder was
// already made.
Result<std::unique_ptr<ServiceImitation>> ServiceImitation::Start(const ImitationOptions& options) {
  std::unique_ptr<ServiceImitation> s(new ServiceImitation());
  s->impl_ = std::make_unique<Impl>();
  std::string tmpl = (fs::temp_directory_path() / "korvel-imitation-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) return Error("imitation: cannot make a temporary folder");
  s->folder_ = tmpl;
  Impl& impl = *s->impl_;
  impl.media = s->folder_ + "/media";
  impl.listing_delay_ms = options.listing_delay_ms;
  fs::create_directories(impl.media);
  KV_ASSIGN_OR_RETURN(impl.ca, MakeTestCA(s->folder_, Hosts()));
  if (options.make_media) {
    KV_TRY(makeMedia(impl.media, options.seconds));
  } else {
    // Playlists only, so that probing works; their segments do not exist.
    for (const char* h : {"360", "720", "1080"}) {
      fs::create_directories(impl.media + "/hls/" + h);
      std::ofstream(impl.media + "/hls/" + h + "/index.m3u8")
          << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-PLAYLIST-TYPE:VOD\n"
             "#EXTINF:1.0,\nseg_000.ts\n#EXTINF:1.0,\nseg_001.ts\n#EXTINF:1.0,\nseg_002.ts\n#EXT-X-ENDLIST\n";
    }
  }

  impl.server = std::make_unique<httplib::SSLServer>(impl.ca.cert_file.c_str(), impl.ca.key_file.c_str());
  if (!impl.server->is_valid()) return Error("imitation: the TLS server did not accept the certificate");
  // Only GET is routed. The handler holds `impl` by reference, which stays valid because the
  // destructor stops the server before Impl is freed.
  impl.server->Get(".*", [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res); });
  // As the services' own servers do: an answer written in several pieces is
  // not held back until the client acknowledges the first (which a client
  // may delay by 40 ms).
  impl.server->set_tcp_nodelay(true);
  s->port_ = impl.server->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return Error("imitation: cannot bind a port on 127.0.0.1");
  // The server listens on its own thread. The following loop returns only once the server runs, so
  // clients connecting right after Start are not refused.
  impl.thread = std::thread([&impl] { impl.server->listen_after_bind(); });
  while (!impl.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

ServiceImitation::~ServiceImitation() {
  // The server is stopped and its thread joined before Impl goes, since the handlers still
  // reference it; the folder is removed only afterwards.
  if (impl_ && impl_->server) {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string ServiceImitation::CAFile() const { return impl_->ca.ca_file; }

void ServiceImitation::SetAnswer(const std::string& host, const std::string& path, int status,
                                 const std::string& content_type, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Overwrites any earlier answer for the same host and path; the next request sees it.
  impl_->answers[host + path] = {status, content_type, std::move(body)};
}

void ServiceImitation::SetVKCheck(VKCheck check) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->vk_check = check;
}

std::vector<ImitationRequest> ServiceImitation::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy taken under the lock, so the server thread can keep appending.
  return impl_->log;
}

}  // namespace korvel::testing
