// Whole-download benchmark: one video job from StartDownload to "dl:done",
// through the real App (store in a scratch HOME), the real pipeline, the
// transfer engine and FFmpeg, against the throttling loopback server of
// bench/fetch. Only the extraction is replaced: it reads the master playlist
// from the server and offers its variants as sources, as the HLS-master
// extractors do.
//
//   korvel_pipeline_bench --base http://127.0.0.1:PORT --media DIR --work DIR [--runs N]
//
// The server serves DIR (index.m3u8, master.m3u8, seg*.ts) as /hls/<name>.
// The split of each run comes from the job's own reports, seen on the way
// from the pipeline to the job relay and on the host:
//   probe     extraction (master playlist fetch) begins .. ends
//   transfer  extraction ends .. the segment count reaches 100 % (variant
//             playlist and every segment)
//   join      100 % .. the "muxing" status: what is left of the concatenation
//             once the last piece is in (the engine joins the pieces in order
//             while later ones still arrive, so most of it hides in transfer)
//   ffmpeg    "muxing" .. the pipeline's "done" (remux into MP4 and rename)
//   other     the rest: job start, history record, the "dl:done" event
// A second, isolated pass times fetch::appendFile over the same segment files
// (the whole concatenation done serially) and RemuxToMP4 of the joined file,
// with FFmpeg's processor time, as a cross-check of join and ffmpeg.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/host.h"
#include "app/jobs.h"
#include "core/cancel.h"
#include "core/model.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "pipeline/download.h"
#include "tools/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using korvel::Clock;
using Time = Clock::time_point;

double seconds(Time from, Time to) { return std::chrono::duration<double>(to - from).count(); }

// Processor time (user + system) of the ended child processes so far.
double childCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Moments of one job, stamped as the reports pass.
struct Marks {
  Time start{}, probe_begin{}, probe_end{}, all_arrived{}, muxing{}, pipeline_done{}, job_done{};
  double ffmpeg_cpu = 0;  // processor time of the job's child processes (FFmpeg only here)
  bool finished = false;
  std::string error;  // "dl:error" / "dl:canceled" text
  std::string filepath;
  int64_t size_bytes = 0;
};

// Receives the job events of the App and wakes the waiting run on the final one.
class BenchHost : public korvel::app::Host {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    const Time now = Clock::now();
    std::lock_guard lk(mu_);
    if (name == "dl:done") {
      marks_.job_done = now;
      marks_.filepath = payload["file"].value("filepath", "");
      marks_.size_bytes = payload["file"].value("size_bytes", int64_t{0});
      marks_.finished = true;
    } else if (name == "dl:error" || name == "dl:canceled") {
      marks_.error = name + ": " + payload.value("error", "");
      marks_.finished = true;
    }
    cv_.notify_all();
  }
  void LogError(const std::string& message) override { std::fprintf(stderr, "host error: %s\n", message.c_str()); }
  korvel::Result<std::string> ChooseFolder(const std::string&) override { return std::string(); }
  korvel::Result<std::string> ChooseFile(const std::string&) override { return std::string(); }

  void Reset(Time start) {
    std::lock_guard lk(mu_);
    marks_ = Marks{};
    marks_.start = start;
  }
  // Stamps a moment once (the first time it is seen).
  void Stamp(Time Marks::*field, Time now) {
    std::lock_guard lk(mu_);
    if (marks_.*field == Time{}) marks_.*field = now;
  }
  void SetChildCpu(double s) {
    std::lock_guard lk(mu_);
    marks_.ffmpeg_cpu = s;
  }
  std::optional<Marks> Wait(std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return marks_.finished; })) return std::nullopt;
    return marks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Marks marks_;
};

// The extraction: the master playlist from the server, one HLS source per variant.
korvel::Result<korvel::Extraction> extractFromMaster(const korvel::CancelToken& ctx, const std::string& master_url) {
  auto pl = korvel::fetch::FetchPlaylist(ctx, master_url, "https://rutube.ru/");
  if (!pl.ok()) return pl.take_error();
  korvel::Extraction ex{.platform = "rutube", .title = "Bench 1080p"};
  for (const auto& v : pl->playlist.variants) {
    ex.sources.push_back(korvel::Source{.format_id = "v" + std::to_string(v.height),
                                        .kind = "video",
                                        .delivery = "hls",
                                        .url = master_url,
                                        .height = v.height,
                                        .bitrate = v.bandwidth,
                                        .has_audio = true});
  }
  if (ex.sources.empty()) return korvel::Error("master playlist without variants");
  return ex;
}

