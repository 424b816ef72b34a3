// HLS as the services serve it, against FFmpeg's own HLS output: segments
// ciphered with AES-128 (keys rotated, IVs written or not), segments that
// are byte ranges of one file, and the playlists that cannot be downloaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "fetch/hls.h"
#include "platform/process.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace korvel::fetch {
namespace {

namespace fs = std::filesystem;
using korvel::testing::Faults;
using korvel::testing::LoopbackServer;
using korvel::testing::Sandbox;
using testutil::exists;
using testutil::readFile;
using testutil::ScopedSettings;

bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = platform::RunProcess({}, {.program = "ffmpeg", .args = args});
  return r.ok() && r->exit_code == 0;
}

// Every line of `text` rewritten by `fn`.
std::string eachLine(const std::string& text, const std::function<std::string(const std::string&)>& fn) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out += fn(text.substr(pos, nl - pos)) + "\n";
    pos = nl + 1;
  }
  return out;
}

std::string withoutIV(const std::string& text) {
  return eachLine(text, [](const std::string& l) {
    size_t at = l.find(",IV=");
    return l.rfind("#EXT-X-KEY:", 0) == 0 && at != std::string::npos ? l.substr(0, at) : l;
  });
}

// One short clip cut by FFmpeg into HLS in every way the table needs, all
// files served from one loopback server under their names in the folder.
class HlsMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Sandbox();
    const std::string d = dir_->path();
    fs::create_directories(d + "/hls");
    fs::create_directories(d + "/sf");
    fs::create_directories(d + "/sfm");
    const std::string src = d + "/src.ts";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=96x64:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                        "aac", "-shortest", src}));
    // The same stream copy cut three times: clear, under key A and under key B,
    // numbered from 5 so that the media sequence number is no index.
    auto cut = [&](const std::string& name, const std::string& key) {
      std::vector<std::string> args = {"-i",
                                       src,
                                       "-c",
                                       "copy",
                                       "-f",
                                       "hls",
                                       "-hls_time",
                                       "1",
                                       "-hls_list_size",
                                       "0",
                                       "-start_number",
                                       "5",
                                       "-hls_segment_filename",
                                       d + "/hls/" + name + "%d.ts"};
      if (!key.empty()) {
        dir_->Write("hls/" + name + ".key", key);
        // Without an IV line FFmpeg takes each segment's number as its IV
        // (and writes it down); periodic_rekey writes a key tag per segment.
        dir_->Write(name + ".keyinfo", name + ".key\n" + d + "/hls/" + name + ".key\n");
        args.insert(args.end(), {"-hls_key_info_file", d + "/" + name + ".keyinfo", "-hls_flags", "periodic_rekey"});
      }
      args.push_back(d + "/hls/" + name + ".m3u8");
      return ffmpeg(args);
    };
    ASSERT_TRUE(cut("p", ""));
    ASSERT_TRUE(cut("a", "0123456789abcdef"));
    ASSERT_TRUE(cut("b", "fedcba9876543210"));
    ASSERT_TRUE(ffmpeg({"-i", src, "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_flags",
                        "single_file", d + "/sf/index.m3u8"}));
    ASSERT_TRUE(
        ffmpeg({"-i", src, "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "hls", "-hls_time", "1", "-hls_list_size",
                "0", "-hls_segment_type", "fmp4", "-hls_flags", "single_file", d + "/sfm/index.m3u8"}));

    const std::string pa = readFile(d + "/hls/a.m3u8");
    const std::string pb = readFile(d + "/hls/b.m3u8");
    dir_->Write("hls/a-noiv.m3u8", withoutIV(pa));
    // Key A for the first two segments, then key B (its IVs left out).
    auto third = [](const std::string& t) {
      size_t at = 0;
      for (int k = 0; k < 3; ++k) at = t.find("#EXT-X-KEY:", at + (k > 0 ? 1 : 0));
      return at;
    };
    ASSERT_NE(third(pa), std::string::npos);
    dir_->Write("hls/rotated.m3u8", pa.substr(0, third(pa)) + withoutIV(pb.substr(third(pb))));
    // Ranges after the first without their offsets: each goes on from the last.
    bool first = true;
    dir_->Write("sf/no-offsets.m3u8", eachLine(readFile(d + "/sf/index.m3u8"), [&](const std::string& l) {
                  if (l.rfind("#EXT-X-BYTERANGE:", 0) != 0) return l;
                  if (first) return (first = false), l;
                  return l.substr(0, l.find('@'));
                }));

    srv_ = new LoopbackServer();
    for (const auto& e : fs::recursive_directory_iterator(dir_->root())) {
      if (e.is_regular_file()) {
        srv_->AddFile("/" + fs::relative(e.path(), dir_->root()).generic_string(), readFile(e.path().string()));
      }
    }
    for (int i = 5; i < 20 && exists(d + "/hls/p" + std::to_string(i) + ".ts"); ++i) {
      clear_ += readFile(d + "/hls/p" + std::to_string(i) + ".ts");
    }
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }

  static Result<MediaPlaylist> media(const std::string& path) {
    auto pl = FetchPlaylist(CancelToken(), srv_->url(path), "");
    if (!pl.ok()) return pl.take_error();
    return pl->playlist.media;
  }

  static Sandbox* dir_;
  static LoopbackServer* srv_;
  static std::string clear_;  // the clear segments, joined
};
Sandbox* HlsMedia::dir_ = nullptr;
LoopbackServer* HlsMedia::srv_ = nullptr;
std::string HlsMedia::clear_;

