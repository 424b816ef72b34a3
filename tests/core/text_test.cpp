#include "core/text.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Each trim against the same inputs: the columns show where the three ideas
// of white space part ways.
TEST(Text, EachTrimKeepsToItsOwnWhiteSpace) {
  struct Case {
    std::string in, ascii, http, unicode;
  } cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b", "a b"},
      {"\t\r\n\v\fa\f\v\n\r\t", "a", "\r\n\v\fa\f\v\n\r", "a"},
      {" \t", "", "", ""},
      {"\xC2\xA0link\xC2\xA0", "\xC2\xA0link\xC2\xA0", "\xC2\xA0link\xC2\xA0", "link"},  // no-break space
      {"\xE3\x80\x80\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF", "\xE3\x80\x80\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF",
       "\xE3\x80\x80\xE2\x80\x83x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // ideographic, em, line separator, narrow nbsp
      {"\xC2\x85\xE1\x9A\x80\xE2\x81\x9Fy", "\xC2\x85\xE1\x9A\x80\xE2\x81\x9Fy", "\xC2\x85\xE1\x9A\x80\xE2\x81\x9Fy",
       "y"},  // NEL, ogham, medium mathematical
      // Not white space: zero-width space, letters that share a lead byte, lone or cut sequences.
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B",
       "\xE2\x80\x8Bz\xE2\x80\x8B"},
      {"\xC2\xA9 \xD0\xAF", "\xC2\xA9 \xD0\xAF", "\xC2\xA9 \xD0\xAF", "\xC2\xA9 \xD0\xAF"},
      {"\xA0q\xC2", "\xA0q\xC2", "\xA0q\xC2", "\xA0q\xC2"},
      {"w\x80\x80 ", "w\x80\x80", "w\x80\x80", "w\x80\x80"},
      {"\xC2\xA0 \xC2\xA0", "\xC2\xA0 \xC2\xA0", "\xC2\xA0 \xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimHTTPSpace(c.in), c.http) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_FALSE(IsBlank("\xC2\xA0"));
}

// Well-formed UTF-8 passes whole; each byte of a malformed sequence becomes
// one U+FFFD, whatever follows.
TEST(Text, ValidUTF8ReplacesWhatIsNotUTF8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Клип 😀 ok", "Клип 😀 ok"},
      {"\xFF", r},                                       // never a UTF-8 byte
      {"a\xD0", "a" + r},                                // cut at the end
      {std::string("\xD0") + "a", r + "a"},              // cut in the middle
      {"\xC0\xAF", r + r},                               // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                       // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                       // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // past U+10FFFF
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},  // a stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

TEST(Text, LowerCasesASCIILettersOnly) {
  EXPECT_EQ(ToLowerASCII("HTTPS://RuTube.RU/Video/AbC"), "https://rutube.ru/video/abc");
  // Cyrillic and other UTF-8 bytes stay as they are, whatever the locale.
  EXPECT_EQ(ToLowerASCII("\xD0\xAF\xD0\x91 MP4 \xC3\x84"), "\xD0\xAF\xD0\x91 mp4 \xC3\x84");
  EXPECT_EQ(ToLowerASCII("@[`{"), "@[`{");
  EXPECT_EQ(ToLowerASCII('Z'), 'z');
}

}  // namespace
TEST(Text, PercentEncodeKeepsUnreservedAndAskedBytes) {
  struct Case {
    std::string_view text, keep;
    SpaceAs space;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", "", SpaceAs::Percent, "AZaz09-._~"},
      {"a b&c=d/e", "", SpaceAs::Percent, "a%20b%26c%3Dd%2Fe"},
      {"a b", "", SpaceAs::Plus, "a+b"},
      {"a+b", "", SpaceAs::Plus, "a%2Bb"},  // a plus of the text never reads as a space
      {"/home/Иван/a b.mp4", "/", SpaceAs::Percent, "/home/%D0%98%D0%B2%D0%B0%D0%BD/a%20b.mp4"},
      {"C:/x:y", "/:", SpaceAs::Percent, "C:/x:y"},
      {std::string_view("a\0b", 3), "", SpaceAs::Percent, "a%00b"},
      {"%\x7F\xFF", "", SpaceAs::Percent, "%25%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep, c.space), c.want) << c.text;
}

}  // namespace korvel
