#include "core/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = 0;
  KV_ASSIGN_OR_RETURN(x, parsePositive(v));
  return x * 2;
}

TEST(Error, WrapPrintsCauseAndKeepsItInspectable) {
  Error inner = Error::Wrap("GET x: ", Error::Canceled());
  Error outer = Error::Wrap("rutube: play options: ", inner, ": tail");
  EXPECT_EQ(outer.message(), "rutube: play options: GET x: context canceled: tail");
  EXPECT_TRUE(outer.Is(ErrorKind::Canceled));
  EXPECT_TRUE(outer.IsCancellation());
  EXPECT_FALSE(outer.Is(ErrorKind::DeadlineExceeded));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "GET x: context canceled");
  EXPECT_EQ(outer.Root().kind(), ErrorKind::Canceled);
  EXPECT_FALSE(Error("plain").IsCancellation());
}

TEST(Result, ValueErrorAndPropagation) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not positive");
  Status s = Error("boom");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Ok().ok());
}

}  // namespace
}  // namespace korvel
