/*
 * Checks the reply of the Services call made with no arguments. The reply must be an array with
 * one object per service, in a fixed order. Each object holds exactly four keys, and its id,
 * label, first host and ytdlp flag must match the table below.
 */
#include <gtest/gtest.h>

#include "app/app.h"

namespace korvel::app {
namespace {

using json = nlohmann::json;

// The page names services by this answer, so its shape and labels are a contract.
TEST(ServicesMethod, EveryServiceWithItsLabelHostsAndFallback) {
  App app;
  auto r = app.Call("Services", json::array());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->is_array());
  struct Want {
    const char* id;
    const char* label;
    const char* main_host;
    bool ytdlp;
  } want[] = {
      {"youtube", "YouTube", "youtube.com", true},
      {"rutube", "Rutube", "rutube.ru", false},
      {"ok", "OK", "ok.ru", true},
      {"vk_audio", "VK Аудио", "vk.com", false},
      {"vk_video", "VK Видео", "vk.com", true},
  };
  ASSERT_EQ(r->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& s = (*r)[i];
    // Exactly four keys, so an added field fails the test just as a missing one does.
    EXPECT_EQ(s.size(), 4u) << s;
    EXPECT_EQ(s["id"], want[i].id);
    EXPECT_EQ(s["label"], want[i].label);
    ASSERT_TRUE(s["hosts"].is_array() && !s["hosts"].empty()) << s;
    // Only the first host is pinned; any hosts after it are left free.
    EXPECT_EQ(s["hosts"][0], want[i].main_host);
    EXPECT_EQ(s["ytdlp"], want[i].ytdlp);
  }
}

}  // namespace
}  // namespace korvel::app
