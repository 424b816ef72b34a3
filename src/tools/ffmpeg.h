#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "platform/process.h"

// The fixed FFmpeg command lines that finish downloads and make local
// conversions. The program's path is tools::FFmpegPath(). Failures read
// "ffmpeg failed: <process error>: <last 600 bytes of FFmpeg's error stream>"
// with the process error kept as the cause. An existing output is replaced;
// a failed run may leave a partial output behind (callers clean up).
namespace korvel::tools::ffmpeg {

// `path` in a form FFmpeg takes as that file and nothing else: it reads "-x" as
// an option and "concat:...", "http:..." as protocols, but an absolute path
// starts with "/", which is neither (and "file:" is the fallback).
std::string FilePath(const std::string& path);

// Copies all streams into MP4, rewriting ADTS AAC (MPEG-TS) for MP4.
Status RemuxToMP4(const CancelToken& ctx, const std::string& in, const std::string& out);
// Re-encodes into H.264 (veryfast, crf 20) and AAC 192k, index at the front.
Status RemuxToMP4Reencode(const CancelToken& ctx, const std::string& in, const std::string& out);
// Re-encodes scaled to `height` lines (<= 0: 720), width kept even.
Status Downscale(const CancelToken& ctx, const std::string& in, const std::string& out, int height);
// Drops video and encodes the audio as MP3 at `kbps` (<= 0: 192).
Status ExtractMP3(const CancelToken& ctx, const std::string& in, const std::string& out, int kbps);

// RemuxToMP4 and RemuxToMP4Reencode for a video whose sound lies in a file
// of its own (an HLS audio rendition): the picture of `video` and the sound
// of `audio` in one run ("-map 0:v -map 1:a").
Status MuxToMP4(const CancelToken& ctx, const std::string& video, const std::string& audio, const std::string& out);
Status MuxToMP4Reencode(const CancelToken& ctx, const std::string& video, const std::string& audio,
                        const std::string& out);

// Fills FFmpeg's standard input while it runs (see platform::ProcessOptions::feed_stdin).
using InputFeed = std::function<void(const CancelToken& running, platform::ProcessInput& in)>;

// RemuxToMP4 and ExtractMP3 with the input read from FFmpeg's standard input,
// which `feed` fills; FFmpeg works on the data as it comes.
Status RemuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out);
Status ExtractMP3FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out, int kbps);
// MuxToMP4 with the video read from standard input; `audio` is a whole file.
Status MuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& audio,
                        const std::string& out);

// Runs FFmpeg with "-y -loglevel error" and `args`, its input from `feed` when
// given (else the null device); the runner behind the operations above.
Status run(const CancelToken& ctx, const std::vector<std::string>& args, const InputFeed& feed = nullptr);

}  // namespace korvel::tools::ffmpeg
