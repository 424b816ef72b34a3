#include <gtest/gtest.h>

TEST(ShellWindow, Placeholder) { GTEST_SKIP() << "written next"; }
