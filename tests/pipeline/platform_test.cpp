#include "pipeline/platform.h"

#include <gtest/gtest.h>

#include "extract/service.h"
#include "pipeline/download.h"

namespace korvel::pipeline {
namespace {

// Whatever a descriptor lists must reach its own service, however the host is
// written; the helpers the download and the probe ask read the same records.
TEST(ServiceDescriptors, EveryHostRoutesToItsService) {
  for (const auto& s : extract::Services()) {
    ASSERT_FALSE(s.hosts.empty()) << s.id;
    const std::string path = "/" + (s.sections.empty() ? std::string() : s.sections[0]) + "video1_2";
    for (const auto& host : s.hosts) {
      for (const std::string& written : {host, "www." + host, "WWW." + host + ":8443"}) {
        EXPECT_EQ(detectPlatform("https://" + written + path), s.id) << written << path;
      }
    }
    EXPECT_EQ(useYtdlp(s.id), s.ytdlp) << s.id;
    EXPECT_EQ(refererForPlatform(s.id), s.referer) << s.id;
    EXPECT_EQ(extract::FindService(s.id), &s);
  }
  EXPECT_EQ(extract::FindService("unknown"), nullptr);
  EXPECT_EQ(refererForPlatform("unknown"), "");
}

}  // namespace
}  // namespace korvel::pipeline
