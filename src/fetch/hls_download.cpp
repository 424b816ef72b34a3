// The HLS engine: the segments of a media playlist fetched by a pool of
// workers and joined, in playlist order, into one file while they arrive.
#include "fetch/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fetch/engine_internal.h"
#include "fetch/hls_segment.h"
#include "fetch/rate_limit.h"
#include "fetch/stream_count.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"

namespace korvel::fetch {

std::string segmentPath(const std::string& dir, size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "/seg_%06zu", index);
  return dir + name;
}

namespace {

namespace fs = std::filesystem;

// The most bytes one segment may have, its length announced or not.
constexpr int64_t kMaxSegmentBytes = 1LL << 30;
// The longest a joined piece waits for the record to name it (see joinPieces).
constexpr std::chrono::milliseconds kJoinRecordEvery{500};

void removeAllQuietly(const std::string& path) {
  IgnoreError(platform::RemoveTree(path));  // nothing to do about a folder that will not go
}

// Percent and bytes of a HLS download from the bytes of its segments, those
// in flight included. The whole is estimated from the sizes seen so far
// (segments of one playlist are of about one size).
class HlsMeter {
 public:
  HlsMeter(Progress* p, size_t count) : p_(p), count_(static_cast<int64_t>(count)) {}
  // Bytes of the download already on the disk from an earlier run.
  void Kept(int64_t n) { have_ += n; }
  // One segment's size, once it is known.
  void Sized(int64_t n) {
    std::lock_guard lk(mu_);
    sized_sum_ += n;
    ++sized_n_;
  }
  // Bytes written into segments (negative: a segment started over).
  void Moved(int64_t delta) {
    int64_t have = have_.fetch_add(delta) + delta;
    if (p_ == nullptr) return;
    int64_t total = 0;
    {
      std::lock_guard lk(mu_);
      if (sized_n_ == 0) return;
      total = sized_sum_ * count_ / sized_n_;
    }
    // Never 100 % on an estimate: that is for the last byte.
    p_->Report(std::min(have, total - total / 100 - 1), total);
  }
  void Whole() {
    if (p_ != nullptr) p_->Report(have_.load(), have_.load());
  }
  int64_t Have() const { return have_.load(); }
  // The whole, estimated; 0 before any segment's size is known.
  int64_t EstimatedTotal() {
    std::lock_guard lk(mu_);
    return sized_n_ == 0 ? 0 : sized_sum_ * count_ / sized_n_;
  }

 private:
  Progress* p_;
  const int64_t count_;
  std::atomic<int64_t> have_{0};
  std::mutex mu_;
  int64_t sized_sum_ = 0;
  int64_t sized_n_ = 0;
};

// A segment in flight: its ".part" file, how far it got, and who may write
// it. Like a ranged piece, a silent one may be raced by a free worker from
// the byte reached; the first to deliver writes, the other is cancelled.
struct SegmentFlight {
  SegmentFlight(size_t i, int by) : index(i), owner(by), last_byte(Clock::now()) {}
  const size_t index;
  platform::File file;
  std::atomic<int> in_limit{0};

  std::mutex mu;
  int owner;
  int rival = -1;
  CancelToken owner_req, rival_req;
  int64_t pos = 0;     // bytes in the file
  int64_t total = -1;  // the announced size, once known
  bool compressed = false;
  Validators seen;
  bool have_seen = false;
  bool whole = false;
  Clock::time_point last_byte;
  double gap_s = 0;
  bool waiting = false;
  Clock::time_point last_sync{};

  bool LostBy(int who) const { return owner != who && rival != who; }
  bool Claim(int me) {
    if (owner != me) {
      if (rival != me) return false;
      owner_req.Cancel();
      owner = me;
      owner_req = rival_req;
      rival = -1;
    } else if (rival >= 0) {
      rival_req.Cancel();
      rival = -1;
    }
    return true;
  }
};

// One HLS download while it runs. A pool of workers fetches the segments
// into "<out>.segs" while a joiner appends each to the joined file as soon
// as all before it are in; they share the state below.
class HlsJob {
 public:
  HlsJob(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer, const std::string& out_path,
         int workers, Progress* progress, const JoinedPieceFn& on_joined, Resume* resume);
  Status Run();

