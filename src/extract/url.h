#pragma once

#include <string>

#include "core/error.h"

namespace korvel::extract {

// The parts of an absolute or relative URL that the extractors and the
// platform detection look at. Parsing is lenient in the way browsers and
// most URL libraries are: only control characters, bad percent escapes,
// a colon before the first slash of a scheme-less text and a bad port fail.
struct ParsedURL {
  std::string scheme;     // lower case; empty when the text has none
  std::string host;       // the host part as written, with its port ("rutube.ru:8443")
  std::string hostname;   // the host without port and IPv6 brackets
  std::string port;       // digits only; empty when none
  std::string path;       // percent-decoded
  std::string raw_query;  // after '?', as written, without the fragment
  std::string fragment;   // after '#', as written
};

Result<ParsedURL> ParseURL(const std::string& text);

// Escapes a text for use as one query component: unreserved characters stay,
// space becomes '+', everything else %XX.
std::string QueryEscape(const std::string& text);

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

}  // namespace korvel::extract
