/*
 * Checks that WindowsVersionText reports major 10 as "11" from build 22000 up and as "10" below
 * it, and prints other versions as "major.minor".
 */
#include <gtest/gtest.h>

#include "platform/sysinfo.h"

namespace korvel::platform {
namespace {

TEST(WindowsVersionText, TellsTenFromElevenByBuild) {
  EXPECT_EQ(WindowsVersionText(10, 0, 19045), "10");
  EXPECT_EQ(WindowsVersionText(10, 0, 21999), "10");
  EXPECT_EQ(WindowsVersionText(10, 0, 22000), "11");
  EXPECT_EQ(WindowsVersionText(10, 0, 22631), "11");
  EXPECT_EQ(WindowsVersionText(6, 3, 9600), "6.3");
  EXPECT_EQ(WindowsVersionText(6, 1, 7601), "6.1");
}

}  // namespace
}  // namespace korvel::platform
