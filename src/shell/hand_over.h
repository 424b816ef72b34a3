#pragma once

#include <mutex>
#include <string>

#include "core/error.h"

namespace korvel::shell {

// A private file that forwards the browser to a one-time sign-in address, so
// the address never appears on a command line. It lives in a new folder of
// the user's own in the temporary folder; both go when the file is replaced,
// removed or dropped. Safe to use from several threads.
class HandOverFile {
 public:
  HandOverFile() = default;
  HandOverFile(const HandOverFile&) = delete;
  HandOverFile& operator=(const HandOverFile&) = delete;
  ~HandOverFile() { Remove(); }

  // Writes a new file for `address`, replacing the previous one (a second
  // window asked for later); its path.
  Result<std::string> Write(const std::string& address);
  void Remove();

 private:
  void removeLocked();

  std::mutex mu_;
  std::string dir_, path_;
};

}  // namespace korvel::shell
