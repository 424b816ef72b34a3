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

TEST(Crypto, HmacAndSecretComparison) {
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  std::string s = "token";
  WipeSecret(s);
  EXPECT_EQ(s, std::string(5, '\0'));
}

}  // namespace
}  // namespace korvel::platform
