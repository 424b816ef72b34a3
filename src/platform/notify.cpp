/*
 * Sends desktop notifications by running gdbus to call the freedesktop Notify method. Each free
 * text is quoted as a GVariant string literal, so it is read as one argument value. The call is
 * bounded by a five-second timeout laid over the caller's token, so the caller's cancellation
 * still applies.
 */
#include "platform/notify.h"

#include <chrono>
#include <cstdio>

#include "platform/notify_internal.h"
#include "platform/process.h"

namespace korvel::platform {

std::string GVariantString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Quote and backslash get a backslash, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);  // UTF-8 passes through as it is
    }
  }
  return out + "\"";
}

Status Notify(const CancelToken& ctx, const std::string& summary, const std::string& body) {
  if (FindOnPath("gdbus").empty()) return Error("notify: gdbus is not installed");
  ProcessOptions opts;
  opts.program = "gdbus";
  // Notify's arguments in order: app name, replaces id 0 for a new notification, icon, summary,
  // body, no actions, no hints, and timeout -1 for the server's default.
  opts.args = {"call",
               "--session",
               "--dest",
               "org.freedesktop.Notifications",
               "--object-path",
               "/org/freedesktop/Notifications",
               "--method",
               "org.freedesktop.Notifications.Notify",
               GVariantString("Korvel"),
               "uint32 0",
               GVariantString("korvel"),
               GVariantString(summary),
               GVariantString(body),
               "@as []",
               "@a{sv} {}",
               "int32 -1"};
  opts.capture_stderr = true;
  // A bus without the service answers at once; a hung one must not hold the call.
  auto token = CancelToken::WithTimeout(ctx, std::chrono::seconds(5));
  auto run = RunProcess(token, opts);
  if (!run.ok()) return Error::Wrap("notify: ", run.take_error());
  // A non-zero exit is an error too, with gdbus's captured standard error appended.
  if (auto err = ExitError(*run)) return Error::Wrap("notify: ", *err, ": " + run->err);
  return Ok();
}

}  // namespace korvel::platform
