// Videos of a playlist queued as downloads: numbered names in a folder named
// after the playlist, files already there left alone, a failed video that
// does not stop the others, the playlist's title in the history and, as the
// album, in each file.
#include <filesystem>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/collection_jobs.h"
#include "app/file_settings.h"
#include "app/jobs.h"
#include "extract/collection.h"
#include "support/collection_imitation.h"
#include "support/media.h"
#include "support/routed_imitation.h"
#include "support/service_imitation.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using testing::CollectionLinks;

// The place is padded to the digit count of the list's length, but never to fewer than two digits:
// 7 of 20 and 7 of 5 both give "07", 7 of 1000 gives "0007", and 120 of 120 keeps its three
// digits. The folder name drops the colon and slash and keeps the spaces. A title that leaves
// nothing usable, such as "?!", falls back to "korvel".
TEST(CollectionNames, NumberedStemsAndFolder) {
  EXPECT_EQ(CollectionItemStem(7, 20, "Ледоход"), "07 Ледоход");
  EXPECT_EQ(CollectionItemStem(7, 5, "Ледоход"), "07 Ледоход");
  EXPECT_EQ(CollectionItemStem(7, 1000, "Ледоход"), "0007 Ледоход");
  EXPECT_EQ(CollectionItemStem(120, 120, "x"), "120 x");
  EXPECT_EQ(CollectionFolderName("Весна: лучшее/за год"), "Весна лучшееза год");
  EXPECT_EQ(CollectionFolderName("?!"), "korvel");
  // A title of dots alone would name the download folder itself or the one above it.
  for (const char* dots : {".", "..", "...", ". .", ".. ."}) EXPECT_EQ(CollectionFolderName(dots), "korvel") << dots;
}

// With a list of 10, single places and dash ranges are merged, sorted and deduplicated, so
// "7,1-3,2" gives 1,2,3,7. Zero, a place past the count, a reversed range, an empty piece, empty
// text, letters and an open end are all refused.
TEST(CollectionNames, ItemRanges) {
  struct Case {
    const char* text;
    std::vector<int64_t> places;  // empty: refused
  };
  const Case cases[] = {
      {"1-3,7", {1, 2, 3, 7}},
      {"7,1-3,2", {1, 2, 3, 7}},
      {"5", {5}},
      {"1-10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"0", {}},
      {"11", {}},
      {"3-1", {}},
      {"1,,2", {}},
      {"", {}},
      {"a-b", {}},
      {"1-", {}},
      {"-3", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseItemRanges(c.text, 10);
    if (c.places.empty()) {
      EXPECT_FALSE(got.ok()) << c.text;
    } else {
      // This is ASSERT rather than EXPECT so that *got is never read from an error.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.places) << c.text;
    }
  }
}

#ifndef _WIN32
// Downloads that end in FFmpeg, which has no Windows build here.
class CollectionDownloads : public AppWithStoreTest {
 protected:
  // One imitation of the services serves every test of the suite. It is started before the first
  // test and stopped after the last.
  static void SetUpTestSuite() { imitation_ = testing::StartRoutedImitation({.seconds = 1}); }
  static void TearDownTestSuite() { testing::StopRoutedImitation(imitation_); }

  // Queues every listed item with no choice of places, as "v360", into `out`. On failure it
  // records a test failure and returns an empty start, so the caller's size checks fail instead of
  // reading an error.
  CollectionStart startAll(const extract::Collection& c, const std::string& out) {
    CollectionRequest r{
        .title = c.title, .platform = c.service, .items = c.items, .format_id = "v360", .output_dir = out};
    auto started = StartCollection(*app_, r);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? *started : CollectionStart{};
  }

  // Static because the suite's setup and teardown hooks are static and must reach it.
  static testing::ServiceImitation* imitation_;
};
testing::ServiceImitation* CollectionDownloads::imitation_ = nullptr;

TEST_F(CollectionDownloads, AFailedVideoLeavesTheOthersAndASecondRunSkipsWhatIsThere) {
  // The broken playlist lists four videos; the second of them cannot be downloaded.
  auto listed =
      extract::ListCollection(CancelToken(), CollectionLinks::RutubePlaylist(CollectionLinks::kRutubeBrokenPlaylist));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->items.size(), 4u);
  const std::string out = (root_ / "out").string();

  auto first = startAll(*listed, out);
  // The folder is the playlist's title, placed under the chosen output directory.
  EXPECT_EQ(first.folder, (fs::path(out) / "Плейлист 5007").string());
  ASSERT_EQ(first.items.size(), 4u);
  std::map<std::string, std::string> outcome;  // job id -> final event
  for (const auto& item : first.items) {
    ASSERT_EQ(item.state, "queued") << item.title;
    // WaitFinal blocks until the job's last event, and back().first is that event's name.
    auto events = log_.WaitFinal(item.job_id);
    outcome[item.job_id] = events.back().first;
  }
  EXPECT_EQ(outcome[first.items[0].job_id], "dl:done");
  EXPECT_EQ(outcome[first.items[1].job_id], "dl:error");  // the removed video
  EXPECT_EQ(outcome[first.items[2].job_id], "dl:done");
  EXPECT_EQ(outcome[first.items[3].job_id], "dl:done");

  // Only the folder's own entries are collected. Set equality proves that the failed second video
  // left neither a file nor subtitles, and that no other stray file is there.
  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(first.folder)) files.insert(f.path().filename().string());
  // Each with the Russian subtitles beside it, as the stored settings ask.
  EXPECT_EQ(files, (std::set<std::string>{"01 Видео 1 из plst5007.mp4", "01 Видео 1 из plst5007.ru.srt",
                                          "03 Видео 3 из plst5007.mp4", "03 Видео 3 из plst5007.ru.srt",
                                          "04 Видео 4 из plst5007.mp4", "04 Видео 4 из plst5007.ru.srt"}));

  // One record per video, each naming the playlist.
  auto records = history();
  ASSERT_EQ(records.size(), 4u);
  // Three of the four records are "done"; the remaining one belongs to the failed video.
  int done = 0;
  for (const auto& h : records) {
    EXPECT_EQ(h.collection, "Плейлист 5007");
    done += h.status == "done";
  }
  EXPECT_EQ(done, 3);

  // The same list is started again into the same folder. Finished videos come back as "exists",
  // with the path of the file already there, and are not queued. The failed one is queued again
  // and fails again.
  auto second = startAll(*listed, out);
  ASSERT_EQ(second.items.size(), 4u);
  EXPECT_EQ(second.items[0].state, "exists");
  EXPECT_EQ(second.items[0].path, (fs::path(first.folder) / "01 Видео 1 из plst5007.mp4").string());
  EXPECT_EQ(second.items[1].state, "queued");
  EXPECT_EQ(second.items[2].state, "exists");
  EXPECT_EQ(second.items[3].state, "exists");
  EXPECT_EQ(log_.WaitFinal(second.items[1].job_id).back().first, "dl:error");
}

