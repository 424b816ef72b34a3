// Under Wine: the imitation runs on the Linux side (test_servers.h), and this
// is the handle a Windows test binary holds on it. Its requests go to the
// control port; the services' own requests go straight to the imitation's
// port, which Wine programs share with Linux.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs_path.h"
#include "support/service_imitation.h"
#include "support/test_servers.h"

namespace korvel::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct ServiceImitation::Impl {
  int id = 0;
  std::string ca_file;
};

Result<std::unique_ptr<ServiceImitation>> ServiceImitation::Start(const ImitationOptions& options) {
  const json asked{
      {"make_media", options.make_media}, {"seconds", options.seconds}, {"listing_delay_ms", options.listing_delay_ms}};
  // Making the media takes FFmpeg a while on a busy machine.
  KV_ASSIGN_OR_RETURN(json answer, ControlCall("POST", "/imitation", asked.dump(), "application/json", 300));
  std::unique_ptr<ServiceImitation> s(new ServiceImitation());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->id = answer.value("id", 0);
  s->port_ = answer.value("port", 0);
  // The CA in a folder of this side, so that no Linux path has to be read here.
  std::random_device random;
  const fs::path folder = fs::temp_directory_path() / ("korvel-imitation-" + std::to_string(random()));
  std::error_code ec;
  fs::create_directories(folder, ec);
  s->folder_ = platform::Utf8FromPath(folder);
  s->impl_->ca_file = platform::Utf8FromPath(folder / "ca.pem");
  std::ofstream(folder / "ca.pem", std::ios::binary) << answer.value("ca", "");
  if (ec || s->impl_->id == 0 || s->port_ == 0 || fs::file_size(folder / "ca.pem", ec) == 0) {
    return Error("imitation: the Linux side's answer lacks its port or CA: " + answer.dump());
  }
  return s;
}

ServiceImitation::~ServiceImitation() {
  if (impl_ && impl_->id != 0) IgnoreError(ControlCall("DELETE", "/imitation/" + std::to_string(impl_->id)));
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(platform::PathFromUtf8(folder_), ec);
  }
}

std::string ServiceImitation::CAFile() const { return impl_->ca_file; }

void ServiceImitation::SetAnswer(const std::string& host, const std::string& path, int status,
                                 const std::string& content_type, std::string body) {
  auto done = ControlCall("POST", "/imitation/" + std::to_string(impl_->id) + "/answer", body, content_type, 30,
                          {{"X-Host", host}, {"X-Path", path}, {"X-Status", std::to_string(status)}});
  EXPECT_TRUE(done.ok()) << done.error().message();
}

void ServiceImitation::SetVKCheck(VKCheck check) {
  auto done = ControlCall("POST", "/imitation/" + std::to_string(impl_->id) + "/vk-check",
                          std::to_string(static_cast<int>(check)), "text/plain");
  EXPECT_TRUE(done.ok()) << done.error().message();
}

std::vector<ImitationRequest> ServiceImitation::Requests() const {
  auto list = ControlCall("GET", "/imitation/" + std::to_string(impl_->id) + "/requests");
  EXPECT_TRUE(list.ok()) << list.error().message();
  std::vector<ImitationRequest> out;
  if (!list.ok() || !list->is_array()) return out;
  for (const auto& r : *list) {
    out.push_back({r.value("host", ""), r.value("target", ""), r.value("referer", ""), r.value("user_agent", ""),
                   r.value("range", ""), r.value("cookie", "")});
  }
  return out;
}

}  // namespace korvel::testing
