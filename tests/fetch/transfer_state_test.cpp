// The state of a stopped transfer as read back from a record on the disk,
// which may be damaged or written by someone else.
#include "fetch/transfer_state.h"

#include <gtest/gtest.h>

namespace korvel::fetch {
namespace {

using json = nlohmann::json;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

TEST(ParseTransferState, RefusesFieldsOfTheWrongTypeOrOutOfBounds) {
  const json good = TransferState{.way = "ranged", .size = 100, .missing = {{10, 20}, {50, 60}}};
  ASSERT_TRUE(ParseTransferState(good).ok());
  struct Case {
    const char* name;
    json change;
  } cases[] = {
      {"missing as text", {{"missing", "abc"}}},
      {"size as text", {{"size", "100"}}},
      {"way as a number", {{"way", 3}}},
      {"an unknown way", {{"way", "ftp"}}},
      {"a range past the end", {{"missing", {{10, 101}}}}},
      {"a backwards range", {{"missing", {{20, 10}}}}},
      {"a negative range", {{"missing", {{-5, 10}}}}},
      {"written past the size", {{"way", "single"}, {"written", 101}}},
      {"more joined than segments", {{"way", "hls"}, {"segments", 3}, {"joined", 4}}},
      {"a negative size", {{"size", -7}}},
  };
  for (const auto& c : cases) {
    json j = good;
    j.update(c.change);
    EXPECT_FALSE(ParseTransferState(j).ok()) << c.name;
  }
  EXPECT_FALSE(ParseTransferState(json::array()).ok());
}

// Holes of a record are fetched by no more streams than asked for, whatever
// their number: 3,000 one-byte holes would otherwise start 3,000 threads.
TEST(MergeRanges, MergesAndCapsAtTheStreamCount) {
  EXPECT_EQ(MergeRanges({{30, 40}, {0, 10}, {10, 20}, {35, 50}}, 8), (Ranges{{0, 20}, {30, 50}}));
  // The smallest gaps are closed first.
  EXPECT_EQ(MergeRanges({{0, 1}, {100, 101}, {102, 103}, {200, 201}}, 2), (Ranges{{0, 1}, {100, 201}}));
  Ranges holes;
  for (int64_t i = 0; i < 3000; ++i) holes.emplace_back(i * 2, i * 2 + 1);
  Ranges merged = MergeRanges(holes, 8);
  ASSERT_EQ(merged.size(), 8u);
  EXPECT_EQ(merged.front().first, 0);
  EXPECT_EQ(merged.back().second, 5999);
  for (size_t i = 1; i < merged.size(); ++i) EXPECT_LT(merged[i - 1].second, merged[i].first);
  auto parsed = ParseTransferState(TransferState{.way = "ranged", .size = 6000, .missing = holes});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->missing.size(), 3000u);  // kept as recorded; the download caps them
}

}  // namespace
}  // namespace korvel::fetch
