#include "platform/owner_only.h"

namespace korvel::platform {

// Korvel's files live under the user's profile, whose access list already
// keeps other users out; Windows has no mode bits to narrow.
Status MakeOwnerOnly(const std::string&, bool) { return Ok(); }
Status MakeFolderOwnerOnly(const std::string&) { return Ok(); }

}  // namespace korvel::platform
