#include "fetch/download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"
#include "support/wait.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::HttpRequest;
using korvel::testing::HttpResponse;
using korvel::testing::LoopbackServer;
using korvel::testing::RangeMode;
using testutil::exists;
using testutil::pattern;
using testutil::readFile;
using testutil::Sandbox;
using testutil::ScopedSettings;
using namespace std::chrono_literals;

// Collects callbacks from any thread.
struct Calls {
  std::mutex mu;
  std::vector<int> pcts;
  Progress::Callback cb() {
    return [this](int p, int64_t) {
      std::lock_guard lk(mu);
      pcts.push_back(p);
    };
  }
  std::vector<int> get() {
    std::lock_guard lk(mu);
    return pcts;
  }
};

// --- copyWithProgress ---------------------------------------------------------

class ScriptedSource : public ByteSource {
 public:
  std::deque<ReadResult> script;
  std::deque<std::string> data;
  ReadResult Read(char* buf, size_t cap) override {
    ReadResult r = script.front();
    script.pop_front();
    std::string d = data.front();
    data.pop_front();
    EXPECT_LE(d.size(), cap);
    std::memcpy(buf, d.data(), d.size());
    r.n = d.size();
    return r;
  }
};

class StringSink : public ByteSink {
 public:
  std::string out;
  bool fail = false;
  Status Write(const char* d, size_t n) override {
    if (fail) return Error("disk full");
    out.append(d, n);
    return Ok();
  }
};

TEST(CopyWithProgress, BytesArrivingWithEndOrErrorCountFirst) {
  ScriptedSource src;
  src.script = {ReadResult{}, ReadResult{0, false, Error("connection reset")}};
  src.data = {"abc", "de"};
  StringSink sink;
  Progress p(nullptr);
  CopyResult r = copyWithProgress(sink, src, &p);
  EXPECT_EQ(r.n, 5);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "connection reset");
  EXPECT_EQ(sink.out, "abcde");
  EXPECT_EQ(p.bytes(), 5);

  ScriptedSource eof;
  eof.script = {ReadResult{0, true, std::nullopt}};
  eof.data = {"xyz"};
  StringSink s2;
  r = copyWithProgress(s2, eof, nullptr);
  EXPECT_EQ(r.n, 3);
  EXPECT_FALSE(r.err);

  ScriptedSource one;
  one.script = {ReadResult{}};
  one.data = {"q"};
  StringSink broken;
  broken.fail = true;
  r = copyWithProgress(broken, one, nullptr);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err->message(), "disk full");
}

// --- fetchToFile --------------------------------------------------------------

TEST(FetchToFile, BrokenTransfersLeaveNoFileButStayCounted) {
  Sandbox tmp;
  LoopbackServer srv;
  const std::string body = pattern(3 << 20, 1);
  Faults always;
  always.reset_after_bytes = 1 << 20;
  srv.AddFile("/always", body, always);
  Progress p(nullptr);
  auto r = fetchToFile(CancelToken(), srv.url("/always"), "", tmp.path("a.bin"), &p);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(exists(tmp.path("a.bin")));
  EXPECT_EQ(srv.Requests("/always"), 3);
  EXPECT_EQ(p.bytes(), 3 << 20);

  Faults once = always;
  once.reset_times = 1;
  srv.AddFile("/once", body, once);
  Progress q(nullptr);
  auto ok = fetchToFile(CancelToken(), srv.url("/once"), "", tmp.path("b.bin"), &q);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, static_cast<int64_t>(body.size()));
  EXPECT_EQ(readFile(tmp.path("b.bin")), body);  // started afresh, not appended
  EXPECT_EQ(q.bytes(), static_cast<int64_t>(body.size()) + (1 << 20));
}

