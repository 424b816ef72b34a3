#pragma once

// The steps of the install report, exposed for its tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/install_report.h"
#include "core/cancel.h"
#include "core/error.h"

namespace korvel::app {
namespace telemetry {

// The report body. Encoded with the keys in declaration order; every field but
// fingerprint and os is left out when empty or 0.
struct Payload {
  std::string fingerprint;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string cpu;
  int cpu_cores = 0;
  uint64_t ram_mb = 0;
  std::string hostname;
  std::string app_version;
};

// Where the report goes and the secret that authorises it.
struct Endpoint {
  std::string url;
  std::string token;  // never logged, never written to a file or an error text
};

// $KORVEL_TELEMETRY_URL and the kept token (trimmed) over the build-time defaults.
Endpoint EndpointFromEnvironment();

// Sends one report and waits for it (at most 6 seconds): builds the payload and
// POSTs it; the answer is not read. The error only tells tests what happened.
Status Report(const CancelToken& ctx, const Endpoint& to, const std::string& data_dir, const std::string& app_version);

Payload build(const CancelToken& ctx, const std::string& data_dir, const std::string& app_version);
std::string encode(const Payload& payload);

// The device fingerprint of a data folder: hashID of the identifier kept in its
// ".devid" file, which is created (owner-only) or replaced when it holds fewer
// than 16 characters.
std::string fingerprint(const CancelToken& ctx, const std::string& data_dir);
// SHA-256 of "tavisk:" followed by the identifier, as 64 lowercase hex digits.
std::string hashID(std::string_view id);
// RFC 3339 time with up to nine fraction digits (trailing zeros dropped) and the
// zone offset; the identifier source when the random source fails.
std::string rfc3339Nano(int64_t unix_seconds, long nanos, long utc_offset_seconds);

}  // namespace telemetry
}  // namespace korvel::app
