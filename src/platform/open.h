#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::platform {

// "file://" URI of an absolute path; every byte outside the unreserved set and
// "/" is percent-escaped, so the result is safe inside D-Bus and shell texts.
std::string FileURI(const std::string& path);

// Opens a file or folder with the desktop's associated program (xdg-open, or
// the OpenURI portal when xdg-open is missing). Does not wait for the program;
// only a failure to start it is reported.
Status OpenPath(const std::string& path);

// Opens an http(s) or mailto address in the default browser. Other schemes
// are refused: a page must not make us launch arbitrary handlers.
Status OpenURL(const std::string& url);

// Shows the file selected in the desktop's file manager
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers on
// D-Bus, opens the containing folder instead.
Status RevealInFolder(const CancelToken& ctx, const std::string& path);

}  // namespace korvel::platform
