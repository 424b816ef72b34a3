/*
 * Tests Error and Result. Errors are wrapped with a prefix and a suffix while their cause chain
 * stays inspectable, and a Reason kind is derived from an HTTP status or a system error number.
 * Failures propagate through KV_ASSIGN_OR_RETURN, and RunCatching turns a thrown exception into an
 * error value.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Fails for zero and negatives, so doubled can show the early return.
Result<int> parsePositive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = 0;
  // On an error the macro returns it from doubled and x * 2 is never reached; for 4 it assigns 4
  // and the result is 8.
  KV_ASSIGN_OR_RETURN(x, parsePositive(v));
  return x * 2;
}

TEST(Error, WrapPrintsCauseAndKeepsItInspectable) {
  Error inner = Error::Wrap("GET x: ", Error::Canceled());
  Error outer = Error::Wrap("rutube: play options: ", inner, ": tail");
  // The message joins the outer prefix, the inner message (its own prefix plus Canceled's text)
  // and the suffix.
  EXPECT_EQ(outer.message(), "rutube: play options: GET x: context canceled: tail");
  // Is searches the whole chain, so the outer wrapper still answers Canceled; Root walks down to
  // the innermost error.
  EXPECT_TRUE(outer.Is(ErrorKind::Canceled));
  EXPECT_TRUE(outer.IsCancellation());
  EXPECT_FALSE(outer.Is(ErrorKind::DeadlineExceeded));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "GET x: context canceled");
  EXPECT_EQ(outer.Root().kind(), ErrorKind::Canceled);
  EXPECT_FALSE(Error("plain").IsCancellation());
}

TEST(Error, TheReasonAndItsNumberStayReachableThroughWrapping) {
  Error gone = Error::Wrap("download failed: ", Error::Wrap("segment 7: ", Error::Http("GET x -> 410", 410)));
  // 410 maps to NotFound and 403 to Forbidden, while other statuses such as 503 keep the generic
  // HttpStatus kind; reason and number both survive two wraps.
  EXPECT_EQ(gone.Reason(), ErrorKind::NotFound);
  EXPECT_EQ(gone.http_status(), 410);
  EXPECT_EQ(gone.message(), "download failed: segment 7: GET x -> 410");
  EXPECT_EQ(Error::Http("x", 403).Reason(), ErrorKind::Forbidden);
  EXPECT_EQ(Error::Http("x", 503).Reason(), ErrorKind::HttpStatus);
  // A wrapper that knows more than its cause gives the reason; the cause stays inspectable.
  Error named = Error::Wrap(ErrorKind::ToolFailed, "yt-dlp failed: ", gone).WithTool("yt-dlp");
  EXPECT_EQ(named.Reason(), ErrorKind::ToolFailed);
  EXPECT_EQ(named.tool(), "yt-dlp");
  EXPECT_EQ(named.http_status(), 0);
  EXPECT_TRUE(named.Is(ErrorKind::NotFound));
  // The system's numbers.
  Error full = Error::Errno("write a.mp4", ENOSPC);
  EXPECT_EQ(full.Reason(), ErrorKind::DiskFull);
  EXPECT_EQ(full.number(), ENOSPC);
  // Errno appends the system's text for the number after a colon and a space.
  EXPECT_EQ(full.message(), std::string("write a.mp4: ") + std::strerror(ENOSPC));
  EXPECT_EQ(Error::Errno("open a", EACCES).Reason(), ErrorKind::Permission);
  // A std::error_code is mapped too: a read-only file system counts as Permission, like EACCES.
  EXPECT_EQ(Error::FromErrorCode("mkdir d", std::make_error_code(std::errc::read_only_file_system)).Reason(),
            ErrorKind::Permission);
  EXPECT_EQ(Error("plain").Reason(), ErrorKind::Generic);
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

// What escapes a thread's work becomes an error value, never the end of the program.
TEST(RunCatching, TurnsAnExceptionIntoAnError) {
  // A call that throws nothing gives an empty optional. A std::exception keeps its what() text
  // after "internal error: ", and anything else, such as an int, becomes "unknown exception".
  EXPECT_FALSE(RunCatching([] {}).has_value());
  auto known = RunCatching([] { throw std::runtime_error("[json.exception.type_error.302] type must be string"); });
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->message(), "internal error: [json.exception.type_error.302] type must be string");
  auto other = RunCatching([] { throw 7; });
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->message(), "internal error: unknown exception");
}

}  // namespace
}  // namespace korvel
