/*
 * Computes lower-case hexadecimal digests (SHA-1, SHA-256 and HMAC-SHA-256) through OpenSSL, fills
 * buffers with random bytes, compares texts in constant time and wipes secrets. Each digest runs
 * in one call over the whole input and goes through one shared byte-to-text helper; a failed
 * library call gives an empty string, not an error.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace korvel::platform {

namespace {

// Each byte becomes two characters, high half first: the byte 0xA7 gives "a" then "7", so the text
// is always twice len long.
std::string lowerHex(const unsigned char* digest, unsigned int len) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string hexDigest(std::string_view data, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) return "";
  return lowerHex(digest, len);
}

}  // namespace

Status SecureRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int count, so larger requests are served INT_MAX bytes at a time.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return Error("secure random source failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

std::string Sha1Hex(std::string_view data) { return hexDigest(data, EVP_sha1()); }
std::string Sha256Hex(std::string_view data) { return hexDigest(data, EVP_sha256()); }

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &len) == nullptr) {
    return "";
  }
  return lowerHex(mac, len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void WipeSecret(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace korvel::platform
