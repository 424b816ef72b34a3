// korvel_imitations [--seconds N] [--no-media]
// Starts the HTTPS imitations of Rutube, VK and OK with small real media and
// prints one JSON line: {"connect_to", "ca_file", "links": {...}, "port"}.
// Point korvel at them with KORVEL_CONNECT_TO=<connect_to> KORVEL_CA_FILE=<ca_file>.
// Serves until standard input closes or SIGTERM/SIGINT arrives, then removes
// its temporary folder.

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

using korvel::testing::CollectionLinks;
using korvel::testing::ImitationLinks;
using korvel::testing::ImitationOptions;
using korvel::testing::ServiceImitation;

int main(int argc, char** argv) {
  ImitationOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-media") {
      options.make_media = false;
    } else if (a == "--seconds" && i + 1 < argc) {
      options.seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: korvel_imitations [--seconds N] [--no-media]\n");
      return 2;
    }
  }

  // Every thread inherits this mask, so the signals are only taken by sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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
  imitation.reset();  // stops serving and removes the temporary folder
  std::fflush(stdout);
  _exit(0);
}
