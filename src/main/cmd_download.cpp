/*
 * Implements the "download" and "convert" subcommands. Both read their arguments through one
 * shared parser that fills an Options record and marks it not ok on any unknown, malformed or
 * missing argument; the command then prints its usage and returns 2. A download link recognized as
 * a playlist or channel goes to RunCollectionToEnd. Any other link runs as a single job through
 * RunJobToEnd, which resumes pieces kept by an earlier interrupted run or probes the link and
 * starts a fresh download. Convert starts a local conversion titled after the file's stem, and
 * both commands join the command list through static registrars.
 */
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/conversion.h"
#include "app/file_settings.h"
#include "app/jobs.h"
#include "app/normalize.h"
#include "core/formats.h"
#include "extract/collection.h"
#include "fetch/rate_limit.h"
#include "fetch/retry.h"
#include "fetch/stream_count.h"
#include "main/cli_job.h"
#include "main/commands.h"
#include "pipeline/probe.h"
#include "platform/fs_path.h"

namespace korvel::cli {
namespace {

// The parsed arguments of either command. Parsing does not stop at the first problem; it only sets
// ok to false, so a single bad argument is enough for the caller to print usage.
struct Options {
  std::string url, format = std::string(kDefaultFormat), out_dir, file, items;
  bool keep_partial = false;
  // Empty when --limit-rate is absent; parse fills it from fetch::ParseRate and treats an empty
  // result as an invalid rate.
  std::optional<int64_t> limit_rate;
  int streams = 0;  // 0: adapt
  app::DownloadChoices choices;
  bool ok = true;
};

// Arguments are UTF-8 on every system (on Windows through the program's
// manifest), and so are the paths made from them.
std::string absoluteUtf8(const std::string& path) {
  return platform::Utf8FromPath(std::filesystem::absolute(platform::PathFromUtf8(path)));
}

// With want_file true (convert), only -f and -o are accepted as options and the one bare argument
// is the file; otherwise the bare argument is the URL. An option given without its value at the
// end of the list falls through to the last branch and fails. For example, "URL -f" fails because
// "-f" has no argument after it. A second bare argument also fails, because the bare-argument
// branch only accepts one.
Options parse(const std::vector<std::string>& args, bool want_file) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if ((a == "-f" || a == "--format") && i + 1 < args.size()) {
      o.format = args[++i];
    } else if ((a == "-o" || a == "--output") && i + 1 < args.size()) {
      // The output folder is made absolute while parsing, so a relative -o is resolved against the
      // current directory before any job starts.
      o.out_dir = absoluteUtf8(args[++i]);
    } else if (a == "--items" && !want_file && i + 1 < args.size()) {
      o.items = args[++i];
    } else if (a == "--keep-partial" && !want_file) {
      o.keep_partial = true;
    } else if (a == "--streams" && !want_file && i + 1 < args.size()) {
      // atoi yields 0 for text that is not a number, which the range check rejects just like any
      // count outside 1..kMaxStreams.
      o.streams = std::atoi(args[++i].c_str());
      if (o.streams < 1 || o.streams > fetch::kMaxStreams) o.ok = false;
    } else if (a == "--limit-rate" && !want_file && i + 1 < args.size()) {
      o.limit_rate = fetch::ParseRate(args[++i]);
      if (!o.limit_rate) o.ok = false;
    } else if (a == "--subs" && !want_file && i + 1 < args.size()) {
      o.choices.subtitle_langs = app::ParseSubtitleLangs(args[++i]);
      if (!o.choices.subtitle_langs) o.ok = false;
    } else if (a == "--no-tags" && !want_file) {
      o.choices.no_tags = true;
    } else if (!a.empty() && a[0] != '-' && (want_file ? o.file.empty() : o.url.empty())) {
      (want_file ? o.file : o.url) = a;
    } else {
      o.ok = false;
    }
  }
  // Checked after the loop: the URL, or the file for convert, is required.
  if (want_file ? o.file.empty() : o.url.empty()) o.ok = false;
  // The format, whether the default or one given with -f, must name an entry of the format table.
  if (FindFormat(o.format) == nullptr) o.ok = false;
  return o;
}

// The ids of the format table of one kind (both when empty), space-separated.
std::string formatIds(std::string_view kind = {}) {
  // The separator is added only once out is non-empty, so for kind "audio" the result is just the
  // audio ids, with no leading space.
  std::string out;
  for (const auto& f : KnownFormats()) {
    if (!kind.empty() && f.kind != kind) continue;
    out += (out.empty() ? "" : " ") + f.id;
  }
  return out;
}

// "v360 … v1440": the video formats a local file can be brought down to.
std::string lowerQualities() {
  std::vector<std::string> video;
  for (const auto& f : KnownFormats()) {
    if (f.kind == "video") video.push_back(f.id);
  }
  // The range runs from the first video id to the second-to-last, so the last video entry is left
  // out. With fewer than two video formats, nothing is shown.
  return video.size() < 2 ? std::string() : video.front() + " … " + video[video.size() - 2];
}

