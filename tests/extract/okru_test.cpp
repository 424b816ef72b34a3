/*
 * Tests the OK page parser offline on pages built in the shape the service serves. The player
 * options JSON holds flashvars.metadata as a JSON string, and the whole is placed HTML-escaped in
 * a data-options attribute. The helpers escape in two layers, JSON string escaping for the
 * metadata and then attribute escaping, so the parser must undo both in reverse order to reach the
 * metadata. The tests cover the reference decoder, which sources and fallbacks are chosen, that
 * only the first options attribute counts, and the prefix of each failure.
 */
#include <string>

#include <gtest/gtest.h>

#include "extract/extractor.h"
#include "extract/okru_internal.h"

namespace korvel::extract {
namespace {

// Escapes JSON text the way a page puts it into a double-quoted attribute.
std::string attr(const std::string& json) {
  std::string out;
  for (char c : json) {
    // Only '"' and '&' are escaped: '"' would end the attribute, and '&' must be so that a literal
    // ampersand, as in a URL, survives decoding.
    if (c == '"') {
      out += "&quot;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// A page whose player options carry `metadata` (JSON text) as a string.
std::string page(const std::string& metadata) {
  std::string escaped;
  for (char c : metadata) {
    // A backslash is put in front of each quote and backslash, so metadata full of quotes stays
    // one JSON string value inside the options.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "<html><body><div data-module=\"OKVideo\" data-options=\"" +
         attr(R"({"flashvars":{"metadata":")" + escaped + R"(","autoplay":true},"fromTime":0})") +
         "\"></div></body></html>";
}

// Known named references and numeric ones in decimal or hex, with either case of x, are replaced.
// Unknown names, a bare '&', and a name with no closing ';' as in "&amp=2" stay verbatim, so query
// strings pass through intact.
TEST(DecodeHTMLAttribute, ReferencesAsTheParserReadsThem) {
  struct Case {
    const char* attribute;
    const char* decoded;
  } cases[] = {
      {"&quot;a&quot; &amp; &lt;b&gt; &#34;&#x22;&#X22; &#039;", "\"a\" & <b> \"\"\" '"},
      {"&nbsp;&hellip;&laquo;Рыбалка&raquo; &#1055;", "\u00a0\u2026«Рыбалка» П"},
      // Unknown names and a lone '&' stay as written, and so do names in a query.
      {"&bogus; & z", "&bogus; & z"},
      {"x=1&amp=2&lang=ru", "x=1&amp=2&lang=ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHTMLAttribute(c.attribute), c.decoded) << c.attribute;
}

// Quality names match without case and map to heights: mobile 144, lowest 240, hd 720, full 1080.
// An unknown name such as tiny and an entry with an empty url, like sd here, are skipped. The
// manifest comes last, and movie.poster wins over the top-level poster.
TEST(ParseOKPage, QualitiesManifestTitleAndPoster) {
  auto e = ParseOKPage(page(
      R"({"movie":{"title":"Рыбалка","poster":"https://i.okcdn.ru/p1.jpg","duration":"95"},"poster":"https://i/p2.jpg",)"
      R"("videos":[{"name":"mobile","url":"https://vd1.okcdn.ru/?type=4&id=1"},{"name":"LOWEST","url":"https://vd1/240"},)"
      R"({"name":"tiny","url":"https://vd1/tiny"},{"name":"sd","url":""},{"name":"HD","url":"https://vd1/720","disallowed":false},)"
      R"({"name":"Full","url":"https://vd1/1080"}],"hlsManifestUrl":"https://vd1.okcdn.ru/video.m3u8?p=1&q=2"})"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->platform, "ok");
  EXPECT_EQ(e->title, "Рыбалка");
  EXPECT_EQ(e->thumbnail, "https://i.okcdn.ru/p1.jpg");
  ASSERT_EQ(e->sources.size(), 5u);
  EXPECT_EQ(e->sources[0], ProgressiveSource(144, "https://vd1.okcdn.ru/?type=4&id=1"));
  EXPECT_EQ(e->sources[0].format_id, "v360");
  EXPECT_EQ(e->sources[1], ProgressiveSource(240, "https://vd1/240"));
  EXPECT_EQ(e->sources[2], ProgressiveSource(720, "https://vd1/720"));
  EXPECT_EQ(e->sources[3], ProgressiveSource(1080, "https://vd1/1080"));
  EXPECT_EQ(e->sources[4], ManifestSource("https://vd1.okcdn.ru/video.m3u8?p=1&q=2"));
}

// With an empty movie title and poster the parser falls back to "OK видео" and to the top-level
// poster.
TEST(ParseOKPage, ManifestOnlyAndFallbacks) {
  auto e = ParseOKPage(
      page(R"({"movie":{"title":"","poster":""},"poster":"https://i/p2.jpg","hlsManifestUrl":"https://m/x.m3u8"})"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_EQ(e->sources.size(), 1u);
  EXPECT_EQ(e->sources[0], ManifestSource("https://m/x.m3u8"));
  EXPECT_EQ(e->title, "OK видео");
  EXPECT_EQ(e->thumbnail, "https://i/p2.jpg");
}

// Two pages joined into one: the second options attribute is ignored even though it offers a
// higher quality.
TEST(ParseOKPage, OnlyTheFirstOptionsAttributeCounts) {
  std::string first = page(R"({"videos":[{"name":"sd","url":"https://first/480"}]})");
  std::string second = page(R"({"videos":[{"name":"hd","url":"https://second/720"}]})");
  auto e = ParseOKPage(first + second);
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->sources.size(), 1u);
  EXPECT_EQ(e->sources[0].url, "https://first/480");
}

// Checked by prefix because decoder detail follows. A missing or empty attribute reads "player
// options not found", and options that do not parse or have the wrong shape read "decode options".
// A metadata string that is missing, empty, malformed or mistyped reads "decode metadata".
// Well-formed metadata with nothing usable reads "no playable streams".
TEST(ParseOKPage, Failures) {
  struct Case {
    std::string page;
    std::string want_prefix;
  } cases[] = {
      {"<html><body>Войдите в ОК</body></html>", "ok: player options not found (private or login required)"},
      {"<div data-options=\"\"></div>", "ok: player options not found (private or login required)"},
      {"<div data-options=\"{&quot;flashvars&quot;:{&quot;metadata&quot;:&quot;{}&quot;}\"></div>",
       "ok: decode options: "},  // broken: the attribute's JSON is cut short
      {"<div data-options=\"&lt;not json&gt;\"></div>", "ok: decode options: "},
      {"<div data-options=\"{&quot;flashvars&quot;:[1]}\"></div>", "ok: decode options: "},
      {"<div data-options=\"{&quot;flashvars&quot;:{&quot;metadata&quot;:{}}}\"></div>", "ok: decode options: "},
      {"<div data-options=\"{&quot;flashvars&quot;:{}}\"></div>", "ok: decode metadata: "},
      {page(""), "ok: decode metadata: "},
      {page("{&bad"), "ok: decode metadata: "},
      {page(R"({"videos":{"name":"hd"}})"), "ok: decode metadata: "},
      {page(R"({"videos":[{"name":"hd","url":5}]})"), "ok: decode metadata: "},
      {page(R"({"movie":"x"})"), "ok: decode metadata: "},
      {page(R"({"videos":[{"name":"tiny","url":"https://x"},{"name":"hd","url":""}],"hlsManifestUrl":""})"),
       "ok: no playable streams"},
  };
  for (const auto& c : cases) {
    auto e = ParseOKPage(c.page);
    ASSERT_FALSE(e.ok()) << c.page;
    EXPECT_EQ(e.error().message().rfind(c.want_prefix, 0), 0u) << c.page << " -> " << e.error().message();
  }
}

}  // namespace
}  // namespace korvel::extract
