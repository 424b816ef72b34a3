/*
 * Exercises the page server end to end through the sign-in fixture: bound calls over /api/call and
 * their status codes, the served runtime script and page, refusal of requests whose cookie, token,
 * host, origin or fetch site is off, single-use sign-in addresses, security headers, and ordered
 * delivery through the event stream. Each fixture test starts a server and signs in before its
 * body runs, so cookie and token are already valid, and the quits counter shows whether any
 * request reached the quit hook. Two tests need no server: one parses the format table out of
 * RuntimeScript, the other drives ShellHost dialogs.
 */
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error_kind.h"
#include "app/media_library.h"
#include "app/version.h"
#include "core/formats.h"
#include "server_fixture.h"
#include "shell/runtime_script.h"
#include "shell/shell_host.h"
#include "support/env.h"

namespace korvel::shell::testing {
namespace {

using json = nlohmann::json;

// Adds nothing to the fixture: default limits, a started server and one signed-in session per
// test.
class ShellServerTest : public ServerFixture {};

// Status codes tell the outcomes apart: 200 carries the JSON result, 500 the error text as the
// bare body, 404 an unknown method name, 400 arguments that are not a JSON array.
TEST_F(ShellServerTest, BoundCallAnswersResultOrErrorText) {
  Sandbox dir;
  auto file = dir.Write("a.txt", "x");
  auto ok = Call("FileExists", json::array({file}).dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), true);

  // The folder exists but FileExists still answers false for it, so the call does not report a
  // folder as a file.
  auto folder = Call("FileExists", json::array({dir.path()}).dump());
  ASSERT_TRUE(folder);
  EXPECT_EQ(json::parse(folder->body), false);

  // OpenFile with no arguments fails, and its message comes back word for word with status 500.
  auto failed = Call("OpenFile", "[]");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "argument 1 is missing");

  auto unknown = Call("NoSuchMethod", "[]");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // An object where the argument array belongs is a malformed request (400), kept apart from a
  // method's own failure (500).
  auto not_array = Call("FileExists", "{\"a\":1}");
  ASSERT_TRUE(not_array);
  EXPECT_EQ(not_array->status, 400);
}

