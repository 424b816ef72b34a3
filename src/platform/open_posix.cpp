/*
 * Opens paths and addresses on POSIX desktops by starting xdg-open or, without it, by asking the
 * desktop portal through gdbus. Either program is started detached and not waited for. Revealing a
 * file asks a file manager over D-Bus to select it and falls back to opening its parent folder.
 */
#include "platform/open.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/text.h"
#include "platform/process.h"

namespace korvel::platform {

namespace {

std::string absolutePath(const std::string& path) {
  // Only a leading slash counts as absolute: "notes.txt" becomes "./notes.txt" and "-x" becomes
  // "./-x".
  if (!path.empty() && path[0] == '/') return path;
  // A relative path would be read by xdg-open as an option or a URL scheme;
  // anchor it to the working folder instead.
  return "./" + path;
}

Status openURI(const std::string& uri) {
  if (!FindOnPath("xdg-open").empty()) return SpawnDetached("xdg-open", {uri});
  if (!FindOnPath("gdbus").empty()) {
    // The portal's OpenURI takes a parent window id (empty here), the URI and an empty options
    // dictionary.
    return SpawnDetached("gdbus", {"call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                                   "/org/freedesktop/portal/desktop", "--method",
                                   "org.freedesktop.portal.OpenURI.OpenURI", "", uri, "{}"});
  }
  return Error("open: neither xdg-open nor gdbus is installed");
}

std::string parentFolder(const std::string& path) {
  // Traced: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string FileURI(const std::string& path) { return "file://" + PercentEncode(path, "/"); }

Status OpenPath(const std::string& path) {
  if (path.empty()) return Error("open: empty path");
  if (path[0] == '/') return openURI(FileURI(path));
  return openURI(absolutePath(path));
}

Status OpenURL(const std::string& url) {
  auto lower = ToLowerASCII(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0 && lower.rfind("mailto:", 0) != 0) {
    return Error("open url: only http, https and mailto addresses are opened");
  }
  return openURI(url);
}

Status RevealInFolder(const CancelToken& ctx, const std::string& path) {
  if (path.empty()) return Error("reveal: empty path");
  std::string abs = path;
  // A relative path is not made into a file URI, so its parent folder is opened without the file
  // being selected.
  if (abs[0] != '/') return OpenPath(parentFolder(path));
  if (!FindOnPath("gdbus").empty()) {
    // The URI is percent-escaped, so no quote or bracket of the path can end
    // the GVariant text early.
    ProcessOptions opts;
    opts.program = "gdbus";
    opts.args = {"call",
                 "--session",
                 "--dest",
                 "org.freedesktop.FileManager1",
                 "--object-path",
                 "/org/freedesktop/FileManager1",
                 "--method",
                 "org.freedesktop.FileManager1.ShowItems",
                 "['" + FileURI(abs) + "']",
                 ""};
    auto token = CancelToken::WithTimeout(ctx, std::chrono::seconds(5));
    auto run = RunProcess(token, opts);
    // Any other outcome, such as the five-second timeout or no file manager answering, falls
    // through to opening the parent folder.
    if (run.ok() && run->exit_code == 0) return Ok();
  }
  return OpenPath(parentFolder(abs));
}

}  // namespace korvel::platform
