/*
 * Provides the cryptographic helpers on top of OpenSSL: random bytes, hexadecimal digests and
 * HMAC, constant-time comparison, secret wiping and a streaming AES-128-CBC decryptor. Digests and
 * HMAC run in one call over the whole input and give an empty string on any library failure. The
 * decryptor keeps an OpenSSL cipher context in its State. Create sets the context up with the key
 * and IV. Then any number of Update calls feed ciphertext, and one Finish checks the padding and
 * releases the last block, which OpenSSL holds back until then.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace korvel::platform {

namespace {

// Two characters per byte, high nibble first: 0x3F gives "3f".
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
    // RAND_bytes counts in int, hence slices of at most INT_MAX bytes.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return Error("secure random source failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Ok();
}

std::string Md5Hex(std::string_view data) { return hexDigest(data, EVP_md5()); }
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

// Owns the OpenSSL context and frees it here, so a Create that fails half way, or a destroyed
// decryptor, releases it.
struct Aes128CbcDecryptor::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

Aes128CbcDecryptor::Aes128CbcDecryptor(std::unique_ptr<State> s) : state_(std::move(s)) {}
Aes128CbcDecryptor::Aes128CbcDecryptor(Aes128CbcDecryptor&&) noexcept = default;
Aes128CbcDecryptor& Aes128CbcDecryptor::operator=(Aes128CbcDecryptor&&) noexcept = default;
Aes128CbcDecryptor::~Aes128CbcDecryptor() = default;

Result<Aes128CbcDecryptor> Aes128CbcDecryptor::Create(std::string_view key, std::string_view iv) {
  if (key.size() != 16 || iv.size() != 16) return Error("AES-128: the key and the IV must be 16 bytes each");
  auto s = std::make_unique<State>();
  s->ctx = EVP_CIPHER_CTX_new();
  if (s->ctx == nullptr ||
      EVP_DecryptInit_ex(s->ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return Error("AES-128: cannot set up the cipher");
  }
  return Aes128CbcDecryptor(std::move(s));
}

Status Aes128CbcDecryptor::Update(std::string_view in, std::string& out) {
  while (!in.empty()) {
    // The length passed to OpenSSL is an int, so input goes in slices of at most 1 GiB.
    int chunk = in.size() > (1 << 30) ? (1 << 30) : static_cast<int>(in.size());
    size_t at = out.size();
    // With padding on, OpenSSL may release a block it held back from an earlier call, so one call
    // can write up to the slice plus one 16-byte block; the string is trimmed to what was really
    // written just after.
    out.resize(at + static_cast<size_t>(chunk) + 16);
    int n = 0;
    if (EVP_DecryptUpdate(state_->ctx, reinterpret_cast<unsigned char*>(out.data() + at), &n,
                          reinterpret_cast<const unsigned char*>(in.data()), chunk) != 1) {
      out.resize(at);
      return Error("AES-128: decryption failed");
    }
    out.resize(at + static_cast<size_t>(n));
    in.remove_prefix(static_cast<size_t>(chunk));
  }
  return Ok();
}

Status Aes128CbcDecryptor::Finish(std::string& out) {
  size_t at = out.size();
  // Room for one block: the final call writes the held-back block minus its padding, between 0 and
  // 15 bytes.
  out.resize(at + 16);
  int n = 0;
  if (EVP_DecryptFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data() + at), &n) != 1) {
    out.resize(at);
    return Error("AES-128: the text is cut or its padding is wrong (a wrong key?)");
  }
  out.resize(at + static_cast<size_t>(n));
  return Ok();
}

}  // namespace korvel::platform