TEST_F(HlsMedia, JoinedOutputIsTheClearMedia) {
  ScopedSettings quick;
  ASSERT_FALSE(clear_.empty());
  struct Case {
    const char* playlist;
    std::string want;
    std::map<std::string, int> requests;  // path -> how many requests it must get
  } cases[] = {
      {"/hls/a.m3u8", clear_, {{"/hls/a.key", 1}}},
      {"/hls/a-noiv.m3u8", clear_, {{"/hls/a.key", 1}}},
      {"/hls/rotated.m3u8", clear_, {{"/hls/a.key", 1}, {"/hls/b.key", 1}}},
      {"/sf/index.m3u8", readFile(dir_->path("sf/index.ts")), {}},
      {"/sf/no-offsets.m3u8", readFile(dir_->path("sf/index.ts")), {}},
      {"/sfm/index.m3u8", readFile(dir_->path("sfm/index.m4s")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.playlist);
    auto m = media(c.playlist);
    ASSERT_TRUE(m.ok()) << m.error().message();
    Sandbox out;
    srv_->ResetCounters();
    Status st = DownloadHLS(CancelToken(), *m, "https://service.example/", out.path("raw.media"), 3, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(readFile(out.path("raw.media")), c.want);
    EXPECT_FALSE(exists(out.path("raw.media.segs")));
    for (const auto& [path, n] : c.requests) EXPECT_EQ(srv_->Requests(path), n) << path;
    for (const auto& r : srv_->Log()) {
      EXPECT_EQ(r.Header("referer"), "https://service.example/") << r.path;
      // A byte-ranged file is only ever asked for in ranges.
      if (r.path == "/sf/index.ts" || r.path == "/sfm/index.m4s") {
        EXPECT_NE(r.Header("range"), "") << r.path;
      }
    }
  }
}

// A kept download of ciphered segments goes on from clear pieces: what the
// record names as joined is deciphered media, never ciphertext.
TEST_F(HlsMedia, CipheredDownloadGoesOnFromKeptPieces) {
  ScopedSettings quick;
  auto m = media("/hls/a-noiv.m3u8");
  ASSERT_TRUE(m.ok());
  ASSERT_GE(m->segments.size(), 3u);
  const std::string third = "/hls/a7.ts";
  const std::string body = readFile(dir_->path("hls/a7.ts"));
  Faults gone;
  gone.fail_times = -1;
  gone.fail_status = 404;
  srv_->AddFile(third, body, gone);
  Sandbox out;
  const std::string raw = out.path("raw.media");
  TransferState last;
  std::mutex mu;
  Resume keep{{}, [&](const TransferState& s) {
                std::lock_guard lk(mu);
                last = s;
              }};
  Status failed = DownloadHLS(CancelToken(), *m, "", raw, 1, nullptr, nullptr, &keep);
  srv_->AddFile(third, body);
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(last.way, "hls");

  srv_->ResetCounters();
  Resume again{last, nullptr};
  Status st = DownloadHLS(CancelToken(), *m, "", raw, 2, nullptr, nullptr, &again);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(raw), clear_);
  EXPECT_EQ(srv_->Requests("/hls/a5.ts") + srv_->Requests("/hls/a6.ts"), 0);
}

// What cannot be downloaded fails before a single byte of media is asked
// for or written.
TEST_F(HlsMedia, RefusedPlaylistsLeaveNothing) {
  const std::string seg = "#EXTINF:1,\n/hls/p5.ts\n";
  srv_->AddFile("/short.key", "fifteen bytes..");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the whole message, or a part of it
  } cases[] = {
      {"sample-aes", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"/hls/a.key\"\n" + seg + "#EXT-X-ENDLIST\n",
       "шифрование SAMPLE-AES не поддерживается"},
      {"unknown method", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-256-CTR,URI=\"/hls/a.key\"\n" + seg + "#EXT-X-ENDLIST\n",
       "шифрование AES-256-CTR не поддерживается"},
      {"live", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:40\n" + seg + seg, kLiveRefused},
      {"key of 15 bytes", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/short.key\"\n" + seg + "#EXT-X-ENDLIST\n",
       "not a 16-byte AES-128 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->AddFile("/refused.m3u8", c.text);
    auto m = media("/refused.m3u8");
    ASSERT_TRUE(m.ok()) << m.error().message();
    Sandbox out;
    srv_->ResetCounters();
    Status st = DownloadHLS(CancelToken(), *m, "", out.path("raw.media"), 2, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_TRUE(out.empty());
    if (std::string(c.name) != "key of 15 bytes") {
      EXPECT_EQ(srv_->Requests(), 0);
    }
  }
}

}  // namespace
}  // namespace korvel::fetch