// The places are chosen out of order as {5, 2}, and "a128" makes an MP3 of each.
TEST_F(CollectionDownloads, OnlyTheChosenVideosAndAnMP3ForEach) {
  auto listed = extract::ListCollection(CancelToken(), CollectionLinks::RutubePlaylist());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  CollectionRequest r{.title = listed->title,
                      .platform = listed->service,
                      .items = listed->items,
                      .chosen = {5, 2},
                      .format_id = "a128",
                      .output_dir = (root_ / "out").string()};
  auto started = StartCollection(*app_, r);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_EQ(started->items.size(), 2u);
  EXPECT_EQ(started->items[0].place, 2);  // in the playlist's order
  for (const auto& item : started->items) EXPECT_EQ(log_.WaitFinal(item.job_id).back().first, "dl:done");
  EXPECT_TRUE(fs::is_regular_file(fs::path(started->folder) / "02 Ручьи 10 минут тишины.mp3"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(started->folder) / "05 Майские грозы.mp3"));
  // The playlist is the album, the video's place in it the track.
  const auto tags = testing::ProbeFacts((fs::path(started->folder) / "05 Майские грозы.mp3").string()).tags;
  EXPECT_EQ(tags.count("album") ? tags.at("album") : "", listed->title);
  EXPECT_EQ(tags.count("track") ? tags.at("track") : "", "5");

  // Place 6 is refused. Format "v999" is then refused with the valid place 1, so each refusal
  // comes from its own field.
  r.chosen = {6};
  auto wrong = StartCollection(*app_, r);
  ASSERT_FALSE(wrong.ok());
  r.chosen = {1};
  r.format_id = "v999";
  EXPECT_FALSE(StartCollection(*app_, r).ok());
}

// The settings are read once for the whole list; every video still carries
// the stored switches with the download's own choices on top.
TEST_F(CollectionDownloads, EveryVideoCarriesTheStoredSwitchesAndTheChoices) {
  // The stored settings turn chapters off. The runner takes the pipeline's place: it records each
  // request's extras under the mutex, since jobs may run at once, and ends every job with an error
  // event so nothing is fetched.
  ASSERT_TRUE(SaveFileSettings(*app_, FileExtras{.chapters = false}).ok());
  std::mutex mu;
  std::vector<FileExtras> seen;
  app_->SetRunner([&](const CancelToken&, const DownloadRequest& req, int, const Emitter& emit) {
    {
      std::lock_guard lk(mu);
      seen.push_back(req.extras);
    }
    emit(Event{.type = "error", .message = "stand-in"});
  });
  // The download's own choices are the English subtitles and no tags.
  CollectionRequest r{.title = "Список",
                      .platform = "ok",
                      .items = {{.url = "https://ok.ru/video/1", .title = "Один"},
                                {.url = "https://ok.ru/video/2", .title = "Два"},
                                {.url = "https://ok.ru/video/3", .title = "Три"}},
                      .format_id = "v360",
                      .output_dir = (root_ / "out").string(),
                      .choices = {.subtitle_langs = std::vector<std::string>{"en"}, .no_tags = true}};
  auto started = StartCollection(*app_, r);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Waiting for each job's final event makes sure all three runner calls have happened before
  // `seen` is read.
  for (const auto& item : started->items) log_.WaitFinal(item.job_id);
  // The lock is still taken because the runner writes `seen` under the same mutex.
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 3u);
  // For every video, tags and cover are off and subtitles on, chapters stay off as stored, and the
  // languages are exactly the chosen ones.
  for (const auto& x : seen) {
    EXPECT_FALSE(x.tags);
    EXPECT_FALSE(x.cover);
    EXPECT_TRUE(x.subtitles);
    EXPECT_FALSE(x.chapters);
    EXPECT_EQ(x.subtitle_langs, std::vector<std::string>{"en"});
  }
}

#endif

}  // namespace
}  // namespace korvel::app
