// Korvel's own yt-dlp: fetched from the release address through the HTTP
// client, checked against the published SHA-256 list, moved into place only
// when everything holds.

#include "tools/ytdlp_update.h"

#include <gtest/gtest.h>

#include "fetch/client.h"
#include "platform/crypto.h"
#include "support/loopback_server.h"
#include "support/service_imitation.h"
#include "tools/tools_test_util.h"
#include "tools/ytdlp.h"

namespace korvel::tools::ytdlp {
namespace {

using namespace korvel::tools::testing;
using korvel::testing::Faults;
using korvel::testing::LoopbackServer;

std::string standIn(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }
std::string sumsFor(const std::string& body) {
  return std::string(64, 'a') + "  yt-dlp.exe\n" + platform::Sha256Hex(body) + "  yt-dlp\n";
}

class YtdlpUpdateTest : public TempDirTest {
 protected:
  void SetUp() override {
    data_ = path("data");
    fs::create_directories(ManagedDir(data_));
    writeFile(ManagedPath(data_), standIn("2000.01.01"));
    fs::permissions(ManagedPath(data_), fs::perms(0755));
  }
  // Everything in the copy's folder but the copy itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(ManagedDir(data_))) {
      if (e.path().filename() != ReleaseAsset()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string data_;
};

// The official address, routed to the imitation: fetched, checked, in place,
// and the version it reports is the one in use from then on.
TEST_F(YtdlpUpdateTest, ReleaseIsFetchedFromTheOfficialAddressAndUsed) {
  EXPECT_EQ(std::string(kReleaseBase), "https://github.com/yt-dlp/yt-dlp/releases/latest/download/");
  auto started = korvel::testing::ServiceImitation::Start({.make_media = false});
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& imitation = **started;
  ASSERT_TRUE(fetch::ConfigureClient({imitation.ConnectToList(), imitation.CAFile()}).ok());
  const std::string release = standIn("2099.09.09");
  const std::string dir = "/yt-dlp/yt-dlp/releases/latest/download/";
  imitation.SetAnswer("github.com", dir + "SHA2-256SUMS", 200, "text/plain", sumsFor(release));
  imitation.SetAnswer("github.com", dir + "yt-dlp", 200, "application/octet-stream", release);

  auto updated = UpdateManaged(CancelToken(), data_);
  IgnoreError(fetch::ConfigureClient({}));
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(*updated, "2099.09.09");
  EXPECT_EQ(readFile(ManagedPath(data_)), release);
  auto in_use = KnownVersion(CancelToken(), ManagedPath(data_));
  ASSERT_TRUE(in_use.ok());
  EXPECT_EQ(*in_use, "2099.09.09");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(imitation.RequestsFor("github.com", dir + "SHA2-256SUMS").size(), 1u);
}

// Whatever goes wrong, the copy in use stays as it was and nothing is left beside it.
TEST_F(YtdlpUpdateTest, AFailedOrTamperedReleaseLeavesTheCopyInUse) {
  const std::string release = standIn("2099.09.09");
  struct Case {
    const char* name;
    std::string sums;  // empty: the list is missing (404)
    std::string body;
    std::optional<Faults> faults;
    const char* error;
  } cases[] = {
      {"wrong hash", sumsFor(release + "tampered"), release, std::nullopt, "контрольной суммой"},
      {"cut connection", sumsFor(release), release, Faults{.reset_after_bytes = 8}, "не удалось скачать"},
      {"missing list", "", release, std::nullopt, "список контрольных сумм"},
      {"not in the list", std::string(64, 'b') + "  yt-dlp.exe\n", release, std::nullopt, "нет файла yt-dlp"},
      {"does not run", sumsFor("#!/bin/sh\nexit 3\n"), "#!/bin/sh\nexit 3\n", std::nullopt, "не запускается"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    if (!c.sums.empty()) server.AddFile("/r/SHA2-256SUMS", c.sums);
    server.AddFile("/r/yt-dlp", c.body, c.faults);
    auto updated = UpdateManaged(CancelToken(), data_, server.url("/r/"));
    ASSERT_FALSE(updated.ok()) << c.name;
    EXPECT_NE(updated.error().message().find(c.error), std::string::npos)
        << c.name << ": " << updated.error().message();
    EXPECT_EQ(readFile(ManagedPath(data_)), standIn("2000.01.01")) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    if (c.sums.empty()) {
      EXPECT_EQ(server.Requests("/r/yt-dlp"), 0) << "fetched without a list to check it against";
    }
  }
}

}  // namespace
}  // namespace korvel::tools::ytdlp
