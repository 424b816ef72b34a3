// The page server under the requests anyone on this machine can send without
// a session: oversized heads, bodies nobody asked for, and crowds of slow
// connections. Every attack here is bounded in size, count and time, and goes
// to the loopback address only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "server_fixture.h"
#include "support/sanitizers.h"

namespace korvel::shell::testing {
namespace {

using Clock = std::chrono::steady_clock;

ServerLimits smallLimits() {
  ServerLimits l;
  l.max_connections = 8;
  l.request_deadline = std::chrono::milliseconds(1500);
  return l;
}

// A raw connection to the server, for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends as much of `data` as the server takes; the count sent.
  size_t Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Everything until the server closes (or `limit` passes); `closed` tells which.
  std::string ReadAll(std::chrono::milliseconds limit, bool& closed) {
    std::string out;
    closed = false;
    auto end = Clock::now() + limit;
    char buf[8192];
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

size_t answersIn(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

class ServerLimitsTest : public ServerFixture {
 protected:
  ServerLimitsTest() : ServerFixture(smallLimits()) {}
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"; }
};

TEST_F(ServerLimitsTest, OversizedHeadsAreRefusedUnreadAndClosed) {
  std::string many_headers, long_header = "X-Long: " + std::string(64 * 1024, 'a') + "\r\n";
  for (int i = 0; i < 200; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"request line", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n" + host() + "\r\n", 414},
      {"header count", "GET / HTTP/1.1\r\n" + host() + many_headers + "\r\n", 431},
      {"header size", "GET / HTTP/1.1\r\n" + host() + long_header + "\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.connected()) << c.what;
    conn.Send(c.request);
    bool closed = false;
    auto answer = conn.ReadAll(std::chrono::seconds(5), closed);
    EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer.substr(0, 80);
    EXPECT_TRUE(closed) << c.what;
  }
  // A head that never ends is cut off once far more than the limit has come:
  // the server stops reading, it does not keep taking bytes.
  RawConnection flood(server.Port());
  size_t taken = flood.Send("GET /" + std::string(64u << 20, 'a'));
  EXPECT_LT(taken, 48u << 20);
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(ServerLimitsTest, RefusedRequestGetsOneAnswerAndItsBodyIsNeverParsed) {
  std::string inner = "POST /api/window/quit HTTP/1.1\r\n" + host() + "Cookie: " + cookie + "\r\n" + kTokenHeaderName +
                      ": " + token + "\r\nContent-Length: 2\r\n\r\n[]";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"call without session",
       "POST /api/window/quit HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
           inner,
       403},
      {"chunked POST to sign-in",
       "POST /auth?code=00 HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n" + "100000\r\n" +
           std::string(4096, 'a'),
       403},
      {"GET to sign-in with a body",
       "GET /auth?code=00 HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
           inner,
       403},
      {"pipelined behind a refusal", "GET /korvel-runtime.js HTTP/1.1\r\n" + host() + "\r\n" + inner, 403},
      // A leaked cookie alone must not hold a place while a body trickles in.
      {"cookie only, a body that never ends",
       "POST / HTTP/1.1\r\n" + host() + "Cookie: " + cookie +
           "\r\nContent-Length: " + std::to_string(inner.size() + 1) + "\r\n\r\n" + inner,
       403},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.connected()) << c.what;
    conn.Send(c.request);
    bool closed = false;
    auto answer = conn.ReadAll(std::chrono::seconds(5), closed);
    EXPECT_EQ(statusOf(answer), c.status) << c.what;
    EXPECT_EQ(answersIn(answer), 1u) << c.what;
    EXPECT_TRUE(closed) << c.what;
  }
  EXPECT_EQ(quits.load(), 0);

  // The page's own request still gets one answer and a closed connection.
  RawConnection own(server.Port());
  own.Send(inner + "GET / HTTP/1.1\r\n" + host() + "\r\n");
  bool closed = false;
  auto answer = own.ReadAll(std::chrono::seconds(5), closed);
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(answersIn(answer), 1u);
  EXPECT_TRUE(closed);
  EXPECT_EQ(quits.load(), 1);
}

// A body is read no further than a bound call's may be, also when it comes in
// chunks or runs to the close (the library bounds only a stated length).
TEST_F(ServerLimitsTest, BodyWithoutALengthStopsAtTheBodyLimit) {
  const std::string head = "POST /api/call/FileExists HTTP/1.1\r\n" + host() + "Cookie: " + cookie + "\r\n" +
                           kTokenHeaderName + ": " + token + "\r\n";
  std::string chunks;
  for (int i = 0; i < 64; ++i) chunks += "100000\r\n" + std::string(1u << 20, 'a') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  std::vector<Case> cases = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
      {"to the close", head + "\r\n" + std::string(64u << 20, 'a')},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.connected()) << c.what;
    size_t taken = conn.Send(c.request);
    EXPECT_LT(taken, 48u << 20) << c.what;
  }
}

// Starting a channel's videos hands the whole listing back: megabytes of
// arguments from the page's own call are taken, not refused as too large.
TEST_F(ServerLimitsTest, AChannelsWholeListingFitsInACall) {
  auto res = Call("FileExists", nlohmann::json::array({std::string(6u << 20, 'a')}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerLimitsTest, SlowHeadIsCutAtTheDeadline) {
  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.connected());
  conn.Send("GET / HTTP/1.1\r\n");
  bool closed = false;
  std::string answer;
  // One header line every 200 ms: never idle for long, never finished.
  for (int i = 0; i < 40 && !closed; ++i) {
    conn.Send("X-" + std::to_string(i) + ": 1\r\n");
    answer += conn.ReadAll(std::chrono::milliseconds(200), closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusOf(answer), 408);
}

TEST_F(ServerLimitsTest, CrowdOfSlowConnectionsDoesNotKeepThePageOut) {
  constexpr int kSlow = 100;  // far more than the 8 places
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < kSlow; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(server.Port()));
    crowd.back()->Send("GET / HTTP/1.1\r\n" + host());
  }
  auto start = Clock::now();
  auto res = Call("FileExists", "[\"\"]");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "false");
  std::printf("call answered in %lld ms beside %d slow connections\n", static_cast<long long>(took.count()), kSlow);
  // Pushed-out connections close on their own threads; give them a moment.
  EXPECT_TRUE(
      waitFor([&] { return server.OpenConnections() <= smallLimits().max_connections + 1; }, std::chrono::seconds(5)))
      << server.OpenConnections() << " connections open";
}

