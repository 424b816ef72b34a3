// Random bytes and digests through Windows' own BCrypt primitives.
#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <memory>

#include "platform/crypto.h"

namespace korvel::platform {

namespace {

// The digest of `data` (keyed when `key` is given, as HMAC) in hexadecimal.
std::string hexDigest(std::string_view data, LPCWSTR algorithm, std::string_view key = {}, bool keyed = false) {
  // The HMAC flag makes BCryptHash treat `key` as the secret; plain digests pass no flag and the
  // empty default key.
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0))) {
    return "";
  }
  DWORD length = 0, got = 0;
  // Room for 64 bytes, more than any digest used here (SHA-256 gives 32); a longer reported length
  // leaves the result empty.
  unsigned char digest[64];
  std::string out;
  if (BCRYPT_SUCCESS(
          ::BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0)) &&
      length <= sizeof digest &&
      BCRYPT_SUCCESS(::BCryptHash(
          alg, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), static_cast<ULONG>(key.size()),
          reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), digest, length))) {
    // Reached only when all three calls succeed; any failure leaves `out` empty, and the provider
    // is closed either way.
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
    // BCryptGenRandom counts in ULONG; slices of at most 0x10000000 bytes (256 MiB) keep each
    // count in range.
    ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    // With no algorithm handle, this flag selects the system's preferred random generator.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Error("secure random source failed");
    }
    out += chunk;
    n -= chunk;
  }
  return Ok();
}

std::string Md5Hex(std::string_view data) { return hexDigest(data, BCRYPT_MD5_ALGORITHM); }
std::string Sha1Hex(std::string_view data) { return hexDigest(data, BCRYPT_SHA1_ALGORITHM); }
std::string Sha256Hex(std::string_view data) { return hexDigest(data, BCRYPT_SHA256_ALGORITHM); }

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  return hexDigest(text, BCRYPT_SHA256_ALGORITHM, key, true);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Every byte is visited and the differences are OR-ed together, with `volatile` keeping the loop
  // from ending early: "ab" against "ac" gives 'b' ^ 'c' = 1, so false.
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The length stays; its bytes become zeros, a write SecureZeroMemory keeps from being removed as
// dead.
void WipeSecret(std::string& secret) { ::SecureZeroMemory(secret.data(), secret.size()); }

// BCrypt deciphers whole blocks and carries the chaining value in `iv`; the
// last block is held back here so that its padding can be checked at the end.
struct Aes128CbcDecryptor::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  // BCryptDecrypt rewrites it with the last ciphertext block it deciphered, so the next call
  // chains on from there.
  unsigned char iv[16] = {};
  std::string pending;  // ciphertext not deciphered yet
  ~State() {
    if (key != nullptr) ::BCryptDestroyKey(key);
    if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
  // Deciphers `n` bytes (whole blocks) of `pending` from its start into `out`.
  bool decipher(size_t n, std::string& out) {
    size_t at = out.size();
    out.resize(at + n);
    ULONG got = 0;
    // No padding flag is passed: BCrypt deciphers the blocks as they are, and the padding is
    // checked by hand in Finish.
    if (!BCRYPT_SUCCESS(::BCryptDecrypt(key, reinterpret_cast<PUCHAR>(pending.data()), static_cast<ULONG>(n), nullptr,
                                        iv, sizeof iv, reinterpret_cast<PUCHAR>(out.data() + at), static_cast<ULONG>(n),
                                        &got, 0))) {
      out.resize(at);
      return false;
    }
    out.resize(at + got);
    // Erased only after success, so on failure `pending` still starts at the first block not yet
    // deciphered.
    pending.erase(0, n);
    return true;
  }
};

Aes128CbcDecryptor::Aes128CbcDecryptor(std::unique_ptr<State> s) : state_(std::move(s)) {}
Aes128CbcDecryptor::Aes128CbcDecryptor(Aes128CbcDecryptor&&) noexcept = default;
Aes128CbcDecryptor& Aes128CbcDecryptor::operator=(Aes128CbcDecryptor&&) noexcept = default;
Aes128CbcDecryptor::~Aes128CbcDecryptor() = default;

Result<Aes128CbcDecryptor> Aes128CbcDecryptor::Create(std::string_view key, std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16) return Error("AES-128: the key and the IV must be 16 bytes each");
  auto s = std::make_unique<State>();
  // Copied into the state because BCrypt rewrites it as the chaining value.
  std::memcpy(s->iv, iv.data(), 16);
  // Any failure returns with `s` holding whatever handles were made, and the State destructor
  // releases them. The size of the chaining-mode literal counts its terminating wide null.
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&s->alg, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(::BCryptSetProperty(s->alg, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                                          sizeof(BCRYPT_CHAIN_MODE_CBC), 0)) ||
      !BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(s->alg, &s->key, nullptr, 0,
                                                   reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), 16, 0))) {
    return Error("AES-128: cannot set up the cipher");
  }
  return Aes128CbcDecryptor(std::move(s));
}

Status Aes128CbcDecryptor::Update(std::string_view in, std::string& out) {
  state_->pending.append(in.data(), in.size());
  // Every whole block but the last one seen so far.
  size_t n = state_->pending.size() < 16 ? 0 : (state_->pending.size() - 1) / 16 * 16;
  if (n > 0 && !state_->decipher(n, out)) return Error("AES-128: decryption failed");
  return Ok();
}

Status Aes128CbcDecryptor::Finish(std::string& out) {
  const Error bad("AES-128: the text is cut or its padding is wrong (a wrong key?)");
  // Once given any input, Update leaves between 1 and 16 bytes, so exactly 16 means the ciphertext
  // was whole blocks; no input at all, or a cut text, is refused.
  if (state_->pending.size() != 16) return bad;
  std::string last;
  if (!state_->decipher(16, last)) return Error("AES-128: decryption failed");
  unsigned char pad = static_cast<unsigned char>(last.back());
  // Example: a last byte of 3 needs bytes 13 to 15 all equal to 3 and yields 13 bytes of
  // plaintext; 16 yields none, and 0 or anything above 16 is refused.
  if (pad < 1 || pad > 16) return bad;
  for (size_t i = 16 - pad; i < 16; ++i) {
    if (static_cast<unsigned char>(last[i]) != pad) return bad;
  }
  out.append(last.data(), 16 - pad);
  return Ok();
}

}  // namespace korvel::platform