TEST(FetchToFile, StatusErrorsAfterThreeAttemptsWithWaits) {
  Sandbox tmp;
  LoopbackServer srv;
  Faults f;
  f.fail_times = -1;
  f.fail_status = 404;
  srv.AddFile("/x", "data", f);
  auto t0 = Clock::now();
  auto r = fetchToFile(CancelToken(), srv.url("/x"), "", tmp.path("x"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(Clock::now() - t0, 750ms);  // 250 ms + 500 ms
  EXPECT_EQ(r.error().message(), "GET " + srv.url("/x") + " -> 404");
  EXPECT_EQ(srv.Requests("/x"), 3);
  EXPECT_FALSE(exists(tmp.path("x")));

  auto bad_dir = fetchToFile(CancelToken(), srv.url("/x"), "", tmp.path("no/such/dir/x"), nullptr);
  EXPECT_FALSE(bad_dir.ok());
}

// --- DownloadHLS ----------------------------------------------------------------

struct HlsFixture {
  LoopbackServer srv;
  Sandbox tmp;
  std::vector<std::string> bodies;
  MediaPlaylist media;

  explicit HlsFixture(int n, size_t size = 20000) {
    for (int i = 0; i < n; ++i) {
      bodies.push_back(pattern(size + static_cast<size_t>(i), static_cast<uint32_t>(i + 10)));
      std::string path = "/seg" + std::to_string(i) + ".ts";
      srv.AddFile(path, bodies.back());
      media.segments.push_back(srv.url(path));
    }
  }
  std::string joined() const {
    std::string all;
    for (const auto& b : bodies) all += b;
    return all;
  }
};

TEST(DownloadHLS, JoinsInPlaylistOrderWhateverTheArrivalOrder) {
  HlsFixture fx(3);
  Faults slow;
  slow.first_byte_delay = 150ms;
  fx.srv.AddFile("/seg0.ts", fx.bodies[0], slow);
  Faults slower;
  slower.first_byte_delay = 300ms;
  fx.srv.AddFile("/seg1.ts", fx.bodies[1], slower);
  const std::string out = fx.tmp.path("raw.media");
  auto st = DownloadHLS(CancelToken(), fx.media, "https://ok.ru/", out, 3, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out), fx.joined());
  EXPECT_FALSE(exists(out + ".segs"));
  EXPECT_EQ(fx.srv.Log()[0].Header("referer"), "https://ok.ru/");
}

TEST(DownloadHLS, InitSegmentComesFirst) {
  HlsFixture fx(4);
  fx.srv.AddFile("/init.mp4", "INIT-BYTES");
  fx.media.init_url = fx.srv.url("/init.mp4");
  Calls calls;
  Progress p(calls.cb());
  const std::string out = fx.tmp.path("out.mp4");
  ASSERT_TRUE(DownloadHLS(CancelToken(), fx.media, "", out, 1, &p).ok());
  EXPECT_EQ(readFile(out), "INIT-BYTES" + fx.joined());
  // Percent follows the bytes as they arrive, 100 only at the end.
  auto pcts = calls.get();
  ASSERT_GE(pcts.size(), 4u);
  EXPECT_LE(pcts.front(), 25);
  EXPECT_EQ(pcts.back(), 100);
  EXPECT_LT(pcts[pcts.size() - 2], 100);
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  EXPECT_EQ(fx.srv.MaxConcurrent(), 1);  // one worker: strictly one after another
  EXPECT_EQ(p.bytes(), static_cast<int64_t>(10 + fx.joined().size()));
}

TEST(DownloadHLS, NeverMoreTransfersThanWorkers) {
  HlsFixture fx(40, 1000);
  Faults f;
  f.first_byte_delay = 30ms;
  fx.srv.SetFaults(f);
  for (int i = 0; i < 40; ++i) fx.srv.AddFile("/seg" + std::to_string(i) + ".ts", fx.bodies[i], f);
  const std::string out = fx.tmp.path("o");
  ASSERT_TRUE(DownloadHLS(CancelToken(), fx.media, "", out, 0, nullptr).ok());  // 0 means 16
  EXPECT_LE(fx.srv.MaxConcurrent(), 16);
  EXPECT_GE(fx.srv.MaxConcurrent(), 4);
  EXPECT_EQ(readFile(out), fx.joined());
  fx.srv.ResetCounters();
  ASSERT_TRUE(DownloadHLS(CancelToken(), fx.media, "", out, 3, nullptr).ok());
  EXPECT_LE(fx.srv.MaxConcurrent(), 3);
}

TEST(DownloadHLS, FailingSegmentStopsEverythingAndLeavesNothing) {
  HlsFixture fx(12);
  Faults gone;
  gone.fail_times = -1;
  gone.fail_status = 404;
  fx.srv.AddFile("/seg7.ts", fx.bodies[7], gone);
  const std::string out = fx.tmp.path("raw.media");
  auto st = DownloadHLS(CancelToken(), fx.media, "", out, 4, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "segment 7: GET " + fx.srv.url("/seg7.ts") + " -> 404");
  EXPECT_EQ(fx.srv.Requests("/seg7.ts"), 1);  // a 4xx answer is final at once
  EXPECT_TRUE(fx.tmp.empty());                // no output, no ".segs" folder
}

// A segment's answer is held to the size announced for it: bytes past it
// (a resumed answer that runs on, without a length of its own) are not the
// segment's, and a size far beyond any segment is refused before its body.
TEST(DownloadHLS, ASegmentLargerThanAnnouncedIsAnError) {
  struct Case {
    const char* what;
    std::function<HttpResponse(const std::string& body, const HttpRequest&)> answer;
    std::string error;  // after "segment 1: GET <url>"
  } cases[] = {
      {"resumed past its end",
       [](const std::string& body, const HttpRequest& r) {
         const std::string range = r.Header("range");
         if (range.empty()) return HttpResponse{200, {}, body};
         const size_t from = std::stoul(range.substr(6));
         return HttpResponse{
             .status = 206,
             .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                               "/" + std::to_string(body.size())}},
             .body = body.substr(from) + std::string(3000, 'x'),
             .unsized = true};
       },
       ": body longer than 20001 bytes"},
      {"announcing 4 EiB",
       [](const std::string& body, const HttpRequest&) {
         return HttpResponse{
             .status = 200, .headers = {{"Content-Length", "4611686018427387904"}}, .body = body, .unsized = true};
       },
       ": 4611686018427387904 bytes, more than a segment may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSettings quick;
    HlsFixture fx(3);
    Faults cut;  // the first answer stops short, so that the segment is asked for again from there
    cut.reset_after_bytes = 5000;
    cut.reset_times = 1;
    cut.cut_gracefully = true;
    const std::string body = fx.bodies[1];
    fx.srv.AddHandler(
        "/seg1.ts", [&, body](const HttpRequest& r) { return c.answer(body, r); }, cut);
    auto st = DownloadHLS(CancelToken(), fx.media, "", fx.tmp.path("raw.media"), 2, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "segment 1: GET " + fx.srv.url("/seg1.ts") + c.error);
    EXPECT_TRUE(fx.tmp.empty());
  }
}

