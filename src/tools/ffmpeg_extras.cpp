// The FFmpeg command lines that write tags, a cover, text tracks and chapters
// in the same run that makes the file, and the small runs that prepare them.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs_path.h"
#include "tools/ffmpeg.h"
#include "tools/ffmpeg_internal.h"

namespace korvel::tools::ffmpeg {

namespace {

void add(std::vector<std::string>& a, std::initializer_list<std::string> items) { a.insert(a.end(), items); }

void addTags(std::vector<std::string>& a, const Extras& x) {
  // "key=value" is one argument: FFmpeg never reads the value as an option.
  for (const auto& [key, value] : x.tags) add(a, {"-metadata", key + "=" + value});
}

}  // namespace

std::vector<std::string> mp4ArgsWith(const std::string& input, std::vector<std::string> codec, const Extras& x,
                                     const std::string& out, const std::string& audio) {
  std::vector<std::string> a = queuedInput(input);
  int next = 1;
  if (!audio.empty()) {
    for (auto& arg : queuedInput(FilePath(audio))) a.push_back(std::move(arg));
    ++next;
  }
  int cover = -1;
  int chapters = -1;
  std::vector<int> subs;
  if (!x.cover.empty()) {
    add(a, {"-i", FilePath(x.cover)});
    cover = next++;
  }
  for (const auto& s : x.subtitles) {
    add(a, {"-i", FilePath(s.second)});
    subs.push_back(next++);
  }
  if (!x.chapters.empty()) {
    add(a, {"-f", "ffmetadata", "-i", FilePath(x.chapters)});
    chapters = next++;
  }
  // The main picture and sound only: a stream of another kind (timed ID3 in
  // MPEG-TS, an old cover) would not fit MP4 or would come twice.
  add(a, {"-map", "0:V:0?", "-map", audio.empty() ? "0:a:0?" : "1:a:0"});
  if (x.keep_source) add(a, {"-map", "0:s?"});
  if (cover >= 0) add(a, {"-map", std::to_string(cover) + ":v:0"});
  for (int i : subs) add(a, {"-map", std::to_string(i) + ":s:0"});
  if (chapters >= 0) add(a, {"-map_chapters", std::to_string(chapters)});
  a.insert(a.end(), codec.begin(), codec.end());
  if (x.keep_source || !subs.empty()) add(a, {"-c:s", "mov_text"});
  if (cover >= 0) add(a, {"-c:v:1", "copy", "-disposition:v:1", "attached_pic"});
  for (size_t i = 0; i < x.subtitles.size(); ++i) {
    add(a, {"-metadata:s:s:" + std::to_string(i), "language=" + x.subtitles[i].first});
  }
  addTags(a, x);
  a.push_back(FilePath(out));
  return a;
}

std::vector<std::string> mp3ArgsWith(const std::string& input, int kbps, const Extras& x, const std::string& out) {
  std::vector<std::string> a = queuedInput(input);
  if (!x.cover.empty()) add(a, {"-i", FilePath(x.cover)});
  add(a, {"-map", "0:a:0"});
  if (!x.cover.empty()) add(a, {"-map", "1:v:0"});
  add(a, {"-c:a", "libmp3lame", "-b:a", std::to_string(kbps) + "k"});
  if (!x.cover.empty()) {
    // The picture type comes from the stream's comment.
    add(a, {"-c:v", "copy", "-disposition:v:0", "attached_pic", "-metadata:s:v:0", "title=Album cover",
            "-metadata:s:v:0", "comment=Cover (front)"});
  }
  add(a, {"-id3v2_version", "4"});
  addTags(a, x);
  a.push_back(FilePath(out));
  return a;
}

std::vector<std::string> coverArgs(const std::string& in, const std::string& out) {
  return {"-i",         FilePath(in),
          "-vf",        "scale='min(1280,iw)':'min(1280,ih)':force_original_aspect_ratio=decrease",
          "-frames:v",  "1",
          "-c:v",       "mjpeg",
          "-q:v",       "3",
          "-f",         "image2",
          "-update",    "1",
          FilePath(out)};
}

Status MakeCover(const CancelToken& ctx, const std::string& in, const std::string& out) {
  return run(ctx, coverArgs(in, out));
}

Status CopyCover(const CancelToken& ctx, const std::string& in, const std::string& out) {
  // Every picture but the main ones: what is left is the cover.
  return run(ctx, {"-i", FilePath(in), "-map", "0:v", "-map", "-0:V", "-c", "copy", "-frames:v", "1", "-f", "image2",
                   "-update", "1", FilePath(out)});
}

Status SubtitleToSRT(const CancelToken& ctx, const std::string& in, const std::string& out) {
  KV_TRY(run(ctx, {"-i", FilePath(in), "-map", "0:s:0", "-c:s", "srt", "-f", "srt", FilePath(out)}));
  // FFmpeg turns text it cannot read into an empty file without complaint.
  std::ifstream f(platform::PathFromUtf8(out), std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  if (text.str().find("-->") == std::string::npos) return Error("subtitles: no cues in " + in);
  return Ok();
}

}  // namespace korvel::tools::ffmpeg