TEST_F(ServerLimitsTest, EveryPlaceBusyAnsweringRefusesTheNextConnection) {
  std::vector<std::unique_ptr<RawConnection>> streams;
  std::string open = "GET /api/events HTTP/1.1\r\n" + host() + "Cookie: " + cookie + "\r\n" + kTokenHeaderName + ": " +
                     token + "\r\n\r\n";
  for (size_t i = 0; i < smallLimits().max_connections; ++i) {
    streams.push_back(std::make_unique<RawConnection>(server.Port()));
    streams.back()->Send(open);
  }
  ASSERT_TRUE(waitFor([&] { return server.Events().SubscriberCount() == smallLimits().max_connections; },
                      std::chrono::seconds(5)));
  auto refused = Call("FileExists", "[\"\"]");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
}

// A system that cannot make one more thread: the connection is served on the
// listener's own thread instead of ending the process. Runs in a child whose
// user may start no further thread (root's limit is not enforced, so the
// child first becomes an ordinary user).
TEST(ServerThreads, AConnectionIsServedWhenNoThreadCanBeMade) {
#ifdef KORVEL_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a threaded process";
#endif
  auto child = [] {
    app::App app;
    EventHub hub;
    Server server(app, hub);
    if (!server.Start().ok()) std::_Exit(2);
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    rlimit lim{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(3);
    httplib::Client client(server.Origin());
    auto res = client.Get("/");
    std::_Exit(res && res->status > 0 ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::shell::testing
