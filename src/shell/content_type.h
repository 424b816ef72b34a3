#pragma once

#include <string>
#include <string_view>

namespace korvel::shell {

// Content type for a file name's extension (case-insensitive); empty when the
// table has no entry.
std::string ContentTypeByExtension(const std::string& name);

// Content type guessed from the first bytes of a file (up to 512 are looked
// at): known signatures first, then text or binary. Never empty.
std::string SniffContentType(std::string_view head);

}  // namespace korvel::shell