 private:
  // The steps of Run.
  Status readKept();
  Status makeFolder();
  Status fetchAndJoin();
  Status openJoined();
  void listWanted();
  Status fetchSegments();
  void runWorkers();
  void keepFlights();

  // The record of what is on the disk, for a later run.
  bool keeping() const { return resume_ != nullptr && resume_->save; }
  void writeState();
  bool saveJoined(size_t done_count, int64_t bytes);
  void keepPartial(size_t index, int64_t bytes);

  // The joiner.
  void joinPieces();
  void arrive(size_t index);
  bool allFinished() const { return finished_.load() == static_cast<int64_t>(count_); }

  // The workers.
  bool spawn();
  void worker(int me);
  bool work(int me);
  bool plainSegment(size_t index) const;
  bool fetchWhole(size_t index);
  bool startFlight(size_t index, int me);
  SegmentFlight* findSilent(int me);
  bool runFlight(SegmentFlight& f, int me);
  Status finishSegment(SegmentFlight& f);
  Result<bool> fetchSegment(SegmentFlight& f, int me);
  std::optional<AttemptFailure> attempt(const std::string& url, SegmentFlight& f, int me, bool fresh);
  std::optional<AttemptFailure> acceptAnswer(const std::string& url, SegmentFlight& f, const Response& resp,
                                             int64_t from, int64_t* skip);
  bool writeChunk(SegmentFlight& f, int me, const CancelToken& req_ctx, const char* data, size_t n,
                  std::optional<Error>* write_err);
  int64_t estimateLeft();

  const CancelToken& ctx_;
  const MediaPlaylist& media_;
  const std::string& referer_;
  const std::string& out_path_;
  Progress* const progress_;
  const JoinedPieceFn& on_joined_;
  Resume* const resume_;
  const size_t count_;
  const std::string dir_;
  const std::string joined_path_;
  const std::string init_path_;
  const TransferSettings settings_;
  const int workers_;
  CancelToken priv_;
  // Ends with priv_ or when the last segment is in: a worker with nothing
  // left to do waits on it, so the download ends as soon as its last byte does.
  CancelToken idle_wait_;
  FirstError first_;
  RetryBudget budget_;
  SegmentFetcher pieces_;  // byte ranges and keys; a whole clear file is fetched as any piece
  HlsMeter meter_;
  bool keep_dir_;  // until the download is whole

  // Where a kept download got to: segments before `first_seg_` are in the
  // joined file. The joiner alone moves `joined_bytes_` once it runs.
  size_t first_seg_ = 0;
  int64_t joined_bytes_ = 0;
  platform::File joined_;

  // The record names what is on the disk: the joined segments once the
  // joined file holds them synced, and each partial segment's bytes once
  // its writer has synced them.
  std::mutex state_mu_;
  std::map<size_t, int64_t> partial_;  // kept segments begun but not whole
  size_t joined_count_ = 0;
  int64_t joined_synced_ = 0;
  Clock::time_point last_state_save_{};
  std::map<size_t, int64_t> kept_partial_;  // the workers read this copy

  std::vector<size_t> wanted_;  // the segments to fetch, in playlist order
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> finished_{0};
  std::mutex join_mu_;
  std::condition_variable join_cv_;
  std::vector<bool> arrived_;  // under join_mu_

