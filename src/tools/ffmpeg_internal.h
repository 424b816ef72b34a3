#pragma once

// The FFmpeg argument lists (after "-y -loglevel error"), exposed for tests.

#include <string>
#include <vector>

#include "tools/ffmpeg.h"

namespace korvel::tools::ffmpeg {

std::vector<std::string> remuxArgs(const std::string& in, const std::string& out);
std::vector<std::string> reencodeArgs(const std::string& in, const std::string& out);
std::vector<std::string> downscaleArgs(const std::string& in, const std::string& out, int height);
std::vector<std::string> mp3Args(const std::string& in, const std::string& out, int kbps);
std::vector<std::string> pipedRemuxArgs(const std::string& out);
std::vector<std::string> pipedMp3Args(const std::string& out, int kbps);
std::vector<std::string> muxArgs(const std::string& video, const std::string& audio, const std::string& out);
std::vector<std::string> pipedMuxArgs(const std::string& audio, const std::string& out);
std::vector<std::string> muxReencodeArgs(const std::string& video, const std::string& audio, const std::string& out);

// "-i input" for a run that reads more than one input. FFmpeg then reads each
// in a thread of its own through a queue of 8 packets by default, and its main
// loop sleeps 10 ms whenever the queue it waits on is empty: a 4-minute 1080p
// stream from a pipe took 17 s to remux beside a cover instead of under one.
// A longer queue keeps it fed (a few MB at most for a copied stream).
std::vector<std::string> queuedInput(std::string input);

// The same lists with extras: `input` is FFmpeg's name for the main input,
// `codec` the options that make the streams of the plain list; a non-empty
// `audio` is a file whose sound replaces the main input's.
std::vector<std::string> mp4ArgsWith(const std::string& input, std::vector<std::string> codec, const Extras& x,
                                     const std::string& out, const std::string& audio = "");
std::vector<std::string> mp3ArgsWith(const std::string& input, int kbps, const Extras& x, const std::string& out);
std::vector<std::string> coverArgs(const std::string& in, const std::string& out);

}  // namespace korvel::tools::ffmpeg
