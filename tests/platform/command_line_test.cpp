#include "platform/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

// The quoting has to survive the C runtime's parser; these lines are what
// that parser reads back as exactly the one argument on the left.
TEST(QuoteWindowsArg, EveryArgumentComesBackWhole) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // no space: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // trailing backslash doubled before the quote
      {"a\\\"b", "\"a\\\\\\\"b\""},            // backslash then quote: 2n+1 backslashes
      {"a\\\\b c", "\"a\\\\b c\""},            // backslashes not before a quote stay as they are
      {"-https://vk.com/video-1_2", "-https://vk.com/video-1_2"},
      {"C:\\Загрузки\\100% готово.mp4", "\"C:\\Загрузки\\100% готово.mp4\""},
      {"\"", "\"\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, QuotesTheProgramAndEachArgument) {
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\ffmpeg.exe", {"-i", "a b.mp4", ""}),
            "\"C:\\Program Files\\ffmpeg.exe\" -i \"a b.mp4\" \"\"");
}

}  // namespace
}  // namespace korvel::platform