  std::atomic<bool> pushed_back_{false};  // set on an answer 429 or 503
  std::mutex flights_mu_;
  std::vector<std::unique_ptr<SegmentFlight>> flights_;  // alive until the end: a loser may still hold one
  // How many workers run and how many should: those above it stop before
  // their next segment.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  int live_ = 0;
  int target_ = kMaxStreams;
  std::vector<std::thread> threads_;
};

int workerCount(int asked, const TransferSettings& s) {
  if (s.fixed_streams > 0) return s.fixed_streams;
  return asked < 1 ? kDefaultStreams : asked;
}

HlsJob::HlsJob(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer,
               const std::string& out_path, int workers, Progress* progress, const JoinedPieceFn& on_joined,
               Resume* resume)
    : ctx_(ctx),
      media_(media),
      referer_(referer),
      out_path_(out_path),
      progress_(progress),
      on_joined_(on_joined),
      resume_(resume),
      count_(media.segments.size()),
      dir_(out_path + ".segs"),
      joined_path_(dir_ + "/joined"),
      init_path_(dir_ + "/init.mp4"),
      settings_(GetTransferSettings()),
      workers_(workerCount(workers, settings_)),
      priv_(CancelToken::WithCancel(ctx)),
      idle_wait_(CancelToken::WithCancel(priv_)),
      first_(priv_),
      budget_(SharedBudget(settings_, 16 + 2 * static_cast<int64_t>(workers_) + static_cast<int64_t>(count_) / 4)),
      pieces_(
          media, referer,
          [this](const std::string& url, const std::string& path) {
            return FetchPiece(priv_, url, referer_, path, progress_, settings_, &budget_, kMaxSegmentBytes);
          },
          settings_, &budget_, progress),
      meter_(progress, count_),
      keep_dir_(resume != nullptr) {}

// The segment folder is gone on every way out once it was made, unless it is
// kept for a later run.
Status HlsJob::Run() {
  KV_TRY(readKept());
  KV_TRY(makeFolder());
  Status st = fetchAndJoin();
  priv_.Cancel();
  joined_.Close();
  if (!keep_dir_) removeAllQuietly(dir_);
  return st;
}

Status HlsJob::readKept() {
  if (resume_ == nullptr || resume_->from.way != "hls") return Ok();
  const TransferState& from = resume_->from;
  if (from.segments != static_cast<int64_t>(count_)) return ChangedOnServerError();
  std::error_code size_ec;
  auto have = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(joined_path_), size_ec));
  if (!size_ec && from.joined > 0 && have >= from.joined_bytes) {
    first_seg_ = static_cast<size_t>(std::min<int64_t>(from.joined, static_cast<int64_t>(count_)));
    joined_bytes_ = from.joined_bytes;
  }
  for (const auto& [i, n] : from.partial) {
    if (i >= static_cast<int64_t>(first_seg_) && i < static_cast<int64_t>(count_) && n > 0) {
      partial_[static_cast<size_t>(i)] = n;
    }
  }
  return Ok();
}

Status HlsJob::makeFolder() {
  std::error_code ec;
  fs::create_directories(platform::PathFromUtf8(dir_), ec);
  if (ec) return Error("mkdir " + dir_ + ": " + ec.message());
  fs::permissions(platform::PathFromUtf8(dir_), fs::perms(0700), fs::perm_options::replace, ec);
  return Ok();
}

Status HlsJob::fetchAndJoin() {
  if (!media_.init_url.empty() && first_seg_ == 0) {
    auto r = pieces_.Init(priv_, init_path_);
    if (!r.ok()) return Error::Wrap("init segment: ", r.take_error());
  }
  KV_TRY(openJoined());
  joined_count_ = first_seg_;
  joined_synced_ = joined_bytes_;
  saveJoined(first_seg_, joined_bytes_);
  kept_partial_ = partial_;
  meter_.Kept(joined_bytes_);
  listWanted();
  KV_TRY(fetchSegments());
  joined_.Close();
  // Stopped short: the bytes of the segments in flight are kept to the last one.
  if (keeping() && !allFinished()) keepFlights();
  for (const auto& f : flights_) f->file.Close();
  if (auto e = first_.Get()) return *e;
  if (!allFinished()) return ctx_.ErrOrCanceled();
  if (ctx_.Done()) return ctx_.ErrOrCanceled();
  KV_TRY(platform::RenameReplacing(joined_path_, out_path_));
  keep_dir_ = false;
  return Ok();
}

// The pieces are joined in playlist order while the later ones are still
// arriving. The joined file lies in the segment folder until the last piece
// is in and takes the output's name only then, so a failed download never
// leaves (or replaces) an output file.
Status HlsJob::openJoined() {
  if (first_seg_ > 0) {
    std::error_code ec;
    fs::resize_file(platform::PathFromUtf8(joined_path_), static_cast<uintmax_t>(joined_bytes_), ec);
    if (ec) return Error("truncate " + joined_path_ + ": " + ec.message());
    KV_ASSIGN_OR_RETURN(joined_, platform::File::OpenAtEnd(joined_path_));
  } else {
    KV_ASSIGN_OR_RETURN(joined_, platform::File::Create(joined_path_));
  }
  if (!media_.init_url.empty() && first_seg_ == 0) {
    KV_TRY(joined_.AppendFrom(init_path_));
    if (on_joined_) on_joined_(init_path_);
    std::error_code init_ec;
    joined_bytes_ = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(init_path_), init_ec));
    RemoveQuietly(init_path_);
  }
  return Ok();
}

