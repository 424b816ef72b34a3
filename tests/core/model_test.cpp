/*
 * Checks the JSON shape of the model types: which optional fields are left out when empty, which
 * keys are always written, and that a ProbeResult reads back to the same formats. It also checks
 * the helpers that read a quality tag, kind, height and bitrate from a format id.
 */
#include "core/model.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using json = nlohmann::json;

TEST(Model, FormatOmitsEmptyFields) {
  Format f{.id = "v720", .kind = "video", .ext = "mp4"};
  // Only the three set fields appear, and the keys come out sorted, as nlohmann::json's default
  // object map keeps them.
  EXPECT_EQ(json(f).dump(), R"({"ext":"mp4","id":"v720","kind":"video"})");
  f.height = 720;
  f.bitrate = 2500;
  f.codec = "avc1";
  f.approx_size = "~12 МБ";
  // Four more set fields bring the object to seven keys.
  EXPECT_EQ(json(f).size(), 7u);
}

TEST(Model, ProbeResultKeysAndNullFormats) {
  ProbeResult r{.platform = "rutube", .title = "T", .url = "https://rutube.ru/video/x/"};
  json j = r;
  EXPECT_FALSE(j.contains("duration"));
  EXPECT_FALSE(j.contains("thumbnail"));
  // An empty formats vector is written as null rather than [], while has_audio is written even
  // when false.
  EXPECT_TRUE(j["formats"].is_null());
  EXPECT_EQ(j["has_audio"], false);
  for (auto key : {"platform", "title", "url", "has_audio", "formats"}) EXPECT_TRUE(j.contains(key)) << key;
  r.formats.push_back(Format{.id = "v360", .kind = "video", .ext = "mp4"});
  r.duration = 1.5;
  j = r;
  EXPECT_TRUE(j["formats"].is_array());
  EXPECT_EQ(j["duration"], 1.5);
  // Reading the JSON back gives the same formats.
  EXPECT_EQ(j.get<ProbeResult>().formats, r.formats);
}

TEST(Model, JobPayloadsKeepEveryKey) {
  // JobError always writes error, even when empty, while kind appears only when set. JobState
  // writes zero progress and zero speed rather than leaving them out.
  EXPECT_EQ(json(JobError{.id = "j"}).dump(), R"({"error":"","id":"j"})");
  EXPECT_EQ(json(JobError{.id = "j", .error = "e", .kind = "dns"}).dump(), R"({"error":"e","id":"j","kind":"dns"})");
  EXPECT_EQ(json(JobState{.id = "j", .status = "muxing"}).dump(),
            R"({"id":"j","progress":0,"speed_bps":0,"status":"muxing"})");
  json done = JobDone{.id = "j", .history_id = "h", .file = DoneFile{}};
  // A default DoneFile still writes all four of its keys.
  EXPECT_EQ(done["file"].size(), 4u);
}

TEST(Model, EventOmitsEmpty) {
  EXPECT_EQ(json(Event{.type = "status", .stage = "muxing"}).dump(), R"({"stage":"muxing","type":"status"})");
}

TEST(Model, QualityTagsAndKinds) {
  struct Case {
    const char* id;
    const char* tag;
    const char* kind;
  } cases[] = {{"v1080", "1080p", "video"}, {"a192", "MP3 192k", "audio"},
               {"v999", "v999", "video"},   {"a64", "a64", "audio"},
               {"", "", "video"},           {"v2160", "2160p", "video"}};
  for (const auto& c : cases) {
    // Ids on a known rung, like v1080 or a192, get a readable tag; others (v999, a64, empty) come
    // back unchanged. Kind is audio for the a prefix and video otherwise, the empty id included.
    EXPECT_EQ(qualityTag(c.id), c.tag) << c.id;
    EXPECT_EQ(FormatKind(c.id), c.kind) << c.id;
  }
  // For an audio id the number is a bitrate, so the height is 0.
  EXPECT_EQ(FormatHeight("a320"), 0);
  EXPECT_EQ(FormatBitrate("a320"), 320);
}

}  // namespace
}  // namespace korvel
