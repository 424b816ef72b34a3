// The HTML parser's side of the OK reader: libxml2's HTML parser, the same on
// every system (Debian's package on Linux, built from Debian's source for
// Windows).
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "extract/okru_internal.h"

namespace korvel::extract {

std::string DecodeHTMLAttribute(const std::string& value) {
  // Set up once, before the first parse, as libxml2 asks of threaded programs.
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // The value comes from a double-quoted attribute, so it holds no '"' and
  // can be put back into one for the HTML parser to decode.
  std::string clean = value;
  std::replace(clean.begin(), clean.end(), '"', ' ');
  std::string doc = "<div data-options=\"" + clean + "\"></div>";
  htmlDocPtr parsed = htmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8",
                                     HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  std::string decoded;
  if (parsed == nullptr) return decoded;
  // Iterative walk: the parsed fragment is tiny, but keep the stack flat anyway.
  std::vector<xmlNode*> stack{xmlDocGetRootElement(parsed)};
  while (!stack.empty()) {
    xmlNode* node = stack.back();
    stack.pop_back();
    if (node == nullptr || node->type != XML_ELEMENT_NODE) continue;
    if (xmlChar* attr = xmlGetProp(node, reinterpret_cast<const xmlChar*>("data-options"))) {
      decoded = reinterpret_cast<const char*>(attr);
      xmlFree(attr);
      break;
    }
    for (xmlNode* child = node->last; child != nullptr; child = child->prev) stack.push_back(child);
  }
  xmlFreeDoc(parsed);
  return decoded;
}

}  // namespace korvel::extract
