// Downloads from the service imitations carry their story: tags, the cover,
// subtitle tracks and chapters inside the file, subtitles beside it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "pipeline/download.h"
#include "support/media.h"
#include "support/routed_imitation.h"
#include "support/sandbox.h"
#include "support/service_imitation.h"

namespace korvel::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::ImitationLinks;
using testing::ServiceImitation;

using Probed = testing::ProbedFacts;
Probed probe(const std::string& path) { return testing::ProbeFacts(path); }

// The file is read in binary mode, so the ID3 header and frame ids are compared byte for byte.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// TearDown treats any dot-prefixed entry in the sandbox root as a working file left behind.
// request() numbers jobs through jobs_ so ids never repeat within a test. It also keeps every file
// extra at its default.
class FileFactsDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.make_media = true, .seconds = 3}); }
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }
  void TearDown() override {
    for (const auto& e : fs::directory_iterator(sandbox_.root())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name.empty() || name[0] != '.') << "left behind: " << name;
    }
  }
  DownloadRequest request(const std::string& url, const std::string& format) {
    return {.job_id = "job" + std::to_string(++jobs_),
            .url = url,
            .format_id = format,
            .kind = FormatKind(format),
            .output_dir = sandbox_.path(),
            .streams = 4};
  }
  static DownloadWays ways() {
    auto w = DefaultDownloadWays();
    w.ytdlp_available = [](const CancelToken&) { return false; };
    return w;
  }
  // Runs the download; the finished file's path, or empty after an error.
  std::string run(const DownloadRequest& req, const DownloadWays& w = ways()) {
    std::string path, error;
    RunDownload(
        {}, req, 4,
        [&](Event ev) {
          if (ev.type == "done") path = ev.path;
          if (ev.type == "error") error = ev.message;
        },
        w);
    EXPECT_EQ(error, "");
    return path;
  }

  static ServiceImitation* imitation_;
  testing::Sandbox sandbox_;
  int jobs_ = 0;
};
ServiceImitation* FileFactsDownload::imitation_ = nullptr;

