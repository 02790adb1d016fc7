// Fuzzes the regular-expression front end and the exact matcher: any byte string is parsed
// (it must never crash, and the result must be a tree or a one-line error); an accepted
// pattern is compiled and searched over a small text derived from the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex_syntax.h"
#include "platform/regex_vm.h"

using namespace kelvane::platform::regex;

namespace {

// Keeps the well-formed UTF-8 sequences of `in` and drops every other byte, so that most
// inputs reach the parser proper instead of the encoding check.
std::string keep_valid_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    size_t len = b < 0x80                   ? 1
                 : (b >= 0xC2 && b <= 0xDF) ? 2
                 : (b >= 0xE0 && b <= 0xEF) ? 3
                 : (b >= 0xF0 && b <= 0xF4) ? 4
                                            : 0;
    bool ok = len > 0 && i + len <= in.size();
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(in[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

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
  std::string cleaned;
  if (size > 0 && (data[0] & 2)) {
    cleaned = keep_valid_utf8(pattern);
    pattern = cleaned;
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
  if (count_all(*program, text) != spans.size()) __builtin_trap();
  size_t last = 0;
  for (const Span& s : spans) {
    if (s.start > s.end || s.end > text.size() || s.start < last) __builtin_trap();
    // A match is also the leftmost-first match of a search started at its own start.
    std::optional<Span> again = program->find(text, s.start);
    if (!again || !(*again == s)) __builtin_trap();
    last = s.end;
  }
  return 0;
}
