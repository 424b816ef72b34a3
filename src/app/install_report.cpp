#include "app/install_report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/install_report_internal.h"
#include "core/text.h"
#include "core/worker_group.h"
#include "platform/calendar.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/owner_only.h"
#include "platform/sysinfo.h"

// Build-time defaults; empty here, so a build without them sends nothing unless
// the environment supplies both.
#ifndef KORVEL_DEFAULT_TELEMETRY_URL
#define KORVEL_DEFAULT_TELEMETRY_URL ""
#endif
#ifndef KORVEL_DEFAULT_TELEMETRY_TOKEN
#define KORVEL_DEFAULT_TELEMETRY_TOKEN ""
#endif

namespace korvel::app {
namespace telemetry {

namespace {

constexpr std::string_view kSalt = "tavisk:";
constexpr const char* kDeviceIdFile = ".devid";
constexpr long kExchangeLimitMs = 6000;
constexpr size_t kMinDeviceIdLength = 16;
constexpr const char* kTokenVariable = "KORVEL_TELEMETRY_TOKEN";

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimASCIISpace(v) : std::string();
}

std::string lowerHex(const unsigned char* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

std::string readDeviceId(const CancelToken& ctx, const std::string& path) {
  if (ctx.Done()) return "";
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return TrimASCIISpace(text.str());
}

Status writeDeviceId(const CancelToken& ctx, const std::string& path, const std::string& id) {
  if (ctx.Done()) return ctx.ErrOrCanceled();
  // The identifier is the owner's alone, before anything is written to it.
  if (!platform::MakeOwnerOnly(path, true).ok()) return Error("device id: open failed");
  auto file = platform::File::Create(path);
  if (!file.ok()) return Error("device id: open failed");
  if (!file->Write(id.data(), id.size()).ok()) return Error("device id: write failed");
  return Ok();
}

std::string localTimeIdentifier() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const long nanos =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  long offset = platform::LocalUtcOffset(static_cast<time_t>(seconds.count()));
  std::string text = rfc3339Nano(seconds.count(), nanos, offset);
  return lowerHex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string newDeviceId() {
  unsigned char bytes[16];
  if (platform::SecureRandom(bytes, sizeof bytes).ok()) return lowerHex(bytes, sizeof bytes);
  return localTimeIdentifier();
}

size_t discardBody(char*, size_t, size_t, void*) noexcept {
  // The answer is not looked at: stop the transfer at the first byte of the body.
  return 0;
}

int abortWhenCanceled(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const CancelToken*>(token)->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Status post(const CancelToken& ctx, const Endpoint& to, const std::string& body) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("install report: no HTTP handle");
  CURL* h = curl.get();
  if (curl_easy_setopt(h, CURLOPT_URL, to.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    return Error("install report: invalid endpoint");
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return Error("install report: no memory for headers");
  std::string auth = "Authorization: Bearer " + to.token;
  // Appending to a non-empty list keeps its head, so `headers` still owns it all.
  bool appended = curl_slist_append(headers.get(), auth.c_str()) != nullptr;
  platform::WipeSecret(auth);
  if (!appended) return Error("install report: no memory for headers");

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenCanceled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<CancelToken*>(&ctx));

  CURLcode rc = curl_easy_perform(h);
  // A write error means an answer arrived and was dropped on purpose.
  if (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) return Ok();
  if (rc == CURLE_ABORTED_BY_CALLBACK) return ctx.ErrOrCanceled();
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return Error("install report: invalid endpoint");
  return Error(std::string("install report: POST: ") + curl_easy_strerror(rc));
}

}  // namespace

namespace {

std::mutex& tokenMutex() {
  static std::mutex mu;
  return mu;
}

// The token taken from the environment; kept for the life of the process.
std::string& takenToken() {
  static std::string token;
  return token;
}

}  // namespace

std::string TakeTokenFromEnvironment() {
  std::lock_guard lk(tokenMutex());
  if (std::getenv(kTokenVariable)) {
    takenToken() = envTrimmed(kTokenVariable);
    // Every program started from here (yt-dlp, FFmpeg, a browser) would inherit it.
    platform::UnsetEnvironmentVariable(kTokenVariable);
  }
  return takenToken();
}

Endpoint EndpointFromEnvironment() {
  Endpoint to;
  to.url = envTrimmed("KORVEL_TELEMETRY_URL");
  if (to.url.empty()) to.url = TrimASCIISpace(KORVEL_DEFAULT_TELEMETRY_URL);
  to.token = TakeTokenFromEnvironment();
  if (to.token.empty()) to.token = TrimASCIISpace(KORVEL_DEFAULT_TELEMETRY_TOKEN);
  return to;
}

std::string hashID(std::string_view id) {
  std::string input(kSalt);
  input.append(id);
  return platform::Sha256Hex(input);
}

std::string rfc3339Nano(int64_t unix_seconds, long nanos, long utc_offset_seconds) {
  time_t local_seconds = static_cast<time_t>(unix_seconds + utc_offset_seconds);
  std::tm t = platform::UtcCalendar(local_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  std::string out = buf;
  if (nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::string fraction = buf;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  if (utc_offset_seconds == 0) return out + "Z";
  long minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", utc_offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

std::string fingerprint(const CancelToken& ctx, const std::string& data_dir) {
  // Without a data folder there is nowhere to keep the identity: use a fresh one
  // rather than a file in whatever the working folder happens to be.
  if (data_dir.empty()) return hashID(newDeviceId());
  std::string path = platform::Utf8FromPath(platform::PathFromUtf8(data_dir) / kDeviceIdFile);
  std::string id = readDeviceId(ctx, path);
  if (id.size() >= kMinDeviceIdLength) return hashID(id);
  id = newDeviceId();
  IgnoreError(writeDeviceId(ctx, path, id));
  return hashID(id);
}

Payload build(const CancelToken& ctx, const std::string& data_dir, const std::string& app_version) {
  platform::SystemFacts sys = platform::CollectSystemFacts(ctx);
  Payload p;
  p.fingerprint = fingerprint(ctx, data_dir);
  p.os = std::string_view(platform::SystemName()) == "windows" ? "Windows" : "Linux";
  p.os_version = sys.os_version;
  p.arch = sys.arch;
  p.cpu = sys.cpu;
  p.cpu_cores = sys.cpu_cores;
  p.ram_mb = sys.ram_mb;
  p.hostname = sys.hostname;
  p.app_version = app_version;
  return p;
}

std::string encode(const Payload& p) {
  nlohmann::ordered_json j;
  j["fingerprint"] = p.fingerprint;
  j["os"] = p.os;
  if (!p.os_version.empty()) j["os_version"] = p.os_version;
  if (!p.arch.empty()) j["arch"] = p.arch;
  if (!p.cpu.empty()) j["cpu"] = p.cpu;
  if (p.cpu_cores != 0) j["cpu_cores"] = p.cpu_cores;
  if (p.ram_mb != 0) j["ram_mb"] = p.ram_mb;
  if (!p.hostname.empty()) j["hostname"] = p.hostname;
  if (!p.app_version.empty()) j["app_version"] = p.app_version;
  // System texts are not guaranteed UTF-8; broken bytes become U+FFFD instead of failing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status Report(const CancelToken& ctx, const Endpoint& to, const std::string& data_dir, const std::string& app_version) {
  if (to.url.empty() || to.token.empty()) return Error("install report: no endpoint or token configured");
  try {
    std::string body = encode(build(ctx, data_dir, app_version));
    return post(ctx, to, body);
  } catch (...) {
    return Error("install report: unexpected fault");
  }
}

}  // namespace telemetry

namespace {

// Reports on their way. Process exit frees the global state of OpenSSL and
// libcurl under a report still running on its own thread; so exit first ends
// the reports (the transfer checks `stop` at least once a second) and waits
// for them, briefly. Never destroyed: a report may sign off during exit.
struct RunningReports {
  std::mutex mu;  // guards stop
  CancelToken stop = CancelToken::WithCancel({});
  WorkerGroup workers;
};

RunningReports& reports() {
  static auto* r = new RunningReports;
  return *r;
}

constexpr std::chrono::seconds kExitWait{2};

// Constructed once the libraries are initialised, so that its destructor runs
// at exit before their clean-up handlers, which were registered earlier.
struct StopReportsAtExit {
  ~StopReportsAtExit() { StopInstallReports(kExitWait); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

int InstallReportsRunning() { return static_cast<int>(reports().workers.Running()); }

bool StopInstallReports(std::chrono::milliseconds wait) {
  auto& r = reports();
  std::unique_lock lk(r.mu);
  r.stop.Cancel();
  bool ended = r.workers.Wait(wait);
  r.stop = CancelToken::WithCancel({});  // later reports are not affected
  return ended;
}

void StartInstallReport(const std::string& data_dir, const std::string& app_version) {
  telemetry::Endpoint to = telemetry::EndpointFromEnvironment();
  if (to.url.empty() || to.token.empty()) return;
  try {
    initCurlOnce();
    static StopReportsAtExit stopAtExit;
    auto& r = reports();
    CancelToken stop;
    {
      std::lock_guard lk(r.mu);
      stop = r.stop;
    }
    // The task owns copies of everything it uses and touches no object of the
    // caller, so neither start-up nor shut-down has to wait for it. Without a
    // thread there is no report this time.
    IgnoreError(r.workers.Start([to = std::move(to), data_dir, app_version, stop]() noexcept {
      try {
        IgnoreError(telemetry::Report(stop, to, data_dir, app_version));
      } catch (...) {
        // A fault ends only this task.
      }
    }));
  } catch (...) {
    // Out of memory: no report this time.
  }
}

}  // namespace korvel::app
