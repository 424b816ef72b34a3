// korvel_imitations [--seconds N] [--no-media]
// Starts the HTTPS imitations of Rutube, VK and OK with small real media and
// prints one JSON line: {"connect_to", "ca_file", "links": {...}, "port"}.
// Point korvel at them with KORVEL_CONNECT_TO=<connect_to> KORVEL_CA_FILE=<ca_file>.
// korvel_imitations --control
// Starts no imitation but the control port through which the Windows suites
// under Wine start theirs (support/test_servers.h), and prints one JSON line:
// {"control": "127.0.0.1:<port>"}, the value of KORVEL_TEST_SERVERS.
// Serves until standard input closes or SIGTERM/SIGINT arrives, then removes
// its temporary folders.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/collection_imitation.h"
#include "support/service_imitation.h"
#include "support/test_servers.h"

using korvel::testing::CollectionLinks;
using korvel::testing::ImitationLinks;
using korvel::testing::ImitationOptions;
using korvel::testing::ServiceImitation;

namespace {

// Until standard input closes or SIGTERM/SIGINT arrives (blocked in every
// thread by `stop`, so only sigwait takes them).
void waitForTheEnd(const sigset_t& stop) {
  std::thread([] {
    char buf[256];
    while (true) {
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
}

}  // namespace

int main(int argc, char** argv) {
  ImitationOptions options;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--control") {
      control = true;
    } else if (a == "--no-media") {
      options.make_media = false;
    } else if (a == "--seconds" && i + 1 < argc) {
      options.seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: korvel_imitations [--seconds N] [--no-media] | --control\n");
      return 2;
    }
  }

  // Every thread inherits this mask, so the signals are only taken by sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (control) {
    auto started = korvel::testing::TestServersControl::Start();
    if (!started.ok()) {
      std::fprintf(stderr, "korvel_imitations: %s\n", started.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", nlohmann::json{{"control", "127.0.0.1:" + std::to_string((*started)->port())}}.dump().c_str());
    std::fflush(stdout);
    waitForTheEnd(stop);
    started->reset();  // ends every server started through it
    _exit(0);
  }

  auto started = ServiceImitation::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "korvel_imitations: %s\n", started.error().message().c_str());
    return 1;
  }
  auto imitation = std::move(started).value();

  nlohmann::json line{
      {"connect_to", imitation->ConnectTo()},
      {"ca_file", imitation->CAFile()},
      {"port", imitation->port()},
      {"links",
       {{"rutube", ImitationLinks::Rutube()},
        {"ok", ImitationLinks::OK()},
        {"vk", ImitationLinks::VK()},
        {"rutube_media_only", ImitationLinks::Rutube(ImitationLinks::kRutubeMediaOnlyID)},
        {"rutube_blocked", ImitationLinks::Rutube(ImitationLinks::kRutubeBlockedID)},
        {"ok_private", ImitationLinks::OK(ImitationLinks::kOKPrivateID)},
        {"vk_private", ImitationLinks::VK(ImitationLinks::kVKPrivateVideo)},
        {"rutube_playlist", CollectionLinks::RutubePlaylist()},
        {"rutube_broken_playlist", CollectionLinks::RutubePlaylist(CollectionLinks::kRutubeBrokenPlaylist)}}},
  };
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);

  waitForTheEnd(stop);
  imitation.reset();  // stops serving and removes the temporary folder
  std::fflush(stdout);
  _exit(0);
}
