// What the imitation and its handle under Wine (service_imitation_remote.cpp)
// have alike: the host names, their routing and the fixtures.
#include <fstream>
#include <sstream>

#include "support/service_imitation.h"

namespace korvel::testing {

// Reads the fixture as raw bytes from tests/fixtures/services under the source tree; a missing or
// unreadable file gives an empty string, not an error.
std::string ServiceFixture(const std::string& relative_path) {
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/tests/fixtures/services/" + relative_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The list is a function-local static, built once on the first call and shared by every later
// caller.
const std::vector<std::string>& ServiceImitation::Hosts() {
  static const std::vector<std::string> hosts{
      "rutube.ru",
      "bl.rutube.ru",
      "river-1-301.rutube.ru",
      "river-2-302.rutube.ru",
      "pic.rutube.ru",
      "ok.ru",
      "m.ok.ru",
      "vd301.okcdn.ru",
      "i.okcdn.ru",
      "vk.com",
      "vk.ru",
      "m.vk.com",
      "vkvideo.ru",
      "vkvd301.okcdn.ru",
      "sun9-1.userapi.com",
      "github.com",  // the release address of yt-dlp, answered by SetAnswer
  };
  return hosts;
}

std::vector<std::string> ServiceImitation::ConnectToList() const {
  std::vector<std::string> out;
  for (const auto& h : Hosts()) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

std::string ServiceImitation::ConnectTo() const {
  std::string out;
  // The first item is added bare and each later one after a comma, so the result never starts or
  // ends with one.
  for (const auto& item : ConnectToList()) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::vector<ImitationRequest> ServiceImitation::RequestsFor(const std::string& host, const std::string& path) const {
  std::vector<ImitationRequest> out;
  for (auto& r : Requests()) {
    // Matches the exact path, or the path followed by a query: "/video" matches "/video?id=1" but
    // not "/videos", because the prefix checked includes the "?".
    if (r.host == host && (r.target == path || r.target.rfind(path + "?", 0) == 0)) out.push_back(r);
  }
  return out;
}

}  // namespace korvel::testing
