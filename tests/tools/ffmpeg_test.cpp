/*
 * Tests the FFmpeg wrapper at three levels. The first is the argument lists its builders produce.
 * The second is real ffmpeg runs on media made on the spot by makeMedia, checked through probeFile
 * and streamOf rather than by bytes. The third is runs of a shell script put in ffmpeg's place
 * through SetFFmpegPath, showing the exact command line and how error output and start failures
 * become errors. FFmpegTest and FakeFFmpegTest give each test a temporary directory through
 * TempDirTest, and FakeFFmpegTest restores the earlier program path after each test.
 */
#include "tools/ffmpeg.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/ffmpeg_internal.h"
#include "tools/helper_paths.h"
#include "tools/tools_test_util.h"

namespace korvel::tools::ffmpeg {
namespace {

using namespace korvel::tools::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 160x90 test pattern at 10 frames a second for 2 seconds, small enough to encode fast.
const char* kSmallVideo = "testsrc=size=160x90:rate=10:duration=2";

class FFmpegTest : public TempDirTest {};

TEST(FFmpegArgsTest, CommandLines) {
  EXPECT_THAT(remuxArgs("/in.ts", "/out.mp4"),
              ElementsAre("-i", "/in.ts", "-c", "copy", "-bsf:a", "aac_adtstoasc", "/out.mp4"));
  EXPECT_THAT(reencodeArgs("/in", "/out.mp4"),
              ElementsAre("-i", "/in", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a",
                          "192k", "-movflags", "+faststart", "/out.mp4"));
  // A height of zero or below falls back to 720; width -2 keeps the aspect ratio with an even
  // width.
  for (auto [height, filter] : {std::pair{480, "scale=-2:480"}, {0, "scale=-2:720"}, {-3, "scale=-2:720"}}) {
    EXPECT_THAT(downscaleArgs("/in", "/out.mp4", height),
                ElementsAre("-i", "/in", "-vf", filter, "-c:v", "libx264", "-preset", "veryfast", "-crf", "21", "-c:a",
                            "aac", "-b:a", "192k", "-movflags", "+faststart", "/out.mp4"));
  }
  // A bitrate of zero or below falls back to 192k.
  for (auto [kbps, rate] : {std::pair{320, "320k"}, {0, "192k"}, {-1, "192k"}}) {
    EXPECT_THAT(mp3Args("/in", "/out.mp3", kbps),
                ElementsAre("-i", "/in", "-vn", "-c:a", "libmp3lame", "-b:a", rate, "/out.mp3"));
  }
  // The same work on FFmpeg's standard input.
  EXPECT_THAT(pipedRemuxArgs("/out.mp4"),
              ElementsAre("-i", "pipe:0", "-c", "copy", "-bsf:a", "aac_adtstoasc", "/out.mp4"));
  EXPECT_THAT(pipedMp3Args("/out.mp3", 0),
              ElementsAre("-i", "pipe:0", "-vn", "-c:a", "libmp3lame", "-b:a", "192k", "/out.mp3"));
}

// A run of several inputs reads each through a queue that must be long enough
// for a stream from a pipe not to stall it (see queuedInput).
TEST(FFmpegArgsTest, SeveralInputsReadThroughLongQueues) {
  const std::vector<std::string> piped{"-thread_queue_size", "512", "-i", "pipe:0"};
  // The first 8 arguments cover both inputs, each with its queue option in front.
  auto head = [](std::vector<std::string> a) { return std::vector<std::string>(a.begin(), a.begin() + 8); };
  EXPECT_EQ(head(pipedMuxArgs("/a.aac", "/out.mp4")),
            (std::vector<std::string>{"-thread_queue_size", "512", "-i", "pipe:0", "-thread_queue_size", "512", "-i",
                                      "/a.aac"}));
  Extras x;
  x.cover = "/c.jpg";
  x.subtitles = {{"rus", "/ru.srt"}};
  for (const auto& args :
       {mp4ArgsWith("pipe:0", {"-c", "copy"}, x, "/out.mp4"), mp3ArgsWith("pipe:0", 192, x, "/o.mp3")}) {
    // Even with cover and subtitle inputs added, the piped input comes first with its queue
    // option.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4), piped);
  }
}

TEST(FFmpegArgsTest, PathsCanBeNeitherOptionsNorProtocols) {
  auto cwd = fs::current_path().string();
  auto args = remuxArgs("-i.ts", "concat:a.ts|b.ts");
  // Relative names get the working directory put in front, so "-i.ts" cannot be read as an option
  // and "concat:" or "http:" not as a protocol.
  EXPECT_EQ(args[1], cwd + "/-i.ts");
  EXPECT_EQ(args.back(), cwd + "/concat:a.ts|b.ts");
  EXPECT_EQ(mp3Args("http://host/x", "-", 0)[1], cwd + "/http://host/x");
  // An output of "-" also becomes a file path, not standard output.
  EXPECT_EQ(mp3Args("/in", "-", 0).back(), cwd + "/-");
}

TEST_F(FFmpegTest, RemuxesJoinedTransportStreamSegments) {
  // Two MPEG-TS segments with ADTS AAC, joined byte-wise as the segment downloader leaves them.
  ASSERT_TRUE(makeMedia(path("seg%d.ts"), kSmallVideo,
                        {"-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-f", "segment",
                         "-segment_time", "1", "-segment_format", "mpegts"}));
  writeFile(path("raw.media"), readFile(path("seg0.ts")) + readFile(path("seg1.ts")));
  writeFile(path("out.mp4"), "");  // claimed empty under its name, as the callers do

  auto st = RemuxToMP4(CancelToken(), path("raw.media"), path("out.mp4"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto probe = probeFile(path("out.mp4"));
  EXPECT_THAT(probe["format"].value("format_name", ""), HasSubstr("mp4"));
  EXPECT_EQ(streamOf(probe, "video").value("codec_name", ""), "h264");
  EXPECT_EQ(streamOf(probe, "audio").value("codec_name", ""), "aac");
  // Over 1.5 s shows that both one-second segments made it into the output.
  EXPECT_GT(std::stod(probe["format"].value("duration", "0")), 1.5);

  // A second attempt over a longer output left by an earlier one leaves none
  // of its bytes behind the new file's end.
  const auto first = fs::file_size(path("out.mp4"));
  // Pre-filled 1 MiB longer than the good result; an equal size afterwards proves the old tail was
  // cut off.
  writeFile(path("out.mp4"), std::string(first + (1 << 20), 'x'));
  st = RemuxToMP4(CancelToken(), path("raw.media"), path("out.mp4"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(fs::file_size(path("out.mp4")), first);
}

// Downloaded bytes that are really a playlist (or any list of other
// addresses) must not lead FFmpeg to a local file: none of the private file
// reaches an output, through a file or FFmpeg's standard input.
TEST_F(FFmpegTest, APlaylistPosingAsMediaReadsNoLocalFile) {
  ASSERT_TRUE(makeMedia(path("private.ts"), kSmallVideo, {"-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts"}));
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:2,\nfile://" + path("private.ts") + "\n#EXT-X-ENDLIST\n";
  const std::string concat = "ffconcat version 1.0\nfile '" + path("private.ts") + "'\n";
  for (const auto& [name, text] : {std::pair{"playlist", playlist}, {"concat", concat}}) {
    SCOPED_TRACE(name);
    const std::string body = text;
    writeFile(path("raw.media"), body);
    // Feeds the list to ffmpeg's standard input for the pipe run; a write error is ignored, since
    // the run's status is what is checked.
    auto feed = [&body](const CancelToken&, platform::ProcessInput& in) {
      IgnoreError(in.Write(body.data(), body.size()));
    };
    const std::pair<const char*, std::function<Status()>> runs[] = {
        {"file", [&] { return RemuxToMP4(CancelToken(), path("raw.media"), path("out.mp4")); }},
        {"reencode", [&] { return RemuxToMP4Reencode(CancelToken(), path("raw.media"), path("out.mp4")); }},
        {"mp3", [&] { return ExtractMP3(CancelToken(), path("raw.media"), path("out.mp3"), 128); }},
        {"pipe", [&] { return RemuxToMP4FromPipe(CancelToken(), feed, path("out.mp4")); }},
    };
    for (const auto& [how, runOnce] : runs) {
      EXPECT_FALSE(runOnce().ok()) << how;
      for (const char* out : {"out.mp4", "out.mp3"}) {
        // An empty output is allowed, a non-empty one is not; it is removed so the next run starts
        // clean.
        EXPECT_FALSE(fs::exists(path(out)) && fs::file_size(path(out)) > 0) << how << ": " << out;
        fs::remove(path(out));
      }
    }
  }
}

TEST_F(FFmpegTest, ReencodeTakesWhatCopyCannot) {
  // MPEG-2 video and MP2 audio make the stream-copy run with aac_adtstoasc fail.
  ASSERT_TRUE(makeMedia(path("in.ts"), kSmallVideo, {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"}));

  auto copy = RemuxToMP4(CancelToken(), path("in.ts"), path("copy.mp4"));
  ASSERT_FALSE(copy.ok());
  // The message is "ffmpeg failed: ", the cause's text, ": " and the tail of ffmpeg's error
  // output; the cause holds only the exit status.
  EXPECT_THAT(copy.error().message(), StartsWith("ffmpeg failed: exit status 1: "));
  EXPECT_THAT(copy.error().message(), HasSubstr("aac_adtstoasc"));
  ASSERT_NE(copy.error().cause(), nullptr);
  EXPECT_EQ(copy.error().cause()->message(), "exit status 1");

  auto st = RemuxToMP4Reencode(CancelToken(), path("in.ts"), path("out.mp4"));
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto probe = probeFile(path("out.mp4"));
  EXPECT_EQ(streamOf(probe, "video").value("codec_name", ""), "h264");
  EXPECT_EQ(streamOf(probe, "audio").value("codec_name", ""), "aac");
}

TEST_F(FFmpegTest, DownscaleToHeight) {
  ASSERT_TRUE(makeMedia(path("in.mp4"), "testsrc=size=320x180:rate=10:duration=1",
                        {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
  // The 320x180 source is scaled up to the asked height, or to the 720 default for 0, and the
  // width must come out even.
  for (auto [asked, expected] : {std::pair{480, 480}, {0, 720}}) {
    std::string out = path("out" + std::to_string(asked) + ".mp4");
    auto st = Downscale(CancelToken(), path("in.mp4"), out, asked);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto video = streamOf(probeFile(out), "video");
    EXPECT_EQ(video.value("height", 0), expected) << asked;
    EXPECT_EQ(video.value("width", 1) % 2, 0) << asked;
    EXPECT_EQ(video.value("codec_name", ""), "h264");
  }
}

TEST_F(FFmpegTest, ExtractMP3AtBitrate) {
  ASSERT_TRUE(makeMedia(path("in.mp4"), kSmallVideo, {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}));
  // ffprobe reports the bitrate in bits per second, so 320 gives "320000" and 0 gives the 192
  // default as "192000"; -vn leaves no video stream.
  for (auto [asked, expected] : {std::pair{320, "320000"}, {0, "192000"}}) {
    std::string out = path("out" + std::to_string(asked) + ".mp3");
    auto st = ExtractMP3(CancelToken(), path("in.mp4"), out, asked);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto probe = probeFile(out);
    EXPECT_EQ(streamOf(probe, "audio").value("codec_name", ""), "mp3");
    EXPECT_EQ(streamOf(probe, "audio").value("bit_rate", ""), expected);
    EXPECT_TRUE(streamOf(probe, "video").empty());
  }
}

// A stand-in FFmpeg that records its arguments and fails with a chosen error text.
class FakeFFmpegTest : public TempDirTest {
 protected:
  void SetUp() override { saved_ = FFmpegPath(); }
  void TearDown() override { SetFFmpegPath(saved_); }
  // The script writes each argument on its own line to args, then writes error_bytes bytes to
  // standard error and exits 1. Above 600 bytes the excess comes first as 'a' and the last 600 as
  // 'b': 5000 gives 4400 'a' and 600 'b'.
  void install(size_t error_bytes) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path("args") + "'\n";
    if (error_bytes > 600) {
      script += "head -c " + std::to_string(error_bytes - 600) + " /dev/zero | tr '\\0' a >&2\n";
      error_bytes = 600;
    }
    script += "head -c " + std::to_string(error_bytes) + " /dev/zero | tr '\\0' b >&2\nexit 1\n";
    writeFile(path("ffmpeg"), script);
    ::chmod(path("ffmpeg").c_str(), 0755);
    SetFFmpegPath(path("ffmpeg"));
  }
  std::string saved_;
};

TEST_F(FakeFFmpegTest, ErrorCarriesTheLastBytesOfTheErrorStream) {
  // Keeping the last 600 bytes of 5000 shows only 'b'; a 10-byte error is kept whole.
  for (auto [bytes, kept] : {std::pair<size_t, size_t>{5000, 600}, {10, 10}}) {
    install(bytes);
    auto st = ExtractMP3(CancelToken(), "/in.mp4", "/out.mp3", 0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "ffmpeg failed: exit status 1: " + std::string(kept, 'b')) << bytes;
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), "exit status 1");
  }
}

TEST_F(FakeFFmpegTest, EveryCommandStartsTheSameWay) {
  install(0);
  IgnoreError(Downscale(CancelToken(), "/in.mp4", "/out.mp4", 360));
  // Every command starts with -y -loglevel error, followed by the arguments after GuardInputs.
  std::vector<std::string> expected = {"-y", "-loglevel", "error"};
  for (const auto& a : GuardInputs(downscaleArgs("/in.mp4", "/out.mp4", 360))) expected.push_back(a);
  // The output's length is left as found (it is made empty beforehand).
  expected.insert(expected.end() - 1, {"-truncate", "0"});
  std::string want;
  for (const auto& a : expected) want += a + "\n";
  EXPECT_EQ(readFile(path("args")), want);
}

TEST_F(FakeFFmpegTest, MissingProgramIsAStartFailure) {
  SetFFmpegPath(path("no-ffmpeg"));
  auto st = RemuxToMP4(CancelToken(), "/in.ts", "/out.mp4");
  ASSERT_FALSE(st.ok());
  // A program that cannot start still fails with the "ffmpeg failed: " prefix, and its message
  // ends in ": " because there is no error output.
  EXPECT_EQ(st.error().message(), "ffmpeg failed: fork/exec " + path("no-ffmpeg") + ": no such file or directory: ");
}

TEST_F(FFmpegTest, CancelEndsTheRunPromptly) {
  auto ctx = CancelToken::WithCancel({});
  std::string out = path("endless.ts");
  std::atomic<int64_t> cancelled_at{0};
  std::thread canceller([&] {
    // Waits until ffmpeg has written something, so the cancellation hits a running process.
    bool started = waitFor([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 20s);
    // Kept as a tick count because an atomic needs a plain integer.
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ctx.Cancel();
    EXPECT_TRUE(started);
  });
  // The source has no duration and -re reads it in real time, so only cancellation ends the run;
  // flushing each packet lets the file grow at once.
  auto st = run(ctx, {"-re", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-c:v", "mpeg2video", "-f", "mpegts",
                      "-flush_packets", "1", out});
  auto ended = std::chrono::steady_clock::now();
  canceller.join();

  ASSERT_FALSE(st.ok());
  // Rebuilds the cancel time from its tick count; the run must return within 1 s of it.
  auto latency = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at));
  EXPECT_LT(latency, 1s);
  EXPECT_THAT(st.error().message(), StartsWith("ffmpeg failed: "));
  EXPECT_TRUE(st.error().IsCancellation());
  // The cause is the process error, which in turn carries the cancellation.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_THAT(st.error().cause()->message(), ::testing::EndsWith("context canceled"));
  // Whether ffmpeg ended with an exit status or by a signal, the cause ends in "context canceled".
  EXPECT_THAT(st.error().cause()->message(),
              ::testing::MatchesRegex("(exit status [0-9]+|signal: .*): context canceled"));
}

}  // namespace
}  // namespace korvel::tools::ffmpeg
