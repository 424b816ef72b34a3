/*
 * POSIX answers to folder.h's questions, each a direct stat, access or mkdtemp call; stat follows
 * links, so the facts are of what a link leads to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/folder.h"
#include "platform/path_facts_posix.h"
#include "platform/paths.h"

namespace korvel::platform {

Result<PathFacts> ReadPathFacts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Errno("stat " + path, errno);
  return PathFactsOf(st);
}

bool IsRunnableFile(const std::string& path) {
  struct stat st;
  // A folder can carry the execute bit too, hence the regular-file test before access.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// access checks the permission bits for the real user; nothing is written.
bool IsWritableFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

bool IsOnMissingDrive(const std::string&) { return false; }

Result<std::string> MakePrivateTempFolder(const std::string& prefix) {
  // mkdtemp makes the folder 0700 under a name nobody could have taken first.
  std::string pattern = TempDir() + "/" + prefix + "XXXXXX";
  // mkdtemp fills in the six X's in place, so `pattern` itself becomes the returned path.
  if (!::mkdtemp(pattern.data())) return Error::Errno("mkdtemp " + pattern, errno);
  return pattern;
}

}  // namespace korvel::platform
