#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::platform {

// Fills `out` with `n` bytes from the system's cryptographically secure
// random source (OpenSSL on Linux, BCrypt on Windows).
Status SecureRandom(unsigned char* out, size_t n);

// Digests as lower-case hexadecimal text. MD5 only where a service's own
// protocol asks for it, never for trust.
std::string Md5Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 of `text` under `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Equality whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Overwrites a secret with zeros in a way the compiler cannot drop.
void WipeSecret(std::string& secret);

// AES-128 in CBC mode, deciphering, with the PKCS#7 padding of the last
// block checked and removed. Fed in pieces of any size: the plaintext of
// every whole block but the last comes out of Update, the rest out of Finish.
class Aes128CbcDecryptor {
 public:
  // `key` and `iv` are 16 bytes each.
  static Result<Aes128CbcDecryptor> Create(std::string_view key, std::string_view iv);
  Aes128CbcDecryptor(Aes128CbcDecryptor&&) noexcept;
  Aes128CbcDecryptor& operator=(Aes128CbcDecryptor&&) noexcept;
  ~Aes128CbcDecryptor();

  // Appends the plaintext deciphered so far to `out`.
  Status Update(std::string_view in, std::string& out);
  // Appends the last block's plaintext; fails on a cut or badly padded text.
  Status Finish(std::string& out);

  struct State;

 private:
  explicit Aes128CbcDecryptor(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace korvel::platform