TEST(DownloadHLS, FailingInitSegmentRequestsNoSegment) {
  HlsFixture fx(3);
  fx.media.init_url = fx.srv.url("/missing-init.mp4");
  auto st = DownloadHLS(CancelToken(), fx.media, "", fx.tmp.path("o"), 2, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "init segment: GET " + fx.srv.url("/missing-init.mp4") + " -> 404");
  EXPECT_EQ(fx.srv.Requests("/seg0.ts"), 0);
  EXPECT_TRUE(fx.tmp.empty());

  auto none = DownloadHLS(CancelToken(), MediaPlaylist{}, "", fx.tmp.path("o"), 2, nullptr);
  EXPECT_EQ(none.error().message(), "no segments to download");
}

TEST(DownloadHLS, SegmentNamesKeepTheirOrderPastAMillion) {
  EXPECT_EQ(segmentPath("d", 0), "d/seg_000000");
  EXPECT_EQ(segmentPath("d", 999999), "d/seg_999999");
  EXPECT_EQ(segmentPath("d", 1000000), "d/seg_1000000");
  EXPECT_EQ(segmentPath("d", 12345678), "d/seg_12345678");
}

TEST(DownloadHLS, RandomFaultsAreRiddenOut) {
  ScopedSettings quick;
  HlsFixture fx(60, 30000);
  Faults f;
  f.fail_ratio = 0.05;
  f.reset_ratio = 0.05;
  fx.srv.SetSeed(7);
  for (int i = 0; i < 60; ++i) fx.srv.AddFile("/seg" + std::to_string(i) + ".ts", fx.bodies[i], f);
  for (int run = 0; run < 3; ++run) {
    const std::string out = fx.tmp.path("o" + std::to_string(run));
    auto st = DownloadHLS(CancelToken(), fx.media, "", out, 8, nullptr);
    ASSERT_TRUE(st.ok()) << "run " << run << ": " << st.error().message();
    EXPECT_EQ(readFile(out), fx.joined()) << "run " << run;
    EXPECT_FALSE(exists(out + ".segs"));
  }
}

