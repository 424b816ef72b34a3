// "korvel --serve" as a user starts it: the address it prints must lead to a
// page whose first calls find the store open, even when opening it is slow.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/runtime_script.h"
#include "shell_test_util.h"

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

}  // namespace
}  // namespace korvel::shell::testing
