/*
 * Checks the platform crypto helpers against fixed expected outputs: SHA-1 and SHA-256 hex
 * digests, HMAC-SHA-256, constant-time comparison, secret wiping, secure random bytes and an
 * AES-128-CBC decryptor. The decryptor is used in order: Create, then any number of Update calls
 * that append clear text to one string, then Finish. A bad text may be refused by Update or by
 * Finish, and Create itself refuses a key of the wrong length.
 */
#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

// Known answers; the Windows side is held to the same ones.
TEST(Crypto, DigestsAndRandomBytes) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest depends only on the bytes, not on how the argument string was built.
  EXPECT_EQ(Sha256Hex("tavisk:0123456789abcdef"), Sha256Hex(std::string("tavisk:") + "0123456789abcdef"));
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_TRUE(SecureRandom(a, sizeof a).ok());
  ASSERT_TRUE(SecureRandom(b, sizeof b).ok());
  // Two 16-byte draws that matched would point to a constant source, since a real match has a
  // chance of 2^-128.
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
  // Unequal lengths must compare unequal, not just the shared prefix.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  std::string s = "token";
  WipeSecret(s);
  // Wiping keeps the length and zeroes every byte, so five NULs remain.
  EXPECT_EQ(s, std::string(5, '\0'));
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Each pair of hex digits becomes one byte; an odd trailing digit is dropped because i + 1 must
  // stay in range, so "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// AES-128-CBC with PKCS#7 padding, known answers fed in pieces of every
// awkward size, and the texts that must be refused.
TEST(Crypto, Aes128CbcDecryptsInPieces) {
  const std::string key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const std::string cipher =
      fromHex("a566c8aea3078a8f27070c9305deaa76e532369c4f9e6fdbd0471fe08f55aadf37bfa161808569f6231194d80a588a8c");
  // The cipher is 48 bytes, three blocks. Pieces of 1, 5 and 17 split blocks, so Update must carry
  // partial blocks across calls, while 16 and 48 land on block edges.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, cipher.size()}) {
    auto dec = Aes128CbcDecryptor::Create(key, iv);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    std::string clear;
    // substr clamps at the end, so with piece 5 the last call gets 48 - 45 = 3 bytes.
    for (size_t at = 0; at < cipher.size(); at += piece) {
      ASSERT_TRUE(dec->Update(std::string_view(cipher).substr(at, piece), clear).ok());
    }
    ASSERT_TRUE(dec->Finish(clear).ok()) << piece;
    EXPECT_EQ(clear, "Segments arrive in pieces of any size.") << piece;
  }
  // A whole block of padding after a text of one block.
  auto one = Aes128CbcDecryptor::Create(key, iv);
  std::string clear;
  // Sixteen bytes of clear text fill a block exactly, so the 32 bytes hold one block of text and
  // one block of padding.
  ASSERT_TRUE(one->Update(fromHex("64768548007aef9f3d258e5c34cdc21bde0a1268436e159434fc21de3696d928"), clear).ok());
  ASSERT_TRUE(one->Finish(clear).ok());
  EXPECT_EQ(clear, "0123456789abcdef");

  struct Bad {
    const char* name;
    std::string key, text;
  } bad[] = {{"cut text", key, cipher.substr(0, cipher.size() - 1)},
             {"wrong key", std::string(16, '\0'), cipher},
             {"empty text", key, ""}};
  for (const auto& b : bad) {
    auto dec = Aes128CbcDecryptor::Create(b.key, iv);
    ASSERT_TRUE(dec.ok());
    std::string out;
    Status st = dec->Update(b.text, out);
    // Update may accept the text and leave the error to Finish, so Finish runs only after Update
    // passed.
    if (st.ok()) st = dec->Finish(out);
    EXPECT_FALSE(st.ok()) << b.name;
  }
  EXPECT_FALSE(Aes128CbcDecryptor::Create("short", iv).ok());
}

}  // namespace
}  // namespace korvel::platform
