// The download folder typed on the page (a browser has no folder dialog).
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "app/error_kind.h"
#include "app_fixture.h"
#include "platform/fs_path.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

// A path as the page sends it: UTF-8 text.
std::string typed(const fs::path& p) { return platform::Utf8FromPath(p); }
fs::path named(const std::string& utf8) { return platform::PathFromUtf8(utf8); }

class TypedFolderTest : public AppWithStoreTest {};

TEST_F(TypedFolderTest, AFullPathIsCreatedAndStoredOtherwiseNothingChanges) {
  auto before = app_->Call("GetDownloadDir", json::array());
  ASSERT_TRUE(before.ok());

#ifdef _WIN32
  const std::string ask = "укажи полный путь к папке, например D:\\Видео";
  // Without its drive a path is no full one here, a Linux path included.
  const char* not_full[] = {"", "   ", "Видео\\новое", "~/Видео", "\\Видео\\новое", "/home/user/Видео"};
  // A drive the system does not have.
  const std::string unreachable = "Q:\\Архив\\новая";
#else
  const std::string ask = "укажи полный путь к папке, например /home/user/Видео";
  const char* not_full[] = {"", "   ", "Видео/новое", "~/Видео"};
  const std::string unreachable = "/proc/1/новая";
#endif
  for (const char* bad : not_full) {
    auto r = app_->Call("SetDownloadDir", json::array({bad}));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), ask) << bad;
  }
#ifndef _WIN32
  // A folder we may not write into (root ignores the mode bits).
  if (::geteuid() != 0) {
    fs::create_directories(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0555);
    auto r = app_->Call("SetDownloadDir", json::array({(root_ / "locked").string()}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("нельзя записывать"), std::string::npos);
  }
#endif
  // Folders that cannot be made say why in plain words, with the path as typed.
  fs::create_directories(root_ / named("Удалённые"));
  const auto file = root_ / named("Удалённые") / named("личное видео.mp4");
  { std::ofstream(file) << "x"; }
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {typed(file), "«" + typed(file) + "» — это файл, а не папка; выбери папку"},
      {typed(file / named("новая")),
       "не удалось создать папку «" + typed(file / named("новая")) + "»: в пути стоит файл, а не папка"},
      {unreachable, "не удалось создать папку «" + unreachable + "»: такого пути нет"},
  };
  for (const auto& c : cases) {
    auto r = app_->Call("SetDownloadDir", json::array({c.path}));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(ErrorKindOf(r.error()), "folder") << c.path;
  }
  EXPECT_EQ(*app_->Call("GetDownloadDir", json::array()), *before);

  auto wanted = root_ / "home" / named("Мои видео") / named("новая");
  auto r = app_->Call("SetDownloadDir", json::array({"  " + typed(wanted) + " "}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, typed(wanted));
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(*app_->Call("GetDownloadDir", json::array()), typed(wanted));

#ifdef _WIN32
  // Typed with the other separator, as a user may, it is the same folder.
  std::string slashed = typed(root_ / "home" / named("Клипы «2»"));
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  auto other = app_->Call("SetDownloadDir", json::array({slashed}));
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_TRUE(fs::is_directory(root_ / "home" / named("Клипы «2»")));
  EXPECT_EQ(*app_->Call("GetDownloadDir", json::array()), slashed);
#endif
}

}  // namespace
}  // namespace korvel::app
