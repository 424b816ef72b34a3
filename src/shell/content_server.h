#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <httplib.h>

#include "platform/file_io.h"

namespace korvel::shell {

// Answers a GET or HEAD request with the content of an open regular file:
// content type from the name's extension or the first 512 bytes,
// Last-Modified, conditional requests by modification time (If-Match *,
// If-Unmodified-Since, If-None-Match *, If-Modified-Since, If-Range), and byte
// ranges (one range: 206 with Content-Range; several: multipart/byteranges;
// none satisfiable: 416). Keeps `file` open until the answer is done.
void ServeContent(const httplib::Request& req, httplib::Response& res, platform::File file, const std::string& name,
                  int64_t size, time_t mod_time);

// The plain 404 answer of the local-media handler.
void AnswerNotFound(httplib::Response& res);

}  // namespace korvel::shell
