// Korvel's own yt-dlp where the release is a program (Windows' yt-dlp.exe):
// fetched from a local release address, checked against its SHA-256 list,
// run, and moved into a data folder with a Cyrillic name.

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/crypto.h"
#include "support/routed_imitation.h"
#include "support/service_imitation.h"
#include "tools/tools_test_util.h"
#include "tools/ytdlp.h"
#include "tools/ytdlp_update.h"

namespace korvel::tools::ytdlp {
namespace {

using namespace korvel::tools::testing;

// The stand-in program with its version rewritten (same length).
std::string release(const std::string& version) {
  std::string body = readFile(platform::PathFromUtf8(KORVEL_YTDLP_STANDIN));
  const std::string mark = "korvel-standin-version=";
  size_t at = body.find(mark + "2000.01.01");
  EXPECT_NE(at, std::string::npos) << "the stand-in keeps its version as text";
  if (at != std::string::npos && version.size() == 10) body.replace(at + mark.size(), version.size(), version);
  return body;
}

// A release folder on a loopback HTTP server; `cut` ends the asset's body halfway.
class ReleaseServer {
 public:
  ReleaseServer(std::string sums, std::string asset, bool cut) : sums_(std::move(sums)), asset_(std::move(asset)) {
    server_.Get("/r/SHA2-256SUMS",
                [this](const httplib::Request&, httplib::Response& res) { res.set_content(sums_, "text/plain"); });
    server_.Get(std::string("/r/") + ReleaseAsset(), [this, cut](const httplib::Request&, httplib::Response& res) {
      const size_t size = asset_.size();
      res.set_content_provider(size, "application/octet-stream",
                               [this, cut, size](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (cut && offset >= size / 2) return false;  // drops the connection
                                 const size_t n = cut ? size / 2 - offset : size - offset;
                                 return sink.write(asset_.data() + offset, n);
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r/"; }

 private:
  std::string sums_, asset_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string sumsFor(const std::string& body) { return platform::Sha256Hex(body) + "  " + ReleaseAsset() + "\n"; }

class YtdlpUpdateExeTest : public TempDirTest {
 protected:
  void SetUp() override {
    data_ = path("Данные Корвела");
    fs::create_directories(platform::PathFromUtf8(ManagedDir(data_)));
    writeFile(platform::PathFromUtf8(ManagedPath(data_)), release("2000.01.01"));
    fs::permissions(platform::PathFromUtf8(ManagedPath(data_)), fs::perms(0755));
  }
  int filesBeside() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(platform::PathFromUtf8(ManagedDir(data_)))) n += e.is_regular_file();
    return n;
  }
  std::string data_;
};

TEST_F(YtdlpUpdateExeTest, AMatchingReleaseReplacesTheCopyAndAnswersFromIt) {
  auto before = KnownVersion(CancelToken(), ManagedPath(data_));
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(*before, "2000.01.01");

  const std::string fresh = release("2099.09.09");
  ReleaseServer server(sumsFor(fresh), fresh, false);
  auto updated = UpdateManaged(CancelToken(), data_, server.base());
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(*updated, "2099.09.09");
  EXPECT_EQ(readFile(platform::PathFromUtf8(ManagedPath(data_))), fresh);
  auto in_use = KnownVersion(CancelToken(), ManagedPath(data_));
  ASSERT_TRUE(in_use.ok()) << in_use.error().message();
  EXPECT_EQ(*in_use, "2099.09.09");
  EXPECT_EQ(filesBeside(), 1) << "no temporary file left";
}

// The official address, routed to the service imitations (on the Linux side
// under Wine), over TLS with their test CA.
TEST_F(YtdlpUpdateExeTest, TheReleaseComesFromTheOfficialAddress) {
  auto* imitation = korvel::testing::StartRoutedImitation({.make_media = false});
  ASSERT_NE(imitation, nullptr);
  const std::string fresh = release("2099.09.09");
  const std::string dir = "/yt-dlp/yt-dlp/releases/latest/download/";
  imitation->SetAnswer("github.com", dir + "SHA2-256SUMS", 200, "text/plain", sumsFor(fresh));
  imitation->SetAnswer("github.com", dir + ReleaseAsset(), 200, "application/octet-stream", fresh);
  auto updated = UpdateManaged(CancelToken(), data_);
  const size_t lists = imitation->RequestsFor("github.com", dir + "SHA2-256SUMS").size();
  korvel::testing::StopRoutedImitation(imitation);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(*updated, "2099.09.09");
  EXPECT_EQ(readFile(platform::PathFromUtf8(ManagedPath(data_))), fresh);
  EXPECT_EQ(filesBeside(), 1) << "no temporary file left";
  EXPECT_EQ(lists, 1u);
}

TEST_F(YtdlpUpdateExeTest, ATamperedOrCutReleaseLeavesTheCopyInUse) {
  const std::string old = readFile(platform::PathFromUtf8(ManagedPath(data_)));
  const std::string fresh = release("2099.09.09");
  struct Case {
    const char* name;
    std::string sums;
    bool cut;
    const char* error;
  } cases[] = {
      {"wrong hash", sumsFor(fresh + "tampered"), false, "контрольной суммой"},
      {"cut connection", sumsFor(fresh), true, "не удалось скачать"},
  };
  for (const auto& c : cases) {
    ReleaseServer server(c.sums, fresh, c.cut);
    auto updated = UpdateManaged(CancelToken(), data_, server.base());
    ASSERT_FALSE(updated.ok()) << c.name;
    EXPECT_NE(updated.error().message().find(c.error), std::string::npos)
        << c.name << ": " << updated.error().message();
    EXPECT_EQ(readFile(platform::PathFromUtf8(ManagedPath(data_))), old) << c.name;
    EXPECT_EQ(filesBeside(), 1) << c.name;
  }
}

}  // namespace
}  // namespace korvel::tools::ytdlp
