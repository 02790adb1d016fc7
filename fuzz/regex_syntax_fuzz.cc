// Fuzzes the regular-expression front end and the exact matcher: any byte string is parsed
// (it must never crash, and the result must be a tree or a one-line error); an accepted
// pattern is compiled and searched over a small text derived from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/regex_syntax.h"
#include "platform/regex_vm.h"

using namespace kelvane::platform::regex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks options; a NUL byte, when present, splits pattern from text.
  bool icase = size > 0 && (data[0] & 1);
  if (size > 0) input.remove_prefix(1);
  std::string_view pattern = input;
  std::string text = "a\u00E9 b_1\r\nK\u212A\u03C3 x\n";
  size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    pattern = input.substr(0, nul);
    text.assign(input.substr(nul + 1));
  }
  ParseResult r = parse(pattern, ParseOptions{icase});
  if (!r.ok()) {
    if (r.error.empty() || r.error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (r.estimated_size > kMaxCompiledSize) __builtin_trap();
  NodePtr copy = clone(*r.root);
  (void)can_match_empty(*copy);
  auto program = Program::compile(*r.root);
  std::vector<Span> spans = find_all(*program, text);
  size_t last = 0;
  for (const Span& s : spans) {
    if (s.start > s.end || s.end > text.size() || s.start < last) __builtin_trap();
    last = s.end;
  }
  return 0;
}
