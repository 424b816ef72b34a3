// Transfers that keep their pieces: stopped midway, they go on later from the
// bytes reached (the record of how far they got may come from another
// process), and kept bytes of another version of the object are never used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fetch/download.h"
#include "fetch/fetch_test_util.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"

namespace korvel::fetch {
namespace {

using korvel::testing::Faults;
using korvel::testing::LoopbackServer;
using korvel::testing::RangeMode;
using korvel::testing::Sandbox;
using testutil::exists;
using testutil::pattern;
using testutil::readFile;
using testutil::ScopedSettings;
using namespace std::chrono_literals;

enum class Kind { Ranged, Single, Hls };
const char* kindName(Kind k) { return k == Kind::Ranged ? "ranged" : k == Kind::Single ? "single" : "hls"; }

// One object served slowly enough to be stopped midway.
struct Slow {
  LoopbackServer srv;
  std::string file;
  MediaPlaylist media;
  Kind kind;

  Slow(Kind k, uint32_t seed, RangeMode range = RangeMode::Honor) : kind(k) {
    Faults f;
    f.rate_bytes_per_sec = 1 << 20;
    f.range = range;
    if (k == Kind::Hls) {
      media.init_url = srv.url("/init.mp4");
      std::string init = pattern(1000, seed);
      srv.AddFile("/init.mp4", init);
      file = init;
      for (int i = 0; i < 8; ++i) {
        std::string seg = pattern(250000 + static_cast<size_t>(i), seed + 1 + static_cast<uint32_t>(i));
        std::string path = "/s" + std::to_string(i) + ".ts";
        srv.AddFile(path, seg, f);
        media.segments.push_back(srv.url(path));
        file += seg;
      }
    } else {
      // The size follows the seed: the server's ETag names the size.
      file = pattern((k == Kind::Ranged ? 6 << 20 : 2 << 20) + seed, seed);
      srv.AddFile("/f", file, f);
    }
  }

