#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "core/error.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tools/ffmpeg.h"

namespace korvel::pipeline {

// Makes a new file at `target`, or at the first free name after it
// ("name (2).ext", "name (3).ext", ...): nothing in the folder is ever
// replaced. `write` gets the temporary path `tmp` (in a folder of this user
// alone), created empty and exclusively for it; a successful write is moved
// to the free name, which is returned. On failure or cancellation `tmp` is
// removed and the target folder is left as it was.
Result<std::string> WriteNew(const CancelToken& ctx, const std::string& tmp, const std::string& target,
                             const std::function<Status(const std::string& tmp_path)>& write);

// The last step of WriteNew for a temporary file written elsewhere: moves
// `tmp` to the first free name when `written` succeeded and `ctx` is alive,
// else removes `tmp` and returns the failure.
Result<std::string> CommitNew(const CancelToken& ctx, const std::string& tmp, const std::string& target,
                              Status written);

// The name tried after `target` is taken: "<stem> (n)<ext>" for n >= 2.
std::string NumberedName(const std::string& target, int n);

// The temporary path for `target` and `owner` beside it (hidden, same
// extension), for work that has no private folder.
std::string TempPathFor(const std::string& target, const std::string& owner);

// FFmpeg finishing a download while it still arrives: the pieces handed to
// Feed, in order, are piped into one FFmpeg run (the stream copy into MP4, or
// the MP3 encode) that writes `tmp_path`. FFmpeg starts with the first piece.
// Abort, or destruction before Finish, ends FFmpeg and removes `tmp_path`;
// after Finish the caller decides what becomes of it (CommitNew).
class StreamingFinish {
 public:
  // `mp3_kbps` 0 makes an MP4 by stream copy; above 0 an MP3 at that rate.
  // `extras`, when given, is asked (on FFmpeg's thread, just before it
  // starts) for what the file carries besides its streams.
  StreamingFinish(const CancelToken& ctx, std::string tmp_path, int mp3_kbps,
                  std::function<tools::ffmpeg::Extras()> extras = nullptr);
  ~StreamingFinish();
  StreamingFinish(const StreamingFinish&) = delete;
  StreamingFinish& operator=(const StreamingFinish&) = delete;

  // The sound for the video fed here, from a whole file of its own (an HLS
  // audio rendition); set before the first Feed. MP4 only.
  void SetAudioInput(std::string path);
  // Adds the piece at `path`. Its bytes are secured before this returns, so
  // the file may go right after. Waits while many pieces are still unread.
  void Feed(const std::string& path);
  // True once FFmpeg has been started.
  bool Started() const;
  // Ends the input and waits for FFmpeg. Succeeds only when FFmpeg did and
  // took exactly `total_bytes`, the size of everything that arrived.
  Status Finish(int64_t total_bytes);
  // Ends FFmpeg and removes the temporary output.
  void Abort();

 private:
  void start();
  void feed(const CancelToken& running, platform::ProcessInput& in);
  void markBroken(Error why);

  CancelToken ctx_;
  const std::string tmp_;
  const int mp3_kbps_;
  std::string audio_input_;
  std::function<tools::ffmpeg::Extras()> extras_;
  std::thread runner_;
  Status result_;  // FFmpeg's outcome, written by the runner

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::File> queued_;  // open pieces not yet piped, in order
  bool started_ = false;
  bool input_ended_ = false;
  bool runner_done_ = false;  // FFmpeg's run is over: nothing takes pieces any more
  bool finished_ = false;
  std::optional<Error> broken_;  // why the piped input is not whole
  int64_t fed_ = 0;
  CancelCallback wake_on_cancel_;
};

}  // namespace korvel::pipeline
