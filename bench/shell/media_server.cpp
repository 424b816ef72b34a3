// Serves files through the page server's local-media handler for the
// throughput benchmark (bench/shell/run.sh): prints a sign-in address and the
// signed link of the file named on the command line, then serves until its
// standard input closes. The page gets such links only for previews, so the
// program itself offers no way to ask for one.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/app.h"
#include "shell/event_hub.h"
#include "shell/server.h"

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvel_media_bench FILE\n");
    return 2;
  }
  shell::EventHub hub;
  app::App app;
  shell::Server server(app, hub);
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s %s%s\n", server.NewSignInAddress().c_str(), server.Origin().c_str(),
              server.SignedMediaLink(argv[1]).c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.Stop(std::chrono::seconds(2));
  return 0;
}