// Whole segments kept from an earlier run need no transfer; partial ones go
// on from their bytes.
void HlsJob::listWanted() {
  arrived_.assign(count_, false);
  for (size_t i = first_seg_; i < count_; ++i) {
    std::error_code kept_ec;
    if (resume_ != nullptr && fs::is_regular_file(platform::PathFromUtf8(segmentPath(dir_, i)), kept_ec)) {
      arrived_[i] = true;
      meter_.Kept(static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(segmentPath(dir_, i)), kept_ec)));
    } else {
      wanted_.push_back(i);
    }
  }
  finished_.store(static_cast<int64_t>(count_ - wanted_.size()));
  if (wanted_.empty()) meter_.Whole();
}

// The joiner and the workers, until every segment is joined or the download
// ends.
Status HlsJob::fetchSegments() {
  CancelCallback wake_joiner = priv_.OnCancel([this] {
    std::lock_guard lk(join_mu_);
    join_cv_.notify_all();
  });
  std::vector<std::thread> joiner;
  KV_TRY(StartThread(joiner, &first_, [this] { joinPieces(); }));
  runWorkers();
  if (!allFinished()) priv_.Cancel();  // stops a joiner left waiting
  joiner.front().join();
  return Ok();
}

// A fixed pool of workers takes the segments in playlist order, so no more
// transfers (or threads) run at once than there are workers. More workers
// join while they bring more throughput (a server that caps each
// connection), fewer run when they stop doing so or the server pushes back.
void HlsJob::runWorkers() {
  const int nthreads = static_cast<int>(std::max<size_t>(1, std::min(static_cast<size_t>(workers_), wanted_.size())));
  for (int t = 0; t < nthreads; ++t) {
    if (!spawn()) break;
  }
  StreamCount workers_count(nthreads, settings_.adaptive_streams && settings_.fixed_streams <= 0);
  {
    std::lock_guard lk(live_mu_);
    target_ = nthreads;
  }
  workers_count.Tick(meter_.Have(), estimateLeft(), Clock::now());
  for (;;) {
    {
      std::unique_lock lk(live_mu_);
      if (live_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return live_ == 0; })) break;
    }
    if (pushed_back_.exchange(false)) workers_count.PushedBack();
    const int want = workers_count.Tick(meter_.Have(), estimateLeft(), Clock::now());
    int running = 0;
    {
      std::lock_guard lk(live_mu_);
      target_ = want;
      running = live_;
    }
    // Only while segments remain to be started: a late worker would only wait.
    for (int k = running; k < want && next_.load() < wanted_.size() && !priv_.Done(); ++k) {
      if (!spawn()) break;
    }
  }
  for (auto& t : threads_) t.join();
}

void HlsJob::keepFlights() {
  for (const auto& f : flights_) {
    std::lock_guard lk(f->mu);
    if (f->whole || f->pos == 0) continue;
    if (f->file.Sync().ok()) keepPartial(f->index, f->pos);
  }
  std::lock_guard lk(state_mu_);
  writeState();
}

// Under state_mu_.
void HlsJob::writeState() {
  TransferState st{.way = "hls",
                   .segments = static_cast<int64_t>(count_),
                   .joined = static_cast<int64_t>(joined_count_),
                   .joined_bytes = joined_synced_};
  for (const auto& [i, n] : partial_) {
    if (n > 0) st.partial.emplace_back(static_cast<int64_t>(i), n);
  }
  resume_->save(st);
}

// True when the record names the joined bytes (or none is kept).
bool HlsJob::saveJoined(size_t done_count, int64_t bytes) {
  if (!keeping()) return true;
  if (!joined_.Sync().ok()) return false;
  std::lock_guard lk(state_mu_);
  joined_count_ = done_count;
  joined_synced_ = bytes;
  writeState();
  return true;
}

