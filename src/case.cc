#include "case.h"

#include "platform/unicode.h"

namespace kelvane {
namespace {

// True when the pattern holds 'A'-'Z' or a character from U+00C0 up with the Uppercase
// property. Title-case letters such as U+01C5 are not Uppercase and do not count.
bool has_uppercase(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size();) {
    const char32_t c = platform::decode_next(pattern, i);
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 0xC0 && platform::is_uppercase(c)) return true;
  }
  return false;
}

}  // namespace

CaseResolution resolve_case(std::string_view case_mode, std::string_view pattern) {
  bool sensitive;
  if (case_mode == "sensitive" || case_mode == "case-sensitive" || case_mode == "exact") {
    sensitive = true;
  } else if (case_mode == "smart") {
    sensitive = has_uppercase(pattern);
  } else {
    sensitive = false;
  }
  return {sensitive ? "sensitive" : "insensitive", sensitive};
}

}  // namespace kelvane
