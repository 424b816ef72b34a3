#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "extract/collection.h"

namespace korvel::pipeline {

// Lists a playlist or channel link (IsCollectionLink): Rutube and VK by their
// own listings, YouTube through yt-dlp's flat listing (bounded in time).
Result<extract::Collection> ProbeCollection(const CancelToken& ctx, const std::string& url);

}  // namespace korvel::pipeline