// A segment's bytes on the disk (0: none, or it is whole); written out at
// most once a second.
void HlsJob::keepPartial(size_t index, int64_t bytes) {
  if (!keeping()) return;
  std::lock_guard lk(state_mu_);
  if (bytes > 0) {
    partial_[index] = bytes;
  } else {
    partial_.erase(index);
  }
  auto now = Clock::now();
  if (now - last_state_save_ < std::chrono::seconds(1)) return;
  last_state_save_ = now;
  writeState();
}

// Appends each piece as soon as all before it are in. A joined piece is
// deleted once the record names its bytes, which is written when the joiner
// would wait, after the last piece, and at least every kJoinRecordEvery in
// between: each record costs a sync of the joined file, of the record and of
// its folder, and one per piece held the join up on slower disks whenever
// pieces came in a burst. A stop meanwhile leaves the joined-but-unrecorded
// pieces on the disk, where a later run takes them again.
void HlsJob::joinPieces() {
  std::vector<std::string> unrecorded;
  Clock::time_point last_record = Clock::now();
  auto record = [&](size_t joined_count) {
    // Pieces the record could not take in stay for a later run.
    if (saveJoined(joined_count, joined_bytes_)) {
      for (const std::string& piece : unrecorded) RemoveQuietly(piece);
    }
    unrecorded.clear();
    last_record = Clock::now();
  };
  for (size_t i = first_seg_; i < count_; ++i) {
    {
      std::unique_lock lk(join_mu_);
      if (!arrived_[i] && !unrecorded.empty()) {
        lk.unlock();
        record(i);
        lk.lock();
      }
      join_cv_.wait(lk, [&] { return arrived_[i] || priv_.Done(); });
      if (!arrived_[i] || priv_.Done()) return;
    }
    const std::string piece = segmentPath(dir_, i);
    std::error_code piece_ec;
    auto piece_size = static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(piece), piece_ec));
    Status st = joined_.AppendFrom(piece);
    if (!st.ok()) {
      first_.Fail(st.take_error());
      return;
    }
    joined_bytes_ += piece_ec ? 0 : piece_size;
    if (on_joined_) on_joined_(piece);
    unrecorded.push_back(piece);
    if (!keeping() || i + 1 == count_ || Clock::now() - last_record >= kJoinRecordEvery) record(i + 1);
  }
}

// Segment `index` lies whole under its name: the joiner may take it.
void HlsJob::arrive(size_t index) {
  {
    std::lock_guard lk(join_mu_);
    arrived_[index] = true;
  }
  join_cv_.notify_all();
  if (finished_.fetch_add(1) + 1 == static_cast<int64_t>(count_)) {
    meter_.Whole();
    idle_wait_.Cancel();
  }
}

bool HlsJob::spawn() {
  const int id = static_cast<int>(threads_.size());
  {
    std::lock_guard lk(live_mu_);
    ++live_;
  }
  if (auto st = StartThread(threads_, &first_, [this, id] { worker(id); }); !st.ok()) {
    std::lock_guard lk(live_mu_);
    --live_;
    first_.Fail(st.take_error());
    return false;
  }
  return true;
}

void HlsJob::worker(int me) {
  if (work(me)) return;
  std::lock_guard lk(live_mu_);
  --live_;
  live_cv_.notify_all();
}

// Returns true when the worker stopped because fewer are wanted (it has
// taken itself off the count then). A worker with no segment left to start
// races a silent one instead.
bool HlsJob::work(int me) {
  for (;;) {
    if (priv_.Done()) return false;
    {
      std::lock_guard lk(live_mu_);
      if (live_ > target_) {
        --live_;
        live_cv_.notify_all();
        return true;
      }
    }
    const size_t k = next_.fetch_add(1);
    if (k < wanted_.size()) {
      const size_t i = wanted_[k];
      if (!(plainSegment(i) ? startFlight(i, me) : fetchWhole(i))) return false;
      continue;
    }
    if (allFinished()) return false;
    SegmentFlight* silent = nullptr;
    {
      std::lock_guard lk(flights_mu_);
      silent = findSilent(me);
    }
    if (silent != nullptr) {
      if (!runFlight(*silent, me)) return false;
    } else {
      // Polls for a silent segment to race; the loop's checks end the worker.
      idle_wait_.SleepFor(std::chrono::milliseconds(100));
    }
  }
}

