#include "pipeline/platform.h"

#include <gtest/gtest.h>

#include "extract/extractor.h"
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

// The platform the download and probe ask for and the reader that takes the
// link follow one rule: hosts that only look like a service's are nobody's
// to either, and whatever the detection names, that service's reader takes.
TEST(ServiceDescriptors, DetectionAndReadersAgree) {
  for (const std::string url : {
           "https://rutube.ru.example.com/video/0123456789abcdef0123456789abcdef/",
           "https://myok.ru/video/123",
           "https://notvk.com/video-1_2",
           "https://vkvideo.ru.example.com/video-1_2",
       }) {
    EXPECT_EQ(detectPlatform(url), "unknown") << url;
    EXPECT_FALSE(extract::For(url).ok()) << url;
  }
  for (const std::string url : {
           "https://RUTUBE.RU/video/0123456789abcdef0123456789abcdef/",
           "https://www.rutube.ru/video/0123456789abcdef0123456789abcdef/",
           "https://m.ok.ru/video/123",
           "https://www.odnoklassniki.ru/video/123",
           "https://vk.com/video-1_2",
           "https://VKVIDEO.RU/video-1_2",
           "https://m.vk.com/audios123",
       }) {
    auto reader = extract::For(url);
    ASSERT_TRUE(reader.ok()) << url;
    EXPECT_EQ((*reader)->Name(), detectPlatform(url)) << url;
  }
}

}  // namespace
}  // namespace korvel::pipeline
