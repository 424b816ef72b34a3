/*
 * ConvertLocal is tested here: it turns a local file into a chosen quality or MP3 through FFmpeg,
 * in the downloads folder, and reports through the same events and history records as a download.
 * The fixture encodes one two-second 1280x720 source for the whole suite and gives every test a
 * fresh App with a store. After each test it checks that no FFmpeg child process is still alive
 * and that no ".part." file is left in the output folder. The tests cover naming after the title,
 * numbering on a clash, keeping the source's extras, failure, cancel, and an output name that
 * would be the source itself.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/jobs.h"
#include "pipeline/naming.h"
#include "store/store.h"
#include "support/media.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

using testing::MakeVideo;
using testing::ProbeInt;

class ConvertTest : public AppWithStoreTest {
 protected:
  // The source lives in its own sandbox, is made once for the whole suite, and is deleted after
  // the last test.
  static void SetUpTestSuite() {
    media_ = new testing::Sandbox;
    ASSERT_TRUE(MakeVideo(media_->path("source.mp4"), 2, "1280x720"));
  }
  static void TearDownTestSuite() { delete media_; }
  void SetUp() override {
    AppWithStoreTest::SetUp();
    // The output folder is the downloads folder the base fixture set up.
    out_ = downloads_;
    source_ = media_->path("source.mp4");
  }
  void TearDown() override {
    // The App is reset first so its workers end before the check that no FFmpeg child process
    // remains.
    app_.reset();
    EXPECT_TRUE(testing::ChildProcesses().empty()) << "FFmpeg outlived its conversion";
    // A test that wrote nothing may have no downloads folder, hence the existence check.
    if (fs::exists(out_)) {
      for (const auto& e : fs::directory_iterator(out_)) {
        EXPECT_EQ(e.path().filename().string().find(".part."), std::string::npos) << e.path();
      }
    }
    AppWithStoreTest::TearDown();
  }
  // Converts `source`, or the suite's clip when empty, with a fixed link, cover link and platform
  // "ok", then waits for the job's final event. It checks that the first event is the "muxing"
  // status at progress 40 and speed 0, and returns the last event's name and payload.
  std::pair<std::string, json> convert(const std::string& format, const std::string& title,
                                       const std::string& source = "") {
    auto id = ConvertLocal(*app_, source.empty() ? source_ : source, format, title, "https://ok.ru/video/1",
                           "https://pic", "ok");
    // The ternary keeps a success from being asked for its error.
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    auto evs = log_.WaitFinal(*id);
    EXPECT_EQ(evs.front().second, (json{{"id", *id}, {"status", "muxing"}, {"progress", 40}, {"speed_bps", 0}}));
    return evs.back();
  }

  static testing::Sandbox* media_;
  fs::path out_;
  std::string source_;
};
testing::Sandbox* ConvertTest::media_ = nullptr;

TEST_F(ConvertTest, LowerQualityAndMP3AreNamedAfterTheTitle) {
  // The colon is dropped and " 480p" is added, giving "Закат часть 1 480p.mp4".
  auto [name, payload] = convert("v480", "Закат: часть 1");
  ASSERT_EQ(name, "dl:done") << payload.dump();
  EXPECT_EQ(payload["file"]["filename"], "Закат часть 1 480p.mp4");
  EXPECT_EQ(payload["file"]["mime"], "video/mp4");
  std::string path = payload["file"]["filepath"];
  EXPECT_EQ(path, (out_ / "Закат часть 1 480p.mp4").string());
  EXPECT_EQ(ProbeInt(path, "v:0", "stream=height"), 480);

  // A title of blanks alone falls back to "korvel", followed by the "MP3 320k" label.
  auto [name2, mp3] = convert("a320", "   ");
  ASSERT_EQ(name2, "dl:done") << mp3.dump();
  EXPECT_EQ(mp3["file"]["filename"], "korvel MP3 320k.mp3");
  EXPECT_EQ(mp3["file"]["mime"], "audio/mpeg");
  // The bitrate must fall within 20 kbit/s of 320000.
  EXPECT_NEAR(ProbeInt(mp3["file"]["filepath"], "a:0", "stream=bit_rate"), 320000, 20000);

  // The same conversion again keeps the first file and records the one it wrote.
  auto [name3, again] = convert("v480", "Закат: часть 1");
  ASSERT_EQ(name3, "dl:done") << again.dump();
  // The name clash is solved with " (2)" before the extension, and the first file still probes at
  // 480 lines, so it was not overwritten.
  EXPECT_EQ(again["file"]["filepath"], (out_ / "Закат часть 1 480p (2).mp4").string());
  EXPECT_EQ(ProbeInt(path, "v:0", "stream=height"), 480);

  // Waiting for the workers lets every history write finish before the list is read.
  app_->WaitWorkers(10s);
  auto h = *app_->Store()->ListHistory({}, app_->Store()->ActiveProfile({})->id, 0);
  ASSERT_EQ(h.size(), 3u);
  // The written path is copied into the lambda by its init-capture.
  EXPECT_TRUE(std::any_of(h.begin(), h.end(),
                          [&, written = again["file"]["filepath"]](const auto& r) { return r.filepath == written; }));
  for (const auto& rec : h) {
    EXPECT_EQ(rec.status, "done");
    EXPECT_EQ(rec.platform, "ok");
    EXPECT_EQ(rec.url, "https://ok.ru/video/1");
    EXPECT_GT(rec.size_bytes, 0);
    // A conversion fetches nothing, so it has no average speed and no speed samples.
    EXPECT_EQ(rec.avg_speed_bps, 0);
    EXPECT_TRUE(rec.speed_samples.empty());
  }
  // Converting never removes the source.
  EXPECT_TRUE(fs::exists(source_));
}

TEST_F(ConvertTest, KeepsTagsCoverSubtitlesAndChaptersOfItsSource) {
  // A source as a download leaves it: tags, a cover, a Russian text track, two chapters.
  const std::string srt = media_->Write("ru.srt", "1\n00:00:00,000 --> 00:00:01,000\nПривет\n");
  const std::string chapters =
      media_->Write("ch.txt",
                    ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Первая\n"
                    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Вторая\n");
  const std::string cover = media_->path("cover.jpg");
  const std::string tagged = media_->path("tagged.mp4");
  // The cover is a single 160x90 frame from testsrc2.
  auto made = platform::RunProcess({}, {.program = "ffmpeg",
                                        .args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                 "testsrc2=size=160x90:rate=1", "-frames:v", "1", cover}});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  // Builds the tagged source. The source's video and audio are mapped, the cover becomes a second
  // video stream marked attached_pic, and the SRT is turned into a mov_text track labelled "rus".
  // The chapters come from the ffmetadata file, and three tags are set.
  made = platform::RunProcess({}, {.program = "ffmpeg",
                                   .args = {"-loglevel",
                                            "error",
                                            "-y",
                                            "-i",
                                            source_,
                                            "-i",
                                            cover,
                                            "-i",
                                            srt,
                                            "-f",
                                            "ffmetadata",
                                            "-i",
                                            chapters,
                                            "-map",
                                            "0:v",
                                            "-map",
                                            "0:a",
                                            "-map",
                                            "1:v",
                                            "-map",
                                            "2:s",
                                            "-map_chapters",
                                            "3",
                                            "-c",
                                            "copy",
                                            "-c:s",
                                            "mov_text",
                                            "-disposition:v:1",
                                            "attached_pic",
                                            "-metadata:s:s:0",
                                            "language=rus",
                                            "-metadata",
                                            "title=Закат",
                                            "-metadata",
                                            "artist=Волга",
                                            "-metadata",
                                            "date=2025-06-14",
                                            tagged}});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);

  // The 360p video must keep the title and artist tags, the single cover, the Russian track and
  // both chapter titles.
  auto [name, video] = convert("v360", "Закат", tagged);
  ASSERT_EQ(name, "dl:done") << video.dump();
  auto v = testing::ProbeFacts(video["file"]["filepath"]);
  EXPECT_EQ(v.tags["title"], "Закат");
  EXPECT_EQ(v.tags["artist"], "Волга");
  EXPECT_EQ(v.covers, 1);
  EXPECT_EQ(v.subtitle_langs, std::vector<std::string>{"rus"});
  EXPECT_EQ(v.chapters, (std::vector<std::string>{"Первая", "Вторая"}));
  EXPECT_EQ(ProbeInt(video["file"]["filepath"], "v:0", "stream=height"), 360);

  // The MP3 must keep the title, the date and the cover.
  auto [name2, audio] = convert("a128", "Закат", tagged);
  ASSERT_EQ(name2, "dl:done") << audio.dump();
  auto a = testing::ProbeFacts(audio["file"]["filepath"]);
  EXPECT_EQ(a.tags["title"], "Закат");
  EXPECT_EQ(a.tags["date"], "2025-06-14");
  EXPECT_EQ(a.covers, 1);
  // No name in the output folder may begin with a dot, so no hidden working file is left behind.
  for (const auto& e : fs::directory_iterator(out_)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
  }
}

TEST_F(ConvertTest, FailureKeepsTheEarlierFileAndLeavesNoPartial) {
  // An earlier good file of the same name must survive a failed run.
  fs::create_directories(out_);
  // The temporary stream writes its text and closes at the end of the statement.
  std::ofstream(out_ / "broken 480p.mp4") << "earlier good file";
  std::string junk = (root_ / "junk.mp4").string();
  std::ofstream(junk) << "this is not a video";
  auto [name, payload] = convert("v480", "broken", junk);
  ASSERT_EQ(name, "dl:error");
  // The error text must contain "ffmpeg failed".
  EXPECT_NE(payload["error"].get<std::string>().find("ffmpeg failed"), std::string::npos) << payload.dump();
  std::ifstream in(out_ / "broken 480p.mp4");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "earlier good file");
  app_->WaitWorkers(10s);
  auto h = *app_->Store()->ListHistory({}, app_->Store()->ActiveProfile({})->id, 0);
  // A failed conversion still leaves exactly one history record, marked "failed" and carrying the
  // same error text.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].status, "failed");
  EXPECT_EQ(h[0].error, payload["error"]);
}

TEST_F(ConvertTest, CancelRemovesOnlyTheUnfinishedOutput) {
  std::string longSource = (root_ / "long.mp4").string();
  // The sixty-second source keeps FFmpeg busy past the 500 ms wait, so the cancel lands
  // mid-conversion.
  ASSERT_TRUE(MakeVideo(longSource, 60, "320x240"));
  fs::create_directories(out_);
  std::ofstream(out_ / "long 360p.mp4") << "earlier";
  auto id = ConvertLocal(*app_, longSource, "v360", "long", "", "", "");
  ASSERT_TRUE(id.ok());
  std::this_thread::sleep_for(500ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->Call("CancelDownload", json::array({*id})).ok());
  auto evs = log_.WaitFinal(*id);
  // The cancel must end the job within five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(evs.back().first, "dl:canceled");
  // Only two events arrive: the "muxing" status and the cancel.
  EXPECT_EQ(evs.size(), 2u);
  app_->WaitWorkers(10s);
  EXPECT_TRUE(fs::exists(longSource));
  std::ifstream in(out_ / "long 360p.mp4");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "earlier");
  // A canceled conversion leaves no history record.
  EXPECT_TRUE(app_->Store()->ListHistory({}, app_->Store()->ActiveProfile({})->id, 0)->empty());
}

// The source keeps its bytes whatever name it has; a title long enough to be
// cut must not make every candidate name the source itself.
TEST_F(ConvertTest, OutputThatWouldBeTheSourceNeverTouchesIt) {
  fs::create_directories(out_);
  // Each "漢" is three bytes in UTF-8, so the 100 of them make a 300-byte title, longer than the
  // 255 bytes the filename check allows. The cases name the source exactly as the output would be,
  // or after a title cut to 100 letters, with and without the quality suffix.
  std::string l120(120, 'l');
  std::string han;
  for (int i = 0; i < 100; ++i) han += "漢";
  struct Case {
    std::string title, source_name;
  } cases[] = {
      {"clip", "clip 480p.mp4"},
      {l120, std::string(100, 'l') + ".mp4"},
      {l120, std::string(100, 'l') + " 480p.mp4"},
      {han, pipeline::TaggedFilename(han, "480p", "mp4")},
  };
  for (const auto& c : cases) {
    std::string self = (out_ / c.source_name).string();
    // Every case copies a fresh source, overwriting any file the earlier cases left under that
    // name.
    fs::copy_file(source_, self, fs::copy_options::overwrite_existing);
    auto before = fs::file_size(self);
    auto [name, payload] = convert("v480", c.title, self);
    ASSERT_EQ(name, "dl:done") << payload.dump();
    std::string filename = payload["file"]["filename"];
    EXPECT_NE(payload["file"]["filepath"], self);
    EXPECT_NE(filename.find(" 480p"), std::string::npos) << filename;
    EXPECT_LE(filename.size(), 255u);
    // The source's size and its 720-line height are unchanged, so it was neither written over nor
    // replaced.
    EXPECT_EQ(fs::file_size(self), before);
    EXPECT_EQ(ProbeInt(self, "v:0", "stream=height"), 720);
  }
}

}  // namespace
}  // namespace korvel::app