// A whole file in the clear: fetched by the workers themselves.
bool HlsJob::plainSegment(size_t index) const {
  const SegmentInfo info = media_.Info(index);
  return info.range.whole() && (info.key < 0 || static_cast<size_t>(info.key) >= media_.keys.size());
}

// A byte range of a file, or a ciphered segment: fetched whole by the
// segment fetcher, without a race or kept partial bytes.
bool HlsJob::fetchWhole(size_t index) {
  const std::string path = segmentPath(dir_, index);
  auto r = pieces_.Segment(priv_, index, path + ".part");
  Status named = r.ok() ? platform::RenameReplacing(path + ".part", path) : Status(r.error());
  if (!named.ok()) {
    first_.Fail(Error::Wrap("segment " + std::to_string(index) + ": ", named.take_error()));
    return false;
  }
  meter_.Sized(*r);
  meter_.Moved(*r);
  arrive(index);
  return true;
}

// A segment takes its name only when whole, so a kept folder never holds a
// short one under a segment's name; until then it is "<name>.part", going
// on from the bytes a kept run left there.
bool HlsJob::startFlight(size_t index, int me) {
  const std::string part = segmentPath(dir_, index) + ".part";
  auto f = std::make_unique<SegmentFlight>(index, me);
  auto kept = kept_partial_.find(index);
  std::error_code part_ec;
  if (kept != kept_partial_.end() &&
      static_cast<int64_t>(fs::file_size(platform::PathFromUtf8(part), part_ec)) >= kept->second && !part_ec) {
    auto opened = platform::File::OpenAtEnd(part);
    if (opened.ok()) {
      f->file = std::move(opened).value();
      if (f->file.Resize(kept->second).ok()) f->pos = kept->second;
    }
  }
  if (f->pos == 0) {
    auto created = platform::File::Create(part);
    if (!created.ok()) {
      first_.Fail(Error::Wrap("segment " + std::to_string(index) + ": ", created.take_error()));
      return false;
    }
    f->file = std::move(created).value();
  }
  meter_.Moved(f->pos);
  SegmentFlight* flight = f.get();
  {
    std::lock_guard lk(flights_mu_);
    flights_.push_back(std::move(f));
  }
  return runFlight(*flight, me);
}

// Under flights_mu_: the silent segment a free worker should race, if any.
SegmentFlight* HlsJob::findSilent(int me) {
  if (settings_.hedge_after.count() <= 0) return nullptr;
  const auto now = Clock::now();
  for (const auto& f : flights_) {
    std::lock_guard lk(f->mu);
    if (f->whole || f->rival >= 0 || f->owner == me || f->waiting || f->in_limit.load() > 0) continue;
    double quiet = std::chrono::duration<double>(now - f->last_byte).count();
    if (quiet > std::max(std::chrono::duration<double>(settings_.hedge_after).count(), 4 * f->gap_s)) {
      f->rival = me;
      f->rival_req = CancelToken();
      return f.get();
    }
  }
  return nullptr;
}

// False when the download failed (the failure is recorded).
bool HlsJob::runFlight(SegmentFlight& f, int me) {
  auto won = fetchSegment(f, me);
  Status st = !won.ok() ? Status(won.error()) : *won ? finishSegment(f) : Ok();
  if (!st.ok()) {
    first_.Fail(Error::Wrap("segment " + std::to_string(f.index) + ": ", st.take_error()));
    return false;
  }
  return true;
}

Status HlsJob::finishSegment(SegmentFlight& f) {
  f.file.Close();
  const std::string path = segmentPath(dir_, f.index);
  KV_TRY(platform::RenameReplacing(path + ".part", path));
  keepPartial(f.index, 0);
  arrive(f.index);
  return Ok();
}

