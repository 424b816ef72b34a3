#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

// Known answers; the Windows side is held to the same ones.
TEST(Crypto, DigestsAndRandomBytes) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("tavisk:0123456789abcdef"), Sha256Hex(std::string("tavisk:") + "0123456789abcdef"));
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(SecureRandom(a, sizeof a).ok());
  ASSERT_TRUE(SecureRandom(b, sizeof b).ok());
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
}

}  // namespace
}  // namespace korvel::platform
