#include "app/error_kind.h"

namespace korvel::app {

namespace {

// FFmpeg that fails is explained like FFmpeg that is missing (the page
// points to a working one either way); yt-dlp that fails is not yt-dlp
// that is missing.
std::string toolKind(const Error& error, bool failed) {
  if (error.tool() == "ffmpeg") return "ffmpeg";
  if (error.tool() == "yt-dlp") return failed ? "ytdlp_failed" : "ytdlp";
  return "unknown";
}

}  // namespace

std::string ErrorKindOf(const Error& error) {
  switch (error.Reason()) {
    case ErrorKind::Network:
      return "network";
    case ErrorKind::Dns:
      return "dns";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
    case ErrorKind::DeadlineExceeded:
      return "timeout";
    case ErrorKind::HttpStatus:
    case ErrorKind::NotFound:
    case ErrorKind::Forbidden:
      return error.http_status() > 0 ? "http" : "unknown";
    case ErrorKind::DiskFull:
      return "disk_full";
    case ErrorKind::Permission:
      return "permission";
    case ErrorKind::ToolMissing:
      return toolKind(error, false);
    case ErrorKind::ToolFailed:
      return toolKind(error, true);
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::Private:
      return "private";
    case ErrorKind::Removed:
      return "removed";
    case ErrorKind::Region:
      return "region";
    case ErrorKind::Proxy:
      return "proxy";
    case ErrorKind::Folder:
      return "folder";
    case ErrorKind::NoWindow:
      return "no_window";
    case ErrorKind::Generic:
    case ErrorKind::Canceled:
    case ErrorKind::ChangedOnServer:
      return "unknown";
  }
  return "unknown";
}

}  // namespace korvel::app
