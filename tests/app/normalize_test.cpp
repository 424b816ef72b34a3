/*
 * Checks that normalizeURL turns pasted text into one canonical link per video: it trims wrapping
 * quotes, brackets and spaces, adds https to links with no scheme, lower-cases Rutube ids,
 * rewrites short, embed and mobile forms to each platform's canonical page, and drops tracking
 * parameters. Links it does not recognise keep their path, and only a missing scheme is added.
 * Blank or wrapper-only input becomes an empty string.
 */
#include "app/normalize.h"

#include <gtest/gtest.h>

namespace korvel::app {
namespace {

// Table-driven: each case gives the raw input and the exact expected string, including the YouTube
// id cut to 11 characters, Rutube private links keeping only p, and VK video_ext links with id and
// oid turned into the video page.
TEST(NormalizeURL, EveryLinkShape) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\"'<`  >'\"", ""},
      // YouTube
      {"https://youtu.be/dQw4w9WgXcQ?t=42", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/AbCdEfGhIjK", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"https://www.youtube.com/embed/AbCdEfGhIjK?autoplay=1", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"https://www.youtube.com/live/AbCdEfGhIjK", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"https://www.youtube.com/watch?feature=share&v=AbCdEfGhIjK&t=1", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"youtube.com/watch?v=AbCdEfGhIjKLMNOP", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=AbCdEfGhIjK", "https://www.youtube.com/watch?v=AbCdEfGhIjK"},
      {"https://www.youtube.com/channel/xyz", "https://www.youtube.com/channel/xyz"},
      // Rutube
      {"https://rutube.ru/video/ABCDEF0123456789ABCDEF0123456789/?r=wd",
       "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
      {"https://rutube.ru/play/embed/abcdef0123456789abcdef0123456789",
       "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
      {"https://rutube.ru/shorts/ABCDEF0123456789ABCDEF0123456789?x=1",
       "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
      {"https://rutube.ru/channel/123/", "https://rutube.ru/channel/123/"},
      {"rutube.ru/embed/ABCDEF0123456789ABCDEF0123456789", "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
      {"https://rutube.ru/video/private/ABCDEF0123456789ABCDEF0123456789/?p=Xk3_pQ-9zR&r=wd",
       "https://rutube.ru/video/private/abcdef0123456789abcdef0123456789/?p=Xk3_pQ-9zR"},
      {"https://rutube.ru/video/private/abcdef0123456789abcdef0123456789/?r=wd&p=k1",
       "https://rutube.ru/video/private/abcdef0123456789abcdef0123456789/?p=k1"},
      // Old numeric embed ids name no video we can read: left as pasted.
      {"https://rutube.ru/play/embed/6722881", "https://rutube.ru/play/embed/6722881"},
      // OK
      {"https://m.ok.ru/video/123456789?utm=1", "https://ok.ru/video/123456789"},
      {"https://odnoklassniki.ru/video/42", "https://ok.ru/video/42"},
      {"https://ok.ru/group/1/topic/2", "https://ok.ru/group/1/topic/2"},
      // VK
      {"https://vk.com/video-12345_678?list=abc&t=1", "https://vk.com/video-12345_678?list=abc"},
      {"https://vk.com/clip-12345_678", "https://vk.com/video-12345_678"},
      {"https://vkvideo.ru/video123_456", "https://vk.com/video123_456"},
      {"https://m.vk.com/video1_2", "https://vk.com/video1_2"},
      {"https://vk.com/audio-2001_123", "https://vk.com/audio-2001_123"},
      {"https://vk.com/video_ext.php?oid=-220754053&id=456243198&hash=8b5c7e2f1a9d&hd=2",
       "https://vk.com/video_ext.php?oid=-220754053&id=456243198&hash=8b5c7e2f1a9d"},
      {"vk.com/video_ext.php?id=456&oid=-22", "https://vk.com/video-22_456"},
      {"https://vk.com/video_ext.php?oid=-22", "https://vk.com/video_ext.php?oid=-22"},
      {"https://vk.com/music?z=audio_playlist1_2&video1_2", "https://vk.com/music?z=audio_playlist1_2&video1_2"},
      // Wrapping, schemes
      {"  <https://vk.com/video1_2>  ", "https://vk.com/video1_2"},
      {"\"https://example.com/a b\"", "https://example.com/a b"},
      {"'`example.com/page`'", "https://example.com/page"},
      {"//example.com/x", "https://example.com/x"},
      {"ftp://example.com/file", "ftp://example.com/file"},
      {"\thttps://example.com\n", "https://example.com"},
      // Spaces of any kind from a web page or a chat: no-break, ideographic, line separator.
      {"\xC2\xA0https://rutube.ru/video/ABCDEF0123456789ABCDEF0123456789/",
       "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
      {"\xE3\x80\x80<https://vk.com/video1_2>\xE2\x80\xA8", "https://vk.com/video1_2"},
      {"\xC2\xA0"
       "example.com/a\xC2\xA0"
       "b\xE2\x80\xAF",
       "https://example.com/a\xC2\xA0"
       "b"},  // inner one kept
      {"\xC2\xA0 \xE2\x80\x83", ""},
      // A foreign site mentioning a platform in its query follows that platform.
      {"https://example.com/?u=rutube.ru/video/abcdef0123456789abcdef0123456789",
       "https://rutube.ru/video/abcdef0123456789abcdef0123456789/"},
  };
  // Each failing case prints its input.
  for (const auto& c : cases) EXPECT_EQ(normalizeURL(c.in), c.want) << c.in;
}

TEST(NormalizeURL, HostileInputNeverCrashes) {
  std::string huge(10000, 'a');
  // Long input is neither truncated nor rejected; only the scheme is added.
  EXPECT_EQ(normalizeURL(huge), "https://" + huge);
  std::string invalid = "https://vk.com/video1_2\xff\xfe";
  // Trailing bytes that are not valid UTF-8 are dropped, leaving the rest of the link unchanged.
  EXPECT_EQ(normalizeURL(invalid), "https://vk.com/video1_2");
}

}  // namespace
}  // namespace korvel::app
