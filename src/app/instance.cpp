/*
 * Keeps a data folder to one running Korvel: a lock file inside it claims the folder, and a small
 * JSON record of the holder's port and key lets a later start reach it. The record is written
 * whole to a ".part" file and renamed over the old one, read back with checks on its shape and
 * ranges, and deleted without reporting failure.
 */
#include "app/instance.h"

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/fs_path.h"

namespace korvel::app {

namespace {

constexpr const char* kLockName = "korvel.lock";
constexpr const char* kInstanceName = "instance.json";

std::string inFolder(const std::string& dir, const char* name) {
  return platform::Utf8FromPath(platform::PathFromUtf8(dir) / name);
}

}  // namespace

Result<std::optional<platform::FileLock>> ClaimDataFolder(const std::string& data_dir) {
  return platform::FileLock::TryTake(inFolder(data_dir, kLockName));
}

Status WriteRunningInstance(const std::string& data_dir, const RunningInstance& instance) {
  std::string path = inFolder(data_dir, kInstanceName);
  std::string part = path + ".part";
  std::string text = nlohmann::json{{"port", instance.port}, {"key", instance.key}}.dump() + "\n";
  {
    KV_ASSIGN_OR_RETURN(platform::File file, platform::File::Create(part));
    KV_TRY(file.Write(text.data(), text.size()));
  }
  // Renamed into place, so a second start never reads half a record.
  return platform::RenameReplacing(part, path);
}

Result<RunningInstance> ReadRunningInstance(const std::string& data_dir) {
  std::string path = inFolder(data_dir, kInstanceName);
  KV_ASSIGN_OR_RETURN(platform::File file, platform::File::OpenRead(path));
  std::string text;
  char buf[512];
  // The loop stops once 4096 bytes are held, but the last read may add up to 511 more, so at most
  // 4607 bytes are kept; a longer file is cut and then fails to parse.
  while (text.size() < 4096) {
    KV_ASSIGN_OR_RETURN(size_t n, file.Read(buf, sizeof buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object, so it reaches the error below instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer() || !j.contains("key") ||
      !j["key"].is_string())
    return Error("the running Korvel's record is unreadable: " + path);
  RunningInstance out{j["port"].get<int>(), j["key"].get<std::string>()};
  // A well-formed record with port 0, a port above 65535 or an empty key is refused the same way.
  if (out.port <= 0 || out.port > 65535 || out.key.empty())
    return Error("the running Korvel's record is unreadable: " + path);
  return out;
}

void RemoveRunningInstance(const std::string& data_dir) {
  // A failed removal is ignored.
  IgnoreError(platform::RemovePath(inFolder(data_dir, kInstanceName)));
}

std::string AlreadyRunningMessage(const std::string& data_dir) {
  return "another Korvel is already running with the data folder " + data_dir + "; close it first";
}

}  // namespace korvel::app
