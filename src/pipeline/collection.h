#pragma once

#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "extract/collection.h"

namespace korvel::pipeline {

// Lists a playlist or channel link (IsCollectionLink): Rutube and VK by their
// own listings, YouTube through yt-dlp's flat listing (bounded in time, and
// always whole: yt-dlp answers once).
Result<extract::Collection> ProbeCollection(const CancelToken& ctx, const std::string& url,
                                            extract::ListingReach reach = extract::ListingReach::Whole);

}  // namespace korvel::pipeline
