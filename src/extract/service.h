#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/url.h"

namespace korvel::extract {

class Extractor;

// Everything the program knows about one service apart from how its pages are
// read. Each service's file defines its descriptor beside its extractor; the
// table in extractor.cpp lists them. Read-only after start-up.
struct Service {
  std::string id;     // platform identifier: the extractor's Name() and Extraction.platform
  std::string label;  // the name the page shows
  // Public host names, the main web host first. A link whose host is one of
  // them or a subdomain of one belongs to the service (see Claims). A pasted
  // text is made canonical by the service whose host names, or
  // `other_marks`, it mentions anywhere (see RecogniseService).
  std::vector<std::string> hosts;
  std::vector<std::string> other_marks;
  // When set, only links whose path mentions one of these words are the
  // service's (VK's music section); links without them fall through to the
  // next service.
  std::vector<std::string> sections;
  std::string referer;  // sent to its content servers; empty for none
  bool ytdlp = false;   // yt-dlp may stand in when the built-in way fails
  // The one link per video for a link of the service, or nullopt when the link
  // names no video it knows (the link is then kept as pasted). Null: links are
  // never rewritten.
  std::optional<std::string> (*canonical_link)(const std::string& link) = nullptr;
  // Its built-in reader; null when yt-dlp alone serves the service.
  std::unique_ptr<Extractor> (*new_extractor)() = nullptr;
};

// Every service, in recognition order: YouTube, Rutube, OK, VK audio, VK video.
const std::vector<Service>& Services();
// The service with this platform identifier, or nullptr.
const Service* FindService(std::string_view id);
// The one rule that says whether a link is the service's, used by the
// platform detection and by the service's reader alike: the host, case aside,
// is one of `hosts` or a subdomain of one ("rutube.ru.example.com" and
// "myok.ru" are not), and the path mentions one of `sections` when it has any.
bool Claims(const Service& service, const ParsedURL& url);
// The first service that claims the link, or nullptr.
const Service* ServiceOf(const ParsedURL& url);
// For making a pasted text canonical only: the first service whose host names
// or marks `lowered` merely mentions, and whose section word, if it has one,
// `section_text` contains; nullptr when none.
const Service* RecogniseService(std::string_view lowered, std::string_view section_text);

}  // namespace korvel::extract