// Each service must write the title prefix, artist, source URL as comment, its date (empty for
// OK), one cover, its subtitle tracks and chapters (none for OK). Each requested language also
// gets a sidecar named stem.lang.srt whose first cue starts at 00:00:00,000. The chapter names are
// then checked on the file at the plain title name.
TEST_F(FileFactsDownload, EachServiceWritesTagsCoverSubtitlesAndChapters) {
  struct Case {
    std::string url, format;
    std::optional<std::vector<std::string>> langs;
    std::string date;
    std::vector<std::string> subtitle_langs;  // in the MP4
    std::vector<std::string> srt;             // beside it
    size_t chapters;
  };
  const Case cases[] = {
      // HLS finished while it arrives; two languages asked for by name.
      {ImitationLinks::Rutube(),
       "v720",
       std::vector<std::string>{"ru", "en"},
       "2025-06-14",
       {"rus", "eng"},
       {"ru", "en"},
       3},
      // Progressive files; by default Russian only (VK's English is automatic).
      {ImitationLinks::VK(), "v480", std::nullopt, "2025-06-14", {"rus"}, {"ru"}, 3},
      {ImitationLinks::OK(), "v480", std::nullopt, "", {"rus"}, {"ru"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = request(c.url, c.format);
    req.extras.subtitle_langs = c.langs;
    const std::string path = run(req);
    ASSERT_FALSE(path.empty());
    Probed p = probe(path);
    EXPECT_EQ(p.tags["title"].rfind("Закат над Волгой", 0), 0u) << p.tags["title"];
    EXPECT_EQ(p.tags["artist"], "Волжские просторы");
    EXPECT_EQ(p.tags["comment"], c.url);
    EXPECT_EQ(p.tags["date"], c.date);
    EXPECT_EQ(p.covers, 1);
    EXPECT_EQ(p.subtitle_langs, c.subtitle_langs);
    EXPECT_EQ(p.chapters.size(), c.chapters);
    const fs::path file = fs::u8path(path);
    for (const auto& lang : c.srt) {
      std::string srt = readAll(file.parent_path() / (file.stem().string() + "." + lang + ".srt"));
      EXPECT_NE(srt.find("00:00:00,000 --> 00:00:01,500"), std::string::npos) << lang << ": " << srt;
    }
  }
  EXPECT_EQ(probe(sandbox_.path() + "/Закат над Волгой.mp4").chapters,
            (std::vector<std::string>{"Вступление", "Закат", "Финал"}));
}

// The a128 song with album and track set must start with the header "ID3\x04". Its title, artist,
// date, album, track and picture frames are found by searching the raw bytes. No .srt is written
// beside sound.
TEST_F(FileFactsDownload, CollectionSongHasID3FramesAndFrontCover) {
  auto req = request(ImitationLinks::Rutube(), "a128");
  req.album = "Волга: сборник";
  req.track = 7;
  const std::string path = run(req);
  ASSERT_FALSE(path.empty());
  Probed p = probe(path);
  EXPECT_EQ(p.tags["title"], "Закат над Волгой");
  EXPECT_EQ(p.tags["artist"], "Волжские просторы");
  EXPECT_EQ(p.tags["date"], "2025");
  EXPECT_EQ(p.tags["album"], "Волга: сборник");
  EXPECT_EQ(p.tags["track"], "7");
  EXPECT_EQ(p.covers, 1);
  const std::string bytes = readAll(fs::u8path(path));
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("ID3\x04", 4));
  for (const char* frame : {"TIT2", "TPE1", "TDRC", "TALB", "TRCK", "APIC"}) {
    EXPECT_NE(bytes.find(frame), std::string::npos) << frame;
  }
  EXPECT_FALSE(fs::exists(fs::u8path(sandbox_.path() + "/Закат над Волгой.ru.srt")));  // no subtitles for sound
}

// SetAnswer changes the suite-shared imitation, but only for this one path. With a 1500 ms extras
// deadline, the 404 poster, the late subtitle and the non-WebVTT one are all dropped. The file
// still carries its tags and 3 chapters, and no .srt remains.
TEST_F(FileFactsDownload, FailingExtrasCostOnlyThemselves) {
  // The poster answers 404, one subtitle never comes in time, the other is not WebVTT.
  imitation_->SetAnswer("pic.rutube.ru", "/missing.jpg", 404, "text/plain", "no");
  auto w = ways();
  w.extras_deadline = std::chrono::milliseconds(1500);
  w.extract = [](const CancelToken& ctx, const std::string& url) -> Result<Extraction> {
    auto ex = DefaultDownloadWays().extract(ctx, url);
    if (!ex.ok()) return ex;
    ex->poster = "https://pic.rutube.ru/missing.jpg";
    ex->subtitles = {{.lang = "ru", .url = "https://pic.rutube.ru/c/slow.vtt"},
                     {.lang = "en", .url = "https://pic.rutube.ru/c/broken.vtt"}};
    return ex;
  };
  auto req = request(ImitationLinks::Rutube(), "v360");
  req.extras.subtitle_langs = std::vector<std::string>{"ru", "en"};
  const std::string path = run(req, w);
  ASSERT_FALSE(path.empty());
  Probed p = probe(path);
  EXPECT_EQ(p.tags["artist"], "Волжские просторы");
  EXPECT_EQ(p.covers, 0);
  EXPECT_TRUE(p.subtitle_langs.empty());
  EXPECT_EQ(p.chapters.size(), 3u);
  for (const auto& e : fs::directory_iterator(sandbox_.root())) {
    EXPECT_NE(e.path().extension(), ".srt") << e.path();
  }
}

// Each case switches off one extra; designated initializers leave the others at their defaults.
// The VK source gives one Russian track and 3 chapters. The sidecar .srt is deleted after each
// case, so the next case's existence check is not fooled by an older file.
TEST_F(FileFactsDownload, EachSettingOffLeavesItsPartOut) {
  struct Case {
    const char* what;
    FileExtras extras;
  };
  const Case cases[] = {
      {"tags", {.tags = false}},
      {"cover", {.cover = false}},
      {"subtitles", {.subtitles = false}},
      {"chapters", {.chapters = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = request(ImitationLinks::VK(), "v360");
    req.extras = c.extras;
    const std::string path = run(req);
    ASSERT_FALSE(path.empty());
    Probed p = probe(path);
    EXPECT_EQ(p.tags.count("artist"), c.extras.tags ? 1u : 0u);
    EXPECT_EQ(p.covers, c.extras.cover ? 1 : 0);
    EXPECT_EQ(p.subtitle_langs.size(), c.extras.subtitles ? 1u : 0u);
    EXPECT_EQ(p.chapters.size(), c.extras.chapters ? 3u : 0u);
    const fs::path file = fs::u8path(path);
    EXPECT_EQ(fs::exists(file.parent_path() / (file.stem().string() + ".ru.srt")), c.extras.subtitles);
    fs::remove(file.parent_path() / (file.stem().string() + ".ru.srt"));
  }
}

}  // namespace
}  // namespace korvel::pipeline
