#pragma once

// Small text helpers, each named for the kind of text it serves. All work on
// bytes and ignore the process locale.

#include <string>
#include <string_view>

namespace korvel {

// ASCII white space: space, tab, LF, VT, FF and CR (what isspace means in the
// C locale). For text the program itself or the system writes: settings,
// file contents, names typed into the page, tool output.
bool IsASCIISpace(char c);
std::string TrimASCIISpace(std::string_view text);
// True when the text is empty or ASCII white space only.
bool IsBlank(std::string_view text);

// HTTP's optional white space around header values and list items: space and
// tab only.
bool IsHTTPSpace(char c);
std::string TrimHTTPSpace(std::string_view text);

// Unicode white space (the White_Space property) in UTF-8: ASCII white space
// plus NEL, the no-break spaces, the typographic spaces, the line and paragraph
// separators and the ideographic space. Links copied from a page or a chat
// often carry one of them at either end.
std::string TrimUnicodeSpace(std::string_view text);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included) replaced by
// U+FFFD. Text from services is cleaned this way once, where it enters.
std::string ValidUTF8(std::string_view text);

// ASCII letters lower-cased; every other byte, UTF-8 included, unchanged.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view text);

// How PercentEncode writes a space: "%20", or "+" as forms and query strings do.
enum class SpaceAs { Percent, Plus };

// Every byte as "%XX" (upper-case hex) but the unreserved ones of URIs (ASCII
// letters and digits, "-._~") and those in `keep`. For file addresses, query
// values and the user part of a proxy address.
std::string PercentEncode(std::string_view text, std::string_view keep = "", SpaceAs space = SpaceAs::Percent);

}  // namespace korvel
