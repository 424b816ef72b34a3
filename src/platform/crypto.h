#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel::platform {

// Fills `out` with `n` bytes from the system's cryptographically secure
// random source (OpenSSL on Linux, BCrypt on Windows).
Status SecureRandom(unsigned char* out, size_t n);

// Digests as lower-case hexadecimal text.
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// HMAC-SHA-256 of `text` under `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view text);

// Equality whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Overwrites a secret with zeros in a way the compiler cannot drop.
void WipeSecret(std::string& secret);

}  // namespace korvel::platform
