#include "tools/ffmpeg.h"

#include <filesystem>
#include <system_error>

#include "platform/folder.h"
#include "platform/fs_path.h"
#include "platform/process.h"
#include "tools/ffmpeg_internal.h"
#include "tools/helper_paths.h"

namespace korvel::tools::ffmpeg {
namespace {

// How much of FFmpeg's error stream goes into a failure message.
constexpr size_t kErrorTail = 600;

std::string tail(const std::string& text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// FFmpeg's name for its standard input.
constexpr const char* kPipeInput = "pipe:0";

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every stream copied as it is, ADTS AAC (MPEG-TS) rewritten for MP4.
std::vector<std::string> copyCodec() { return {"-c", "copy", "-bsf:a", "aac_adtstoasc"}; }

std::vector<std::string> remuxArgsFrom(std::string input, const std::string& out, const Extras& x = {}) {
  if (!x.empty()) return mp4ArgsWith(input, copyCodec(), x, out);
  return joined(joined({"-i", std::move(input)}, copyCodec()), {FilePath(out)});
}

// The inputs of a video whose sound comes from a file of its own: the
// picture of the first, the sound of the second.
std::vector<std::string> videoWithAudio(std::string video, const std::string& audio) {
  std::vector<std::string> a = queuedInput(std::move(video));
  for (auto& arg : queuedInput(FilePath(audio))) a.push_back(std::move(arg));
  a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
  return a;
}

std::vector<std::string> mp3ArgsFrom(std::string input, const std::string& out, int kbps, const Extras& x = {}) {
  if (kbps <= 0) kbps = 192;
  if (!x.empty()) return mp3ArgsWith(input, kbps, x, out);
  return {"-i", std::move(input), "-vn", "-c:a", "libmp3lame", "-b:a", std::to_string(kbps) + "k", FilePath(out)};
}

std::vector<std::string> reencodeCodec() {
  return {"-c:v:0", "libx264", "-preset", "veryfast", "-crf",      "20",
          "-c:a",   "aac",     "-b:a",    "192k",     "-movflags", "+faststart"};
}

std::vector<std::string> downscaleCodec(int height) {
  // Only the main picture is scaled and encoded; a cover is copied.
  return {"-filter:v:0", "scale=-2:" + std::to_string(height),
          "-c:v:0",      "libx264",
          "-preset",     "veryfast",
          "-crf",        "21",
          "-c:a",        "aac",
          "-b:a",        "192k",
          "-movflags",   "+faststart"};
}

// The demuxers an input may use: media containers and plain streams (and
// single pictures for covers, text tracks for subtitles), none that opens
// further addresses (hls, dash, concat and the like).
constexpr const char* kInputFormats =
    "mov,mpegts,matroska,webm,flv,avi,asf,mpeg,ogg,mp3,aac,wav,flac,image2,jpeg_pipe,png_pipe,webp_pipe,srt,webvtt";

}  // namespace

std::vector<std::string> queuedInput(std::string input) {
  return {"-thread_queue_size", "512", "-i", std::move(input)};
}

std::vector<std::string> GuardInputs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 8);
  bool forced = false;  // "-f" among this input's options: its format is ours, not the bytes'
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f" && i + 1 < args.size()) forced = true;
    if (args[i] == "-i") {
      out.insert(out.end(), {"-protocol_whitelist", "file,pipe"});
      if (!forced) out.insert(out.end(), {"-format_whitelist", kInputFormats});
      forced = false;
    }
    out.push_back(args[i]);
  }
  return out;
}

std::string FilePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(platform::PathFromUtf8(path), ec);
  if (ec || abs.empty() || abs.native()[0] != '/') return "file:" + path;
  return platform::Utf8FromPath(abs);
}

std::vector<std::string> remuxArgs(const std::string& in, const std::string& out) {
  return remuxArgsFrom(FilePath(in), out);
}

std::vector<std::string> pipedRemuxArgs(const std::string& out) { return remuxArgsFrom(kPipeInput, out); }

std::vector<std::string> muxArgs(const std::string& video, const std::string& audio, const std::string& out) {
  return joined(joined(videoWithAudio(FilePath(video), audio), copyCodec()), {FilePath(out)});
}

std::vector<std::string> pipedMuxArgs(const std::string& audio, const std::string& out) {
  return joined(joined(videoWithAudio(kPipeInput, audio), copyCodec()), {FilePath(out)});
}

std::vector<std::string> muxReencodeArgs(const std::string& video, const std::string& audio, const std::string& out) {
  return joined(videoWithAudio(FilePath(video), audio),
                {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags",
                 "+faststart", FilePath(out)});
}

std::vector<std::string> reencodeArgs(const std::string& in, const std::string& out) {
  return {"-i",   FilePath(in), "-c:v", "libx264", "-preset",   "veryfast",   "-crf",       "20",
          "-c:a", "aac",        "-b:a", "192k",    "-movflags", "+faststart", FilePath(out)};
}

std::vector<std::string> downscaleArgs(const std::string& in, const std::string& out, int height) {
  if (height <= 0) height = 720;
  return {"-i",         FilePath(in), "-vf",       "scale=-2:" + std::to_string(height),
          "-c:v",       "libx264",    "-preset",   "veryfast",
          "-crf",       "21",         "-c:a",      "aac",
          "-b:a",       "192k",       "-movflags", "+faststart",
          FilePath(out)};
}

std::vector<std::string> mp3Args(const std::string& in, const std::string& out, int kbps) {
  return mp3ArgsFrom(FilePath(in), out, kbps);
}