TEST(DownloadHLS, SilentSegmentIsRacedFromTheByteReachedAndTheSilentRequestDropped) {
  ScopedSettings quick;
  quick.Change([](TransferSettings& s) {
    s.stall_timeout = 60s;  // far beyond the test: only the race can save it
    s.hedge_after = 200ms;
  });
  HlsFixture fx(6, 50000);
  Faults f;
  f.stall_after_bytes = 20000;
  f.stall_times = 1;
  fx.srv.AddFile("/seg5.ts", fx.bodies[5], f);
  const std::string out = fx.tmp.path("o");
  auto st = DownloadHLS(CancelToken(), fx.media, "", out, 3, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out), fx.joined());
  std::vector<std::string> ranges;
  for (const auto& r : fx.srv.Log()) {
    if (r.path == "/seg5.ts") ranges.push_back(r.Header("range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=20000-"}));
  EXPECT_TRUE(korvel::testing::waitFor([&] { return fx.srv.SilentDropped() == 1; }, 3000ms));
}

// A passing fault costs one request, asked again at once on a new
// connection; a server's Retry-After is waited out by that segment alone
// while the others go on.
TEST(DownloadHLS, PassingFaultsAreAskedAgainAtOnceAndRetryAfterIsKept) {
  struct Case {
    const char* name;
    int status;
    std::string retry_after;
    int64_t reset_after;
  } cases[] = {
      {"503 without Retry-After", 503, "", -1},
      {"connection reset", 0, "", 10000},
      {"429 with Retry-After: 1", 429, "1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettings quick;
    quick.Change([](TransferSettings& s) { s.backoff_base = 2000ms; });  // a back-off would show
    HlsFixture fx(8, 30000);
    Faults f;
    if (c.status != 0) {
      f.fail_times = 1;
      f.fail_status = c.status;
      f.retry_after = c.retry_after;
    } else {
      f.reset_after_bytes = c.reset_after;
      f.reset_times = 1;
    }
    fx.srv.AddFile("/seg1.ts", fx.bodies[1], f);
    Faults slow;
    slow.first_byte_delay = 150ms;
    for (int i = 2; i < 8; ++i) fx.srv.AddFile("/seg" + std::to_string(i) + ".ts", fx.bodies[i], slow);
    const std::string out = fx.tmp.path("o");
    ASSERT_TRUE(DownloadHLS(CancelToken(), fx.media, "", out, 2, nullptr).ok());
    EXPECT_EQ(readFile(out), fx.joined());
    std::vector<HttpRequest> asked;
    int others_meanwhile = 0;
    for (const auto& r : fx.srv.Log()) {
      if (r.path == "/seg1.ts") asked.push_back(r);
    }
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].connection, asked[1].connection);
    for (const auto& r : fx.srv.Log()) {
      others_meanwhile += r.path != "/seg1.ts" && r.received > asked[0].received && r.received < asked[1].received;
    }
    const auto waited = asked[1].received - asked[0].received;
    if (c.retry_after.empty()) {
      EXPECT_LT(waited, 1500ms);  // not the 2 s back-off
    } else {
      EXPECT_GE(waited, 1000ms);
      EXPECT_GE(others_meanwhile, 3);  // the other worker went on meanwhile
    }
  }
}

