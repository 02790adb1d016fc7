#include "platform/regex_syntax.h"

namespace kelvane::platform::regex {

ParseResult parse(std::string_view, const ParseOptions&) {
  ParseResult r;
  r.error = "regular expressions are not available yet";  // placeholder
  return r;
}

bool can_match_empty(const Node&) { return true; }  // placeholder

NodePtr clone(const Node&) { return nullptr; }  // placeholder

}  // namespace kelvane::platform::regex
