#include "extract/url.h"

#include <cctype>

#include "core/text.h"

namespace korvel::extract {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

Result<std::string> percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Error("invalid URL escape \"" + text.substr(i, 3) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

Status splitAuthority(const std::string& authority, ParsedURL& u) {
  std::string hostport = authority;
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  std::string name;
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return Error("missing ']' in host");
    name = hostport.substr(1, close - 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error("invalid port \"" + rest + "\" after host");
      port = rest.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    name = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  } else {
    name = hostport;
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return Error("invalid port \":" + port + "\" after host");
    }
  }
  auto decoded = percentDecode(name);
  if (!decoded.ok()) return decoded.take_error();
  u.hostname = std::move(decoded).value();
  u.port = port;
  auto host = percentDecode(hostport);
  if (!host.ok()) return host.take_error();
  u.host = std::move(host).value();
  return Ok();
}

}  // namespace

Result<ParsedURL> ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  ParsedURL u;
  std::string rest = text;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  // Scheme: letters first, then letters, digits, '+', '-', '.' up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.rfind("//", 0) == 0 && (!u.scheme.empty() || rest.rfind("///", 0) != 0)) {
    std::string authority = rest.substr(2);
    auto slash = authority.find('/');
    if (slash != std::string::npos) {
      rest = authority.substr(slash);
      authority.resize(slash);
    } else {
      rest.clear();
    }
    KV_TRY(splitAuthority(authority, u));
  } else if (u.scheme.empty()) {
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  auto path = percentDecode(rest);
  if (!path.ok()) return path.take_error();
  u.path = std::move(path).value();
  return u;
}

std::string QueryEscape(const std::string& text) { return PercentEncode(text, "", SpaceAs::Plus); }

}  // namespace korvel::extract