// --- DownloadRanged -------------------------------------------------------------

TEST(PartRanges, BoundariesAndRemainder) {
  auto p = partRanges(10485760, 4);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (std::pair<int64_t, int64_t>{0, 2621439}));
  EXPECT_EQ(p[1], (std::pair<int64_t, int64_t>{2621440, 5242879}));
  EXPECT_EQ(p[3], (std::pair<int64_t, int64_t>{7864320, 10485759}));
  auto q = partRanges(10000003, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q[i].second - q[i].first + 1, 2500000);
  EXPECT_EQ(q[3], (std::pair<int64_t, int64_t>{7500000, 10000002}));
  EXPECT_EQ(partRanges(kMinRangedSize, 0).size(), 16u);
}

int64_t rangedRequests(const LoopbackServer& srv) {
  int64_t n = 0;
  for (const auto& r : srv.Log()) {
    std::string range = r.Header("range");
    if (!range.empty() && range != "bytes=0-0") ++n;
  }
  return n;
}

TEST(DownloadRanged, ProbedFileArrivesExactInParallelParts) {
  LoopbackServer srv;
  Sandbox tmp;
  const std::string body = pattern(10485760, 3);
  Faults f;
  f.rate_bytes_per_sec = 20 << 20;
  srv.AddFile("/v.mp4", body, f);
  Calls calls;
  Progress p(calls.cb());
  auto st = DownloadRanged(CancelToken(), srv.url("/v.mp4"), "https://vk.com/", tmp.path("raw.media"), 4, &p);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(tmp.path("raw.media")), body);
  EXPECT_EQ(rangedRequests(srv), 4);
  std::vector<std::string> ranges;
  for (const auto& r : srv.Log()) {
    ranges.push_back(r.Header("range"));
    EXPECT_EQ(r.Header("accept-encoding"), "");
    EXPECT_EQ(r.Header("referer"), "https://vk.com/");
  }
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=2621440-5242879"), ranges.end());
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=7864320-10485759"), ranges.end());
  auto pcts = calls.get();
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100);
  EXPECT_GT(pcts.size(), 10u);
}

TEST(DownloadRanged, FourMiBThreshold) {
  LoopbackServer srv;
  Sandbox tmp;
  const std::string at = pattern(4194304, 4);
  const std::string below = at.substr(0, 4194303);
  srv.AddFile("/at", at);
  srv.AddFile("/below", below);
  ASSERT_TRUE(DownloadRanged(CancelToken(), srv.url("/at"), "", tmp.path("a"), 4, nullptr).ok());
  EXPECT_EQ(readFile(tmp.path("a")), at);
  EXPECT_EQ(rangedRequests(srv), 4);
  srv.ResetCounters();
  Calls calls;
  Progress p(calls.cb());
  ASSERT_TRUE(DownloadRanged(CancelToken(), srv.url("/below"), "", tmp.path("b"), 4, &p).ok());
  EXPECT_EQ(readFile(tmp.path("b")), below);
  EXPECT_EQ(rangedRequests(srv), 0);
  EXPECT_EQ(srv.Requests("/below"), 2);  // the probe and one whole GET
  EXPECT_EQ(calls.get(), std::vector<int>{100});
}

TEST(DownloadRanged, ServersWithoutUsableRangesGetOneStream) {
  struct Case {
    RangeMode mode;
    const char* name;
  } cases[] = {{RangeMode::Ignore, "probe answered 200"}, {RangeMode::StarTotal, "206 with * as total"}};
  for (const auto& c : cases) {
    LoopbackServer srv;
    Sandbox tmp;
    const std::string body = pattern(6 << 20, 5);
    Faults f;
    f.range = c.mode;
    srv.AddFile("/f", body, f);
    Calls calls;
    Progress p(calls.cb());
    auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 4, &p);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    EXPECT_EQ(readFile(tmp.path("o")), body) << c.name;
    EXPECT_EQ(srv.Requests("/f"), 2) << c.name;
    EXPECT_EQ(calls.get(), std::vector<int>{100}) << c.name;
  }
}

