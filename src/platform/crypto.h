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

}  // namespace korvel::platform
