// A throttling loopback server for the transfer benchmarks: a per-connection
// rate cap and a delay before the first byte of every answer, as a video CDN
// behaves, plus optional connection set-up cost and injected faults.
//
//   korvel_bench_server --file PATH --segments DIR --rate BYTES_PER_S --delay MS
//                       [--connect-delay MS] [--fail-ratio R] [--reset-ratio R]
//                       [--slow-connection N [--slow-factor F]] [--total-rate BYTES_PER_S]
//                       [--stall-after BYTES --stall-times N]
//
// Serves PATH as /file.bin and every file of DIR as /hls/<name> (DIR holds
// index.m3u8 and its segments). Prints the port on stdout, then runs until
// stdin closes or it is killed.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/loopback_server.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, segdir;
  korvel::testing::Faults f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--file")
      file = v;
    else if (a == "--segments")
      segdir = v;
    else if (a == "--rate")
      f.rate_bytes_per_sec = std::atoll(v.c_str());
    else if (a == "--delay")
      f.first_byte_delay = std::chrono::milliseconds(std::atoi(v.c_str()));
    else if (a == "--connect-delay")
      f.connect_delay = std::chrono::milliseconds(std::atoi(v.c_str()));
    else if (a == "--fail-ratio")
      f.fail_ratio = std::atof(v.c_str());
    else if (a == "--reset-ratio")
      f.reset_ratio = std::atof(v.c_str());
    else if (a == "--slow-connection")
      f.slow_connection = std::atoi(v.c_str());
    else if (a == "--slow-factor")
      f.slow_factor = std::atoi(v.c_str());
    else if (a == "--total-rate")
      f.total_rate_bytes_per_sec = std::atoll(v.c_str());
    else if (a == "--stall-after")
      f.stall_after_bytes = std::atoll(v.c_str());
    else if (a == "--stall-times")
      f.stall_times = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  korvel::testing::LoopbackServer srv;
  srv.SetFaults(f);
  if (!file.empty()) srv.AddFile("/file.bin", slurp(file), f);
  if (!segdir.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(segdir)) {
      srv.AddFile("/hls/" + e.path().filename().string(), slurp(e.path().string()), f);
    }
  }
  std::printf("%d\n", srv.port());
  std::fflush(stdout);
  // Runs until stdin reaches its end (the script closes it) or a signal ends the process.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  srv.Stop();
  std::fprintf(stderr, "bench server: %lld requests, %lld connections, %lld bytes\n",
               static_cast<long long>(srv.Requests()), static_cast<long long>(srv.Connections()),
               static_cast<long long>(srv.BytesSent()));
  return 0;
}
