// Downloads against a misbehaving server: every broken part or segment is
// resumed from the byte reached, and each run ends with the exact file or
// with the error that names the fault, never with a damaged or partial file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"
#include "support/sanitizers.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::HttpRequest;
using korvel::testing::LoopbackServer;
using korvel::testing::RangeMode;
using testutil::exists;
using testutil::pattern;
using testutil::readFile;
using testutil::Sandbox;
using testutil::ScopedSettings;
using namespace std::chrono_literals;

enum class Kind { Ranged, Single, Hls };

const char* kindName(Kind k) { return k == Kind::Ranged ? "ranged" : k == Kind::Single ? "single" : "hls"; }

// A file served whole or as segments, with the faults on the file (ranged,
// single stream) or on one segment (HLS).
struct Served {
  LoopbackServer srv;
  Sandbox tmp;
  std::string file;
  std::vector<std::string> segs;
  MediaPlaylist media;

  Served(Kind kind, const Faults& f) {
    if (kind == Kind::Hls) {
      for (int i = 0; i < 6; ++i) {
        segs.push_back(pattern(400000 + static_cast<size_t>(i), static_cast<uint32_t>(40 + i)));
        std::string path = "/s" + std::to_string(i) + ".ts";
        if (i == 2) {
          srv.AddFile(path, segs.back(), f);
        } else {
          srv.AddFile(path, segs.back());
        }
        media.segments.push_back(srv.url(path));
        file += segs.back();
      }
    } else {
      file = pattern(kind == Kind::Ranged ? 8 << 20 : 3 << 20, 9);
      srv.AddFile("/f", file, f);
    }
  }

  Status Download(Kind kind, const std::string& out, int streams, Progress* p) {
    if (kind == Kind::Hls) return DownloadHLS(CancelToken(), media, "", out, streams, p);
    return DownloadRanged(CancelToken(), srv.url("/f"), "", out, streams, p);
  }
};

// Percent reports in the order they were made (one stream: no reordering).
struct Percents {
  std::mutex mu;
  std::vector<int> seen;
  Progress::Callback cb() {
    return [this](int pct, int64_t) {
      std::lock_guard lk(mu);
      seen.push_back(pct);
    };
  }
};

TEST(Resume, EveryFaultEndsExactOrWithItsError) {
  ScopedSettings quick;
  struct Case {
    const char* name;
    Faults f;
  };
  auto make = [](auto fn) {
    Faults f;
    fn(f);
    return f;
  };
  const Case exact[] = {
      {"5xx burst", make([](Faults& f) { f.fail_times = 3; })},
      {"429 bursts", make([](Faults& f) { f.fail_times = 2, f.fail_status = 429; })},
      {"resets after some bytes", make([](Faults& f) { f.reset_after_bytes = 300000, f.reset_times = 4; })},
      {"short bodies",
       make([](Faults& f) { f.reset_after_bytes = 200000, f.reset_times = 3, f.cut_gracefully = true; })},
      {"stalled connections", make([](Faults& f) { f.stall_after_bytes = 150000, f.stall_times = 2; })},
      {"range ignored on resume", make([](Faults& f) {
         f.reset_after_bytes = 250000, f.reset_times = 3, f.range = RangeMode::IgnoreUnlessProbe;
       })},
  };
  for (Kind kind : {Kind::Ranged, Kind::Single, Kind::Hls}) {
    for (const auto& c : exact) {
      SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.name);
      Faults f = c.f;
      // A single stream and a segment are never ranged at first: make the
      // server ignore every range so the resume meets it.
      if (kind != Kind::Ranged && f.range == RangeMode::IgnoreUnlessProbe) f.range = RangeMode::Ignore;
      Served s(kind, f);
      const std::string out = s.tmp.path("out");
      // One stream keeps the reports in the order they were made.
      Percents pcts;
      Progress p(pcts.cb());
      auto st = s.Download(kind, out, 1, &p);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(readFile(out), s.file);
      EXPECT_TRUE(std::is_sorted(pcts.seen.begin(), pcts.seen.end()));
      ASSERT_FALSE(pcts.seen.empty());
      EXPECT_EQ(pcts.seen.back(), 100);
      if (f.reset_after_bytes > 0 && f.range == RangeMode::Honor) {
        // Resumed, not started over: a request asks from the byte reached.
        bool resumed = false;
        for (const auto& r : s.srv.Log()) {
          resumed |= r.Header("range").rfind("bytes=" + std::to_string(f.reset_after_bytes) + "-", 0) == 0;
        }
        EXPECT_TRUE(resumed);
      }
    }
  }

  // Errors: the object changes under a resumed transfer, or the server
  // never recovers.
  struct Bad {
    Kind kind;
    const char* name;
    Faults f;
    std::string want;
  };
  // The object changes right after the first request for its bytes (the
  // single stream's probe comes before that).
  auto changed = [&](int after) {
    return make([&](Faults& f) { f.reset_after_bytes = 300000, f.reset_times = after, f.new_version_after = after; });
  };
  const Faults dead = make([](Faults& f) { f.fail_times = -1; });
  const std::string seg2 = "segment 2: ";
  const Bad bad[] = {
      {Kind::Ranged, "changed object", changed(1), kChangedOnServer},
      {Kind::Single, "changed object", changed(2), kChangedOnServer},
      {Kind::Hls, "changed object", changed(1), seg2 + kChangedOnServer},
      {Kind::Single, "dead server", dead, "GET <url> -> 503"},
      {Kind::Hls, "dead server", dead, seg2 + "GET <url> -> 503"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(kindName(c.kind)) + ": " + c.name);
    Served s(c.kind, c.f);
    const std::string out = s.tmp.path("out");
    auto st = s.Download(c.kind, out, 4, nullptr);
    ASSERT_FALSE(st.ok());
    std::string want = c.want;
    if (auto at = want.find("<url>"); at != std::string::npos) {
      want.replace(at, 5, c.kind == Kind::Hls ? s.media.segments[2] : s.srv.url("/f"));
    }
    EXPECT_EQ(st.error().message(), want);
    EXPECT_TRUE(s.tmp.empty()) << "a partial file or piece was left behind";
  }
}

