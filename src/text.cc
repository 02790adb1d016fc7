#include "text.h"

#include "platform/unicode.h"

namespace kelvane {

std::string decode_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return platform::to_valid_utf8(bytes);
}

std::string crop(std::string_view text) { return std::string(text); }  // placeholder

std::vector<ContextLine> context_for_offsets(std::string_view buffer, size_t line_start,
                                             uint64_t line_number, uint64_t count) {
  (void)buffer;
  (void)line_start;
  (void)line_number;
  (void)count;
  return {};  // placeholder
}

}  // namespace kelvane
