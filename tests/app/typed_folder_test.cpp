// The download folder typed on the page (a browser has no folder dialog).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/error_kind.h"
#include "app_fixture.h"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

class TypedFolderTest : public AppWithStoreTest {};

TEST_F(TypedFolderTest, AFullPathIsCreatedAndStoredOtherwiseNothingChanges) {
  auto before = app_->Call("GetDownloadDir", json::array());
  ASSERT_TRUE(before.ok());

  for (const char* bad : {"", "   ", "Видео/новое", "~/Видео"}) {
    auto r = app_->Call("SetDownloadDir", json::array({bad}));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "укажи полный путь к папке, например /home/user/Видео") << bad;
  }
  // A folder we may not write into (root ignores the mode bits).
  if (::geteuid() != 0) {
    fs::create_directories(root_ / "locked");
    ::chmod((root_ / "locked").c_str(), 0555);
    auto r = app_->Call("SetDownloadDir", json::array({(root_ / "locked").string()}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("нельзя записывать"), std::string::npos);
  }
  // Folders that cannot be made say why in plain words, with the path as typed.
  fs::create_directories(root_ / "Удалённые");
  const auto file = root_ / "Удалённые" / "private.mp4";
  { std::ofstream(file) << "x"; }
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {file.string(), "«" + file.string() + "» — это файл, а не папка; выбери папку"},
      {(file / "новая").string(),
       "не удалось создать папку «" + (file / "новая").string() + "»: в пути стоит файл, а не папка"},
      {"/proc/1/новая", "не удалось создать папку «/proc/1/новая»: такого пути нет"},
  };
  for (const auto& c : cases) {
    auto r = app_->Call("SetDownloadDir", json::array({c.path}));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(ErrorKindOf(r.error()), "folder") << c.path;
  }
  EXPECT_EQ(*app_->Call("GetDownloadDir", json::array()), *before);

  auto wanted = root_ / "home" / "Мои видео" / "новая";
  auto r = app_->Call("SetDownloadDir", json::array({"  " + wanted.string() + " "}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, wanted.string());
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(*app_->Call("GetDownloadDir", json::array()), wanted.string());
}

}  // namespace
}  // namespace korvel::app