TEST(Resume, RequestsCarryTheValidatorsOfTheProbe) {
  ScopedSettings quick;
  Faults f;
  f.reset_after_bytes = 500000;
  f.reset_times = 3;
  Served s(Kind::Ranged, f);
  ASSERT_TRUE(s.Download(Kind::Ranged, s.tmp.path("o"), 4, nullptr).ok());
  auto log = s.srv.Log();
  ASSERT_GT(log.size(), 5u);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].Header("if-range"), "\"v1-8388608\"") << i;
}

TEST(Resume, RetryAfterIsHonouredInBothForms) {
  ScopedSettings quick;
  // Two seconds from now as an HTTP date: more than one second away.
  auto inTwoSeconds = [] {
    char date[64];
    std::time_t at = std::time(nullptr) + 2;
    std::tm tm{};
    gmtime_r(&at, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(date);
  };
  for (bool as_date : {false, true}) {
    SCOPED_TRACE(as_date ? "HTTP date" : "seconds");
    Faults f;
    f.fail_times = 1;
    f.fail_status = 429;
    f.retry_after = as_date ? inTwoSeconds() : "1";
    Served s(Kind::Hls, f);
    ASSERT_TRUE(s.Download(Kind::Hls, s.tmp.path("o"), 2, nullptr).ok());
    std::vector<Clock::time_point> asked;
    for (const auto& r : s.srv.Log()) {
      if (r.path == "/s2.ts") asked.push_back(r.received);
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[1] - asked[0], 950ms);
  }
}

TEST(Resume, RetryDelays) {
  TransferSettings s;  // 250 ms doubling to 4 s, Retry-After up to 30 s
  struct Case {
    int failures;
    std::optional<std::chrono::milliseconds> after;
    double jitter;
    int64_t want_ms;
  } cases[] = {
      {1, std::nullopt, 0.5, 250},  {2, std::nullopt, 0.5, 500}, {5, std::nullopt, 0.5, 4000},
      {9, std::nullopt, 0.5, 4000}, {1, std::nullopt, 0.0, 187}, {1, std::nullopt, 1.0, 312},
      {3, 7000ms, 0.9, 7000},       {3, 3600000ms, 0.5, 30000},  {1, 0ms, 0.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryDelay(c.failures, c.after, s, c.jitter).count(), c.want_ms) << c.failures << " " << c.jitter;
  }
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::milliseconds(120000));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), std::chrono::milliseconds(0));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:47 GMT", now), std::chrono::milliseconds(10000));
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:49:40 GMT", now), std::chrono::milliseconds(3000));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), std::chrono::milliseconds(0));  // past
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", now), std::chrono::milliseconds::max());
}

TEST(WorkStealing, ASlowConnectionsRemainderIsSplitAmongTheOthers) {
  ScopedSettings quick;
  quick.Change([](TransferSettings& s) { s.steal_min_bytes = 256 << 10; });
  Faults f;
  f.rate_bytes_per_sec = 8 << 20;
  f.slow_connection = 3;  // one of the 8 part connections runs at a quarter of the others' speed
  Served s(Kind::Ranged, f);
  const std::string out = s.tmp.path("o");
  auto st = s.Download(Kind::Ranged, out, 8, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out), s.file);
  // Beyond the probe and the 8 parts, streams asked for split-off tails,
  // each starting inside another part.
  auto parts = partRanges(8 << 20, 8);
  int tails = 0;
  for (const auto& r : s.srv.Log()) {
    std::string range = r.Header("range");
    if (range.empty() || range == "bytes=0-0") continue;
    int64_t from = std::stoll(range.substr(6));
    bool boundary = std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return p.first == from; });
    tails += !boundary;
  }
  EXPECT_GE(tails, 1);
}

// A system that cannot make one more thread: the download fails with an
// error value and the process goes on. Runs in a child process whose user
// may start no further thread (root's limit is not enforced, so the child
// first becomes an ordinary user).
TEST(ThreadLimit, ADownloadFailsInsteadOfEndingTheProcess) {
#ifdef KORVEL_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
  for (Kind kind : {Kind::Ranged, Kind::Hls}) {
    SCOPED_TRACE(kindName(kind));
    Served s(kind, Faults{});
    const std::string out = s.tmp.path("o");
    auto child = [&] {
      if (::getuid() == 0) {
        ::chmod(s.tmp.root().c_str(), 0777);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
      }
      rlimit lim{1, 1};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(3);
      auto st = s.Download(kind, out, 8, nullptr);
      bool failed_cleanly = !st.ok() && st.error().message().rfind("cannot start a download thread", 0) == 0;
      std::_Exit(failed_cleanly && !exists(out) ? 0 : 4);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace korvel::fetch
