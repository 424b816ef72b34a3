/*
 * Shared helpers for the tool tests: whole-file read and write, a fixture that gives each test its
 * own sandbox folder, and wrappers that run external programs through platform::RunProcess.
 * makeMedia has FFmpeg build a short clip from lavfi inputs, and probeFile with streamOf reads it
 * back through ffprobe's JSON so tests can inspect format and stream fields. Failures come back as
 * an empty string, false or an empty JSON object rather than an exception, so the calling test's
 * own assertions report them.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace korvel::tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using korvel::testing::waitFor;

inline std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, and a file that cannot be opened yields an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }

// A fresh folder per test (a sandbox), removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return sandbox_.path(name); }
  korvel::testing::Sandbox sandbox_;
  // Bound to the sandbox root. sandbox_ is declared above, so it is constructed before this
  // reference is taken.
  const fs::path& dir_ = sandbox_.root();
};

// Runs a program to completion and returns its standard output ("" on failure).
inline std::string runOutput(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = args;
  o.capture_stdout = true;
  auto r = platform::RunProcess({}, o);
  // A failed start and a nonzero exit both give an empty string, which looks the same as a run
  // that printed nothing.
  if (!r.ok() || r->exit_code != 0) return {};
  return r->out;
}

// Makes a small test file with FFmpeg's lavfi sources; extra arguments pick codecs and container.
inline bool makeMedia(const std::string& out, const std::string& video, const std::vector<std::string>& codecs) {
  std::vector<std::string> args = {"-y",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   video,
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=1"};
  args.insert(args.end(), codecs.begin(), codecs.end());
  // -shortest stops at the shorter input, so the one-second tone limits the clip's length.
  args.insert(args.end(), {"-shortest", out});
  platform::ProcessOptions o;
  o.program = "ffmpeg";
  o.args = args;
  auto r = platform::RunProcess({}, o);
  return r.ok() && r->exit_code == 0;
}

// ffprobe's view of a file: {"format": {...}, "streams": [...]}.
inline nlohmann::json probeFile(const std::string& file) {
  std::string out = runOutput("ffprobe", {"-v", "error", "-show_format", "-show_streams", "-of", "json", file});
  // Parsing without exceptions marks bad or empty text as discarded. That becomes an empty object,
  // so value lookups fall back to their defaults.
  auto j = nlohmann::json::parse(out, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

inline nlohmann::json streamOf(const nlohmann::json& probe, const std::string& type) {
  for (const auto& s : probe.value("streams", nlohmann::json::array())) {
    // The first stream of the requested type is returned; if none matches, the result is an empty
    // object.
    if (s.value("codec_type", "") == type) return s;
  }
  return nlohmann::json::object();
}

}  // namespace korvel::tools::testing
