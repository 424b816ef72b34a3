#include "fetch/transfer_state.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "platform/file_io.h"
#include "platform/fs_path.h"

namespace korvel::fetch {

void to_json(nlohmann::json& j, const TransferState& s) {
  j = nlohmann::json{{"way", s.way},
                     {"size", s.size},
                     {"etag", s.etag},
                     {"last_modified", s.last_modified},
                     {"missing", s.missing},
                     {"written", s.written},
                     {"segments", s.segments},
                     {"joined", s.joined},
                     {"joined_bytes", s.joined_bytes},
                     {"partial", s.partial}};
}

void from_json(const nlohmann::json& j, TransferState& s) {
  s.way = j.value("way", "");
  s.size = j.value("size", int64_t{-1});
  s.etag = j.value("etag", "");
  s.last_modified = j.value("last_modified", "");
  s.missing = j.value("missing", std::vector<std::pair<int64_t, int64_t>>{});
  s.written = j.value("written", int64_t{0});
  s.segments = j.value("segments", int64_t{0});
  s.joined = j.value("joined", int64_t{0});
  s.joined_bytes = j.value("joined_bytes", int64_t{0});
  s.partial = j.value("partial", std::vector<std::pair<int64_t, int64_t>>{});
}

Status WriteFileAtomic(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    KV_ASSIGN_OR_RETURN(platform::File f, platform::File::Create(tmp));
    KV_TRY(f.Write(text.data(), text.size()));
    KV_TRY(f.Sync());
  }
  KV_TRY(platform::RenameReplacing(tmp, path));
#ifndef _WIN32
  // The rename itself is durable only once the folder is.
  std::string dir = platform::Utf8FromPath(platform::PathFromUtf8(path).parent_path());
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
  return Ok();
}

}  // namespace korvel::fetch
