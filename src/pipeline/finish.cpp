/*
 * Puts a finished file in place without ever replacing one: work is written to a temporary path
 * and then moved to the first free numbered name. StreamingFinish runs FFmpeg on its own thread
 * while a download still arrives. Feed opens each piece and queues it under mu_, and the runner's
 * feed callback pipes pieces in order into FFmpeg's input. Finish closes the input, joins the
 * runner and checks that every byte was taken, while Abort cancels and removes the output. The
 * shared flags and queue are guarded by one mutex, and waiters wake through cv_ on each change or
 * on cancellation.
 */
#include "pipeline/finish.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"
#include "tools/ffmpeg.h"

namespace korvel::pipeline {

namespace fs = std::filesystem;

namespace {

// Pieces opened but not yet piped; beyond this the join waits for FFmpeg.
constexpr size_t kMaxQueued = 16;
// Size of the one buffer each pipe reuses: 256 KiB.
constexpr size_t kPipeChunk = 256 * 1024;
// Names tried for one output before giving up.
constexpr int kMaxNumberedNames = 1000;

// Copies the rest of the open file into the child's input.
Status pipeFile(platform::File& file, platform::ProcessInput& in, char* buf, int64_t* copied) {
  for (;;) {
    // The count grows one chunk at a time, so a failure partway still leaves the bytes already
    // piped in `copied`.
    KV_ASSIGN_OR_RETURN(size_t n, file.Read(buf, kPipeChunk));
    if (n == 0) return Ok();
    KV_TRY(in.Write(buf, n));
    *copied += static_cast<int64_t>(n);
  }
}

}  // namespace

// For example, target "/d/clip.mp4" and owner "ab" give "/d/.ab.part.mp4".
std::string TempPathFor(const std::string& target, const std::string& owner) {
  const fs::path t = platform::PathFromUtf8(target);
  // Keeps the extension so FFmpeg picks the right container from the name.
  return platform::Utf8FromPath(t.parent_path() /
                                platform::PathFromUtf8("." + owner + ".part" + platform::Utf8FromPath(t.extension())));
}

// For example, "/d/clip.mp4" and 3 give "/d/clip (3).mp4".
std::string NumberedName(const std::string& target, int n) {
  fs::path t = platform::PathFromUtf8(target);
  std::string stem = platform::Utf8FromPath(t.stem());
  std::string ext = platform::Utf8FromPath(t.extension());
  std::string name = stem + " (" + std::to_string(n) + ")" + ext;
  return platform::Utf8FromPath(t.parent_path() / platform::PathFromUtf8(name));
}

Result<std::string> CommitNew(const CancelToken& ctx, const std::string& tmp, const std::string& target,
                              Status written) {
  std::error_code ec;
  // A write that finished after cancellation is still thrown away.
  if (written.ok() && ctx.Done()) written = ctx.ErrOrCanceled();
  if (!written.ok()) {
    fs::remove(platform::PathFromUtf8(tmp), ec);
    return written.take_error();
  }
  // The first try is the target itself, then "(2)" up to "(1000)". A rename that finds the name
  // taken yields false and the next name is tried; a rename error stops the search and removes
  // tmp.
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? target : NumberedName(target, n);
    auto placed = platform::RenameNoReplace(tmp, name);
    if (!placed.ok()) {
      fs::remove(platform::PathFromUtf8(tmp), ec);
      return placed.take_error();
    }
    if (*placed) return name;
  }
  fs::remove(platform::PathFromUtf8(tmp), ec);
  return Error("every name from " + target + " to (" + std::to_string(kMaxNumberedNames) + ") is taken");
}

Result<std::string> WriteNew(const CancelToken& ctx, const std::string& tmp, const std::string& target,
                             const std::function<Status(const std::string& tmp_path)>& write) {
  // The write runs only on a freshly created empty file; if creation failed, that failure goes to
  // CommitNew, which removes tmp.
  Status made = platform::CreateFreshFile(tmp);
  return CommitNew(ctx, tmp, target, made.ok() ? write(tmp) : made);
}

// --- streaming finish ---------------------------------------------------------

StreamingFinish::StreamingFinish(const CancelToken& ctx, std::string tmp_path, int mp3_kbps,
                                 std::function<tools::ffmpeg::Extras()> extras)
    : ctx_(CancelToken::WithCancel(ctx)), tmp_(std::move(tmp_path)), mp3_kbps_(mp3_kbps), extras_(std::move(extras)) {
  // Cancelling this run also wakes anyone waiting in Feed or Finish, so no waiter sleeps through
  // an Abort.
  wake_on_cancel_ = ctx_.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
}

StreamingFinish::~StreamingFinish() {
  // A runner still joinable means Finish never joined it, so the run is aborted and its output
  // removed; after Finish the output is left for the caller.
  if (runner_.joinable()) Abort();
  wake_on_cancel_.Reset();
}

bool StreamingFinish::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