TEST(DownloadRanged, BadPartAnswersFailTheDownloadAndLeaveNoFile) {
  struct Case {
    const char* name;
    RangeMode mode;
    int part_status;
    std::string want;
  } cases[] = {
      {"part answered 403", RangeMode::Honor, 403, "range GET -> 403"},
      {"part answers 503 until its attempts are spent", RangeMode::Honor, 503, "range GET -> 503"},
      {"wrong Content-Range", RangeMode::WrongContentRange, 0, "range GET -> 206 with Content-Range"},
  };
  ScopedSettings quick;
  for (const auto& c : cases) {
    LoopbackServer srv;
    Sandbox tmp;
    const std::string body = pattern(8 << 20, 6);
    Faults f;
    f.range = c.mode;
    f.first_byte_delay = 20ms;
    f.rate_bytes_per_sec = 4 << 20;
    if (c.part_status != 0) {
      // The probe passes; the part at 2 MiB is refused, the others are slow.
      srv.AddHandler(
          "/f",
          [&](const HttpRequest& r) {
            std::string range = r.Header("range");
            if (range == "bytes=0-0") return HttpResponse{206, {{"Content-Range", "bytes 0-0/8388608"}}, "x"};
            if (range == "bytes=2097152-4194303") return HttpResponse{c.part_status, {}, "no"};
            return HttpResponse{
                206, {{"Content-Range", range.replace(0, 6, "bytes ") + "/8388608"}}, std::string(2 << 20, 'z')};
          },
          f);
    } else {
      srv.AddFile("/f", body, f);
    }
    // A part that is asked again says so (the page shows the link trouble meanwhile).
    int retries = 0;
    Progress progress(nullptr);
    progress.SetRetryCallback([&retries] { ++retries; });
    auto t0 = Clock::now();
    auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 4, &progress);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(retries > 0, c.part_status == 503) << c.name;
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_FALSE(exists(tmp.path("o"))) << c.name;
    EXPECT_LT(Clock::now() - t0, 1500ms) << c.name;  // the other parts were stopped, not waited out
    // A 4xx answer is final at once; a 5xx one is asked again until the part's attempts are spent.
    if (c.part_status != 0) {
      int64_t asked = 0;
      for (const auto& r : srv.Log()) asked += r.Header("range") == "bytes=2097152-4194303";
      EXPECT_EQ(asked, c.part_status == 503 ? GetTransferSettings().piece_attempts : 1) << c.name;
    }
  }
}

// Where each ranged request started ("bytes=A-B" gives A), the probe left out.
std::vector<int64_t> rangeStarts(const LoopbackServer& srv, const std::string& path) {
  std::vector<int64_t> starts;
  for (const auto& r : srv.Log()) {
    std::string range = r.Header("range");
    if (r.path == path && range.rfind("bytes=", 0) == 0 && range != "bytes=0-0") {
      starts.push_back(std::stoll(range.substr(6)));
    }
  }
  return starts;
}

TEST(DownloadRanged, SilentPartIsAskedAgainFromTheByteReachedAndTheSilentRequestDropped) {
  ScopedSettings quick;
  quick.Change([](TransferSettings& s) {
    s.stall_timeout = 60s;  // far beyond the test: only the race can save it
    s.hedge_after = 200ms;
  });
  LoopbackServer srv;
  Sandbox tmp;
  const std::string body = pattern(8 << 20, 21);
  Faults f;
  f.stall_after_bytes = 256 << 10;
  f.stall_times = 2;  // the probe, then the first part to be asked
  srv.AddFile("/f", body, f);
  auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 4, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(tmp.path("o")), body);
  // The silent part was asked for again from the byte it had reached.
  auto starts = rangeStarts(srv, "/f");
  int raced = 0;
  for (int64_t part : {0LL, 2LL << 20, 4LL << 20, 6LL << 20}) {
    raced += std::count(starts.begin(), starts.end(), part + (256 << 10));
  }
  EXPECT_EQ(raced, 1) << ::testing::PrintToString(starts);
  // The silent request was cancelled, not left to the stall limit.
  EXPECT_TRUE(korvel::testing::waitFor([&] { return srv.SilentDropped() == 1; }, 3000ms));
}