TEST_F(ShellServerTest, RuntimeScriptOffersEveryBoundMethodAndTheBridge) {
  auto res = Client().Get("/korvel-runtime.js", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // Each name is only searched for as a substring of the script, so this list has to follow the
  // methods the server binds; a name contained in a longer one would pass on its own.
  for (const char* name : {"Probe",          "StartDownload",      "CancelDownload", "ConvertLocal",
                           "ListProfiles",   "ActiveProfile",      "CreateProfile",  "SwitchProfile",
                           "RenameProfile",  "DeleteProfile",      "ListHistory",    "DeleteHistoryItem",
                           "ClearHistory",   "ConsentAccepted",    "AcceptConsent",  "ClearProfile",
                           "GetDownloadDir", "ChooseDownloadDir",  "FileExists",     "OpenFile",
                           "RevealInFolder", "OpenDownloadFolder", "ListLibrary",    "OpenMediaFile",
                           "Thumbnail",      "MediaCardInfo",      "EventsOn",       "BrowserOpenURL",
                           "ToggleMaximise", "IsMaximised",        "Minimise",       "Quit"}) {
    EXPECT_NE(res->body.find(name), std::string::npos) << name;
  }
}

// The page takes its formats from the program's table, nothing of its own.
TEST(RuntimeScript, CarriesTheFormatTable) {
  // One bound name is enough here, since only the format table and the version are read out of the
  // script.
  const std::string script = RuntimeScript({"Probe"}, false);
  const std::string mark = "const FORMATS = ";
  auto start = script.find(mark);
  ASSERT_NE(start, std::string::npos);
  start += mark.size();
  // The slice stops at the first semicolon that ends a line after the mark, so the served JSON
  // must hold no such semicolon inside it.
  auto end = script.find(";\n", start);
  ASSERT_NE(end, std::string::npos);
  auto served = nlohmann::json::parse(script.substr(start, end - start));
  ASSERT_EQ(served.size(), KnownFormats().size());
  for (size_t i = 0; i < served.size(); ++i) {
    const KnownFormat& f = KnownFormats()[i];
    EXPECT_EQ(served[i]["id"], f.id);
    EXPECT_EQ(served[i]["kind"], f.kind);
    // An entry may leave out height or bitrate; a missing one reads as 0 and must then be 0 in the
    // program's table too.
    EXPECT_EQ(served[i].value("height", int64_t{0}), f.height) << f.id;
    EXPECT_EQ(served[i].value("bitrate", int64_t{0}), f.bitrate) << f.id;
    EXPECT_EQ(served[i]["label"], f.label);
  }
  // And the version the program names itself by.
  EXPECT_NE(script.find("const VERSION = \"" + std::string(app::kAppVersion) + "\";"), std::string::npos);
}

// Every case posts to the quit endpoint, whose effect is easy to see: each must get 403 with no
// CORS allow header, and quits staying 0 shows none of them ran.
TEST_F(ShellServerTest, ForeignRequestsAreRefusedAndRunNothing) {
  std::string port = std::to_string(server.Port());
  struct Case {
    const char* what;
    std::string method;
    httplib::Headers headers;
  };
  // Auth(...) adds the valid cookie and token to the one named header, so each of those cases
  // fails on that header alone; "token twice" is refused although both copies are right.
  std::vector<Case> cases = {
      {"nothing", "POST", {}},
      {"wrong secret", "POST", {{"Cookie", "korvel_" + port + "=00"}, {kTokenHeaderName, token}}},
      // A leaked cookie alone (it goes to every port of the host) opens nothing.
      {"cookie without token", "POST", {{"Cookie", cookie}}},
      {"wrong token", "POST", {{"Cookie", cookie}, {kTokenHeaderName, std::string(64, '0')}}},
      {"token twice", "POST", {{"Cookie", cookie}, {kTokenHeaderName, token}, {kTokenHeaderName, token}}},
      {"token without cookie", "POST", {{kTokenHeaderName, token}}},
      {"foreign host", "POST", Auth({{"Host", "evil.example:" + port}})},
      {"other port", "POST", Auth({{"Host", "127.0.0.1:1"}})},
      {"foreign origin", "POST", Auth({{"Origin", "http://evil.example"}})},
      {"other local origin", "POST", Auth({{"Origin", "http://127.0.0.1:1"}})},
      {"cross-site fetch", "POST", Auth({{"Sec-Fetch-Site", "cross-site"}})},
      {"same-site fetch", "POST", Auth({{"Sec-Fetch-Site", "same-site"}})},
      {"preflight", "OPTIONS", Auth({{"Origin", "http://evil.example"}})},
  };
  for (const auto& c : cases) {
    // The request is built by hand so that OPTIONS and any header set go out through Client().send
    // unchanged.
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
  // Local files need a link signed for their path, whatever else is known.
  Sandbox dir;
  auto file = dir.Write("a.txt", "secret words");
  auto other = dir.Write("b.txt", "other");
  // The &sig= part of this valid link for b.txt is grafted onto a.txt's link below, so a signature
  // must be bound to its path, not merely well formed.
  auto signed_other = server.SignedMediaLink(other);
  for (const std::string& target : {app::MediaLink(file), app::MediaLink(file) + "&sig=" + std::string(64, 'a'),
                                    app::MediaLink(file) + signed_other.substr(signed_other.find("&sig="))}) {
    auto media = Client().Get(target.c_str(), Auth());
    ASSERT_TRUE(media) << target;
    EXPECT_EQ(media->status, 403) << target;
    // The body is searched for the file's text so that no refusal leaks its content.
    EXPECT_EQ(media->body.find("secret"), std::string::npos);
  }
  // A correctly signed link still needs the session: with a wrong cookie value it gets 403.
  auto cookie_only = Client().Get(server.SignedMediaLink(file).c_str(), {{"Cookie", "korvel_" + port + "=00"}});
  ASSERT_TRUE(cookie_only);
  EXPECT_EQ(cookie_only->status, 403);
  EXPECT_EQ(quits.load(), 0);

  // The page itself, with its own origin, gets in.
  auto own = Client().Post("/api/window/quit",
                           Auth({{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}), "[]",
                           "application/json");
  // With a matching Origin and a same-origin fetch site the very same request goes through and
  // quits reaches 1, so the refusals above came from the cases' headers.
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(ShellServerTest, SignInAddressWorksOnceAndOnlyByGet) {
  auto address = server.NewSignInAddress();
  auto target = address.substr(address.find("/auth"));
  // These methods are refused and do not use up the address, since the GET that follows still
  // signs in.
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    httplib::Request req;
    req.method = method;
    req.path = target;
    auto res = Client().send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 403) << method;
  }
  // A fresh address yields the same cookie and token the fixture got from its own address, so both
  // belong to the server rather than to one address.
  auto first = SignIn(address);
  EXPECT_EQ(first.cookie, cookie);
  EXPECT_EQ(first.token, token);
  // A second use is refused, as is the address with its last character changed to '0'.
  EXPECT_TRUE(SignIn(address).cookie.empty());
  EXPECT_TRUE(SignIn(address.substr(0, address.size() - 1) + "0").cookie.empty());
}

// A browser that may not open the page is told in Russian how to get back to
// Korvel's window; what a script asks for stays a bare refusal.
TEST_F(ShellServerTest, APageThatMayNotOpenSaysHowToGetBack) {
  // The address is spent here so that the first case meets an already used one.
  auto address = server.NewSignInAddress();
  auto used = address.substr(address.find("/auth"));
  SignIn(address);
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    bool page;
  } cases[] = {
      {"used sign-in address", used, {}, true},
      {"the page without its cookie", "/", {}, true},
      {"the page from another browser", "/index.html", {{"Cookie", "korvel_1=00"}}, true},
      {"a navigation to another path", "/history", {{"Sec-Fetch-Dest", "document"}}, true},
      {"a script's file", "/main.js", {}, false},
      {"an event stream", "/api/events", {{"Sec-Fetch-Dest", "document"}}, false},
  };
  for (const auto& c : cases) {
    auto res = Client().Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    // Sec-Fetch-Dest: document gets the HTML help page for /history but only the bare text for
    // /api/events, so the choice rests on the path as well as on that header.
    if (c.page) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.what;
      // The help page is checked by two fixed strings and by a policy that names no script-src.
      EXPECT_NE(res->body.find("Этот адрес Korvel уже использован"), std::string::npos) << c.what;
      EXPECT_NE(res->body.find("korvel --browser"), std::string::npos) << c.what;
      EXPECT_EQ(res->get_header_value("Content-Security-Policy").find("script-src"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(res->body, "forbidden\n") << c.what;
    }
  }
}

// Only the cookie is sent, no token, and the page and script must still come back; neither body
// may hold the token or the cookie's value, so a page anyone can read hands over no call
// credentials.
TEST_F(ShellServerTest, RuntimeScriptAndPageCarryNoSecret) {
  for (const char* path : {"/", "/korvel-runtime.js", "/index.html"}) {
    auto res = Client().Get(path, {{"Cookie", cookie}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body.find(token), std::string::npos) << path;
    // cookie is "name=value"; only the part after '=' is the secret looked for.
    EXPECT_EQ(res->body.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << path;
  }
  auto res = Client().Get("/", Auth());
  ASSERT_TRUE(res);
  auto policy = res->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("img-src 'self' data: blob: https:;"), std::string::npos) << policy;
}

TEST_F(ShellServerTest, AnswersCarrySecurityHeaders) {
  // The media path names a file that does not exist, so an error answer must carry the same
  // headers as a page.
  for (const char* path : {"/", "/korvel-runtime.js", "/media?path=%2Fnone"}) {
    auto res = Client().Get(path, Auth());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
}

// Four threads publish 200 events each; jobs may interleave, but within each job the reader must
// see seq 0, 1, ... 199 in order with none lost.
TEST_F(ShellServerTest, EventsFromManyThreadsArriveInOrderPerJob) {
  constexpr int kJobs = 4, kEach = 200;
  std::mutex mu;
  std::map<int, std::vector<int>> seen;
  std::string buffer;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};

  // The reader splits the server-sent stream into frames at a blank line and keeps only "data: "
  // frames named dl:state; buffer is touched on this thread only, seen and received under mu and
  // atomically.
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
      // Returning false ends the stream, but this runs only when data arrives, hence the wake-up
      // event published after stop is set.
      return !stop.load();
    });
  });
  // Events published before the subscription exists would be lost, so the workers start only once
  // one subscriber is counted.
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
  // This event lands under seen[-1], which the checks below never read.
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
  // The page refers to the runtime script by name, so the two are served together.
  EXPECT_NE(res->body.find("korvel-runtime.js"), std::string::npos);
}

}  // namespace
}  // namespace korvel::shell::testing

