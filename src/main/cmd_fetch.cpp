// korvel fetch URL OUT [--streams N] [--limit-rate R] [--keep STATE] [--progress-log FILE]
//                      [--hls|--ranged] [--quiet] [--timing]
// Runs the transfer engine on one address: a HLS playlist (the tallest
// variant of a master) is fetched segment by segment and joined, anything
// else as parallel byte ranges.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "fetch/client.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "fetch/rate_limit.h"
#include "fetch/transfer_state.h"
#include "main/commands.h"
#include "platform/fs_path.h"
#include "platform/interrupt.h"

namespace korvel::cli {
namespace {

bool looksLikePlaylistAddress(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  auto ends = [&](const char* s) {
    std::string suf(s);
    return path.size() >= suf.size() && path.compare(path.size() - suf.size(), suf.size(), suf) == 0;
  };
  return ends(".m3u8") || ends(".m3u");
}

// Looks at the first bytes of the answer: a playlist starts with its header tag.
bool bodyIsPlaylist(const CancelToken& ctx, const std::string& url) {
  // Only the first 16 bytes are requested, through a Range header. A request that cannot be built
  // or sent, or any status of 400 or above, counts as "not a playlist", and the caller then
  // fetches by byte ranges.
  auto req = fetch::NewRequest(ctx, url, "");
  if (!req.ok()) return false;
  req->SetHeader("Range", "bytes=0-15");
  auto resp = fetch::Send(ctx, *req);
  if (!resp.ok() || (*resp)->status() >= 400) return false;
  std::string ct = (*resp)->Header("Content-Type");
  // A Content-Type containing "mpegurl" in either of these two spellings decides the matter
  // without reading the body.
  if (ct.find("mpegurl") != std::string::npos || ct.find("MPEGURL") != std::string::npos) return true;
  char buf[16];
  size_t got = 0;
  // Reads until 16 bytes have arrived or the stream ends or fails. A server that ignores the Range
  // header and sends more still has only 16 bytes read.
  while (got < sizeof buf) {
    auto r = (*resp)->Read(buf + got, sizeof buf - got);
    got += r.n;
    if (r.eof || r.err) break;
  }
  std::string head(buf, got);
  // A UTF-8 byte order mark at the start is skipped before comparing against the "#EXTM3U" header
  // tag.
  size_t start = head.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  return head.compare(start, 7, "#EXTM3U") == 0;
}

int runFetch(const std::vector<std::string>& args) {
  std::string url, out;
  // The count defaults to 8. fixed records whether the user chose a count, which decides below
  // whether adaptation is switched off.
  int streams = 8;
  std::string keep_path, log_path;
  bool force_hls = false, force_ranged = false, quiet = false, timing = false, fixed = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--streams" && i + 1 < args.size()) {
      // Both "--streams N" and "--streams=N" are accepted. Text that is not a number gives 0,
      // which fails the 1-64 check after the loop.
      streams = std::atoi(args[++i].c_str());
      fixed = true;
    } else if (a.rfind("--streams=", 0) == 0) {
      streams = std::atoi(a.c_str() + 10);
      fixed = true;
    } else if (a == "--limit-rate" && i + 1 < args.size()) {
      auto rate = fetch::ParseRate(args[++i]);
      if (!rate) {
        std::fprintf(stderr, "korvel fetch: --limit-rate wants bytes per second, e.g. 2M or 500K\n");
        return 2;
      }
      // The rate limit takes effect as soon as it is parsed, even though later arguments may still
      // cause an error return.
      fetch::SetRateLimit(*rate);
    } else if (a == "--keep" && i + 1 < args.size()) {
      keep_path = args[++i];
    } else if (a == "--progress-log" && i + 1 < args.size()) {
      log_path = args[++i];
    } else if (a == "--hls") {
      force_hls = true;
    } else if (a == "--ranged") {
      force_ranged = true;
    } else if (a == "--timing") {
      timing = true;
    } else if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else if (url.empty()) {
      url = a;
    } else if (out.empty()) {
      out = a;
    } else {
      std::fprintf(stderr, "korvel fetch: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  if (url.empty() || out.empty() || streams < 1 || streams > 64) {
    std::fprintf(stderr,
                 "usage: korvel fetch URL OUT [--streams N (1-64)] [--limit-rate RATE] [--hls|--ranged] [--quiet]\n");
    return 2;
  }

  // Without --streams the count adapts from 8 to what the server rewards.
  if (fixed) {
    fetch::TransferSettings s = fetch::GetTransferSettings();
    s.adaptive_streams = false;
    fetch::SetTransferSettings(s);
  }

  // Ctrl-C cancels the transfer; the engine then cleans up after itself.
  CancelToken ctx = CancelToken::WithCancel(CancelToken());
  // The handler is registered before any network request, so Ctrl-C can also interrupt the
  // playlist sniffing and the playlist fetches below.
  platform::OnInterrupt([ctx]() mutable { ctx.Cancel(); });

  // The moment the last piece arrived: for HLS what follows is the join.
  auto all_arrived = std::make_shared<std::atomic<int64_t>>(0);
  auto progress = fetch::NewProgress([quiet, all_arrived](int pct, int64_t speed) {
    // The value is overwritten on every report of 100%, so it keeps the last such moment.
    if (pct == 100) all_arrived->store(Clock::now().time_since_epoch().count());
    // The leading \r redraws the same terminal line. Speed is shown in units of 10^6 bytes per
    // second.
    if (!quiet) std::fprintf(stderr, "\r%3d%%  %.1f MB/s   ", pct, static_cast<double>(speed) / 1e6);
  });
  // --keep FILE: the transfer keeps its pieces and its record in FILE, and a
  // later run with the same FILE goes on from them (as a kept download does).
  std::unique_ptr<fetch::Resume> resume;
  if (!keep_path.empty()) {
    resume = std::make_unique<fetch::Resume>();
    std::ifstream in(platform::PathFromUtf8(keep_path));
    if (in) {
      // The file is parsed without exceptions. A missing or malformed file leaves resume->from at
      // its default, so the transfer starts afresh but still saves its state to FILE.
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded()) resume->from = j.get<fetch::TransferState>();
    }
    // Each saved state replaces the whole file in a single atomic write. A failed write is
    // ignored, and the transfer goes on.
    resume->save = [keep_path](const fetch::TransferState& st) {
      (void)fetch::WriteFileAtomic(keep_path, nlohmann::json(st).dump());
    };
  }
  // --progress-log FILE: the bytes received so far, every 100 ms.
  std::atomic<bool> logging{!log_path.empty()};
  std::thread logger;
  if (logging) {
    logger = std::thread([&] {
      std::ofstream f(platform::PathFromUtf8(log_path));
      // If the log file cannot be opened, the thread ends quietly and the transfer still runs.
      if (!f) return;
      auto start = Clock::now();
      char line[64];
      while (logging.load()) {
        std::snprintf(line, sizeof line, "%.3f %lld\n", std::chrono::duration<double>(Clock::now() - start).count(),
                      static_cast<long long>(progress->bytes()));
        f << line << std::flush;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The destructor runs on every return path, including the early error returns below. It clears
  // the flag and joins the thread, so the thread never outlives logging, logger, progress or
  // log_path, which it captures by reference.
  struct StopLogger {
    std::atomic<bool>& on;
    std::thread& t;
    ~StopLogger() {
      on = false;
      if (t.joinable()) t.join();
    }
  } stop_logger{logging, logger};
  auto t0 = Clock::now();
  // --hls takes precedence, then --ranged. Otherwise the address suffix is checked first, and the
  // network sniff runs only when the suffix does not match.
  bool hls = force_hls || (!force_ranged && (looksLikePlaylistAddress(url) || bodyIsPlaylist(ctx, url)));
  Status st;
  if (hls) {
    auto pl = fetch::FetchPlaylist(ctx, url, "");
    if (!pl.ok()) {
      std::fprintf(stderr, "korvel fetch: playlist: %s\n", pl.error().message().c_str());
      return 1;
    }
    fetch::MediaPlaylist media = pl->playlist.media;
    // For a master playlist, the chosen variant is fetched as its own playlist, and its media list
    // replaces the master's.
    if (pl->playlist.is_master) {
      auto [variant, found] = fetch::BestVariant(pl->playlist.variants, 0);
      if (!found) {
        std::fprintf(stderr, "korvel fetch: master playlist without variants\n");
        return 1;
      }
      auto vp = fetch::FetchPlaylist(ctx, variant.url, "");
      if (!vp.ok()) {
        std::fprintf(stderr, "korvel fetch: variant playlist: %s\n", vp.error().message().c_str());
        return 1;
      }
      media = vp->playlist.media;
    }
    st = fetch::DownloadHLS(ctx, media, "", out, streams, progress.get(), nullptr, resume.get());
  } else {
    st = fetch::DownloadRanged(ctx, url, "", out, streams, progress.get(), resume.get());
  }
  auto t1 = Clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (!quiet) std::fprintf(stderr, "\n");
  if (!st.ok()) {
    std::fprintf(stderr, "korvel fetch: %s\n", st.error().message().c_str());
    // A cancellation, as after Ctrl-C, exits with 130; any other error exits with 1.
    return st.error().IsCancellation() ? 130 : 1;
  }
  if (timing) {
    auto arrived = Clock::time_point(Clock::duration(all_arrived->load()));
    // Join time runs from the last 100% report to the end, and is counted only for HLS when that
    // report came after t0. Example: a total of 12.0 s with 100% at 10.5 s prints transfer 10.5 s
    // and join 1.5 s.
    double join = hls && arrived > t0 ? std::chrono::duration<double>(t1 - arrived).count() : 0.0;
    std::fprintf(stderr, "timing: total %.3f s, transfer %.3f s, join %.3f s\n", secs, secs - join, join);
  }
  if (!quiet) {
    // The byte count comes from the progress counter, which the engine updates as data arrives.
    std::fprintf(stderr, "%s: %lld bytes received in %.2f s (%s)\n", out.c_str(),
                 static_cast<long long>(progress->bytes()), secs, hls ? "HLS" : "ranged");
  }
  return 0;
}

CommandRegistrar reg({"fetch", "fetch URL OUT [--streams N] [--limit-rate R]",
                      "download a playlist or file with the transfer engine (diagnostics, benchmarks)", runFetch});

}  // namespace
}  // namespace korvel::cli
