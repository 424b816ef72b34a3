#include "app/error_kind.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fetch/client.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "tools/ffmpeg.h"
#include "tools/helper_paths.h"
#include "tools/ytdlp_internal.h"

namespace korvel::app {
namespace {

// A failure of the download as the pipeline reports it: wrapped, its cause kept.
Error asReported(Error cause) { return Error::Wrap("download failed: ", std::move(cause)); }

// An HTTP server on 127.0.0.1 answering every path with `status` (cpp-httplib,
// which runs on both systems); port 0 once it has stopped.
class StatusServer {
 public:
  StatusServer() {
    server_.Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StatusServer() { Stop(); }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(int status) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(status);
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Each failure made by the layer that meets it (the HTTP client, the file
// layer, the process layer, the yt-dlp driver) reaches the page as its kind,
// whatever the wrapping and the wording.
TEST(ErrorKind, EachReasonReachesThePageAsItsKind) {
  StatusServer server;
  auto get = [](const std::string& url) {
    auto r = fetch::getBytesOnce({}, url, "");
    return r.ok() ? Error("no failure") : r.error();
  };
  auto refusedPort = [] {
    StatusServer closed;
    closed.Stop();
    return closed.port();
  }();

  const std::string missing_ffmpeg = "/nonexistent/bin/ffmpeg";
  auto run = platform::RunProcess({}, platform::ProcessOptions{.program = missing_ffmpeg});
  const Error no_tool = run.ok() ? Error("ran") : run.error();

  platform::ProcessResult ytdlp_run{.exit_code = 1, .tool = "yt-dlp"};
  const Error unknown_ytdlp = tools::ytdlp::classify(
      "ERROR: [youtube] x: Requested format is not available. Use --list-formats for a list of available formats",
      *platform::ExitError(ytdlp_run), "download");

  struct Case {
    const char* what;
    Error error;
    const char* kind;
    int status;
  };
  std::vector<Case> cases = {
      {"connection refused", get("http://127.0.0.1:" + std::to_string(refusedPort) + "/x"), "network", 0},
      {"403", get(server.url(403)), "http", 403},
      {"404", get(server.url(404)), "http", 404},
      {"tool missing", no_tool, "ffmpeg", 0},
      {"unknown yt-dlp failure", unknown_ytdlp, "ytdlp_failed", 0},
  };
#ifndef _WIN32
  auto full = platform::File::Create("/dev/full");
  ASSERT_TRUE(full.ok()) << full.error().message();
  auto written = full->Write("x", 1);
  if (written.ok()) written = full->Sync();
  cases.push_back({"disk full", written.ok() ? Error("written") : written.error(), "disk_full", 0});
  // FFmpeg says it only in words, and its MP3 writer even ends with status 0.
  testing::Sandbox dir;
  const std::string sound = dir.path("sound.wav");
  auto made = platform::RunProcess(
      {}, platform::ProcessOptions{.program = tools::FFmpegPath(),
                                   .args = {"-loglevel", "error", "-f", "lavfi", "-i", "sine=d=20", sound}});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  const std::string full_mp3 = dir.path("full.mp3");  // named so that FFmpeg knows the format
  std::filesystem::create_symlink("/dev/full", full_mp3);
  const Status encoded = tools::ffmpeg::ExtractMP3({}, sound, full_mp3, 128);
  cases.push_back({"ffmpeg on a full disk", encoded.ok() ? Error("encoded") : encoded.error(), "disk_full", 0});
#endif
  for (const auto& c : cases) {
    const Error reported = asReported(c.error);
    EXPECT_EQ(ErrorKindOf(reported), c.kind) << c.what << ": " << reported.message();
    EXPECT_EQ(reported.http_status(), c.status) << c.what << ": " << reported.message();
  }
  // The wording stays what it was; only the kind is new.
  EXPECT_EQ(cases[2].error.message(), "GET " + server.url(404) + " -> 404");
  EXPECT_EQ(unknown_ytdlp.message().rfind("yt-dlp download failed: exit status 1: ERROR: [youtube] x: Requested", 0),
            0u);
}

}  // namespace
}  // namespace korvel::app
