// Whole-download benchmark: one video job from StartDownload to "dl:done",
// through the real App (store in a scratch HOME), the real pipeline, the
// transfer engine and FFmpeg, against the throttling loopback server of
// bench/fetch. Only the extraction is replaced: it reads the master playlist
// from the server and offers its variants as sources, as the HLS-master
// extractors do.
//
//   korvel_pipeline_bench --base http://127.0.0.1:PORT --media DIR --work DIR [--runs N] [--ytdlp PROGRAM] [--bare]
//
// The server serves DIR (index.m3u8, master.m3u8, seg*.ts, poster.jpg, ru.vtt,
// en.vtt) as /hls/<name>. The extraction names an author, a date, a
// description, the poster and two subtitle tracks, so the job fetches them
// while the media arrives and its FFmpeg run writes the tags, the cover and
// both text tracks (the file is checked for them); --bare leaves them out.
// Every round runs, one after another on the same server:
//   korvel    the whole job (FFmpeg follows the transfer through a pipe)
//   transfer  the transfer alone: both playlists and DownloadHLS into a file,
//             no FFmpeg: what the whole job is measured against
//   yt-dlp    "yt-dlp -N 8" of the same master into an MP4 (its own HLS
//             downloader, then its FFmpeg step), wall time and peak memory
// The split of each korvel run comes from the job's own reports:
//   probe     extraction (master playlist fetch) begins .. ends
//   transfer  extraction ends .. the segment count reaches 100 %
//   join      100 % .. the "muxing" status (the last pieces into the file)
//   ffmpeg    "muxing" .. the pipeline's "done": what is left of FFmpeg's
//             work after the last byte, plus the rename
//   other     the rest: job start, history record, the "dl:done" event
// A last, isolated pass times RemuxToMP4 of the joined file, the finishing
// step as it was when it began after the transfer.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

#include "app/app.h"
#include "app/host.h"
#include "app/jobs.h"
#include "core/cancel.h"
#include "core/model.h"
#include "fetch/download.h"
#include "fetch/hls.h"
#include "pipeline/download.h"
#include "platform/file_io.h"
#include "support/media.h"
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

// Peak resident memory of this process since the last resetPeakRss(), in MB.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakRssMB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}
// The largest resident memory of any ended child so far, in MB.
double childPeakRssMB() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

