// Fast byte search over a range. All functions are pure and thread-safe.
#pragma once

#include <cstddef>

namespace kelvane::platform {

// First occurrence of `a` in [begin, end), or nullptr.
const char* find_byte(const char* begin, const char* end, char a);

// First occurrence of `a` or `b` in [begin, end), or nullptr.
const char* find_either_byte(const char* begin, const char* end, char a, char b);

// Number of occurrences of `a` in [begin, end).
size_t count_byte(const char* begin, const char* end, char a);

}  // namespace kelvane::platform
