/*
 * Tests the install report from the hash of a stored device identifier through the fingerprint
 * file, JSON encoding, endpoint taken from the environment, one-shot POST, and the background
 * start and stop. A local Collector built on cpp-httplib acts as the telemetry server and records
 * each request under a mutex. ScopedEnv sets environment variables for one test and restores them
 * afterwards, so settings don't leak between tests. Sandbox gives each test a fresh folder, and
 * waitFor polls for conditions that the background report reaches on another thread.
 */
#include "app/install_report.h"

#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/host.h"
#include "app/install_report_internal.h"
#include "core/cancel.h"
#include "platform/fs_path.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace korvel::app::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Sandbox;
using testing::waitFor;

// Reads the whole file as bytes, going through PathFromUtf8 so that non-ASCII paths open on either
// system; a file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Overwrites the file, then sets its permission bits to `mode`, so a test can plant an identifier
// with looser bits such as 0644 and check that the code under test tightens them.
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0600) {
  std::ofstream(platform::PathFromUtf8(path), std::ios::binary | std::ios::trunc) << text;
  fs::permissions(platform::PathFromUtf8(path), static_cast<fs::perms>(mode));
}

// A variable of this process's environment set, or removed when `value` is none.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");  // an empty value removes it
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the current value before changing it, so the destructor can put it back.
  void Set(const char* name, const std::string& value) {
    remember(name);
    setVariable(name, value);
  }
  void Unset(const char* name) {
    remember(name);
    setVariable(name, std::nullopt);
  }
  // Restores in reverse order so that, for a name set twice, the oldest saved value is written
  // last and wins. For example, Set(URL,a) then Set(URL,b) saves the original and then a;
  // unwinding writes a, then the original.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setVariable(it->first, it->second);
  }

 private:
  // An absent variable is saved as nullopt, so restoring removes it rather than leaving it set but
  // empty.
  void remember(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One request as the Collector saw it; get_header_value returns an empty string for a header the
// request did not carry.
struct ReceivedReport {
  std::string method;
  std::string path;
  std::string content_type;
  std::string authorization;
  std::string body;
};

// The telemetry endpoint on 127.0.0.1 with a random port. Records every request;
// answers with `status`, or not at all while `hang` is set (until destruction).
class Collector {
 public:
  // Registers one handler for POST and GET on any path, binds to a free loopback port and serves
  // on its own thread; the constructor waits until the server runs, so url() can be used at once.
  explicit Collector(int status = 204, bool hang = false) : status_(status), hang_(hang) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        received_.push_back({req.method, req.path, req.get_header_value("Content-Type"),
                             req.get_header_value("Authorization"), req.body});
      }
      // The request is recorded before the handler blocks, so Count() already shows it while the
      // client is still waiting for an answer that comes only on destruction or after 60 s.
      if (hang_) release_.WaitFor(60s);
      res.status = status_;
      res.set_content("{\"ignored\":true}", "application/json");
    };
    server_.Post(".*", record);
    server_.Get(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    waitFor([this] { return server_.is_running(); }, 10s);
  }
  // Cancels release_ before stopping so that a hanging handler can return and the server thread
  // can be joined.
  ~Collector() {
    release_.Cancel();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/api/v1/telemetry/install") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so callers can read it while the server thread keeps
  // appending.
  std::vector<ReceivedReport> Received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return received_.size();
  }

 private:
  int status_;
  bool hang_;
  CancelToken release_ = CancelToken::WithCancel({});
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const Received and Count can lock it.
  mutable std::mutex mu_;
  std::vector<ReceivedReport> received_;
};