// A server that caps each connection rewards more of them; an uncapped one
// (one shared link) does not, and the count stays as set.
TEST(DownloadRanged, StreamsGrowOnlyWhereMoreOfThemBringMore) {
  struct Case {
    const char* name;
    int64_t per_connection;
    size_t size;
    bool grows;
  } cases[] = {
      {"capped at 1 MB/s a connection", 1 << 20, 10 << 20, true},
      {"uncapped", 0, 16 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer srv;
    Sandbox tmp;
    const std::string body = pattern(c.size, 31);
    Faults f;
    f.rate_bytes_per_sec = c.per_connection;
    srv.AddFile("/f", body, f);
    auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 2, nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(readFile(tmp.path("o")), body);
    if (c.grows) {
      EXPECT_GE(srv.MaxConcurrent(), 6);
    } else {
      EXPECT_LE(srv.MaxConcurrent(), 2);
    }
  }
}

TEST(DownloadRanged, RandomFaultsAreRiddenOut) {
  ScopedSettings quick;
  LoopbackServer srv;
  Sandbox tmp;
  const std::string body = pattern(8 << 20, 8);
  Faults f;
  f.fail_ratio = 0.1;
  f.reset_ratio = 0.1;
  srv.SetSeed(11);
  srv.AddFile("/f", body, f);
  for (int run = 0; run < 6; ++run) {
    const std::string out = tmp.path("o" + std::to_string(run));
    auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", out, 4, nullptr);
    ASSERT_TRUE(st.ok()) << "run " << run << ": " << st.error().message();
    EXPECT_EQ(readFile(out), body) << "run " << run;
  }
}

// A server that promises much and sends a trickle per request fails each
// part after its attempts, not after the whole download's retry budget.
TEST(DownloadRanged, APartThatGainsNothingFailsEarly) {
  ScopedSettings quick;
  LoopbackServer srv;
  Sandbox tmp;
  const int64_t promised = 10LL << 30;
  srv.AddHandler("/f", [&](const HttpRequest& r) {
    std::string range = r.Header("range");
    if (range == "bytes=0-0")
      return HttpResponse{206, {{"Content-Range", "bytes 0-0/" + std::to_string(promised)}}, "x"};
    // The range as asked, with five bytes of it.
    return HttpResponse{206, {{"Content-Range", "bytes " + range.substr(6) + "/" + std::to_string(promised)}}, "abcde"};
  });
  auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 4, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(exists(tmp.path("o")));
  EXPECT_LE(srv.Requests("/f"), 1 + 4 * GetTransferSettings().piece_attempts);
}

// A body longer than was announced (by its own length or by the probe) is
// not the object asked for: the download fails and leaves nothing.
TEST(DownloadRanged, ABodyLongerThanAnnouncedIsAnError) {
  ScopedSettings quick;
  LoopbackServer srv;
  Sandbox tmp;
  const std::string body = pattern(1000, 3);
  // No ranges: the probe learns the size from the whole answer; the download
  // itself then gets an answer without a length that runs on.
  srv.AddHandler("/f", [&](const HttpRequest& r) {
    if (r.Header("range") == "bytes=0-0") return HttpResponse{200, {}, body};
    return HttpResponse{.status = 200, .body = body + std::string(5000, 'x'), .unsized = true};
  });
  auto st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("o"), 4, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "GET " + srv.url("/f") + ": body longer than 1000 bytes");
  EXPECT_FALSE(exists(tmp.path("o")));
}

}  // namespace
}  // namespace korvel::fetch
