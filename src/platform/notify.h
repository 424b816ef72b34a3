#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace korvel::platform {

// Shows a desktop notification through the freedesktop notification service
// on the session bus (with gdbus). Without gdbus or the service nothing is
// shown; the error says why, and callers may ignore it.
Status Notify(const CancelToken& ctx, const std::string& summary, const std::string& body);

}  // namespace korvel::platform
