// Random bytes and digests through Windows' own BCrypt primitives.
#include <windows.h>
#include <bcrypt.h>

#include "platform/crypto.h"

namespace korvel::platform {

namespace {

// The digest of `data` (keyed when `key` is given, as HMAC) in hexadecimal.
std::string hexDigest(std::string_view data, LPCWSTR algorithm, std::string_view key = {}, bool keyed = false) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
    return "";
  }
  DWORD length = 0, got = 0;
  unsigned char digest[64];
  std::string out;
  if (BCRYPT_SUCCESS(
          ::BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0)) &&
      length <= sizeof digest &&
      BCRYPT_SUCCESS(::BCryptHash(
          alg, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), static_cast<ULONG>(key.size()),
          reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), digest, length))) {
    static const char* hex = "0123456789abcdef";
    for (DWORD i = 0; i < length; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace

Status SecureRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Error("secure random source failed");
    }
    out += chunk;
    n -= chunk;
  }
  return Ok();
}

std::string Sha1Hex(std::string_view data) { return hexDigest(data, BCRYPT_SHA1_ALGORITHM); }
std::string Sha256Hex(std::string_view data) { return hexDigest(data, BCRYPT_SHA256_ALGORITHM); }

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  return hexDigest(text, BCRYPT_SHA256_ALGORITHM, key, true);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void WipeSecret(std::string& secret) { ::SecureZeroMemory(secret.data(), secret.size()); }

}  // namespace korvel::platform
