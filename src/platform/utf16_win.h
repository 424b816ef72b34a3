#pragma once

// Text at the Windows system border: Korvel keeps every text and path in
// UTF-8 and converts to UTF-16 only for the wide system calls.

#include <string>
#include <string_view>

namespace korvel::platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// A path for the shell functions, which want backslashes.
std::wstring NativePath(std::string_view path);
// The system's message for an error code, in English when available, as
// lower-case UTF-8 without the trailing full stop and line break.
std::string SystemErrorText(unsigned long code);

}  // namespace korvel::platform
