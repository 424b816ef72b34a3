#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "shell/shell_host.h"

namespace korvel::shell::testing {
namespace {

using json = nlohmann::json;

class ShellServerTest : public ServerFixture {};

TEST_F(ShellServerTest, BoundCallAnswersResultOrErrorText) {
  TempFolder dir;
  auto file = dir.Write("a.txt", "x");
  auto ok = Call("FileExists", json::array({file}).dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), true);

  auto folder = Call("FileExists", json::array({dir.path()}).dump());
  ASSERT_TRUE(folder);
  EXPECT_EQ(json::parse(folder->body), false);

  auto failed = Call("OpenFile", "[]");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "argument 1 is missing");

  auto unknown = Call("NoSuchMethod", "[]");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto not_array = Call("FileExists", "{\"a\":1}");
  ASSERT_TRUE(not_array);
  EXPECT_EQ(not_array->status, 400);
}

TEST_F(ShellServerTest, RuntimeScriptOffersEveryBoundMethodAndTheBridge) {
  auto res = Client().Get("/korvel-runtime.js", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  for (const char* name :
       {"Probe", "StartDownload", "CancelDownload", "ConvertLocal", "ListProfiles", "ActiveProfile", "CreateProfile",
        "SwitchProfile", "RenameProfile", "DeleteProfile", "ListHistory", "DeleteHistoryItem", "ClearHistory",
        "ConsentAccepted", "AcceptConsent", "ClearProfile", "GetDownloadDir", "ChooseDownloadDir", "FileExists",
        "OpenFile", "RevealInFolder", "OpenDownloadFolder", "ListLibrary", "OpenMediaFile", "Thumbnail",
        "MediaCardInfo", "EventsOn", "BrowserOpenURL", "ToggleMaximise", "IsMaximised", "Minimise", "Quit"}) {
    EXPECT_NE(res->body.find(name), std::string::npos) << name;
  }
}

TEST_F(ShellServerTest, ForeignRequestsAreRefusedAndRunNothing) {
  std::string port = std::to_string(server.Port());
  struct Case {
    const char* what;
    std::string method;
    httplib::Headers headers;
  };
  std::vector<Case> cases = {
      {"no session cookie", "POST", {}},
      {"wrong secret", "POST", {{"Cookie", "korvel_" + port + "=00"}}},
      {"foreign host", "POST", {{"Cookie", cookie}, {"Host", "evil.example:" + port}}},
      {"other port", "POST", {{"Cookie", cookie}, {"Host", "127.0.0.1:1"}}},
      {"foreign origin", "POST", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"other local origin", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}},
      {"cross-site fetch", "POST", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}},
      {"same-site fetch", "POST", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}},
      {"preflight", "OPTIONS", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = "/api/window/quit";
    req.headers = c.headers;
    req.body = "[]";
    req.set_header("Content-Type", "application/json");
    auto res = Client().send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
  }
  auto media = Client().Get("/media?path=%2Fetc%2Fhostname");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->status, 403);
  EXPECT_EQ(quits.load(), 0);

  // The page itself, with its own origin, gets in.
  auto own = Client().Post("/api/window/quit", Auth({{"Origin", "http://127.0.0.1:" + port},
                                                     {"Sec-Fetch-Site", "same-origin"}}),
                           "[]", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(ShellServerTest, SignInAddressWorksOnce) {
  auto address = server.NewSignInAddress();
  EXPECT_FALSE(SignIn(address).empty());
  EXPECT_TRUE(SignIn(address).empty());
  EXPECT_TRUE(SignIn(address.substr(0, address.size() - 1) + "0").empty());
}

TEST_F(ShellServerTest, AnswersCarrySecurityHeaders) {
  for (const char* path : {"/", "/korvel-runtime.js", "/media?path=%2Fnone"}) {
    auto res = Client().Get(path, Auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(ShellServerTest, EventsFromManyThreadsArriveInOrderPerJob) {
  constexpr int kJobs = 4, kEach = 200;
  std::mutex mu;
  std::map<int, std::vector<int>> seen;
  std::string buffer;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};

  std::thread reader([&] {
    auto c = Client();
    c.Get("/api/events", Auth(), [&](const char* data, size_t len) {
      buffer.append(data, len);
      size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (frame.rfind("data: ", 0) != 0) continue;
        auto msg = json::parse(frame.substr(6), nullptr, false);
        if (msg.is_discarded() || msg["name"] != "dl:state") continue;
        std::lock_guard lk(mu);
        seen[msg["data"]["job"].get<int>()].push_back(msg["data"]["seq"].get<int>());
        ++received;
      }
      return !stop.load();
    });
  });
  ASSERT_TRUE(waitFor([&] { return server.Events().SubscriberCount() == 1; }, std::chrono::seconds(5)));

  // Bound calls keep working while the stream is open.
  auto call = Call("FileExists", "[\"\"]");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->body, "false");

  std::vector<std::thread> workers;
  for (int job = 0; job < kJobs; ++job) {
    workers.emplace_back([&, job] {
      for (int seq = 0; seq < kEach; ++seq) server.Events().Publish("dl:state", {{"job", job}, {"seq", seq}});
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_TRUE(waitFor([&] { return received.load() == kJobs * kEach; }, std::chrono::seconds(10)));
  stop = true;
  server.Events().Publish("dl:state", {{"job", -1}, {"seq", 0}});  // wakes the reader so it can stop
  reader.join();

  std::lock_guard lk(mu);
  for (int job = 0; job < kJobs; ++job) {
    ASSERT_EQ(seen[job].size(), static_cast<size_t>(kEach)) << job;
    for (int seq = 0; seq < kEach; ++seq) EXPECT_EQ(seen[job][seq], seq) << job;
  }
}

TEST_F(ShellServerTest, PageAssetsAreServedFromTheProgram) {
  auto res = Client().Get("/", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("korvel-runtime.js"), std::string::npos);
}

}  // namespace
}  // namespace korvel::shell::testing

namespace korvel::shell::testing {
namespace {

TEST(ShellHostTest, DialogsUseTheTestAnswerOrTheWindow) {
  EventHub hub;
  ShellHost headless(hub, Dialogs{});
  ::unsetenv("KORVEL_TEST_DIALOG_ANSWER");
  EXPECT_FALSE(headless.ChooseFolder("Куда сохранять файлы").ok());

  Dialogs dialogs;
  dialogs.choose_file = [](const std::string& title) -> Result<std::string> { return "/picked/" + title; };
  ShellHost windowed(hub, dialogs);
  auto picked = windowed.ChooseFile("x");
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(*picked, "/picked/x");

  ::setenv("KORVEL_TEST_DIALOG_ANSWER", "/tmp/chosen", 1);
  EXPECT_EQ(*headless.ChooseFolder("t"), "/tmp/chosen");
  ::setenv("KORVEL_TEST_DIALOG_ANSWER", "", 1);
  EXPECT_EQ(*windowed.ChooseFile("t"), "");  // cancelled
  ::unsetenv("KORVEL_TEST_DIALOG_ANSWER");
}

}  // namespace
}  // namespace korvel::shell::testing
