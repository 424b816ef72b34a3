#include "extract/facts.h"

#include <gtest/gtest.h>

#include "extract/json_read.h"

namespace korvel::extract {
namespace {

TEST(Facts, ChaptersFromDescriptionLines) {
  struct Case {
    const char* text;
    std::vector<Chapter> want;
  };
  const Case cases[] = {
      {"Видео о Волге\n\n00:00 Вступление\n01:30 - Закат\n1:02:03 — Финал\nПодписывайтесь",
       {{0, "Вступление"}, {90, "Закат"}, {3723, "Финал"}}},
      {"0:00 Начало\r\n0:45 Конец\r\n", {{0, "Начало"}, {45, "Конец"}}},
      // Not chapters: one line only, a list that does not start at 0:00,
      // times that go back, seconds past 59, a time inside running text.
      {"00:00 Всё", {}},
      {"00:10 Вступление\n00:20 Закат", {}},
      {"00:00 Вступление\n00:20 Закат\n00:10 Назад", {}},
      {"00:00 Вступление\n00:75 Закат", {}},
      {"Встречаемся в 18:00 у моста\nи в 19:30 на набережной", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChaptersFromDescription(c.text), c.want) << c.text;
}

TEST(Facts, UploadDateFromTheServicesForms) {
  EXPECT_EQ(UploadDate("2025-06-14T18:22:05"), "2025-06-14");
  EXPECT_EQ(UploadDate("20250614"), "2025-06-14");
  EXPECT_EQ(UploadDate("1749925325"), "2025-06-14");
  EXPECT_EQ(UploadDate("вчера"), "");
  EXPECT_EQ(UploadDate(""), "");
  EXPECT_EQ(UploadDateFromEpoch(0), "");
  EXPECT_EQ(UploadDateFromEpoch(951782400), "2000-02-29");
}

TEST(Facts, EmbeddedJSONCutsOneValueOutOfText) {
  const std::string text =
      R"({"a":1,"subs":[{"t":"x]}\"y","u":"z"}],"md_author":"\u0412\u043e\u043b\u0433\u0430 \"live\"","n":{"k":[1,2]}} tail)";
  auto subs = EmbeddedJSON(text, "subs");
  ASSERT_TRUE(subs.has_value());
  ASSERT_TRUE(subs->is_array());
  EXPECT_EQ((*subs)[0]["t"], "x]}\"y");
  EXPECT_EQ(EmbeddedJSONString(text, "md_author").value_or(""), "Волга \"live\"");
  EXPECT_EQ((*EmbeddedJSON(text, "n"))["k"].size(), 2u);
  EXPECT_FALSE(EmbeddedJSON(text, "a").has_value());  // a number is not looked for
  EXPECT_FALSE(EmbeddedJSON(text, "missing").has_value());
  EXPECT_FALSE(EmbeddedJSON(R"({"subs":[{"t":"unclosed")", "subs").has_value());
  // No deeper than a whole answer may be: each level costs memory.
  const std::string deepest = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(EmbeddedJSON("{\"subs\":" + deepest + "}", "subs").has_value());
  EXPECT_FALSE(EmbeddedJSON("{\"subs\":[" + deepest + "]}", "subs").has_value());
}

}  // namespace
}  // namespace korvel::extract
