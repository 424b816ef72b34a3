/*
 * Tests the media library helpers against a sandbox directory: listing media files, naming kinds,
 * building /media links and preview keys, and producing previews and card details through FFmpeg.
 * The fixture saves the FFmpeg path in SetUp and restores it in TearDown, so tests can point the
 * helpers at a missing program or at shell scripts that record their runs. Real clips and songs
 * are made with the ffmpeg command, and previews are checked under data/thumbs by the key made
 * from a path and a modification time.
 */
#include "app/media_library.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media_library_internal.h"
#include "support/sandbox.h"
#include "tools/helper_paths.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

class MediaLibraryTest : public ::testing::Test {
 protected:
  // Previews go to data/thumbs, so data is created before each test.
  void SetUp() override {
    data = dir + "/data";
    fs::create_directories(data);
    saved_ffmpeg = tools::FFmpegPath();
  }
  void TearDown() override { tools::SetFFmpegPath(saved_ffmpeg); }
  // An mtime of 0 leaves the file's current time, so listing order is set only where a test needs
  // it.
  std::string write(const std::string& name, const std::string& content, time_t mtime = 0) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    if (mtime) setMtime(p, mtime);
    return p;
  }
  static void setMtime(const std::string& p, time_t t) {
    // Sets the access and modification times to the same whole second.
    timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes(p.c_str(), tv);
  }
  // A short test video made by FFmpeg's own sources.
  std::string video(const std::string& name, int seconds) {
    std::string p = dir + "/" + name;
    // The path is single-quoted for the shell because test names such as short clip.mp4 contain
    // spaces.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=duration=" + std::to_string(seconds) +
                      ":size=320x240:rate=25 -pix_fmt yuv420p '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }
  // An FFmpeg stand-in that only records that it ran.
  std::string fakeFFmpeg() {
    std::string p = dir + "/fake-ffmpeg";
    // The script leaves a marker file and exits with 1, so any run shows up while producing
    // nothing.
    std::ofstream(p) << "#!/bin/sh\ntouch '" << dir << "/ffmpeg-ran'\nexit 1\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  static bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

  // Declared before dir, so the sandbox exists when dir is initialised from its path.
  testing::Sandbox sandbox;
  std::string dir = sandbox.path(), data, saved_ffmpeg;
};

// Only files with a known media extension are listed, newest modification time first.
TEST_F(MediaLibraryTest, ListsMediaFilesNewestFirst) {
  write("Old Clip.MP4", "aaaa", 1000);
  write("song.mp3", "bb", 3000);
  write("notes.txt", "text", 4000);
  write("README", "no dot", 4000);
  fs::create_directories(dir + "/x.mp4");
  write("middle.webm", "c", 2000);
  write(".job1.part.mp4", "being written", 5000);  // a download's or conversion's work in progress
  write(".hidden.mp3", "left by a crash", 5000);

  auto items = ListLibrary({}, dir);
  // notes.txt and README have no media extension, x.mp4 is a directory, and dot-prefixed files are
  // skipped even though they are the newest.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "song.mp3");
  EXPECT_EQ(items[0].kind, "audio");
  EXPECT_EQ(items[1].name, "middle.webm");
  EXPECT_EQ(items[2].name, "Old Clip.MP4");
  // The extension is matched without regard to case and reported in lower case.
  EXPECT_EQ(items[2].ext, "mp4");
  EXPECT_EQ(items[2].kind, "video");
  EXPECT_EQ(items[2].path, dir + "/Old Clip.MP4");
  EXPECT_EQ(items[2].size_bytes, 4);
  EXPECT_EQ(items[2].mod_time, 1000);
  EXPECT_EQ(nlohmann::json(items[2]).dump(),
            R"({"ext":"mp4","kind":"video","mod_time":1000,"name":"Old Clip.MP4","path":")" + dir +
                R"(/Old Clip.MP4","size_bytes":4})");

  // A missing folder lists as empty rather than failing.
  EXPECT_TRUE(ListLibrary({}, dir + "/missing").empty());
}

TEST_F(MediaLibraryTest, KindsLinksAndKeys) {
  EXPECT_EQ(MediaKind("a/b.MKV"), "video");
  EXPECT_EQ(MediaKind("x.flac"), "audio");
  // Only the last path component's extension counts, and a backslash also separates components, so
  // these two have no kind.
  EXPECT_EQ(MediaKind("dir.mp4/file"), "");
  EXPECT_EQ(MediaKind("C:\\v.mp4\\name"), "");
  // Every byte outside the letters, digits and -_.~ is percent-encoded, and a space becomes a plus
  // sign.
  EXPECT_EQ(MediaLink("C:\\Видео\\a b.mp4"), "/media?path=C%3A%5C%D0%92%D0%B8%D0%B4%D0%B5%D0%BE%5Ca+b.mp4");
  EXPECT_EQ(MediaLink("/x/-_.~"), "/media?path=%2Fx%2F-_.~");
  EXPECT_EQ(ThumbnailKey("/a.mp4", 1), "96219896a72110b790414c32adb6130ced1a3a87");  // sha1 of "/a.mp4|1"
  // The modification time is part of the key, so an edited file gets a new preview.
  EXPECT_NE(ThumbnailKey("/a.mp4", 1), ThumbnailKey("/a.mp4", 2));
}

