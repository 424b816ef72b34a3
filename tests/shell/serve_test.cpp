// "korvel --serve" as a user starts it: the address it prints must lead to a
// page whose first calls find the store open, even when opening it is slow.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/runtime_script.h"
#include "shell_test_util.h"
#include "support/wait.h"

namespace korvel::shell::testing {
namespace {

TEST(ServeProgram, AddressIsPrintedOnlyOnceTheStoreIsOpen) {
  Sandbox dir;
  std::string config = dir.path() + "/config";
  std::filesystem::create_directories(config + "/Korvel");
  std::filesystem::create_directories(dir.path() + "/home");

  // Another connection holds the database locked for a while, so opening the
  // store waits.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((config + "/Korvel/korvel.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("HOME", (dir.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("KORVEL_TELEMETRY_URL", "http://127.0.0.1:9/report", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(KORVEL_PROGRAM, KORVEL_PROGRAM, "--serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::thread release([db] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  auto at = line.find("http://");
  ASSERT_NE(at, std::string::npos) << line;
  std::string address = line.substr(at);
  std::string base = address.substr(0, address.find("/auth"));
  httplib::Client client(base);
  auto signin = client.Get(address.substr(address.find("/auth")).c_str());
  ASSERT_TRUE(signin);
  ASSERT_EQ(signin->status, 200);
  std::string cookie = signin->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  std::string mark = std::string(kTokenStorageKey) + "\", \"";
  std::string token = signin->body.substr(signin->body.find(mark) + mark.size(), 64);

  auto res =
      client.Post("/api/call/ListProfiles", {{"Cookie", cookie}, {kTokenHeaderName, token}}, "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  release.join();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A Korvel program of the test with its own home, config folder and PATH;
// standard output and error go to files in the sandbox.
struct Program {
  pid_t pid = -1;
  std::string out, err;
};

Program startKorvel(const Sandbox& dir, const std::string& name, const std::vector<std::string>& args) {
  Program p{-1, dir.path() + "/" + name + ".out", dir.path() + "/" + name + ".err"};
  p.pid = ::fork();
  if (p.pid == 0) {
    std::freopen(p.out.c_str(), "w", stdout);
    std::freopen(p.err.c_str(), "w", stderr);
    ::setenv("HOME", (dir.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    ::setenv("PATH", (dir.path() + "/bin:" + std::getenv("PATH")).c_str(), 1);
    ::setenv("KORVEL_TELEMETRY_URL", "http://127.0.0.1:9/report", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv{const_cast<char*>(KORVEL_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KORVEL_PROGRAM, argv.data());
    ::_exit(127);
  }
  return p;
}

// The exit status, or -1 when the program is still running after `timeout`.
int waitExit(const Program& p, std::chrono::milliseconds timeout) {
  int status = 0;
  bool ended = korvel::testing::waitFor([&] { return ::waitpid(p.pid, &status, WNOHANG) == p.pid; }, timeout);
  if (!ended) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string waitForAddress(const Program& p) {
  std::string text;
  korvel::testing::waitFor(
      [&] {
        text = readFile(p.out);
        return text.find('\n') != std::string::npos;
      },
      std::chrono::seconds(30));
  auto at = text.find("http://");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST(ServeProgram, OneKorvelPerDataFolder) {
  Sandbox dir;
  std::filesystem::create_directories(dir.path() + "/home");
  std::filesystem::create_directories(dir.path() + "/config");
  std::filesystem::create_directories(dir.path() + "/bin");
  // The "browser" records what it was asked to open.
  std::string opened = dir.path() + "/opened";
  {
    std::ofstream open(dir.path() + "/bin/xdg-open");
    open << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  }
  std::filesystem::permissions(dir.path() + "/bin/xdg-open", std::filesystem::perms::owner_all);

  Program first = startKorvel(dir, "first", {"--serve"});
  std::string address = waitForAddress(first);
  ASSERT_FALSE(address.empty()) << readFile(first.err);
  std::string origin = address.substr(0, address.find("/auth"));

  // A second server and a command-line job are refused: they would share the job list.
  struct Refused {
    const char* name;
    std::vector<std::string> args;
  } refused[] = {{"serve", {"--serve"}}, {"convert", {"convert", dir.path() + "/missing.mkv", "-f", "a128"}}};
  for (const auto& r : refused) {
    Program second = startKorvel(dir, r.name, r.args);
    EXPECT_EQ(waitExit(second, std::chrono::seconds(20)), 1) << r.name;
    EXPECT_NE(readFile(second.err).find("already running"), std::string::npos)
        << r.name << ": " << readFile(second.err);
    EXPECT_EQ(readFile(second.out), "") << r.name;
  }

  // A second window start hands over: the first opens its page again, on its
  // own server, and the second ends at once without serving.
  Program window = startKorvel(dir, "window", {});
  EXPECT_EQ(waitExit(window, std::chrono::seconds(20)), 0) << readFile(window.err);
  EXPECT_EQ(readFile(window.out), "");
  std::string hand_over;
  ASSERT_TRUE(korvel::testing::waitFor(
      [&] {
        hand_over = readFile(opened);
        return !hand_over.empty();
      },
      std::chrono::seconds(10)));
  hand_over = hand_over.substr(0, hand_over.find('\n'));
  if (hand_over.rfind("file://", 0) == 0) hand_over = hand_over.substr(7);
  EXPECT_NE(readFile(hand_over).find(origin + "/auth"), std::string::npos) << hand_over;
  // The sign-in address in it is the user's alone.
  EXPECT_EQ(std::filesystem::status(hand_over).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(hand_over).parent_path()).permissions(),
            std::filesystem::perms::owner_all);

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(waitExit(first, std::chrono::seconds(20)), 0);
  // The lock went with the process.
  Program again = startKorvel(dir, "again", {"--serve"});
  EXPECT_FALSE(waitForAddress(again).empty()) << readFile(again.err);
  // The terminal going away ends it as cleanly as TERM.
  ::kill(again.pid, SIGHUP);
  EXPECT_EQ(waitExit(again, std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace korvel::shell::testing