// Parses with ordered_json, which keeps keys in document order; plain json sorts them, which would
// hide the order encode writes.
std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> keys;
  auto parsed = nlohmann::ordered_json::parse(body);
  for (auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Also true for an empty string, so callers check the length separately.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Pins hashID to one known digest and checks that even an empty identifier gives 64 lowercase hex
// characters.
TEST(InstallReportHashID, SaltsWithFixedPrefix) {
  EXPECT_EQ(hashID("0123456789abcdef0123456789abcdef"),
            "a5e69a1bc4302f6d77ae7e26c039d668095f27a69b917667170479236ff0493a");
  std::string empty = hashID("");
  EXPECT_EQ(empty.size(), 64u);
  EXPECT_TRUE(isLowerHex(empty));
}

// The first call creates .devid with 32 lowercase hex characters and returns its hash; a second
// call on the same folder returns the same hash and leaves the file's contents as they were.
TEST(InstallReportFingerprint, CreatesOwnerOnlyIdentifierAndKeepsIt) {
  Sandbox dir;
  std::string first = fingerprint({}, dir.path());
  std::string id = readFile(dir.path(".devid"));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(isLowerHex(id));
  EXPECT_EQ(first, hashID(id));
#ifndef _WIN32  // (on Windows the user's folders are private by their access lists)
  struct stat st {};
  ASSERT_EQ(stat(dir.path(".devid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Same folder, same identity, file untouched.
  EXPECT_EQ(fingerprint({}, dir.path()), first);
  EXPECT_EQ(readFile(dir.path(".devid")), id);
}

// Trimmed content shorter than 16 characters is replaced by a fresh 32-character identifier.
// Content of 16 or more is kept, hexadecimal or not, and hashed after trimming; the file keeps its
// whitespace, so "\t long enough identifier \n" hashes "long enough identifier".
TEST(InstallReportFingerprint, ReplacesShortIdentifiersAndKeepsLongOnes) {
  struct Case {
    const char* content;
    bool kept;
    const char* id;  // the identifier used when kept
  } cases[] = {
      {"0123456789abcde", false, ""},       // 15 characters
      {"  0123456789abcde \n", false, ""},  // 15 after trimming
      {"", false, ""},
      {"0123456789abcdef", true, "0123456789abcdef"},  // 16
      {"not-hex-at-all-!", true, "not-hex-at-all-!"},  // 16, not hexadecimal
      {"\t long enough identifier \n", true, "long enough identifier"},
  };
  for (const auto& c : cases) {
    Sandbox dir;
    // Written with 0644 so that the replaced case can show the new file comes out 0600.
    writeFile(dir.path(".devid"), c.content, 0644);
    std::string got = fingerprint({}, dir.path());
    std::string stored = readFile(dir.path(".devid"));
    if (c.kept) {
      EXPECT_EQ(got, hashID(c.id)) << c.content;
      EXPECT_EQ(stored, c.content) << "a kept identifier is not rewritten";
    } else {
      EXPECT_EQ(stored.size(), 32u) << c.content;
      EXPECT_TRUE(isLowerHex(stored)) << c.content;
      EXPECT_EQ(got, hashID(stored)) << c.content;
#ifndef _WIN32
      struct stat st {};
      ASSERT_EQ(stat(dir.path(".devid").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "a replaced identifier becomes owner-only";
#endif
    }
  }
}

// A folder that doesn't exist still yields a 64-character fingerprint, and fingerprint does not
// create that folder.
TEST(InstallReportFingerprint, UnwritableFolderStillGivesAFingerprint) {
  Sandbox dir;
  std::string missing = dir.path() + "/no/such/folder";
  std::string got = fingerprint({}, missing);
  EXPECT_EQ(got.size(), 64u);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(InstallReportEncode, KeepsKeyOrderAndLeavesOutEmptyValues) {
  Payload full{"fp", "Linux", "Debian GNU/Linux 12 (bookworm)", "amd64", "Xeon", 8, 16000, "box", "1.0.0"};
  std::string body = encode(full);
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"fingerprint", "os", "os_version", "arch", "cpu", "cpu_cores",
                                                    "ram_mb", "hostname", "app_version"}));
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["cpu_cores"], 8);
  EXPECT_EQ(j["ram_mb"], 16000);

  // Only fingerprint and os stay when everything else is empty, even when they are empty too.
  EXPECT_EQ(encode(Payload{}), R"({"fingerprint":"","os":""})");
  // Clearing these three drops exactly their keys while cpu_cores 8 stays, so a zero ram_mb counts
  // as empty.
  Payload partial = full;
  partial.os_version.clear();
  partial.cpu.clear();
  partial.ram_mb = 0;
  EXPECT_EQ(keysOf(encode(partial)),
            (std::vector<std::string>{"fingerprint", "os", "arch", "cpu_cores", "hostname", "app_version"}));

  // A host name that is not UTF-8 must not stop the report.
  Payload odd = full;
  // The byte 0xff never occurs in valid UTF-8; nlohmann's default dump throws on such strings, so
  // the check only asks that encode return something.
  odd.hostname = "box\xff";
  EXPECT_FALSE(encode(odd).empty());
}

// Checks only facts that hold on any test machine: the OS name, the fingerprint of the .devid that
// build writes, the version passed in, and positive core and memory counts.
TEST(InstallReportBuild, FillsTheSystemsFacts) {
  Sandbox dir;
  Payload p = build({}, dir.path(), "1.0.0");
#ifdef _WIN32
  EXPECT_EQ(p.os, "Windows");
#else
  EXPECT_EQ(p.os, "Linux");
#endif
  EXPECT_EQ(p.fingerprint, hashID(readFile(dir.path(".devid"))));
  EXPECT_EQ(p.app_version, "1.0.0");
  EXPECT_GT(p.cpu_cores, 0);
  EXPECT_GT(p.ram_mb, 0u);
  EXPECT_FALSE(p.os_version.empty());
}

// Trailing zeros of the fraction are dropped and a zero fraction disappears; the offset in seconds
// shifts the clock and prints as ±hh:mm. For example, 1000 ns prints .000001, and -16200 s prints
// -04:30 with the time moved back 4 h 30 min.
TEST(InstallReportTime, FormatsRfc3339WithNanoseconds) {
  struct Case {
    int64_t seconds;
    long nanos;
    long offset;
    const char* want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, 0, "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, 3 * 3600, "2023-11-15T01:13:20.123456789+03:00"},
      {1700000000, 1000, -(4 * 3600 + 30 * 60), "2023-11-14T17:43:20.000001-04:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339Nano(c.seconds, c.nanos, c.offset), c.want);
}

// Both variables are trimmed of surrounding whitespace, so "\tsecret " becomes "secret".
TEST(InstallReportEndpoint, EnvironmentTrimmedOverBuildDefaults) {
  ScopedEnv env;
  env.Set("KORVEL_TELEMETRY_URL", "  http://127.0.0.1:9/x \n");
  env.Set("KORVEL_TELEMETRY_TOKEN", "\tsecret ");
  auto to = EndpointFromEnvironment();
  EXPECT_EQ(to.url, "http://127.0.0.1:9/x");
  EXPECT_EQ(to.token, "secret");
  // Spaces only count as unset: the build-time defaults (empty in this build) apply.
  env.Set("KORVEL_TELEMETRY_URL", "   ");
  env.Set("KORVEL_TELEMETRY_TOKEN", "   ");
  to = EndpointFromEnvironment();
  EXPECT_EQ(to.url, "");
  EXPECT_EQ(to.token, "");
}

// The secret stays in this process: programs it starts never see it.
TEST(InstallReportEndpoint, TokenLeavesTheEnvironmentWhenTheAppIsMade) {
  ScopedEnv env;
  env.Set("KORVEL_TELEMETRY_TOKEN", " child-must-not-see ");
  {
    // Making an App is enough to remove the variable. The shell check starts a real child, where
    // "${VAR+set}" expands empty only when the variable is unset, not merely empty.
    App app;
    EXPECT_EQ(getenv("KORVEL_TELEMETRY_TOKEN"), nullptr);
#ifndef _WIN32
    EXPECT_EQ(std::system("test -z \"${KORVEL_TELEMETRY_TOKEN+set}\""), 0) << "a child inherited the token";
#endif
  }
  // Still there for the report that consent starts later.
  EXPECT_EQ(EndpointFromEnvironment().token, "child-must-not-see");
#ifndef _WIN32  // (Windows has no empty variables: setting one removes it)
  // An explicitly set empty variable wins over the token kept when the App was made, giving an
  // empty token.
  env.Set("KORVEL_TELEMETRY_TOKEN", "");
  EXPECT_EQ(EndpointFromEnvironment().token, "");
#endif
}

// Runs against a 204 and a 500 answer. Report succeeds either way with one POST per call, carrying
// the bearer token and JSON type, with fingerprint and os first and app_version last; two reports
// from one folder send the same fingerprint.
TEST(InstallReportSend, PostsOnceWithHeadersAndStableFingerprint) {
  Sandbox dir;
  for (int status : {204, 500}) {
    Collector server(status);
    Endpoint to{server.url(), "tok-123"};
    ASSERT_TRUE(Report({}, to, dir.path(), "1.0.0").ok());
    ASSERT_EQ(server.Count(), 1u) << "exactly one POST per report, whatever the answer";
    ASSERT_TRUE(Report({}, to, dir.path(), "1.0.0").ok());
    auto got = server.Received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/api/v1/telemetry/install");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(r.authorization, "Bearer tok-123");
      auto keys = keysOf(r.body);
      ASSERT_GE(keys.size(), 2u);
      EXPECT_EQ(keys[0], "fingerprint");
      EXPECT_EQ(keys[1], "os");
      EXPECT_EQ(keys.back(), "app_version");
    }
    auto body = nlohmann::json::parse(got[0].body);
#ifdef _WIN32
    EXPECT_EQ(body["os"], "Windows");
#else
    EXPECT_EQ(body["os"], "Linux");
#endif
    EXPECT_EQ(body["app_version"], "1.0.0");
    EXPECT_EQ(body["fingerprint"], hashID(readFile(dir.path(".devid"))));
    EXPECT_EQ(nlohmann::json::parse(got[1].body)["fingerprint"], body["fingerprint"]);
  }
}

// A missing token or URL fails before any request is made.
TEST(InstallReportSend, NothingGoesOutWithoutEndpointOrToken) {
  Sandbox dir;
  Collector server;
  EXPECT_FALSE(Report({}, Endpoint{server.url(), ""}, dir.path(), "1.0.0").ok());
  EXPECT_FALSE(Report({}, Endpoint{"", "tok"}, dir.path(), "1.0.0").ok());
  // Unusable endpoints end the report quietly.
  for (const char* bad : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    // URLs that can't be parsed, or that use other schemes such as file: and ftp:, fail too, and
    // their error text never contains the token.
    auto st = Report({}, Endpoint{bad, "tok-secret"}, dir.path(), "1.0.0");
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().message().find("tok-secret"), std::string::npos);
  }
  EXPECT_EQ(server.Count(), 0u);
}

// The exchange is abandoned after 6 s. Past those 6 s a silent server may cost
// only what an ordinary report costs on this machine now (measured, not guessed),
// not a second limit's worth.
TEST(InstallReportSend, SilentServerIsAbandonedAfterSixSeconds) {
  Sandbox dir;
  Collector answering(204);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Report({}, Endpoint{answering.url(), "tok"}, dir.path(), "1.0.0").ok());
  // Times an ordinary report to a prompt server, floored at 50 ms so that a very fast run doesn't
  // make the ratio below huge.
  auto baseline = std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - t0, 50ms);

  Collector server(204, /*hang=*/true);
  auto start = std::chrono::steady_clock::now();
  auto st = Report({}, Endpoint{server.url(), "tok"}, dir.path(), "1.0.0");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_GE(took, 6s - 10ms) << "given up before the limit";
  // The overrun past 6 s is counted in baseline units; for example, a 200 ms baseline allows up to
  // 2 s past the limit.
  double overrun = std::chrono::duration<double>(took - 6s) / baseline;
  EXPECT_LT(overrun, 10.0) << "past the limit by " << overrun << " ordinary reports ("
                           << std::chrono::duration<double>(baseline).count() << " s each)";
}

// StartInstallReport must return within 3 s even though the collector never answers; the request
// still arrives from the background with the token taken from the environment.
TEST(InstallReportStart, ReturnsAtOnceAndSendsInBackground) {
  Sandbox dir;
  ScopedEnv env;
  Collector silent(204, /*hang=*/true);
  env.Set("KORVEL_TELEMETRY_URL", silent.url());
  env.Set("KORVEL_TELEMETRY_TOKEN", "bg-token");
  auto start = std::chrono::steady_clock::now();
  StartInstallReport(dir.path(), "1.0.0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the caller never waits for the report";
  ASSERT_TRUE(waitFor([&] { return silent.Count() == 1; }, 20s));
  EXPECT_EQ(silent.Received()[0].authorization, "Bearer bg-token");
}

#ifndef _WIN32
// A report still on its way when the process ends is stopped and waited for
// before the libraries it uses are torn down. (A death test forks.)
TEST(InstallReportStart, ExitDuringAReportEndsItFirst) {
  // A fresh process, so that the report machinery sets itself up after the check below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the threadsafe style the child reruns the test from its start, so it makes its own
  // Sandbox and Collector, and Count() inside the block sees the request the child sent. Exit code
  // 5 means a report outlived exit; 6 means the request never arrived.
  Sandbox dir;
  Collector silent(204, /*hang=*/true);
  EXPECT_EXIT(
      {
        setenv("KORVEL_TELEMETRY_URL", silent.url().c_str(), 1);
        setenv("KORVEL_TELEMETRY_TOKEN", "exit-token", 1);
        // Registered first, so it runs last: after the report machinery's own exit step.
        std::atexit([] { _exit(InstallReportsRunning() == 0 ? 0 : 5); });
        StartInstallReport(dir.path(), "1.0.0");
        if (!waitFor([&] { return silent.Count() == 1; }, 20s)) _exit(6);
        std::exit(0);  // while the report waits for an answer
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// A report blocked on a silent server is counted as running; StopInstallReports must end it within
// 5 s and return true, taking the count from 1 to 0.
TEST(InstallReportStart, StopEndsAReportOnItsWay) {
  Sandbox dir;
  ScopedEnv env;
  Collector silent(204, /*hang=*/true);
  env.Set("KORVEL_TELEMETRY_URL", silent.url());
  env.Set("KORVEL_TELEMETRY_TOKEN", "stop-token");
  StartInstallReport(dir.path(), "1.0.0");
  ASSERT_TRUE(waitFor([&] { return silent.Count() == 1; }, 20s));
  EXPECT_EQ(InstallReportsRunning(), 1);
  EXPECT_TRUE(StopInstallReports(5s)) << "the transfer did not notice the stop";
  EXPECT_EQ(InstallReportsRunning(), 0);
}

// The application's two calls: nothing at a start-up without consent, one report
// when consent is given, and one at every later start while it stands.
TEST(InstallReportApp, SentOnConsentAndAtLaterStarts) {
  // Points the home and configuration folders into the sandbox, so the App keeps its settings and
  // .devid there, where the test reads them later.
  Sandbox root;
  ScopedEnv env;
#ifdef _WIN32
  env.Set("USERPROFILE", root.path());
  env.Set("APPDATA", root.path("config"));
#else
  env.Set("HOME", root.path());
  env.Set("XDG_CONFIG_HOME", root.path() + "/config");
#endif
  Collector server;
  env.Set("KORVEL_TELEMETRY_URL", server.url());
  env.Set("KORVEL_TELEMETRY_TOKEN", "app-token");
  NullHost host;
  {
    App app;
    app.Startup(host);
    ASSERT_NE(app.Store(), nullptr);
    // Accepting consent sends the first report; the second App's Startup sends the other one
    // because the first App stored the consent.
    ASSERT_TRUE(app.Call("AcceptConsent", nlohmann::json::array()).ok());
    ASSERT_TRUE(waitFor([&] { return server.Count() >= 1; }, 20s));
    app.Shutdown();
  }
  {
    App again;
    again.Startup(host);
    ASSERT_TRUE(waitFor([&] { return server.Count() >= 2; }, 20s));
    again.Shutdown();
  }
  auto got = server.Received();
  ASSERT_EQ(got.size(), 2u) << "no report from the start-up without consent, one per later call";
  std::string devid = readFile(root.path("config/Korvel/.devid"));
  for (const auto& r : got) {
    EXPECT_EQ(r.authorization, "Bearer app-token");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["fingerprint"], hashID(devid));
    EXPECT_EQ(body["app_version"], "1.0.0");
  }
}

}  // namespace
}  // namespace korvel::app::telemetry