TEST_F(MediaLibraryTest, ShortVideoGetsPreviewFromFirstFrameAndNewTimeGivesNewKey) {
  auto clip = video("short clip.mp4", 2);
  setMtime(clip, 5000);
  // Returns a /media link to the JPEG written under data/thumbs, not the file path itself.
  auto link = Thumbnail({}, data, clip);
  std::string expected = data + "/thumbs/" + ThumbnailKey(clip, 5000) + ".jpg";
  EXPECT_EQ(link, MediaLink(expected));
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  setMtime(clip, 6000);
  auto again = Thumbnail({}, data, clip);
  EXPECT_EQ(again, MediaLink(data + "/thumbs/" + ThumbnailKey(clip, 6000) + ".jpg"));
  EXPECT_NE(again, link);
  EXPECT_EQ(fs::directory_entry(data + "/thumbs").exists(), true);
  int jpgs = 0;
  for (const auto& e : fs::directory_iterator(data + "/thumbs")) jpgs += e.path().extension() == ".jpg";
  // The two keys differ, so the preview for mtime 5000 stays beside the new one.
  EXPECT_EQ(jpgs, 2);  // stale previews stay; no half-written pieces are left
}

// Duration, size and preview come from a real FFmpeg run on a 4 s 320x240 clip.
TEST_F(MediaLibraryTest, CardInfoWithRealFFmpeg) {
  auto clip = video("card.mp4", 4);
  auto info = MediaCardInfo({}, data, clip);
  EXPECT_NEAR(info.duration, 4.0, 0.1);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_FALSE(info.thumb.empty());
  auto j = nlohmann::json(info);
  // Every field is in the JSON, even the empty title and artist of a clip.
  for (const char* key : {"thumb", "duration", "width", "height", "title", "artist"})
    EXPECT_TRUE(j.contains(key)) << key;
}

// With no FFmpeg the numbers stay 0, but a JPEG already at the key for the file's current mtime is
// still returned.
TEST_F(MediaLibraryTest, WithoutFFmpegZerosAndNoPreviewUnlessCached) {
  auto clip = video("clip.mp4", 1);
  tools::SetFFmpegPath(dir + "/no-such-ffmpeg");
  auto info = MediaCardInfo({}, data, clip);
  EXPECT_EQ(info.duration, 0);
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(info.height, 0);
  EXPECT_EQ(info.thumb, "");

  struct stat st {};
  ::stat(clip.c_str(), &st);
  std::string cached = data + "/thumbs/" + ThumbnailKey(clip, st.st_mtime) + ".jpg";
  std::ofstream(cached) << "jpeg";
  EXPECT_EQ(MediaCardInfo({}, data, clip).thumb, MediaLink(cached));
}

TEST_F(MediaLibraryTest, MissingFileRunsNoFFmpeg) {
  tools::SetFFmpegPath(fakeFFmpeg());
  // A missing file returns an empty link before FFmpeg is started, as the absent marker shows.
  EXPECT_EQ(Thumbnail({}, data, dir + "/missing.mp4"), "");
  EXPECT_EQ(Thumbnail({}, data, dir + "/missing.mp3"), "");
  EXPECT_FALSE(exists(dir + "/ffmpeg-ran"));
  // An existing file that is not a video does start FFmpeg, and the failed run still yields an
  // empty link.
  EXPECT_EQ(Thumbnail({}, data, write("broken.mp4", "not a video")), "");
  EXPECT_TRUE(exists(dir + "/ffmpeg-ran"));
}

