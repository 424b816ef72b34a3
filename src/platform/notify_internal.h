#pragma once

#include <string>

namespace korvel::platform {

// `text` as a GVariant text-format string literal, so that no quote, bracket
// or backslash in a title can change what gdbus reads. Exposed for tests.
std::string GVariantString(const std::string& text);

}  // namespace korvel::platform