struct Phases {
  double whole, probe, transfer, join, ffmpeg, other, ffmpeg_cpu;
};

Phases split(const Marks& m) {
  Phases p{};
  p.whole = seconds(m.start, m.job_done);
  p.probe = seconds(m.probe_begin, m.probe_end);
  p.transfer = seconds(m.probe_end, m.all_arrived);
  p.join = seconds(m.all_arrived, m.muxing);
  p.ffmpeg = seconds(m.muxing, m.pipeline_done);
  p.ffmpeg_cpu = m.ffmpeg_cpu;
  p.other = p.whole - p.probe - p.transfer - p.join - p.ffmpeg;
  return p;
}

int64_t folderBytes(const std::string& dir, std::vector<std::string>* segments) {
  int64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seg", 0) != 0 || e.path().extension() != ".ts") continue;
    segments->push_back(e.path().string());
    total += static_cast<int64_t>(e.file_size());
  }
  std::sort(segments->begin(), segments->end());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base, media, work;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--base") base = v;
    else if (a == "--media") media = v;
    else if (a == "--work") work = v;
    else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (base.empty() || media.empty() || work.empty()) {
    std::fprintf(stderr, "usage: korvel_pipeline_bench --base URL --media DIR --work DIR [--runs N]\n");
    return 2;
  }
  const std::string master_url = base + "/hls/master.m3u8";
  std::vector<std::string> segments;
  const int64_t media_bytes = folderBytes(media, &segments);

  // A scratch home: the store, the config folder and the download folder live there.
  std::error_code ec;
  fs::remove_all(work, ec);
  const std::string home = work + "/home";
  fs::create_directories(home + "/.config", ec);
  fs::create_directories(home + "/Downloads", ec);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").c_str(), 1);

  BenchHost host;
  korvel::app::App app;
  app.Startup(host);
  if (app.Store() == nullptr) {
    std::fprintf(stderr, "the store did not open\n");
    return 1;
  }
  app.SetRunner([&host, master_url](const korvel::CancelToken& ctx, const korvel::DownloadRequest& req, int streams,
                                    const korvel::Emitter& emit) {
    korvel::pipeline::DownloadWays ways = korvel::pipeline::DefaultDownloadWays();
    ways.extract = [&host, master_url](const korvel::CancelToken& c, const std::string&) {
      host.Stamp(&Marks::probe_begin, Clock::now());
      auto ex = extractFromMaster(c, master_url);
      host.Stamp(&Marks::probe_end, Clock::now());
      return ex;
    };
    ways.ytdlp_available = [](const korvel::CancelToken&) { return false; };
    // Stamps the pipeline's reports before the job relay sees them.
    korvel::Emitter stamped = [&host, &emit](korvel::Event ev) {
      const Time now = Clock::now();
      if (ev.type == "progress" && ev.progress == 100) host.Stamp(&Marks::all_arrived, now);
      if (ev.type == "status" && ev.stage == "muxing") host.Stamp(&Marks::muxing, now);
      if (ev.type == "done") host.Stamp(&Marks::pipeline_done, now);
      emit(std::move(ev));
    };
    const double cpu0 = childCpuSeconds();
    korvel::pipeline::RunDownload(ctx, req, streams, stamped, ways);
    host.SetChildCpu(childCpuSeconds() - cpu0);
  });

  std::printf("media: %zu segments, %.1f MB; %d runs; %s\n", segments.size(), static_cast<double>(media_bytes) / 1e6,
              runs, master_url.c_str());
  std::printf("%-4s %8s %8s %9s %8s %8s %8s %9s %8s\n", "run", "whole", "probe", "transfer", "join", "ffmpeg", "other",
              "ff cpu", "out MB");
  std::vector<Phases> all;
  for (int r = 1; r <= runs; ++r) {
    host.Reset(Clock::now());
    auto id = korvel::app::StartDownload(app, "https://rutube.ru/video/7c4a3b1f9e2d4c6a8b0e1f2a3b4c5d6e/", "v1080",
                                         "Bench 1080p", "", "rutube");
    if (!id.ok()) {
      std::fprintf(stderr, "StartDownload: %s\n", id.error().message().c_str());
      return 1;
    }
    auto marks = host.Wait(std::chrono::seconds(600));
    if (!marks) {
      std::fprintf(stderr, "run %d: no final event within 10 minutes\n", r);
      return 1;
    }
    if (!marks->error.empty()) {
      std::fprintf(stderr, "run %d: %s\n", r, marks->error.c_str());
      return 1;
    }
    app.WaitWorkers(std::chrono::seconds(30));
    Phases p = split(*marks);
    all.push_back(p);
    std::printf("%-4d %8.3f %8.3f %9.3f %8.3f %8.3f %8.3f %9.3f %8.1f\n", r, p.whole, p.probe, p.transfer, p.join,
                p.ffmpeg, p.other, p.ffmpeg_cpu, static_cast<double>(marks->size_bytes) / 1e6);
    // Leftovers would mean the job broke its clean-up; the output goes so the next run writes afresh.
    for (const auto& e : fs::directory_iterator(fs::path(marks->filepath).parent_path())) {
      if (e.path() != fs::path(marks->filepath)) std::fprintf(stderr, "left behind: %s\n", e.path().c_str());
    }
    fs::remove(marks->filepath, ec);
  }

  // Isolated pass: the same concatenation and remux outside the job.
  std::vector<double> iso_join, iso_ffmpeg, iso_ffmpeg_cpu;
  const std::string joined = work + "/joined.ts", remuxed = work + "/remuxed.mp4";
  for (int r = 1; r <= runs; ++r) {
    fs::remove(joined, ec);
    fs::remove(remuxed, ec);
    Time t0 = Clock::now();
    int fd = ::open(joined.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open joined");
      return 1;
    }
    for (const auto& s : segments) {
      if (auto st = korvel::fetch::appendFile(fd, s); !st.ok()) {
        std::fprintf(stderr, "append: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    ::close(fd);
    Time t1 = Clock::now();
    const double cpu0 = childCpuSeconds();
    if (auto st = korvel::tools::ffmpeg::RemuxToMP4(korvel::CancelToken(), joined, remuxed); !st.ok()) {
      std::fprintf(stderr, "remux: %s\n", st.error().message().c_str());
      return 1;
    }
    Time t2 = Clock::now();
    iso_join.push_back(seconds(t0, t1));
    iso_ffmpeg.push_back(seconds(t1, t2));
    iso_ffmpeg_cpu.push_back(childCpuSeconds() - cpu0);
  }
  fs::remove(joined, ec);
  fs::remove(remuxed, ec);

  auto col = [&all](double Phases::*f) {
    std::vector<double> v;
    for (const auto& p : all) v.push_back(p.*f);
    return median(v);
  };
  const double whole = col(&Phases::whole);
  std::printf("\nmedian of %d runs (StartDownload -> \"dl:done\")\n", runs);
  std::printf("%-10s %9s %8s\n", "phase", "seconds", "share");
  const std::pair<const char*, double Phases::*> rows[] = {{"probe", &Phases::probe},   {"transfer", &Phases::transfer},
                                                           {"join tail", &Phases::join},     {"ffmpeg", &Phases::ffmpeg},
                                                           {"other", &Phases::other}};
  for (const auto& [name, f] : rows) {
    std::printf("%-10s %9.3f %7.1f %%\n", name, col(f), 100 * col(f) / whole);
  }
  std::printf("%-10s %9.3f %7.1f %%\n", "whole", whole, 100.0);
  std::vector<double> shares;
  for (const auto& p : all) shares.push_back(100 * (p.join + p.ffmpeg) / p.whole);
  const double share = median(shares);
  std::printf("\nisolated (median): serial join (appendFile x %zu) %.3f s; RemuxToMP4 %.3f s wall, %.3f s FFmpeg CPU\n",
              segments.size(), median(iso_join), median(iso_ffmpeg), median(iso_ffmpeg_cpu));
  std::printf("remux + join = %.1f %% (runs %.1f..%.1f %%) (target < 15 %%): %s\n", share,
              *std::min_element(shares.begin(), shares.end()), *std::max_element(shares.begin(), shares.end()),
              share < 15 ? "met" : "NOT met");
  // FFmpeg's wall time on a loaded machine is mostly waiting for a processor;
  // the same share with FFmpeg at its own processor time shows what is left.
  const double cpu = col(&Phases::ffmpeg_cpu), join = col(&Phases::join), ff = col(&Phases::ffmpeg);
  std::printf("estimate with FFmpeg at its processor time (%.3f s instead of %.3f s): %.1f %%\n", cpu, ff,
              100 * (join + cpu) / (whole - ff + cpu));
  app.Shutdown();
  return 0;
}