// One external command's wall time, processor time and peak memory (its
// whole tree: the times and the peak include the children it waited for).
struct ToolRun {
  bool ok = false;
  double wall = 0, cpu = 0, peak_mb = 0;
};
ToolRun runTool(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  ToolRun r;
  const Time t0 = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.wall = seconds(t0, Clock::now());
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu = secs(ru.ru_utime) + secs(ru.ru_stime);
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The transfer alone, as the job does it: both playlists, then every segment
// joined into one file. Seconds, or a negative value on failure.
double transferAlone(const std::string& master_url, const std::string& out) {
  const Time t0 = Clock::now();
  auto master = korvel::fetch::FetchPlaylist({}, master_url, "https://rutube.ru/");
  if (!master.ok()) return -1;
  auto [variant, found] = korvel::fetch::BestVariant(master->playlist.variants, 1080);
  if (!found) return -1;
  auto media = korvel::fetch::FetchPlaylist({}, variant.url, "https://rutube.ru/");
  if (!media.ok()) return -1;
  auto st = korvel::fetch::DownloadHLS({}, media->playlist.media, "https://rutube.ru/", out, 8, nullptr);
  const double took = seconds(t0, Clock::now());
  std::error_code ec;
  fs::remove(out, ec);
  return st.ok() ? took : -1;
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

// The extraction: the master playlist from the server, one HLS source per
// variant, and (unless bare) the facts a service gives beside them.
korvel::Result<korvel::Extraction> extractFromMaster(const korvel::CancelToken& ctx, const std::string& master_url,
                                                     bool bare) {
  auto pl = korvel::fetch::FetchPlaylist(ctx, master_url, "https://rutube.ru/");
  if (!pl.ok()) return pl.take_error();
  korvel::Extraction ex{.platform = "rutube", .title = "Bench 1080p"};
  if (!bare) {
    const std::string dir = master_url.substr(0, master_url.rfind('/') + 1);
    ex.author = "Bench author";
    ex.upload_date = "2025-06-14";
    ex.description = "A description of some length.\nSecond line.";
    ex.poster = dir + "poster.jpg";
    ex.language = "en";
    ex.subtitles = {{.lang = "ru", .label = "Русский", .url = dir + "ru.vtt"},
                    {.lang = "en", .label = "English", .url = dir + "en.vtt"}};
  }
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
  double whole, probe, transfer, join, ffmpeg, other, ffmpeg_cpu, peak_mb;
  double alone, ytdlp, ytdlp_cpu, ytdlp_peak_mb;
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
  std::string base, media, work, ytdlp = "yt-dlp";
  int runs = 3;
  bool bare = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--bare") {
      bare = true;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string a = argv[i], v = argv[++i];
    if (a == "--ytdlp")
      ytdlp = v;
    else if (a == "--base")
      base = v;
    else if (a == "--media")
      media = v;
    else if (a == "--work")
      work = v;
    else if (a == "--runs")
      runs = std::max(1, std::atoi(v.c_str()));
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
  app.SetRunner([&host, master_url, bare](const korvel::CancelToken& ctx, const korvel::DownloadRequest& req,
                                          int streams, const korvel::Emitter& emit) {
    korvel::pipeline::DownloadWays ways = korvel::pipeline::DefaultDownloadWays();
    ways.extract = [&host, master_url, bare](const korvel::CancelToken& c, const std::string&) {
      host.Stamp(&Marks::probe_begin, Clock::now());
      auto ex = extractFromMaster(c, master_url, bare);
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

  std::printf("media: %zu segments, %.1f MB; %d rounds; %s\n", segments.size(), static_cast<double>(media_bytes) / 1e6,
              runs, master_url.c_str());
  std::printf("file extras: %s\n", bare ? "none (--bare)" : "tags, cover from poster.jpg, subtitles ru + en");
  std::printf("%-4s %8s %8s %9s %8s %8s %8s %8s %8s | %8s %7s | %8s %8s %8s\n", "run", "whole", "probe", "transfer",
              "join", "ffmpeg", "other", "ff cpu", "peak MB", "alone", "x alone", "yt-dlp", "cpu", "peak MB");
  std::vector<Phases> all;
  double ffmpeg_peak_mb = 0;
  const std::string ytdlp_dir = work + "/ytdlp", ytdlp_log = work + "/ytdlp.log";
  for (int r = 1; r <= runs; ++r) {
    // korvel: the whole job.
    resetPeakRss();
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
    p.peak_mb = peakRssMB();
    // Only FFmpeg has run as a child so far (ffprobe's check comes after).
    if (r == 1) ffmpeg_peak_mb = childPeakRssMB();
    if (!bare) {
      // A round whose extras were left out would measure the bare download.
      auto facts = korvel::testing::ProbeFacts(marks->filepath);
      const std::string artist = facts.tags.count("artist") ? facts.tags.at("artist") : "";
      if (facts.covers != 1 || facts.subtitle_langs.size() != 2 || artist != "Bench author") {
        std::fprintf(stderr, "run %d: the file lacks its extras (covers %d, text tracks %zu, artist \"%s\")\n", r,
                     facts.covers, facts.subtitle_langs.size(), artist.c_str());
        return 1;
      }
    }
    // Leftovers would mean the job broke its clean-up; the output goes so the next run writes afresh.
    // The subtitles saved beside the file are the job's too.
    const fs::path file(marks->filepath);
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      const std::string name = e.path().filename().string();
      const bool sidecar = name.rfind(file.stem().string() + ".", 0) == 0 && e.path().extension() == ".srt";
      if (e.path() != file && !sidecar) std::fprintf(stderr, "left behind: %s\n", e.path().c_str());
      if (sidecar) fs::remove(e.path(), ec);
    }
    fs::remove(marks->filepath, ec);

    // The transfer alone.
    p.alone = transferAlone(master_url, work + "/alone.ts");
    if (p.alone < 0) {
      std::fprintf(stderr, "run %d: the transfer alone failed\n", r);
      return 1;
    }

    // yt-dlp with 8 fragments at once, into an MP4.
    fs::remove_all(ytdlp_dir, ec);
    fs::create_directories(ytdlp_dir, ec);
    ToolRun y = runTool({ytdlp, "--ignore-config", "--no-cache-dir", "-q", "--no-progress", "--no-part", "-N", "8",
                         "-o", ytdlp_dir + "/y.%(ext)s", master_url},
                        ytdlp_log);
    bool mp4 = fs::exists(ytdlp_dir + "/y.mp4");
    if (!y.ok || !mp4) {
      std::fprintf(stderr, "run %d: yt-dlp failed (see %s)\n", r, ytdlp_log.c_str());
      return 1;
    }
    fs::remove_all(ytdlp_dir, ec);
    p.ytdlp = y.wall;
    p.ytdlp_cpu = y.cpu;
    p.ytdlp_peak_mb = y.peak_mb;
    all.push_back(p);
    std::printf("%-4d %8.3f %8.3f %9.3f %8.3f %8.3f %8.3f %8.3f %8.1f | %8.3f %7.2f | %8.3f %8.3f %8.1f\n", r, p.whole,
                p.probe, p.transfer, p.join, p.ffmpeg, p.other, p.ffmpeg_cpu, p.peak_mb, p.alone, p.whole / p.alone,
                p.ytdlp, p.ytdlp_cpu, p.ytdlp_peak_mb);
    std::fflush(stdout);
  }

  // Isolated pass: the remux of the joined file as a separate step.
  std::vector<double> iso_ffmpeg, iso_ffmpeg_cpu;
  const std::string joined = work + "/joined.ts", remuxed = work + "/remuxed.mp4";
  {
    auto out = korvel::platform::File::Create(joined);
    if (!out.ok()) {
      std::fprintf(stderr, "open joined: %s\n", out.error().message().c_str());
      return 1;
    }
    for (const auto& seg : segments) {
      if (auto st = out->AppendFrom(seg); !st.ok()) {
        std::fprintf(stderr, "append: %s\n", st.error().message().c_str());
        return 1;
      }
    }
  }
  for (int r = 1; r <= runs; ++r) {
    fs::remove(remuxed, ec);
    const Time t1 = Clock::now();
    const double cpu0 = childCpuSeconds();
    if (auto st = korvel::tools::ffmpeg::RemuxToMP4(korvel::CancelToken(), joined, remuxed); !st.ok()) {
      std::fprintf(stderr, "remux: %s\n", st.error().message().c_str());
      return 1;
    }
    iso_ffmpeg.push_back(seconds(t1, Clock::now()));
    iso_ffmpeg_cpu.push_back(childCpuSeconds() - cpu0);
  }
  fs::remove(joined, ec);
  fs::remove(remuxed, ec);

  auto col = [&all](double Phases::*f) {
    std::vector<double> v;
    for (const auto& p : all) v.push_back(p.*f);
    return median(v);
  };
  auto ratios = [&all](double Phases::*num, double Phases::*den) {
    std::vector<double> v;
    for (const auto& p : all) v.push_back(p.*num / p.*den);
    return median(v);
  };
  const double whole = col(&Phases::whole);
  std::printf("\nmedian of %d rounds; korvel phases (StartDownload -> \"dl:done\")\n", runs);
  std::printf("%-10s %9s %8s\n", "phase", "seconds", "share");
  const std::pair<const char*, double Phases::*> rows[] = {{"probe", &Phases::probe},
                                                           {"transfer", &Phases::transfer},
                                                           {"join tail", &Phases::join},
                                                           {"ffmpeg", &Phases::ffmpeg},
                                                           {"other", &Phases::other}};
  for (const auto& [name, f] : rows) {
    std::printf("%-10s %9.3f %7.1f %%\n", name, col(f), 100 * col(f) / whole);
  }
  std::printf("%-10s %9.3f %7.1f %%\n", "whole", whole, 100.0);

  const double x_alone = ratios(&Phases::whole, &Phases::alone);
  const double x_ytdlp = ratios(&Phases::ytdlp, &Phases::whole);
  std::printf("\n%-44s %9s %9s %9s\n", "median of the same rounds", "seconds", "cpu s", "peak MB");
  std::printf("%-44s %9.3f %9.3f %9.1f\n", "korvel whole download (FFmpeg: cpu, peak)", whole, col(&Phases::ffmpeg_cpu),
              ffmpeg_peak_mb);
  std::printf("%-44s %9s %9s %9.1f\n", "  korvel process itself", "", "", col(&Phases::peak_mb));
  std::printf("%-44s %9.3f %9s %9s\n", "transfer alone (playlists + DownloadHLS)", col(&Phases::alone), "", "");
  std::printf("%-44s %9.3f %9.3f %9.1f\n", "yt-dlp -N 8 into MP4 (whole tree)", col(&Phases::ytdlp),
              col(&Phases::ytdlp_cpu), col(&Phases::ytdlp_peak_mb));
  std::printf("%-44s %9.3f %9.3f\n", "RemuxToMP4 after the transfer (isolated)", median(iso_ffmpeg),
              median(iso_ffmpeg_cpu));
  std::printf("\nwhole / transfer alone = %.3f x (median of per-round ratios; target <= 1.10): %s\n", x_alone,
              x_alone <= 1.10 ? "met" : "NOT met");
  std::printf("yt-dlp / korvel whole  = %.2f x (target >= 1.5): %s\n", x_ytdlp, x_ytdlp >= 1.5 ? "met" : "NOT met");
  app.Shutdown();
  return 0;
}
