// Versions of the yt-dlp copies on this machine, remembered per copy, so that
// choosing the newest one costs a Python start-up per copy once, not per use.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/fs_path.h"
#include "platform/process.h"
#include "tools/ytdlp.h"

namespace korvel::tools::ytdlp {
namespace {

namespace fs = std::filesystem;

// What a copy looked like when its version was asked: an update in place
// changes its size or modification time.
struct Stamp {
  uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool operator==(const Stamp& o) const { return size == o.size && mtime == o.mtime; }
};

struct Known {
  Stamp stamp;
  std::string version;  // empty: the copy did not answer (a broken one is not asked again either)
  std::string failure;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Known> by_real_path;
};

Cache& cache() {
  static auto* c = new Cache();
  return *c;
}

std::optional<Stamp> stampOf(const std::string& real) {
  std::error_code ec;
  Stamp stamp;
  stamp.size = fs::file_size(platform::PathFromUtf8(real), ec);
  if (!ec) stamp.mtime = fs::last_write_time(platform::PathFromUtf8(real), ec);
  if (ec) return std::nullopt;
  return stamp;
}

}  // namespace

std::string RealPath(const std::string& program) {
  std::string path = program;
  // A bare name is the copy PATH would start.
  if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos) {
    path = platform::FindOnPath(program);
    if (path.empty()) return {};
  }
  std::error_code ec;
  fs::path real = fs::canonical(platform::PathFromUtf8(path), ec);
  return ec ? std::string() : platform::Utf8FromPath(real);
}

Result<std::string> KnownVersion(const CancelToken& ctx, const std::string& program) {
  std::string real = RealPath(program);
  if (real.empty()) return Version(ctx, program);  // cannot be told apart: ask, and say why it fails
  auto stamp = stampOf(real);
  if (!stamp) return Version(ctx, program);
  {
    std::lock_guard lk(cache().mu);
    auto it = cache().by_real_path.find(real);
    if (it != cache().by_real_path.end() && it->second.stamp == *stamp) {
      if (it->second.version.empty()) return Error(it->second.failure);
      return it->second.version;
    }
  }
  // Asked outside the lock: two first uses at once may both ask, which is harmless.
  auto version = Version(ctx, program);
  // A question cut short says nothing about the copy.
  if (!version.ok() && ctx.Done()) return version;
  std::lock_guard lk(cache().mu);
  cache().by_real_path[real] =
      version.ok() ? Known{*stamp, *version, {}} : Known{*stamp, {}, version.error().message()};
  return version;
}

void RememberVersion(const std::string& program, const std::string& version) {
  std::string real = RealPath(program);
  if (real.empty()) return;
  auto stamp = stampOf(real);
  std::lock_guard lk(cache().mu);
  if (stamp) {
    cache().by_real_path[real] = Known{*stamp, version, {}};
  } else {
    cache().by_real_path.erase(real);
  }
}

}  // namespace korvel::tools::ytdlp