  Status Download(const CancelToken& ctx, const std::string& out, Progress* p, Resume* r) {
    if (kind == Kind::Hls) return DownloadHLS(ctx, media, "", out, 2, p, nullptr, r);
    return DownloadRanged(ctx, srv.url("/f"), "", out, 4, p, r);
  }
};

// The states a transfer records, the last one kept.
struct Recorder {
  std::mutex mu;
  TransferState last;
  int saves = 0;
  Resume resume(const TransferState& from) {
    return Resume{from, [this](const TransferState& s) {
                    std::lock_guard lk(mu);
                    last = s;
                    ++saves;
                  }};
  }
};

// Runs the download until about a third of it has arrived, then stops it.
Status stopMidway(Slow& s, const std::string& out, Resume* r) {
  auto ctx = CancelToken::WithCancel({});
  Progress p([](int, int64_t) {});
  std::thread stopper([&] {
    while (p.bytes() < static_cast<int64_t>(s.file.size()) / 3 && !ctx.Done()) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  Status st = s.Download(ctx, out, &p, r);
  ctx.Cancel();
  stopper.join();
  return st;
}

TEST(KeptTransfer, StopsMidwayAndGoesOnFromTheBytesReached) {
  ScopedSettings quick;
  for (Kind kind : {Kind::Ranged, Kind::Single, Kind::Hls}) {
    SCOPED_TRACE(kindName(kind));
    Slow s(kind, 7);
    Sandbox tmp;
    const std::string out = tmp.path("raw.media");
    Recorder rec;
    Resume first = rec.resume({});
    Status stopped = stopMidway(s, out, &first);
    ASSERT_FALSE(stopped.ok());
    // The pieces stay, with a record that names them.
    EXPECT_TRUE(exists(kind == Kind::Hls ? out + ".segs" : out));
    EXPECT_FALSE(exists(kind == Kind::Hls ? out : out + ".segs"));
    TransferState kept = rec.last;
    ASSERT_EQ(kept.way, kindName(kind));
    if (kind == Kind::Ranged) {
      EXPECT_FALSE(kept.missing.empty());
    } else if (kind == Kind::Single) {
      EXPECT_GT(kept.written, 0);
    } else {
      EXPECT_EQ(kept.segments, 8);
    }

    // Through JSON, as another process would read it.
    TransferState reread = nlohmann::json(kept).get<TransferState>();
    ASSERT_EQ(reread, kept);
    s.srv.ResetCounters();
    Recorder rec2;
    Resume again = rec2.resume(reread);
    Progress p([](int, int64_t) {});
    Status st = s.Download(CancelToken(), out, &p, &again);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(readFile(out), s.file);
    EXPECT_LT(p.bytes(), static_cast<int64_t>(s.file.size())) << "the kept bytes were fetched again";
    for (const auto& r : s.srv.Log()) {
      if (kind != Kind::Hls) {
        EXPECT_NE(r.Header("range"), "") << "a request for the whole file";
      } else {
        EXPECT_NE(r.path, "/init.mp4");
        EXPECT_TRUE(kept.joined == 0 || r.path != "/s0.ts") << "a joined segment fetched again";
      }
    }
    EXPECT_FALSE(exists(out + ".segs"));
  }
}

// A HLS download stopped with segments half-fetched keeps their bytes and
// goes on inside them with range requests; a server that ignores the range
// has the segment read again from its start, and the file is the same.
TEST(KeptTransfer, HlsGoesOnInsideTheSegmentsInFlight) {
  ScopedSettings quick;
  for (RangeMode mode : {RangeMode::Honor, RangeMode::Ignore}) {
    SCOPED_TRACE(mode == RangeMode::Honor ? "ranges honoured" : "ranges ignored");
    Slow s(Kind::Hls, 23, mode);
    Sandbox tmp;
    const std::string out = tmp.path("raw.media");
    Recorder rec;
    Resume first = rec.resume({});
    auto ctx = CancelToken::WithCancel({});
    Progress p1([](int, int64_t) {});
    std::thread stopper([&] {
      while (p1.bytes() < 300000 && !ctx.Done()) std::this_thread::sleep_for(5ms);
      ctx.Cancel();
    });
    ASSERT_FALSE(s.Download(ctx, out, &p1, &first).ok());
    stopper.join();
    TransferState kept = nlohmann::json(rec.last).get<TransferState>();
    ASSERT_FALSE(kept.partial.empty());

    s.srv.ResetCounters();
    Recorder rec2;
    Resume again = rec2.resume(kept);
    Progress p2([](int, int64_t) {});
    Status st = s.Download(CancelToken(), out, &p2, &again);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(readFile(out), s.file);
    for (const auto& [index, bytes] : kept.partial) {
      const std::string path = "/s" + std::to_string(index) + ".ts";
      std::vector<std::string> ranges;
      for (const auto& r : s.srv.Log()) {
        if (r.path == path) ranges.push_back(r.Header("range"));
      }
      EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(bytes) + "-"}) << path;
    }
    // Honoured ranges: no segment byte fetched twice (the init segment is
    // asked again when the stop came before the first join).
    if (mode == RangeMode::Honor) {
      EXPECT_LE(p1.bytes() + p2.bytes(), static_cast<int64_t>(s.file.size()) + 1000);
    }
  }
}

// Kept bytes of an object that has changed since are refused, never spliced.
// Pieces that come in a burst are joined under one record; a stop before it
// is written leaves them on the disk, and the next run joins them again
// without fetching them.
TEST(KeptTransfer, HlsStoppedBetweenRecordsFetchesNoJoinedPieceAgain) {
  ScopedSettings quick;
  LoopbackServer srv;
  MediaPlaylist media;
  std::string file;
  for (int i = 0; i < 8; ++i) {
    std::string seg = pattern(100000 + static_cast<size_t>(i), 40 + static_cast<uint32_t>(i));
    srv.AddFile("/s" + std::to_string(i) + ".ts", seg);
    media.segments.push_back(srv.url("/s" + std::to_string(i) + ".ts"));
    file += seg;
  }
  Sandbox tmp;
  const std::string out = tmp.path("raw.media");
  Recorder rec;
  Resume first = rec.resume({});
  auto ctx = CancelToken::WithCancel({});
  int joined = 0;
  JoinedPieceFn stop_at_third = [&](const std::string&) {
    if (++joined == 3) ctx.Cancel();
  };
  ASSERT_FALSE(DownloadHLS(ctx, media, "", out, 8, nullptr, stop_at_third, &first).ok());
  ASSERT_EQ(joined, 3);
  EXPECT_LE(rec.last.joined, 3);

  srv.ResetCounters();
  Recorder rec2;
  Resume again = rec2.resume(rec.last);
  Status st = DownloadHLS(CancelToken(), media, "", out, 8, nullptr, nullptr, &again);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(out), file);
  for (const auto& r : srv.Log()) {
    for (int i = 0; i < 3; ++i) EXPECT_NE(r.path, "/s" + std::to_string(i) + ".ts") << "a joined piece fetched again";
  }
}

TEST(KeptTransfer, AnotherVersionIsRefused) {
  ScopedSettings quick;
  for (Kind kind : {Kind::Ranged, Kind::Single, Kind::Hls}) {
    SCOPED_TRACE(kindName(kind));
    Slow s(kind, 11);
    Sandbox tmp;
    const std::string out = tmp.path("raw.media");
    Recorder rec;
    Resume first = rec.resume({});
    ASSERT_FALSE(stopMidway(s, out, &first).ok());
    TransferState kept = rec.last;
    ASSERT_EQ(kept.way, kindName(kind));

    Slow changed(kind, 99);  // other bytes, ETag and date (and for HLS another length)
    if (kind == Kind::Hls) changed.media.segments.pop_back();
    Resume again = rec.resume(kept);
    Progress p([](int, int64_t) {});
    Status st = changed.Download(CancelToken(), out, &p, &again);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(kChangedOnServer), std::string::npos) << st.error().message();
  }
}