namespace korvel::shell::testing {
namespace {

TEST(ShellHostTest, DialogsComeAndGoWithTheWindow) {
  EventHub hub;
  ShellHost host(hub);
  // Whatever the environment says, nothing answers a dialog without a window.
  {
    // Even with the environment variable offering an answer, no dialog answers before SetDialogs
    // gives the host a window.
    korvel::testing::ScopedEnv answer("KORVEL_TEST_DIALOG_ANSWER", "/tmp/chosen");
    auto folder = host.ChooseFolder("Куда сохранять файлы");
    ASSERT_FALSE(folder.ok());
    // The page types the folder instead when told so by the kind, never by the wording.
    EXPECT_EQ(app::ErrorKindOf(folder.error()), "no_window");
    EXPECT_FALSE(host.ChooseFile("x").ok());
  }

  Dialogs dialogs;
  dialogs.choose_file = [](const std::string& title) -> Result<std::string> { return "/picked/" + title; };
  // An empty string is how a cancelled choice comes back: ok, not an error.
  dialogs.choose_folder = [](const std::string&) -> Result<std::string> { return std::string(); };  // cancelled
  host.SetDialogs(dialogs);
  auto picked = host.ChooseFile("x");
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(*picked, "/picked/x");
  EXPECT_EQ(*host.ChooseFolder("t"), "");

  // Empty Dialogs put the host back into the no-window state, so ChooseFile fails again.
  host.SetDialogs({});  // the window closed
  EXPECT_FALSE(host.ChooseFile("x").ok());
}

}  // namespace
}  // namespace korvel::shell::testing
