#pragma once

// The OK reader's steps, exposed for its tests.

#include <string>

#include "core/error.h"
#include "core/model.h"

namespace korvel::extract {

// Decodes the HTML character references (named and numeric) in an attribute
// value, as the HTML parser reads the attribute.
std::string DecodeHTMLAttribute(const std::string& value);

// Reads an OK video page: the first "data-options" attribute, its JSON and
// the JSON text inside it. Errors are the "ok: ..." texts.
Result<Extraction> ParseOKPage(const std::string& page);

}  // namespace korvel::extract