// A fast ranged download records its progress by bytes as well as by time, so
// a run killed outright (no last record) loses little: here the whole file
// takes about a second, which a once-a-second record would leave unrecorded.
TEST(KeptTransfer, FastRangedDownloadRecordsEveryFewBytes) {
  ScopedSettings quick;
  LoopbackServer srv;
  Faults f;
  f.rate_bytes_per_sec = 2 << 20;
  const std::string file = pattern(6 << 20, 11);
  srv.AddFile("/f", file, f);
  Sandbox tmp;
  std::mutex mu;
  std::vector<int64_t> left;  // the bytes each record names as missing
  Resume resume{{}, [&](const TransferState& s) {
                  int64_t n = 0;
                  for (const auto& [a, b] : s.missing) n += b - a;
                  std::lock_guard lk(mu);
                  left.push_back(n);
                }};
  Progress p([](int, int64_t) {});
  Status st = DownloadRanged(CancelToken(), srv.url("/f"), "", tmp.path("raw.media"), 4, &p, &resume);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(tmp.path("raw.media")), file);
  ASSERT_FALSE(left.empty());
  left.push_back(0);  // the end: nothing missing
  int64_t widest = 0;
  for (size_t i = 1; i < left.size(); ++i) widest = std::max(widest, left[i - 1] - left[i]);
  EXPECT_LE(widest, 3 << 20) << "bytes that a killed run would fetch again";
}

TEST(KeptTransfer, StateFileIsReplacedWhole) {
  Sandbox tmp;
  const std::string path = tmp.path("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second").ok());
  EXPECT_EQ(readFile(path), "second");
  EXPECT_FALSE(exists(path + ".tmp"));
}

}  // namespace
}  // namespace korvel::fetch
