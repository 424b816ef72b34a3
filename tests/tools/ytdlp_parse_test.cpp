/*
 * Checks the pure helpers behind a yt-dlp run, each fed fixed text or settings: progress and path
 * parsing, line splitting, error classification, environment settings, the probe, common,
 * downloader and download argument lists, output-file choice, folder snapshots, the info JSON
 * reader and version dates. Settings come from a map through settingsOf, so no real environment is
 * read. Only the cookies, find-output and snapshot tests touch disk, each through a temporary
 * folder. Table tests run every row through the same call and label any failure with its input.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/tools_test_util.h"
#include "tools/ytdlp_internal.h"

namespace korvel::tools::ytdlp {
namespace {

using namespace korvel::tools::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The map is a copy, and operator[] yields an empty string for any name not in it, so unset
// variables read as empty.
Settings settingsOf(std::map<std::string, std::string> env) {
  return settingsFrom([&env](const std::string& name) { return env[name]; });
}

TEST(YtdlpProgressTest, ParsesProgressLines) {
  struct Case {
    std::string line;
    int64_t percent;
    int64_t speed;
    bool recognised;
  };
  // Percent is the whole part of the number, so 45.3 gives 45. Speed is in bytes per second with
  // binary units: 2.50KiB/s is 2.5 × 1024 = 2560, and 2.00GiB/s is 2147483648. aria2 summary lines
  // take the percent from the parentheses and the speed from DL:, so 2.5MiB gives 2621440. An
  // Unknown speed or a malformed 1.2.3 percent still counts as recognised, with the value left at
  // 0. A bare speed with no percent field is not recognised.
  const Case cases[] = {
      {"[download]  45.3% of ~ 12.34MiB at  1.23MiB/s ETA 00:10", 45, static_cast<int64_t>(1.23 * 1048576), true},
      {"[download] 100% of 10.00MiB in 00:00:01", 100, 0, true},
      {"[download]  50.0% of 1.00KiB at  512.00B/s ETA 00:01", 50, 0, true},
      {"[download]   7.0% of 3.00GiB at  2.50KiB/s ETA 99:00", 7, 2560, true},
      {"[download]  12.0% of 9GiB at 2.00GiB/s ETA 00:01", 12, 2147483648, true},
      {"[download]  100.0% of ~  20.93KiB at  Unknown B/s ETA Unknown (frag 0/1)", 100, 0, true},
      {"[download] 1.2.3% of 1MiB", 0, 0, true},
      {"[#2089b0 1.2MiB/10MiB(12%) CN:8 DL:2.5MiB]", 12, 2621440, true},
      {"[#2089b0 0B/10MiB(0%) CN:1 DL:0B]", 0, 0, true},
      {"[download] Destination: /x/clip.mp4", 0, 0, false},
      {"[generic] clip: Downloading webpage", 0, 0, false},
      {"at 3.50KiB/s", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto p = parseProgressLine(c.line);
    EXPECT_EQ(p.recognised, c.recognised) << c.line;
    EXPECT_EQ(p.percent, c.percent) << c.line;
    EXPECT_EQ(p.speed_bps, c.speed) << c.line;
  }
  // parseSpeed takes the number and the unit letter separately. K scales by 1024, so 1.5 gives
  // 1536; B leaves the number as it is; unparsable text gives 0.
  EXPECT_EQ(parseSpeed("1.5", "K"), 1536);
  EXPECT_EQ(parseSpeed("2", "B"), 2);
  EXPECT_EQ(parseSpeed("x", "M"), 0);
}

TEST(YtdlpProgressTest, SplitsLinesAtLineFeedAndCarriageReturn) {
  std::vector<std::string> lines;
  auto collect = [&lines](std::string_view l) { lines.emplace_back(l); };
  LineScanner scanner;
  // Feeding one byte at a time checks that lines split across Feed calls are joined. Carriage
  // return and line feed each end a line, so the \r\n after a gives a and then an empty line.
  // Finish hands over the unterminated last.
  for (char c : std::string("a\r\nb\rc\n\nlast")) scanner.Feed(std::string_view(&c, 1), collect);
  scanner.Finish(collect);
  EXPECT_THAT(lines, ElementsAre("a", "", "b", "c", "", "last"));

  // An overlong line is dropped whole; the next one is read as usual.
  lines.clear();
  // The limit here is 4 bytes. 123456 arrives across two Feed calls and is discarded, while 1234,
  // at exactly the limit, passes.
  LineScanner small(4);
  small.Feed("12345", collect);
  small.Feed("6\nok\r1234\n", collect);
  small.Finish(collect);
  EXPECT_THAT(lines, ElementsAre("ok", "1234"));
}

TEST(YtdlpProgressTest, ReportedPaths) {
  // The path comes from Destination lines of any step, from the quoted Merger target, or from
  // already-downloaded notices. Spaces inside the path are kept, and a progress line yields an
  // empty string.
  EXPECT_EQ(reportedPath("[download] Destination: /d/My clip.mp4"), "/d/My clip.mp4");
  EXPECT_EQ(reportedPath("[ExtractAudio] Destination: /d/a.mp3"), "/d/a.mp3");
  EXPECT_EQ(reportedPath("[Merger] Merging formats into \"/d/v.mp4\""), "/d/v.mp4");
  EXPECT_EQ(reportedPath("[download] /d/v.mp4 has already been downloaded"), "/d/v.mp4");
  EXPECT_EQ(reportedPath("[download]  45.3% of 1MiB"), "");
}

TEST(YtdlpClassifyTest, MapsErrorTextToMessages) {
  const std::string bot =
      "YouTube требует авторизацию (cookies) — этот IP помечен антиботом; добавьте cookies.txt и задайте YTDLP_COOKIES";
  struct Case {
    std::string text;
    std::string message;
  };
  // Matching ignores case, as NOT A BOT and LOGIN REQUIRED show. Rows are tried in order, so the
  // bot row wins over Private video. A matched row replaces the message outright for both
  // operations and drops the process error as its cause.
  const Case cases[] = {
      {"ERROR: [youtube] x: Sign in to confirm you're not a bot", bot},
      {"confirm you are NOT A BOT", bot},
      {"ERROR: Private video; sign in to confirm your age", bot},  // the first row wins
      {"ERROR: Private video", "видео приватное или требует входа"},
      {"ERROR: LOGIN REQUIRED", "видео приватное или требует входа"},
      {"ERROR: Video unavailable", "видео недоступно или удалено"},
      {"ERROR: This video has been removed by the uploader", "видео недоступно или удалено"},
  };
  for (const auto& c : cases) {
    for (const char* op : {"probe", "download"}) {
      Error e = classify(c.text, Error("exit status 1"), op);
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_EQ(e.cause(), nullptr) << c.text;
    }
  }
}

TEST(YtdlpClassifyTest, OtherFailuresKeepTheProcessError) {
  // With no match, the message joins yt-dlp, the operation, the process error and the output with
  // its surrounding whitespace trimmed. The process error stays attached as the cause.
  Error e = classify("\n  ERROR: boom \n", Error("exit status 1"), "download");
  EXPECT_EQ(e.message(), "yt-dlp download failed: exit status 1: ERROR: boom");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "exit status 1");

  // 1000 bytes of text contribute their last 400.
  std::string text = std::string(600, 'a') + std::string(400, 'z');
  // The leading spaces and trailing newline are trimmed before the cut. Exactly the 400 z bytes
  // remain, rather than 399 and a newline.
  e = classify("  " + text + "\n", Error("exit status 2"), "probe");
  EXPECT_EQ(e.message(), "yt-dlp probe failed: exit status 2: " + std::string(400, 'z'));

  // A run we cancelled stays a cancellation even when its text names a removal.
  e = classify("ERROR: removed", Error::Wrap("signal: terminated: ", Error::Canceled()), "download");
  EXPECT_TRUE(e.IsCancellation());
  EXPECT_EQ(e.message(), "yt-dlp download failed: signal: terminated: context canceled: ERROR: removed");
}

TEST(YtdlpArgsTest, Settings) {
  // With nothing set, the player client defaults to tv,web_safari, cookies are empty and aria2 is
  // off.
  auto d = settingsOf({});
  EXPECT_EQ(d.player_client, "tv,web_safari");
  EXPECT_EQ(d.cookies, "");
  EXPECT_FALSE(d.use_aria2);
  auto s = settingsOf({{"YTDLP_YT_PLAYER_CLIENT", "web"}, {"YTDLP_COOKIES", "/c.txt"}, {"ENGINE_USE_ARIA2", "1"}});
  EXPECT_EQ(s.player_client, "web");
  EXPECT_EQ(s.cookies, "/c.txt");
  EXPECT_TRUE(s.use_aria2);
  // Only the exact value 1 turns aria2 on. Other truthy words, a leading zero or space, and 0 all
  // leave it off.
  for (const char* v : {"true", "yes", "on", "01", " 1", "0"}) {
    EXPECT_FALSE(settingsOf({{"ENGINE_USE_ARIA2", v}}).use_aria2) << v;
  }
}

// Gives each cookies test a temporary folder to hold the cookie file.
class YtdlpCookiesTest : public TempDirTest {};

TEST_F(YtdlpCookiesTest, PlayerClientOnlyForYouTubeAndCookiesOnlyWhenTheFileExists) {
  writeFile(path("cookies.txt"), "# Netscape HTTP Cookie File\n");
  Settings s;
  // The URL follows --, so even a URL starting with a dash is not read as an option.
  EXPECT_THAT(
      probeArgs(s, "https://www.youtube.com/watch?v=abcdefghijk"),
      ElementsAre("--ignore-config", "-J", "--no-playlist", "--flat-playlist", "--no-warnings", "--extractor-args",
                  "youtube:player_client=tv,web_safari", "--", "https://www.youtube.com/watch?v=abcdefghijk"));
  EXPECT_THAT(commonArgs(s, "https://youtu.be/abcdefghijk"),
              ElementsAre("--extractor-args", "youtube:player_client=tv,web_safari"));
  // Other sites get no extractor arguments, and neither does the upper-case YOUTUBE.COM.
  for (const char* other : {"https://ok.ru/video/1", "https://vkvideo.ru/video-1_2", "https://YOUTUBE.COM/x"}) {
    EXPECT_THAT(commonArgs(s, other), IsEmpty()) << other;
  }
  // An empty player client drops the extractor arguments even for YouTube.
  s.player_client = "";
  EXPECT_THAT(commonArgs(s, "https://www.youtube.com/watch?v=x"), IsEmpty());

  // Cookies apply to any site, but only while the named file exists on disk.
  s.cookies = path("cookies.txt");
  EXPECT_THAT(commonArgs(s, "https://ok.ru/video/1"), ElementsAre("--cookies", path("cookies.txt")));
  s.cookies = path("missing.txt");
  EXPECT_THAT(commonArgs(s, "https://ok.ru/video/1"), IsEmpty());
}

TEST(YtdlpArgsTest, Aria2OnlyWhenOnWithSeveralStreamsAndInstalled) {
  const std::vector<std::string> with8 = {
      "--downloader",
      "http:aria2c",
      "--downloader",
      "https:aria2c",
      "--downloader-args",
      "aria2c:--split=8 --max-connection-per-server=8 --min-split-size=1M --max-tries=3 --retry-wait=2"};
  struct Case {
    std::string env;
    int streams;
    bool installed;
    bool expected;
  };
  // aria2 is used only when the variable is exactly 1, at least two streams are requested and the
  // installed check passes. One or zero streams rule it out regardless.
  const Case cases[] = {
      {"1", 8, true, true},   {"1", 2, true, true},     {"1", 1, true, false},   {"1", 0, true, false},
      {"1", 8, false, false}, {"true", 8, true, false}, {"yes", 8, true, false}, {"", 8, true, false},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The installed check is a callback, so the test can count calls. It may run at most once per
    // build, and the test also accepts it not running at all.
    auto args = downloaderArgs(settingsOf({{"ENGINE_USE_ARIA2", c.env}}), c.streams, [&] {
      ++asked;
      return c.installed;
    });
    EXPECT_EQ(!args.empty(), c.expected) << c.env << " " << c.streams;
    if (c.expected && c.streams == 8) {
      EXPECT_EQ(args, with8);
    }
    EXPECT_LE(asked, 1);
  }
  // The stream count sets both --split and --max-connection-per-server, here 2.
  EXPECT_EQ(downloaderArgs(settingsOf({{"ENGINE_USE_ARIA2", "1"}}), 2, [] { return true; }).back(),
            "aria2c:--split=2 --max-connection-per-server=2 --min-split-size=1M --max-tries=3 --retry-wait=2");
}

TEST(YtdlpArgsTest, DownloadCommandLines) {
  Settings s;
  // The folder joins the name with the system's own separator ("\\" on Windows).
  const std::string in_d = (fs::path("/d") / "%(title).80B.%(ext)s").string();
  // The percent sign in the folder is doubled, turning /d/100% into /d/100%%, because the output
  // path is a yt-dlp template in which % starts a field.
  const std::string in_d100 = (fs::path("/d/100%%") / "%(title).80B.%(ext)s").string();
  const std::vector<std::string> aria = {"--downloader", "http:aria2c"};
  // The three numbers are height, audio quality and streams. For audio, quality 0 means the
  // default 192K and mp3 extraction. Zero streams becomes 16 concurrent fragments. The given
  // downloader arguments follow -o unchanged.
  auto audio = downloadArgs(s, "https://ok.ru/video/1", "audio", 0, 0, 0, "/d", aria, "");
  EXPECT_EQ(audio.ext, "mp3");
  EXPECT_THAT(audio.args, ElementsAreArray({"--ignore-config",
                                            "--no-playlist",
                                            "--flat-playlist",
                                            "--no-warnings",
                                            "--newline",
                                            "--no-part",
                                            "--concurrent-fragments",
                                            "16",
                                            "-o",
                                            in_d.c_str(),
                                            "--downloader",
                                            "http:aria2c",
                                            "-f",
                                            "bestaudio/best",
                                            "-x",
                                            "--audio-format",
                                            "mp3",
                                            "--audio-quality",
                                            "192K",
                                            "--",
                                            "https://ok.ru/video/1"}));
  // With no downloader arguments and a non-YouTube URL, index 16 is the value after
  // --audio-quality, so 320 shows as 320K.
  EXPECT_EQ(downloadArgs(s, "u", "audio", 0, 320, 4, "/d", {}, "").args[16], "320K");

  // A 720 height limit yields a format chain that falls back to the best streams without the
  // limit. A nonempty print path adds --print-to-file after_move:filepath, so the final file path
  // is written to that file.
  auto yt = downloadArgs(s, "https://www.youtube.com/watch?v=x", "video", 720, 0, 8, "/d/100%", {}, "/tmp/p");
  EXPECT_EQ(yt.ext, "mp4");
  EXPECT_THAT(yt.args, ElementsAreArray({"--ignore-config",
                                         "--no-playlist",
                                         "--flat-playlist",
                                         "--no-warnings",
                                         "--newline",
                                         "--no-part",
                                         "--concurrent-fragments",
                                         "8",
                                         "-o",
                                         in_d100.c_str(),
                                         "--extractor-args",
                                         "youtube:player_client=tv,web_safari",
                                         "-f",
                                         "bv*[height<=720]+ba/b[height<=720]/bv*+ba/b",
                                         "--merge-output-format",
                                         "mp4",
                                         "--print-to-file",
                                         "after_move:filepath",
                                         "/tmp/p",
                                         "--",
                                         "https://www.youtube.com/watch?v=x"}));

  // For a non-YouTube URL with height 0, the cap becomes 1080, and a single stream carrying both
  // video and audio is preferred before any merge.
  auto vk = downloadArgs(s, "-https://vk.com/video1_2", "video", 0, 0, 2, "/d", {}, "");
  EXPECT_THAT(vk.args,
              ElementsAreArray({"--ignore-config", "--no-playlist", "--flat-playlist", "--no-warnings", "--newline",
                                "--no-part", "--concurrent-fragments", "2", "-o", in_d.c_str(), "-f",
                                "best[vcodec!=none][acodec!=none][height<=1080]/bv*[height<=1080]+ba/"
                                "b[height<=1080]/b",
                                "--merge-output-format", "mp4", "--", "-https://vk.com/video1_2"}));
  // A negative quality falls back to 192K; a positive one is used as given, with K appended.
  EXPECT_EQ(audioQuality(-5), "192K");
  EXPECT_EQ(audioQuality(128), "128K");
}

// Gives each find-output test a temporary folder of candidate files.
class YtdlpFindOutputTest : public TempDirTest {};

TEST_F(YtdlpFindOutputTest, ChoosesAmongThisRunsFiles) {
  // Every candidate exists with the same content, so the choice below depends only on the written
  // list and the names.
  for (const char* name : {"0-earlier.mp4", "a.webm", "b.mp4", "c.mp4", "x.mp4.part", "y.ytdl", "z.m4a.part"}) {
    writeFile(path(name), "x");
  }
  struct Case {
    std::vector<std::string> written;
    std::string expected;  // empty: no output
  };
  const Case cases[] = {
      {{"c.mp4", "a.webm", "b.mp4"}, "b.mp4"},  // the expected extension, first by name
      {{"a.webm", "x.mp4.part"}, "a.webm"},     // else the first finished file
      {{"z.m4a.part", "y.ytdl"}, "y.ytdl"},     // else the first at all
      {{"gone.mp4", "a.webm"}, "a.webm"},       // files no longer there do not count
      {{"gone.mp4"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A successful result is the folder joined with the chosen name, the same string path()
    // builds.
    auto r = findOutput(dir_.string(), "mp4", c.written);
    if (c.expected.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "yt-dlp produced no output file");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, path(c.expected));
    }
  }
}

TEST_F(YtdlpFindOutputTest, SnapshotSeesNewAndChangedFiles) {
  writeFile(path("old.mp4"), "x");
  writeFile(path("rewritten.mp4"), "x");
  // A rewrite with longer content counts as a change, while the untouched old.mp4 is left out.
  // Here the names come back in name order.
  auto before = snapshotFolder(dir_.string());
  writeFile(path("new.mp4"), "x");
  writeFile(path("rewritten.mp4"), "longer");
  EXPECT_THAT(changedSince(dir_.string(), before), ElementsAre("new.mp4", "rewritten.mp4"));
}

TEST(YtdlpInfoTest, ReadsHeightsSizesAndAudio) {
  // Formats whose vcodec is none or absent, heights of 0, missing heights and non-object entries
  // add no height. Unknown keys such as extra are ignored.
  auto info = parseInfo(R"({
    "title": "T", "thumbnail": "http://t/x.jpg", "duration": 10, "extra": {"ignored": true},
    "formats": [
      {"height": 720, "vcodec": "avc1", "acodec": "none", "filesize": 10000000},
      {"height": 720, "vcodec": "avc1", "acodec": "none", "filesize": 20000000},
      {"height": 720, "vcodec": "vp9", "filesize_approx": 15000000},
      {"height": 1080, "vcodec": "avc1", "filesize": null, "filesize_approx": 0, "tbr": 1000},
      {"height": 360, "vcodec": "avc1", "filesize": 0, "filesize_approx": 3000000},
      {"height": 480, "vcodec": "none", "acodec": "opus"},
      {"height": 0, "vcodec": "avc1"},
      {"vcodec": "avc1", "acodec": "mp4a"},
      "not a format"
    ]})");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->title, "T");
  EXPECT_EQ(info->thumbnail, "http://t/x.jpg");
  EXPECT_EQ(info->duration, 10);
  // Heights are unique and sorted from tallest down.
  EXPECT_THAT(info->heights, ElementsAre(1080, 720, 360));
  EXPECT_TRUE(info->has_audio);
  // Each height keeps its largest size, so 720 takes 20000000 over 10000000 and the 15000000
  // estimate. A positive filesize is used first, then filesize_approx, then tbr times duration.
  // For 1080, tbr 1000 gives 1000 × 1000 / 8 = 125000 bytes per second, times 10 seconds =
  // 1250000.
  EXPECT_EQ(info->size_by_height,
            (std::map<int64_t, int64_t>{{1080, 1000 * 1000 / 8 * 10}, {720, 20000000}, {360, 3000000}}));
}

TEST(YtdlpInfoTest, DocumentsWithoutVideo) {
  auto audio_only = parseInfo(R"({"formats": [{"vcodec": "none", "acodec": "mp4a", "height": null}]})");
  ASSERT_TRUE(audio_only.ok());
  EXPECT_THAT(audio_only->heights, IsEmpty());
  EXPECT_TRUE(audio_only->has_audio);

  // Formats with no vcodec key count as having no video, so heights stay empty, and a null title
  // reads as empty.
  auto no_vcodec = parseInfo(R"({"title": null, "duration": null, "formats": [{"height": 720}, {"height": 360}]})");
  ASSERT_TRUE(no_vcodec.ok());
  EXPECT_THAT(no_vcodec->heights, IsEmpty());
  EXPECT_FALSE(no_vcodec->has_audio);
  EXPECT_EQ(no_vcodec->title, "");

  // A tbr estimate needs the duration.
  auto no_duration = parseInfo(R"({"formats": [{"height": 720, "vcodec": "avc1", "tbr": 800}]})");
  ASSERT_TRUE(no_duration.ok());
  // The height still gets an entry, with size 0.
  EXPECT_EQ(no_duration->size_by_height.at(720), 0);

  // Empty text, non-JSON, a JSON array and a cut-off object all fail with the yt-dlp json: prefix
  // and a cause attached.
  for (const char* bad : {"", "not json", "[1,2]", "{\"title\": "}) {
    auto r = parseInfo(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("yt-dlp json: ", 0), 0u) << bad;
    EXPECT_NE(r.error().cause(), nullptr);
  }
  // The decoder says where the text broke off.
  auto cut = parseInfo("{\"title\": ");
  // The cut input is 10 characters long, so the decoder reports column 11, just past its end.
  EXPECT_NE(cut.error().message().find("parse error"), std::string::npos) << cut.error().message();
  EXPECT_NE(cut.error().message().find("column 11"), std::string::npos) << cut.error().message();
}

// Sizes past what 64 bits hold become the largest size, never a wrapped or undefined number.
TEST(YtdlpInfoTest, AbsurdNumbersSaturate) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* format;
    int64_t want;
  } cases[] = {
      {R"({"height": 720, "vcodec": "avc1", "filesize": 1e30})", kMax},
      {R"({"height": 720, "vcodec": "avc1", "filesize": 18446744073709551615})", kMax},
      {R"({"height": 720, "vcodec": "avc1", "filesize_approx": 9.3e18})", kMax},
      {R"({"height": 720, "vcodec": "avc1", "tbr": 1e300})", kMax},
      {R"({"height": 720, "vcodec": "avc1", "filesize": 12345.9})", 12345},
  };
  for (const auto& c : cases) {
    // Every format gets a duration of 1e10 seconds, so the tbr row has something to multiply.
    // 9.3e18 exceeds the largest int64, about 9.22e18, and so does 1e300 times 1e10, so both
    // clamp. The fractional 12345.9 is truncated to 12345.
    auto info = parseInfo(std::string(R"({"duration": 1e10, "formats": [)") + c.format + "]}");
    ASSERT_TRUE(info.ok()) << c.format;
    EXPECT_EQ(info->size_by_height.at(720), c.want) << c.format;
  }
  // A height of 1e40 clamps to the largest int64, while -1e40 is left out of the heights.
  auto tall = parseInfo(R"({"formats": [{"height": 1e40, "vcodec": "avc1"}, {"height": -1e40, "vcodec": "avc1"}]})");
  ASSERT_TRUE(tall.ok());
  EXPECT_THAT(tall->heights, ElementsAre(kMax));
}

// Dates and orders of version texts, as yt-dlp prints them.
TEST(YtdlpVersionTest, ReleaseDatesAgeAndOrder) {
  const int64_t day_2023_03_04 = 19420;  // days since 1970-01-01
  // ReleaseDay counts days since the Unix epoch from a year.month.day version; a fourth part does
  // not change the day.
  EXPECT_EQ(ReleaseDay("2023.03.04"), day_2023_03_04);
  EXPECT_EQ(ReleaseDay("2023.03.04.1"), day_2023_03_04);
  // A leap day is valid; 19782 is 362 days after 19420.
  EXPECT_EQ(ReleaseDay("2024.02.29"), 19782);
  // A month out of range, only two parts, a dash separator, a three-part version number, a plain
  // word and a year too large to hold all yield no day.
  for (const char* none : {"", "nightly", "2023.13.01", "2023.03", "1.2.3", "2023-03-04", "99999999999999999999.1.1"}) {
    EXPECT_EQ(ReleaseDay(none), std::nullopt) << none;
  }
  // IsStale becomes true only once more than kStaleAfterDays have passed, so exactly that many
  // days still counts as fresh.
  EXPECT_FALSE(IsStale("2023.03.04", day_2023_03_04 + kStaleAfterDays));
  EXPECT_TRUE(IsStale("2023.03.04", day_2023_03_04 + kStaleAfterDays + 1));
  EXPECT_FALSE(IsStale("nightly", day_2023_03_04 + 10000)) << "an undated version is not judged";

  struct Case {
    const char* older;
    const char* newer;
  } order[] = {
      {"2023.03.04", "2024.08.06"},      {"2023.03.04", "2023.03.04.1"}, {"2023.12.30", "2024.01.01"},
      {"2023.03.04.2", "2023.03.04.10"}, {"custom", "2020.01.01"},
  };
  // Versions order by day, then by the fourth part as a number, so .2 comes before .10. An undated
  // text is older than any dated one.
  for (const auto& c : order) {
    EXPECT_TRUE(OlderThan(c.older, c.newer)) << c.older << " < " << c.newer;
    EXPECT_FALSE(OlderThan(c.newer, c.older)) << c.newer << " < " << c.older;
  }
  // Equal versions are not older than each other.
  EXPECT_FALSE(OlderThan("2024.08.06", "2024.08.06"));
}

}  // namespace
}  // namespace korvel::tools::ytdlp
