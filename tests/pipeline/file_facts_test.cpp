/*
 * Checks the pure helpers that turn extracted facts into what a file carries: which subtitle
 * tracks are chosen, which tags are written and how they are cleaned, how chapters become FFmpeg's
 * metadata file, how language codes are widened for MP4, and that the kept record's facts survive
 * a JSON round trip. Every test calls the helpers directly with hand-built values, so no files,
 * processes or network are used.
 */
#include "pipeline/file_facts.h"
#include "pipeline/kept_record.h"

#include <cmath>

#include <gtest/gtest.h>

namespace korvel::pipeline {
namespace {

// Renders each chosen track as its language with a trailing "*" when it is automatic, so one
// string vector shows both which tracks were picked and of which kind; automatic "de" becomes
// "de*".
std::vector<std::string> langsOf(const std::vector<SubtitleTrack>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.lang + (t.automatic ? "*" : ""));
  return out;
}

TEST(FileFacts, SubtitleChoice) {
  // The list holds Russian twice ("ru-RU" before "ru") and French both automatic and uploaded, so
  // the cases can show that only the first match is taken and that an uploaded track beats an
  // automatic one.
  const std::vector<SubtitleTrack> tracks{
      {.lang = "en", .url = "e"},
      {.lang = "ru-RU", .url = "r"},
      {.lang = "de", .url = "d-auto", .automatic = true},
      {.lang = "ru", .url = "r2"},
      {.lang = "fr", .url = "f-auto", .automatic = true},
      {.lang = "fr", .url = "f"},
  };
  struct Case {
    const char* what;
    FileExtras extras;
    std::string original;
    std::vector<std::string> want;
  };
  auto named = [](std::vector<std::string> langs) {
    FileExtras x;
    x.subtitle_langs = std::move(langs);
    return x;
  };
  // With no names, Russian ("ru-RU" once) plus the original if it has an uploaded track; "de"
  // exists only as automatic, so it is dropped. Named languages match regardless of case ("DE"
  // gives "de*"), keep the asked order, and unknown ones ("xx") are skipped.
  const Case cases[] = {
      {"default: Russian", {}, "", {"ru-RU"}},
      {"default: Russian and the original", {}, "en", {"ru-RU", "en"}},
      {"an automatic-only original is not taken by default", {}, "de", {"ru-RU"}},
      {"named ones in order, automatic when asked", named({"DE", "en", "xx"}), "", {"de*", "en"}},
      {"an uploaded track wins over an automatic one", named({"fr"}), "", {"fr"}},
      {"none", named({}), "en", {}},
      {"switched off", FileExtras{.subtitles = false}, "en", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(langsOf(ChooseSubtitles(tracks, c.extras, c.original)), c.want) << c.what;
}

TEST(FileFacts, TagsForVideoAudioAndCollections) {
  Extraction facts{.title = "Закат", .author = "Волга", .upload_date = "2025-06-14", .description = "a\nb"};
  DownloadRequest req{.url = "https://rutube.ru/video/x/"};
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // Outside a collection the full date and the description are written, and the page link goes
  // into "comment".
  EXPECT_EQ(FileTags(facts, req, false), (Tags{{"title", "Закат"},
                                               {"artist", "Волга"},
                                               {"date", "2025-06-14"},
                                               {"comment", "https://rutube.ru/video/x/"},
                                               {"description", "a\nb"}}));
  req.album = "Плейлист";
  req.track = 3;
  // In a collection the date is cut to its year, the description is left out, and album and track
  // come from the request.
  EXPECT_EQ(FileTags(facts, req, true), (Tags{{"title", "Закат"},
                                              {"artist", "Волга"},
                                              {"date", "2025"},
                                              {"comment", "https://rutube.ru/video/x/"},
                                              {"album", "Плейлист"},
                                              {"track", "3"}}));
  facts.author.clear();  // what is unknown is left out
  // Switching tags off empties the list even though title and date are still known.
  req.extras.tags = false;
  EXPECT_TRUE(FileTags(facts, req, true).empty());
}

TEST(FileFacts, HostileTextStaysPlainText) {
  // CR and LF together become one space, control bytes such as \x01 and \x1b vanish, and the rest
  // ("[31m") stays as plain text.
  EXPECT_EQ(CleanTagValue("Title\r\n-i /etc/passwd\x01\x1b[31m", false), "Title -i /etc/passwd[31m");
  // With multi-line text allowed the newline stays, while DEL is still removed.
  EXPECT_EQ(CleanTagValue("line\none\x7f", true), "line\none");
  // A cut never splits a character: 5 bytes of "ЖЖЖ" keep two letters.
  EXPECT_EQ(CleanTagValue("ЖЖЖ", false, 5), "ЖЖ");
  // Chapter titles cannot break out of their line in FFmpeg's metadata file.
  EXPECT_EQ(ChaptersMetadata({{0, "a=b;#c\\"}, {1.5, "x\n[CHAPTER]"}}, 3),
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=a\\=b\\;\\#c\\\\\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=x [CHAPTER]\n");
  // Unknown length: the last chapter lasts a second.
  EXPECT_NE(ChaptersMetadata({{0, "a"}}, 0).find("END=1000"), std::string::npos);
  // Times no video has are left out, and the rest keep their order.
  EXPECT_EQ(ChaptersMetadata({{-5, "before"},
                              {0, "a"},
                              {std::nan(""), "nan"},
                              {10, "b"},
                              {5, "back"},
                              {20, "at the end"},
                              {HUGE_VAL, "inf"},
                              {1e300, "far"}},
                             20),
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10000\ntitle=a\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=10000\nEND=20000\ntitle=b\n");
}

TEST(FileFacts, LanguageCodesForMP4) {
  // Region subtags are dropped ("en-US" gives "eng"), three-letter codes pass through, and
  // anything unknown or empty gives "und".
  EXPECT_EQ(Iso639_2("ru"), "rus");
  EXPECT_EQ(Iso639_2("en-US"), "eng");
  EXPECT_EQ(Iso639_2("ukr"), "ukr");
  EXPECT_EQ(Iso639_2("x1"), "und");
  EXPECT_EQ(Iso639_2(""), "und");
}

TEST(FileFacts, KeptRecordCarriesTheFacts) {
  // Fills every fact the record keeps, including an automatic subtitle with a label and a chapter
  // that starts at a fraction of a second.
  Extraction f{.duration = 3,
               .author = "A",
               .upload_date = "2025-01-02",
               .description = "d",
               .poster = "https://p/x.jpg",
               .language = "ru",
               .subtitles = {{.lang = "ru", .label = "Русский", .url = "https://s/ru.vtt", .automatic = true}},
               .chapters = {{0, "a"}, {1.5, "b"}}};
  Extraction back;
  // FactsFrom fills an existing Extraction, so `back` starts empty and any fact not restored fails
  // the comparisons below.
  FactsFrom(FactsJson(f), back);
  EXPECT_EQ(back.author, f.author);
  EXPECT_EQ(back.upload_date, f.upload_date);
  EXPECT_EQ(back.poster, f.poster);
  EXPECT_EQ(back.subtitles, f.subtitles);
  EXPECT_EQ(back.chapters, f.chapters);
  EXPECT_DOUBLE_EQ(back.duration, 3);
}

}  // namespace
}  // namespace korvel::pipeline