// A song's card shows its cover and the title and artist of its tags; one
// without a cover has no preview.
TEST_F(MediaLibraryTest, SongCardShowsItsCoverAndTags) {
  // Single-quotes every argument, so paths and tag text pass through the shell as written.
  auto ffmpeg = [](std::vector<std::string> args) {
    std::string cmd = "ffmpeg -loglevel error -y";
    for (auto& a : args) cmd += " '" + a + "'";
    return std::system(cmd.c_str()) == 0;
  };
  const std::string cover = dir + "/cover.jpg", plain = dir + "/plain.mp3", tagged = dir + "/tagged.mp3";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=1", "-frames:v", "1", cover}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", plain}));
  // Copies the sine track, attaches the image as the cover picture and adds the title and artist
  // tags.
  ASSERT_TRUE(
      ffmpeg({"-i", plain, "-i", cover, "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:0", "attached_pic",
              "-metadata", "title=Закат над Волгой", "-metadata", "artist=Волжские просторы", tagged}));
  auto song = MediaCardInfo({}, data, tagged);
  EXPECT_FALSE(song.thumb.empty());
  EXPECT_EQ(song.title, "Закат над Волгой");
  EXPECT_EQ(song.artist, "Волжские просторы");
  // A song with no attached picture gets no preview, while its duration is still read.
  auto bare = MediaCardInfo({}, data, plain);
  EXPECT_EQ(bare.thumb, "");
  EXPECT_EQ(bare.title, "");
  EXPECT_NEAR(bare.duration, 1.0, 0.1);
}

// Paths come from the page: FFmpeg must only ever read the named local file.
TEST_F(MediaLibraryTest, CardInfoReadsOnlyLocalRegularFiles) {
  std::string args = dir + "/ffmpeg-args";
  std::string fake = dir + "/record-ffmpeg";
  // Appends each argument on its own line, so the test can read which inputs FFmpeg was given.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << args << "'; done\nexit 1\n";
  ::chmod(fake.c_str(), 0755);
  tools::SetFFmpegPath(fake);
  std::string fifo = dir + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir + "/folder.mp4");
  // A URL, a concat protocol, an option-like name, a directory, a FIFO and a missing file each
  // give an empty card and no FFmpeg run.
  for (const std::string& path : {std::string("http://127.0.0.1:9/x.mp4"), std::string("concat:a.mp4|b.mp4"),
                                  std::string("-version.mp4"), dir + "/folder.mp4", fifo, dir + "/missing.mp4"}) {
    auto info = MediaCardInfo({}, data, path);
    EXPECT_EQ(nlohmann::json(info), nlohmann::json(CardInfo{})) << path;
    EXPECT_EQ(Thumbnail({}, data, path), "") << path;
    EXPECT_FALSE(exists(args)) << "FFmpeg was run for " << path;
  }
  // A relative name reaches FFmpeg as an absolute path.
  auto cwd = fs::current_path();
  // Runs from dir so that the relative name resolves to the file written there.
  fs::current_path(dir);
  write("http:clip.mp4", "not really a video");
  MediaCardInfo({}, data, "http:clip.mp4");
  fs::current_path(cwd);
  std::ifstream in(args);
  std::string line, inputs;
  bool next = false;
  // Collects each argument that follows -i, one per FFmpeg run.
  while (std::getline(in, line)) {
    if (next) inputs += line + "\n";
    next = line == "-i";
  }
  EXPECT_EQ(inputs, dir + "/http:clip.mp4\n" + dir + "/http:clip.mp4\n" + dir + "/http:clip.mp4\n")
      << "probe and both preview attempts";
}

TEST_F(MediaLibraryTest, ProbeTextParsing) {
  auto p = parseMediaProbe(
      "Input #0, mov,mp4\n  Duration: 01:02:03.50, start: 0.000000, bitrate: 1 kb/s\n"
      "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1920x1080 [SAR 1:1], 25 "
      "fps\n");
  // 01:02:03.50 is 3600 + 120 + 3 + 0.5 = 3723.5 seconds.
  EXPECT_DOUBLE_EQ(p.duration, 3723.5);
  // The size comes from the WxH on the Video stream line, not from the SAR ratio after it.
  EXPECT_EQ(p.width, 1920);
  EXPECT_EQ(p.height, 1080);
  // Duration N/A gives 0, and an audio-only stream gives no width or height.
  auto none = parseMediaProbe("Duration: N/A\n  Stream #0:0: Audio: mp3, 44100 Hz\n");
  EXPECT_EQ(none.duration, 0);
  EXPECT_EQ(none.width, 0);
}

TEST_F(MediaLibraryTest, FileTests) {
  // FileExists holds only for an existing regular file, so an empty path and a directory both
  // fail.
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists(dir));
  EXPECT_TRUE(FileExists(write("a.mp4", "x")));
  EXPECT_FALSE(FileExists(dir + "/nope"));
  EXPECT_FALSE(OpenMediaForServing("").ok());
  EXPECT_FALSE(OpenMediaForServing(dir).ok());
  auto opened = OpenMediaForServing(dir + "/a.mp4");
  ASSERT_TRUE(opened.ok());
  // Size and modification time come from the opened file; the file holds one byte.
  EXPECT_EQ(opened->size, 1);
  EXPECT_GT(opened->modified, 0);
}

}  // namespace
}  // namespace korvel::app