std::vector<std::string> pipedMp3Args(const std::string& out, int kbps) { return mp3ArgsFrom(kPipeInput, out, kbps); }

namespace {

bool saysDiskFull(std::string_view err_text) {
  return err_text.find("No space left on device") != std::string_view::npos ||
         err_text.find("Disk quota exceeded") != std::string_view::npos;
}

}  // namespace

Status run(const CancelToken& ctx, const std::vector<std::string>& args, const InputFeed& feed) {
  platform::ProcessOptions opts;
  opts.program = FFmpegPath();
  opts.args = {"-y", "-loglevel", "error"};
  const std::vector<std::string> guarded = GuardInputs(args);
  opts.args.insert(opts.args.end(), guarded.begin(), guarded.end());
  // Collected through the callback so that it is there on cancellation too.
  std::string err_text;
  opts.on_stderr = [&err_text](std::string_view chunk) { err_text.append(chunk); };
  opts.feed_stdin = feed;
  auto res = platform::RunProcess(ctx, opts);
  if (!res.ok()) return Error::Wrap("ffmpeg failed: ", res.take_error(), ": " + tail(err_text, kErrorTail));
  if (auto proc = platform::ExitError(*res)) {
    // FFmpeg says why only in words; a full disk is the one reason the user
    // can act on, so it is read here, once, into its code.
    if (saysDiskFull(err_text)) {
      return Error::Wrap(ErrorKind::DiskFull, "ffmpeg failed: ", std::move(*proc), ": " + tail(err_text, kErrorTail));
    }
    return Error::Wrap("ffmpeg failed: ", std::move(*proc), ": " + tail(err_text, kErrorTail));
  }
  // Some writers end with status 0 after their writes failed for want of
  // space, leaving a cut file behind: that is a failure all the same.
  if (saysDiskFull(err_text)) return Error("ffmpeg failed: " + tail(err_text, kErrorTail), ErrorKind::DiskFull);
  return Ok();
}

namespace {

// A run whose media output is `out`. FFmpeg is told to leave the output's
// length as it finds it ("-truncate 0"): ext4 writes a file out in full when
// it is closed after being truncated to nothing (a guard for programs that
// rewrite files in place), which held every finish up by the time the whole
// file takes to reach the disk. An output made empty by the caller (claimed
// under its name before the run) is written as it is; one that holds bytes,
// as a second attempt finds the first one's, is made anew and empty first.
Status runTo(const CancelToken& ctx, const std::string& out, std::vector<std::string> args,
             const InputFeed& feed = nullptr) {
  if (auto facts = platform::ReadPathFacts(out); facts.ok() && facts->size > 0) {
    if (Status made = platform::CreateFreshFile(out); !made.ok())
      return Error::Wrap("ffmpeg output: ", made.take_error());
  }
  // The output is always the last argument of the lists here.
  if (!args.empty() && args.back() == FilePath(out)) args.insert(args.end() - 1, {"-truncate", "0"});
  return run(ctx, args, feed);
}

}  // namespace

Status RemuxToMP4(const CancelToken& ctx, const std::string& in, const std::string& out, const Extras& x) {
  return runTo(ctx, out, remuxArgsFrom(FilePath(in), out, x));
}

Status RemuxToMP4Reencode(const CancelToken& ctx, const std::string& in, const std::string& out, const Extras& x) {
  if (x.empty()) return runTo(ctx, out, reencodeArgs(in, out));
  return runTo(ctx, out, mp4ArgsWith(FilePath(in), reencodeCodec(), x, out));
}

Status Downscale(const CancelToken& ctx, const std::string& in, const std::string& out, int height, const Extras& x) {
  if (x.empty()) return runTo(ctx, out, downscaleArgs(in, out, height));
  return runTo(ctx, out, mp4ArgsWith(FilePath(in), downscaleCodec(height <= 0 ? 720 : height), x, out));
}

Status ExtractMP3(const CancelToken& ctx, const std::string& in, const std::string& out, int kbps, const Extras& x) {
  return runTo(ctx, out, mp3ArgsFrom(FilePath(in), out, kbps, x));
}

Status RemuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out, const Extras& x) {
  return runTo(ctx, out, remuxArgsFrom(kPipeInput, out, x), feed);
}

Status MuxToMP4(const CancelToken& ctx, const std::string& video, const std::string& audio, const std::string& out,
                const Extras& x) {
  if (x.empty()) return runTo(ctx, out, muxArgs(video, audio, out));
  return runTo(ctx, out, mp4ArgsWith(FilePath(video), copyCodec(), x, out, audio));
}

Status MuxToMP4Reencode(const CancelToken& ctx, const std::string& video, const std::string& audio,
                        const std::string& out, const Extras& x) {
  if (x.empty()) return runTo(ctx, out, muxReencodeArgs(video, audio, out));
  return runTo(ctx, out, mp4ArgsWith(FilePath(video), reencodeCodec(), x, out, audio));
}

Status MuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& audio, const std::string& out,
                        const Extras& x) {
  if (x.empty()) return runTo(ctx, out, pipedMuxArgs(audio, out), feed);
  return runTo(ctx, out, mp4ArgsWith(kPipeInput, copyCodec(), x, out, audio), feed);
}

Status ExtractMP3FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out, int kbps,
                          const Extras& x) {
  return runTo(ctx, out, mp3ArgsFrom(kPipeInput, out, kbps, x), feed);
}

}  // namespace korvel::tools::ffmpeg
