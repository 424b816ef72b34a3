/*
 * Helpers for tests that run the ffmpeg and ffprobe programs through platform::RunProcess: one
 * makes a short synthetic video with a test pattern and a sine tone, the others read back one
 * stream value or a file's tags, subtitle languages, cover count and chapter titles. Each reports
 * failure with a sentinel (-1, false or an empty ProbedFacts) instead of throwing, so tests check
 * the result directly.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace korvel::testing {

// One value ffprobe reports for a stream ("v:0", "stream=height"), or -1.
inline int64_t ProbeInt(const std::string& path, const std::string& stream, const std::string& entry) {
  // The output format prints the bare value; atoll reads the leading digits and stops at the
  // newline.
  auto r = platform::RunProcess({}, {.program = "ffprobe",
                                     .args = {"-v", "error", "-select_streams", stream, "-show_entries", entry, "-of",
                                              "default=noprint_wrappers=1:nokey=1", path},
                                     .capture_stdout = true});
  if (!r.ok() || r->exit_code != 0) return -1;
  return std::atoll(r->out.c_str());
}

// A test video with sound from FFmpeg's lavfi sources; true when it was made.
inline bool MakeVideo(const std::string& path, int seconds, const std::string& size) {
  // 25 frames a second, so a 4-second video has 100 frames; -y overwrites an existing file and
  // -shortest ends at the shorter input.
  auto r = platform::RunProcess(
      {}, {.program = "ffmpeg",
           .args = {"-hide_banner", "-loglevel",
                    "error",        "-y",
                    "-f",           "lavfi",
                    "-i",           "testsrc=duration=" + std::to_string(seconds) + ":size=" + size + ":rate=25",
                    "-f",           "lavfi",
                    "-i",           "sine=frequency=440:duration=" + std::to_string(seconds),
                    "-c:v",         "libx264",
                    "-preset",      "ultrafast",
                    "-c:a",         "aac",
                    "-shortest",    path}});
  return r.ok() && r->exit_code == 0;
}

// What ffprobe sees of a file's story: its tags, the languages of its text
// tracks, how many attached pictures (covers) it has, its chapter titles.
struct ProbedFacts {
  std::map<std::string, std::string> tags;
  std::vector<std::string> subtitle_langs;
  int covers = 0;
  std::vector<std::string> chapters;
};

inline ProbedFacts ProbeFacts(const std::string& path) {
  auto r = platform::RunProcess(
      {}, {.program = "ffprobe",
           .args = {"-v", "error", "-show_entries",
                    "format_tags:stream=codec_type:stream_disposition=attached_pic:stream_tags=language",
                    "-show_chapters", "-of", "json", path},
           .capture_stdout = true});
  ProbedFacts p;
  if (!r.ok() || r->exit_code != 0) return p;
  // Parsing without exceptions gives a discarded value on bad output instead of throwing.
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return p;
  auto tags = j["format"].value("tags", nlohmann::json::object());
  // Non-string tag values are kept as their JSON text.
  for (auto& [k, v] : tags.items()) p.tags[k] = v.is_string() ? v.get<std::string>() : v.dump();
  for (const auto& s : j.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "subtitle") {
      // A subtitle stream without a language adds "", keeping one entry per subtitle stream.
      p.subtitle_langs.push_back(s.value("tags", nlohmann::json::object()).value("language", ""));
    }
    if (s.value("disposition", nlohmann::json::object()).value("attached_pic", 0) == 1) ++p.covers;
  }
  for (const auto& c : j.value("chapters", nlohmann::json::array())) {
    // A chapter without a title adds "", keeping one entry per chapter.
    p.chapters.push_back(c.value("tags", nlohmann::json::object()).value("title", ""));
  }
  return p;
}

}  // namespace korvel::testing
