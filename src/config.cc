#include "config.h"

namespace kelvane {

const char* const kUsageText =
    "Usage: kelvane-explore-tamrel --pattern TEXT [--regex] "
    "[--target content|path|content_or_path] [--path-scope path|basename] [--root PATH ...] "
    "[--mode files|snippets|count] [--case smart|sensitive|insensitive] [--glob PATTERN] "
    "[--exclude PATTERN] [--limit N] [--cursor OFFSET] [--context-lines N]";

std::optional<uint64_t> parse_number(std::string_view) { return std::nullopt; }  // placeholder

Result<Config> parse_args(const std::vector<std::string>&) {
  return Error{"missing --pattern"};  // placeholder
}

}  // namespace kelvane