void StreamingFinish::start() {
  // Called from Feed with mu_ held. The exclusive creation fails if tmp_ already exists, and the
  // finish is then marked broken.
  if (Status made = platform::CreateFreshFile(tmp_); !made.ok()) {
    broken_ = made.take_error();
    return;
  }
  try {
    runner_ = std::thread([this] {
      auto feed = [this](const CancelToken& running, platform::ProcessInput& in) { this->feed(running, in); };
      Status st;
      if (auto escaped = RunCatching([&] {
            // The extras are asked for on this thread just before FFmpeg starts, so waiting for
            // them never blocks Feed.
            const tools::ffmpeg::Extras x = extras_ ? extras_() : tools::ffmpeg::Extras{};
            st = mp3_kbps_ > 0           ? tools::ffmpeg::ExtractMP3FromPipe(ctx_, feed, tmp_, mp3_kbps_, x)
                 : !audio_input_.empty() ? tools::ffmpeg::MuxToMP4FromPipe(ctx_, feed, audio_input_, tmp_, x)
                                         : tools::ffmpeg::RemuxToMP4FromPipe(ctx_, feed, tmp_, x);
          })) {
        // An exception becomes the run's result instead of escaping the thread.
        st = std::move(*escaped);
      }
      std::lock_guard lk(mu_);
      result_ = std::move(st);
      // Once this is set under the lock, Feed stops queuing pieces.
      runner_done_ = true;
      cv_.notify_all();
    });
    started_ = true;
  } catch (const std::system_error& e) {
    broken_ = Error(std::string("starting ffmpeg: ") + e.what());
  }
}

void StreamingFinish::SetAudioInput(std::string path) {
  std::lock_guard lk(mu_);
  audio_input_ = std::move(path);
}

void StreamingFinish::Feed(const std::string& path) {
  std::unique_lock lk(mu_);
  if (finished_ || broken_ || runner_done_ || ctx_.Done()) return;
  // FFmpeg starts with the first piece; after a failed start this and every later Feed does
  // nothing.
  if (!started_) start();
  if (!started_) return;
  // An open file keeps its bytes when its name is removed (on Windows too:
  // the platform's files share deletion).
  auto piece = platform::File::OpenRead(path);
  if (!piece.ok()) {
    broken_ = piece.take_error();
    lk.unlock();
    ctx_.Cancel();  // FFmpeg's output cannot be whole any more
    return;
  }
  // The piece is already open before the wait, so its caller may delete the file. With 16 pieces
  // queued, a 17th Feed waits until the runner takes one.
  cv_.wait(lk, [&] { return queued_.size() < kMaxQueued || broken_ || runner_done_ || ctx_.Done(); });
  // The wait may end because the run broke, ended or was cancelled; the opened piece is then
  // dropped without being queued.
  if (broken_ || runner_done_ || ctx_.Done()) return;
  queued_.push_back(std::move(*piece));
  cv_.notify_all();
}

void StreamingFinish::feed(const CancelToken& running, platform::ProcessInput& in) {
  CancelCallback wake = running.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_ptr<char[]> buf(new char[kPipeChunk]);
  for (;;) {
    platform::File piece;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queued_.empty() || input_ended_ || broken_ || running.Done(); });
      // A queue that is empty once the input has ended means every piece was piped, so the feed
      // ends normally.
      if (broken_ || running.Done() || queued_.empty()) return;  // the last case: all input piped
      piece = std::move(queued_.front());
      queued_.pop_front();
      // Taking a piece frees a queue slot, so a Feed waiting for space is woken.
      cv_.notify_all();
    }
    int64_t copied = 0;
    Status st = pipeFile(piece, in, buf.get(), &copied);
    piece.Close();
    std::lock_guard lk(mu_);
    fed_ += copied;
    if (!st.ok()) {
      // FFmpeg has gone (its own error tells why), or a piece could not be
      // read back, which leaves FFmpeg's output short.
      if (!broken_) broken_ = st.take_error();
      cv_.notify_all();
      return;
    }
  }
}

Status StreamingFinish::Finish(int64_t total_bytes) {
  {
    std::lock_guard lk(mu_);
    input_ended_ = true;
    finished_ = true;
    cv_.notify_all();
  }
  if (runner_.joinable()) runner_.join();
  std::lock_guard lk(mu_);
  // Without a started run there is no output: the start failure is reported, or a plain error when
  // Feed was never called.
  if (!started_) return broken_ ? *broken_ : Error("ffmpeg was never started");
  // A run we ended because its input broke says less than the break itself.
  if (broken_ && (result_.ok() || result_.error().IsCancellation())) return *broken_;
  if (!result_.ok()) return result_;
  // FFmpeg may succeed on input cut short, so the byte count is the proof that every piece arrived
  // whole.
  if (fed_ != total_bytes) {
    return Error("ffmpeg read " + std::to_string(fed_) + " of " + std::to_string(total_bytes) + " bytes");
  }
  return Ok();
}

void StreamingFinish::Abort() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  ctx_.Cancel();
  if (runner_.joinable()) runner_.join();
  std::lock_guard lk(mu_);
  // tmp_ is removed only when start created it, so an existing file is left alone.
  if (started_) {
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(tmp_), ec);
  }
}

}  // namespace korvel::pipeline
