#include "pipeline/finish.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace korvel::pipeline {

namespace fs = std::filesystem;

std::string TempPathFor(const std::string& target, const std::string& owner) {
  fs::path t(target);
  // Keeps the extension so FFmpeg picks the right container from the name.
  return (t.parent_path() / ("." + owner + ".part" + t.extension().string())).string();
}

Status WriteReplacing(const CancelToken& ctx, const std::string& target, const std::string& owner,
                      const std::function<Status(const std::string& tmp_path)>& write) {
  const std::string tmp = TempPathFor(target, owner);
  std::error_code ec;
  fs::remove(tmp, ec);
  Status st = write(tmp);
  if (st.ok() && ctx.Done()) st = ctx.ErrOrCanceled();
  if (!st.ok()) {
    fs::remove(tmp, ec);
    return st;
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    Error err("rename " + tmp + " -> " + target + ": " + std::strerror(errno));
    fs::remove(tmp, ec);
    return err;
  }
  return Ok();
}

}  // namespace korvel::pipeline
