#include "platform/bytes.h"

#include <cstring>

namespace kelvane::platform {

const char* find_byte(const char* begin, const char* end, char a) {
  if (begin >= end) return nullptr;
  return static_cast<const char*>(std::memchr(begin, a, static_cast<size_t>(end - begin)));
}

const char* find_either_byte(const char* begin, const char* end, char a, char b) {
  for (const char* p = begin; p < end; ++p) {
    if (*p == a || *p == b) return p;
  }
  return nullptr;
}

size_t count_byte(const char* begin, const char* end, char a) {
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) n += (*p == a);
  return n;
}

}  // namespace kelvane::platform
