// korvel download PLAYLIST-OR-CHANNEL [-f F] [-o DIR] [--items 1-3,7] [--keep-partial]

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/collection_jobs.h"
#include "app/jobs.h"
#include "main/cli_job.h"
#include "pipeline/collection.h"
#include "platform/interrupt.h"

namespace korvel::cli {

namespace {

// Tallies for the closing summary. chosen is the number of items StartCollection returned, and the
// other four fields count how each of those items ended.
struct Counts {
  int64_t done = 0, existed = 0, failed = 0, stopped = 0, chosen = 0;
};

// place is the item's position in the listed collection and count is the size of that list, as in
// "[3/10] Title — готово". stderr is flushed so each line appears before the next item is waited
// for.
void printLine(const app::CollectionItemStart& item, int64_t count, const std::string& outcome) {
  std::fprintf(stderr, "[%lld/%lld] %s — %s\n", static_cast<long long>(item.place), static_cast<long long>(count),
               item.title.c_str(), outcome.c_str());
  std::fflush(stderr);
}

}  // namespace

int RunCollectionToEnd(const std::string& url, const std::string& format_id, const std::string& output_dir,
                       const std::string& items, bool keep_partial, const app::DownloadChoices& choices) {
  // The Ctrl-C handler is installed before the app starts, but its action fn is set only once job
  // ids exist. hit records an interrupt that arrives earlier than that. mu keeps fn from being
  // replaced or cleared while the handler is running it.
  struct InterruptAction {
    std::mutex mu;
    std::function<void()> fn;
    std::atomic<bool> hit{false};
  };
  // The handler holds its own shared reference to this state instead of pointing into the stack
  // frame.
  auto on_interrupt = std::make_shared<InterruptAction>();
  platform::OnInterrupt([on_interrupt] {
    on_interrupt->hit = true;
    std::lock_guard lk(on_interrupt->mu);
    if (on_interrupt->fn) on_interrupt->fn();
  });

  TerminalHost host;
  app::App app;
  app.Startup(host);
  // Every exit goes through finish. It first clears fn so a late Ctrl-C no longer touches the app,
  // then shuts the app down and waits up to 10 s for its workers.
  auto finish = [&](int status) {
    {
      std::lock_guard lk(on_interrupt->mu);
      on_interrupt->fn = nullptr;
    }
    app.Shutdown();
    app.WaitWorkers(std::chrono::seconds(10));
    return status;
  };

  auto ctx = CancelToken::WithTimeout(app.RootToken(), std::chrono::seconds(90));
  auto listed = pipeline::ProbeCollection(ctx, url);
  if (!listed.ok()) {
    std::fprintf(stderr, "korvel: %s\n", listed.error().message().c_str());
    return finish(1);
  }
  const int64_t count = static_cast<int64_t>(listed->items.size());
  std::fprintf(stderr, "%s: %lld видео\n", listed->title.c_str(), static_cast<long long>(count));
  // An empty collection counts as success with nothing to download.
  if (count == 0) return finish(0);
  app::CollectionRequest request{.title = listed->title,
                                 .platform = listed->service,
                                 .items = listed->items,
                                 .format_id = format_id,
                                 .output_dir = output_dir,
                                 .choices = choices};
  if (!items.empty()) {
    // The ranges are checked against the listed count. A malformed or out-of-range choice is a
    // usage error with status 2.
    auto chosen = app::ParseItemRanges(items, count);
    if (!chosen.ok()) {
      std::fprintf(stderr, "korvel: %s\n", chosen.error().message().c_str());
      return finish(2);
    }
    request.chosen = *chosen;
  }
  // A Ctrl-C that arrived while the collection was being listed stops the run before any download
  // starts.
  if (on_interrupt->hit) return finish(130);
  auto started = app::StartCollection(app, request);
  if (!started.ok()) {
    std::fprintf(stderr, "korvel: %s\n", started.error().message().c_str());
    return finish(1);
  }
  std::fprintf(stderr, "папка: %s\n", started->folder.c_str());

  std::vector<std::string> jobs;
  // Items that already existed or failed to start have no job id, so the interrupt action never
  // touches them.
  for (const auto& item : started->items) {
    if (!item.job_id.empty()) jobs.push_back(item.job_id);
  }
  {
    std::lock_guard lk(on_interrupt->mu);
    // Every video of the run stops: a running one is cancelled (or, keeping
    // pieces, interrupted), a waiting one leaves the line (or is paused and
    // kept for the next run of the same command).
    on_interrupt->fn = [&app, jobs, keep_partial] {
      for (const auto& id : jobs) {
        auto e = app.Downloads().Get(id);
        if (!keep_partial) {
          app::CancelDownload(app, id);
        } else if (e && (e->state == "active" || e->state == "ending")) {
          app.CancelJob(id);
        } else if (e) {
          IgnoreError(app::PauseDownload(app, id));
        }
      }
    };
  }
  // An interrupt that came after the earlier check but before fn was set found no action to run,
  // so the action is run here.
  if (on_interrupt->hit) on_interrupt->fn();

  Counts n;
  n.chosen = static_cast<int64_t>(started->items.size());
  for (const auto& item : started->items) {
    if (item.state == "exists") {
      ++n.existed;
      printLine(item, count, "уже было");
      std::printf("%s\n", item.path.c_str());
      continue;
    }
    if (item.state == "failed") {
      ++n.failed;
      printLine(item, count, "ошибка: " + item.error);
      continue;
    }
    // Items are followed one at a time in list order. A later job that ends first has its final
    // event kept by the host and reported when its turn comes.
    host.Follow(item.job_id);
    for (;;) {
      if (auto final = host.FinalOf(item.job_id)) {
        const auto& [name, payload] = *final;
        if (name == "dl:done") {
          ++n.done;
          printLine(item, count, "готово");
          // The finished file's path goes to stdout so it can be piped on, while status lines stay
          // on stderr.
          std::printf("%s\n", payload["file"].value("filepath", "").c_str());
        } else if (name == "dl:canceled") {
          ++n.stopped;
          printLine(item, count, "остановлено");
        } else {
          ++n.failed;
          printLine(item, count, "ошибка: " + payload.value("error", ""));
        }
        std::fflush(stdout);
        break;
      }
      // After Ctrl-C, a job that is neither active nor ending may never send a final event. It is
      // counted as stopped, unless its final event arrived in the meantime; in that case the loop
      // goes round again to report the event.
      if (on_interrupt->hit) {
        // A video that was still waiting has no final event to wait for.
        auto e = app.Downloads().Get(item.job_id);
        if (!e || (e->state != "active" && e->state != "ending")) {
          if (!host.FinalOf(item.job_id)) {
            ++n.stopped;
            printLine(item, count, "остановлено");
            break;
          }
          continue;
        }
      }
      // The wait returns when any job ends or after 200 ms, so the interrupt flag is rechecked at
      // least that often.
      host.WaitAnyFinal(std::chrono::milliseconds(200));
    }
  }
  std::fprintf(stderr, "Скачано %lld из %lld · %lld уже было · %lld с ошибкой", static_cast<long long>(n.done),
               static_cast<long long>(n.chosen), static_cast<long long>(n.existed), static_cast<long long>(n.failed));
  if (n.stopped > 0) std::fprintf(stderr, " · %lld остановлено", static_cast<long long>(n.stopped));
  std::fprintf(stderr, "\n");
  // An interrupted run exits with 130 whatever the counts are.
  if (on_interrupt->hit) {
    if (keep_partial) std::fprintf(stderr, "korvel: stopped; the same command goes on from here\n");
    return finish(130);
  }
  // Example: chosen 5 with done 3 and existed 2 gives 0. Any failed or stopped item gives 1.
  return finish(n.done + n.existed == n.chosen ? 0 : 1);
}

}  // namespace korvel::cli
