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

// What a finished file carries besides its streams, written in the same run
// that makes it; every part may be empty. Values go to FFmpeg as whole
// arguments after "key=", so no text of theirs is read as an option.
struct Extras {
  std::vector<std::pair<std::string, std::string>> tags;       // key, value
  std::string cover;                                           // a JPEG file: the MP4 cover, the MP3 front cover
  std::vector<std::pair<std::string, std::string>> subtitles;  // ISO 639-2 language, SRT file (MP4 text tracks)
  std::string chapters;                                        // an FFmpeg metadata file holding chapters (MP4)
  // The source is a finished file whose own tags, chapters and text tracks stay (a conversion).
  bool keep_source = false;
  bool empty() const { return tags.empty() && cover.empty() && subtitles.empty() && chapters.empty() && !keep_source; }
};

// `args` with every input ("-i") held to local files and pipes and, unless
// its format is given ("-f"), to the media formats Korvel reads. Downloaded bytes are the service's to choose:
// a "video" that is really a playlist or a concatenation list would make
// FFmpeg read other local files into the output. Every run on such bytes,
// the preview and media-info runs included, goes through this.
std::vector<std::string> GuardInputs(const std::vector<std::string>& args);

// Copies all streams into MP4, rewriting ADTS AAC (MPEG-TS) for MP4.
Status RemuxToMP4(const CancelToken& ctx, const std::string& in, const std::string& out, const Extras& x = {});
// Re-encodes into H.264 (veryfast, crf 20) and AAC 192k, index at the front.
Status RemuxToMP4Reencode(const CancelToken& ctx, const std::string& in, const std::string& out, const Extras& x = {});
// Re-encodes scaled to `height` lines (<= 0: 720), width kept even.
Status Downscale(const CancelToken& ctx, const std::string& in, const std::string& out, int height,
                 const Extras& x = {});
// Drops video and encodes the audio as MP3 at `kbps` (<= 0: 192).
Status ExtractMP3(const CancelToken& ctx, const std::string& in, const std::string& out, int kbps,
                  const Extras& x = {});

// A poster (any picture FFmpeg reads) as a JPEG of at most 1280 px on its long side.
Status MakeCover(const CancelToken& ctx, const std::string& in, const std::string& out);
// The cover picture of a finished file as it is stored (a JPEG); fails when it has none.
Status CopyCover(const CancelToken& ctx, const std::string& in, const std::string& out);
// WebVTT (or any subtitle FFmpeg reads) to SubRip. Fails when nothing readable came out.
Status SubtitleToSRT(const CancelToken& ctx, const std::string& in, const std::string& out);

// RemuxToMP4 and RemuxToMP4Reencode for a video whose sound lies in a file
// of its own (an HLS audio rendition): the picture of `video` and the sound
// of `audio` in one run ("-map 0:v -map 1:a"), with the extras written in it too.
Status MuxToMP4(const CancelToken& ctx, const std::string& video, const std::string& audio, const std::string& out,
                const Extras& x = {});
Status MuxToMP4Reencode(const CancelToken& ctx, const std::string& video, const std::string& audio,
                        const std::string& out, const Extras& x = {});

// Fills FFmpeg's standard input while it runs (see platform::ProcessOptions::feed_stdin).
using InputFeed = std::function<void(const CancelToken& running, platform::ProcessInput& in)>;

// RemuxToMP4 and ExtractMP3 with the input read from FFmpeg's standard input,
// which `feed` fills; FFmpeg works on the data as it comes.
Status RemuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out, const Extras& x = {});
Status ExtractMP3FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& out, int kbps,
                          const Extras& x = {});
// MuxToMP4 with the video read from standard input; `audio` is a whole file.
Status MuxToMP4FromPipe(const CancelToken& ctx, const InputFeed& feed, const std::string& audio, const std::string& out,
                        const Extras& x = {});

// Runs FFmpeg with "-y -loglevel error" and `args`, its input from `feed` when
// given (else the null device); the runner behind the operations above.
Status run(const CancelToken& ctx, const std::vector<std::string>& args, const InputFeed& feed = nullptr);

}  // namespace korvel::tools::ffmpeg