// The segment's bytes, resumed from the byte reached after every break.
// True when this worker wrote it whole; false when another won it.
Result<bool> HlsJob::fetchSegment(SegmentFlight& f, int me) {
  const std::string& url = media_.segments[f.index];
  PieceRetry retry(priv_, settings_, &budget_, progress_);
  for (;;) {
    int64_t before = 0;
    {
      std::lock_guard lk(f.mu);
      if (f.LostBy(me)) return false;
      if (f.whole) return true;
      before = f.pos;
    }
    auto failure = attempt(url, f, me, retry.FreshConnection());
    if (failure && (failure->status == 429 || failure->status == 503)) pushed_back_.store(true);
    {
      std::lock_guard lk(f.mu);
      if (f.LostBy(me)) return false;
      if (!failure) return f.whole;
      if (f.owner == me) f.waiting = true;
    }
    auto err = retry.After(std::move(*failure), f.pos > before);
    std::lock_guard lk(f.mu);
    if (f.owner == me) {
      f.waiting = false;
      f.last_byte = Clock::now();
    }
    if (f.LostBy(me)) return false;
    if (err) return *err;
  }
}

// Under f.mu: whether an answer may go on the segment's bytes, learning
// the segment's size from it. `*skip` gets the bytes already in the file
// that a whole answer brings again.
std::optional<AttemptFailure> HlsJob::acceptAnswer(const std::string& url, SegmentFlight& f, const Response& resp,
                                                   int64_t from, int64_t* skip) {
  const int code = resp.status();
  // A segment is never larger than the cap, whatever its answer announces.
  auto oversized = [&](int64_t size) {
    return FinalFailure(Error("GET " + url + ": " + std::to_string(size) + " bytes, more than a segment may have"));
  };
  if (from > 0 && code == 206) {
    int64_t a = 0, b = 0, t = 0;
    const std::string cr = resp.Header("Content-Range");
    if (!ParseContentRange(cr, &a, &b, &t) || a != from) {
      return FinalFailure(Error("GET " + url + " -> 206 with Content-Range \"" + cr + "\""));
    }
    if ((f.total >= 0 && t >= 0 && t != f.total) || f.seen.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
    if (t > kMaxSegmentBytes) return oversized(t);
    if (f.total < 0 && t >= 0) {
      f.total = t;
      meter_.Sized(t);
    }
  } else {
    // The whole segment: the first answer, or a server that ignored the
    // range. The segment is read again from its start; the bytes already
    // in the file are passed over rather than written twice.
    if (from > 0 && f.seen.ChangedIn(resp)) return FinalFailure(ChangedOnServerError());
    if (!f.have_seen) f.seen = Validators::Of(resp);
    f.have_seen = true;
    std::string enc = resp.Header("Content-Encoding");
    f.compressed = !enc.empty() && enc != "identity";
    if (!f.compressed && resp.ContentLength() > kMaxSegmentBytes) return oversized(resp.ContentLength());
    if (f.total < 0 && !f.compressed && resp.ContentLength() >= 0) {
      f.total = resp.ContentLength();
      meter_.Sized(f.total);
    }
    *skip = from;
  }
  return std::nullopt;
}

// One chunk of an answer at the segment's end, once the speed limit lets it
// through; false when the transfer should stop (lost to a rival, or failed
// with `*write_err`).
bool HlsJob::writeChunk(SegmentFlight& f, int me, const CancelToken& req_ctx, const char* data, size_t n,
                        std::optional<Error>* write_err) {
  if (RateLimit() > 0) {
    f.in_limit.fetch_add(1);
    bool go_on = AwaitRate(req_ctx, static_cast<int64_t>(n));
    f.in_limit.fetch_sub(1);
    if (!go_on) return false;
  }
  std::lock_guard lk(f.mu);
  if (!f.Claim(me)) return false;
  const auto now = Clock::now();
  const double gap = std::chrono::duration<double>(now - f.last_byte).count();
  f.gap_s = f.gap_s == 0 ? gap : 0.8 * f.gap_s + 0.2 * gap;
  f.last_byte = now;
  // No more than was announced (or, without a length, than the cap): a body
  // that goes on past it is not the segment asked for.
  const int64_t most = f.total >= 0 ? f.total : kMaxSegmentBytes;
  if (f.pos + static_cast<int64_t>(n) > most) {
    *write_err = Error("GET " + media_.segments[f.index] + ": body longer than " + std::to_string(most) + " bytes");
    return false;
  }
  auto st = f.file.WriteAt(data, n, f.pos);
  if (!st.ok()) {
    *write_err = st.take_error();
    return false;
  }
  f.pos += static_cast<int64_t>(n);
  if (progress_ != nullptr) progress_->Add(static_cast<int64_t>(n));
  meter_.Moved(static_cast<int64_t>(n));
  if (keeping() && now - f.last_sync >= std::chrono::seconds(1)) {
    f.last_sync = now;
    if (f.file.Sync().ok()) keepPartial(f.index, f.pos);
  }
  return true;
}

// One request for the segment from the byte reached; nullopt when the
// segment is whole or another worker won it.
std::optional<AttemptFailure> HlsJob::attempt(const std::string& url, SegmentFlight& f, int me, bool fresh) {
  const CancelToken req_ctx = CancelToken::WithCancel(priv_);
  int64_t from = 0;
  std::string if_range;
  {
    std::lock_guard lk(f.mu);
    if (f.LostBy(me)) return std::nullopt;
    if (f.compressed && f.pos > 0 && f.rival < 0) {
      // Offsets into a decoded body mean nothing to the server: start over.
      if (auto st = f.file.Resize(0); !st.ok()) return FinalFailure(st.take_error());
      meter_.Moved(-f.pos);
      keepPartial(f.index, 0);
      f.pos = 0;
    }
    from = f.pos;
    if_range = f.seen.IfRange();
    (f.owner == me ? f.owner_req : f.rival_req) = req_ctx;
    if (f.owner == me) f.last_byte = Clock::now();
  }
  auto req = NewRequest(req_ctx, url, referer_);
  if (!req.ok()) return FinalFailure(req.take_error());
  req->stall_timeout = settings_.stall_timeout;
  req->fresh_connection = fresh;
  if (from > 0) {
    req->SetHeader("Range", "bytes=" + std::to_string(from) + "-");
    if (!if_range.empty()) req->SetHeader("If-Range", if_range);
  }
  auto sent = Send(req_ctx, *req);
  if (!sent.ok()) return SendFailure(priv_, sent.take_error());
  Response& resp = **sent;
  const int code = resp.status();
  if (code >= 400) return StatusFailure(resp, "GET " + url + " -> " + std::to_string(code));
  int64_t skip = 0;
  {
    std::lock_guard lk(f.mu);
    if (auto refused = acceptAnswer(url, f, resp, from, &skip)) return refused;
  }
  std::optional<Error> write_err;
  std::optional<Error> err = resp.Push([&](const char* data, size_t n) {
    if (!PassOverSkipped(skip, data, n, progress_)) return true;
    return writeChunk(f, me, req_ctx, data, n, &write_err);
  });
  if (write_err) return FinalFailure(std::move(*write_err));
  std::lock_guard lk(f.mu);
  if (f.LostBy(me)) return std::nullopt;
  if (f.total >= 0 && f.pos >= f.total) {
    f.whole = true;  // every byte is in, whatever came after
    return std::nullopt;
  }
  if (err) return SendFailure(priv_, std::move(*err));
  if (f.total >= 0) {
    return RetryableFailure(
        Error("GET " + url + ": " + std::to_string(f.pos) + " of " + std::to_string(f.total) + " bytes"));
  }
  f.whole = true;
  return std::nullopt;
}

// The bytes still to come, estimated; -1 before any segment's size is known.
int64_t HlsJob::estimateLeft() {
  int64_t total = meter_.EstimatedTotal();
  return total > 0 ? std::max<int64_t>(0, total - meter_.Have()) : -1;
}

}  // namespace

Status DownloadHLS(const CancelToken& ctx, const MediaPlaylist& media, const std::string& referer,
                   const std::string& out_path, int workers, Progress* progress, const JoinedPieceFn& on_joined,
                   Resume* resume) {
  if (media.segments.empty()) return Error("no segments to download");
  KV_TRY(CheckDownloadable(media));
  HlsJob job(ctx, media, referer, out_path, workers, progress, on_joined, resume);
  return job.Run();
}

}  // namespace korvel::fetch
