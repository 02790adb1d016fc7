// Argument vectors of arbitrary bytes through parse_args: it never crashes, and a refusal is a
// message that stays one valid UTF-8 line once printed (message_line).
//
// Input layout: arguments separated by 0x00 bytes. Bytes 0x01..0x0f at the start of an
// argument stand for the option names below, so the fuzzer reaches the value checks quickly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "config.h"
#include "platform/unicode.h"

namespace {

constexpr const char* kOptions[] = {
    "--pattern", "--regex", "--target", "--path-scope",    "--root", "--mode", "--case", "--glob",
    "--exclude", "--limit", "--cursor", "--context-lines", "-h",     "--help", "--"};

// Names the failed check (its line in this file) before stopping.
[[noreturn]] void fail(int line = __builtin_LINE()) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() || args.empty()) {
    const size_t sep = rest.find('\0');
    std::string_view piece = rest.substr(0, sep);
    rest.remove_prefix(sep == std::string_view::npos ? rest.size() : sep + 1);
    std::string arg;
    if (!piece.empty() && static_cast<unsigned char>(piece[0]) >= 1 &&
        static_cast<unsigned char>(piece[0]) <= 15) {
      arg = kOptions[static_cast<unsigned char>(piece[0]) - 1];
      piece.remove_prefix(1);
    }
    arg.append(piece);
    args.push_back(std::move(arg));
    if (sep == std::string_view::npos) break;
  }
  kelvane::Result<kelvane::Config> config = kelvane::parse_args(args);
  if (config.ok()) {
    const kelvane::Config& c = config.value();
    if (c.roots.empty() || c.roots.size() != c.root_args.size()) fail();
    if (c.limit == 0 || c.limit > 1000) fail();
    for (const std::string& root : c.roots) {
      if (root.empty() || root[0] != '/') fail();
    }
    if (c.roots.size() >= 2 && !c.common_root.has_value()) fail();
    return 0;
  }
  const std::string& message = config.error();
  if (message.empty()) fail();
  const std::string line = kelvane::message_line(message);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) fail();
  if (!kelvane::platform::is_valid_utf8(line)) fail();
  return 0;
}