int download(const std::vector<std::string>& args) {
  Options o = parse(args, false);
  if (!o.ok) {
    std::fprintf(stderr,
                 "usage: korvel download URL [-f FORMAT] [-o DIR] [--items 1-3,7] [--keep-partial] [--streams N] "
                 "[--limit-rate RATE]\n"
                 "       [--subs LANGS] [--no-tags]\n"
                 "  FORMAT: %s (default %s)\n"
                 "  --items: which videos of a playlist or channel (default: all)\n"
                 "  --keep-partial: Ctrl-C keeps what arrived; the same command goes on from it\n"
                 "  --streams: exactly N connections (1-64); without it the count adapts from 8\n"
                 "  --limit-rate: at most RATE bytes per second (2M, 500K; K and M are 1024-based)\n"
                 "  --subs LANGS: subtitle languages to save, e.g. ru,en, or none (default: Russian and the original)\n"
                 "  --no-tags: no tags and no cover in the file\n",
                 formatIds().c_str(), std::string(kDefaultFormat).c_str());
    return 2;
  }
  // The link is normalized before the collection check, and the same normalized form is handed to
  // the collection run.
  if (extract::IsCollectionLink(app::normalizeURL(o.url))) {
    return RunCollectionToEnd(app::normalizeURL(o.url), o.format, o.out_dir, o.items, o.keep_partial, o.choices);
  }
  // --items only applies to collections. For a single video it is rejected with status 2 rather
  // than silently ignored.
  if (!o.items.empty()) {
    std::fprintf(stderr, "korvel: --items is for playlists and channels\n");
    return 2;
  }
  // o.keep_partial is passed as keep_on_interrupt, so with --keep-partial a Ctrl-C keeps the job's
  // pieces and record instead of discarding them.
  return RunJobToEnd(
      [&](app::App& app) -> Result<std::string> {
        // For this run only; the page's setting stays as it is.
        if (o.limit_rate) fetch::SetRateLimit(*o.limit_rate);
        // A fixed count is written into the transfer settings before the job starts. Without
        // --streams, the settings are left untouched.
        if (o.streams > 0) {
          fetch::TransferSettings s = fetch::GetTransferSettings();
          s.fixed_streams = o.streams;
          fetch::SetTransferSettings(s);
        }
        if (o.keep_partial) {
          // With --keep-partial, a download kept by an earlier interrupted run for this link,
          // format and folder is looked up first. If found, it is resumed and its id returned, and
          // no probe is made.
          std::string kept = app::FindUnfinished(app, o.url, o.format, o.out_dir);
          if (!kept.empty()) {
            std::fprintf(stderr, "korvel: going on with the pieces kept earlier\n");
            KV_TRY(app::ResumeDownload(app, kept));
            return kept;
          }
        }
        // The probe gives the title, preview and platform that the history keeps.
        auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::seconds(90));
        std::string url = app::normalizeURL(o.url);
        auto probe = pipeline::Probe(ctx, url);
        if (!probe.ok()) return probe.take_error();
        std::fprintf(stderr, "%s\n", probe->title.c_str());
        // The probe's title, thumbnail and platform go into the download so the history can show
        // them.
        return app::StartDownloadTo(app, url, o.format, probe->title, probe->thumbnail, probe->platform, o.out_dir, {},
                                    o.choices);
      },
      o.keep_partial);
}

int convert(const std::vector<std::string>& args) {
  Options o = parse(args, true);
  if (!o.ok) {
    std::fprintf(stderr,
                 "usage: korvel convert FILE -f FORMAT [-o DIR]\n"
                 "  FORMAT: a lower quality (%s) or MP3 (%s)\n",
                 lowerQualities().c_str(), formatIds("audio").c_str());
    return 2;
  }
  std::string source = absoluteUtf8(o.file);
  // The title is the file name without its extension: "/home/u/clip.mp4" gives "clip".
  std::string title = platform::Utf8FromPath(platform::PathFromUtf8(source).stem());
  return RunJobToEnd(
      [&](app::App& app) { return app::ConvertLocal(app, source, o.format, title, "", "", "", o.out_dir); });
}

// Both registrars run during static initialization, before main looks up the command by name.
CommandRegistrar downloadCmd(
    {"download",
     "download URL [-f F] [-o DIR] [--items 1-3,7] [--keep-partial] [--streams N] [--limit-rate R] [--subs LANGS] "
     "[--no-tags]",
     "download a video, or a playlist's or channel's videos, into the download folder", download});
CommandRegistrar convertCmd({"convert", "convert FILE -f F [-o DIR]", "make a lower quality or an MP3 of a local file",
                             convert});

}  // namespace
}  // namespace korvel::cli
