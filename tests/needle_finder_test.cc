// The prefilter needle search against a plain byte-by-byte search: random needles and buffers
// over a small alphabet (dense partial hits), with and without ASCII folding, from every start.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "platform/regex_re2.h"

namespace kelvane::platform::regex {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

size_t reference_find(std::string_view buf, std::string_view needle, bool fold, size_t from) {
  for (size_t s = from; s + needle.size() <= buf.size(); ++s) {
    size_t i = 0;
    while (i < needle.size() && (fold ? lower(buf[s + i]) : buf[s + i]) == needle[i]) ++i;
    if (i == needle.size()) return s;
  }
  return std::string_view::npos;
}

TEST(NeedleFinder, AgreesWithPlainSearchFromEveryStart) {
  std::mt19937 rng(777);
  const std::string alphabet = "aAbB_\xff\n";
  for (int round = 0; round < 1500; ++round) {
    const bool fold = round % 2 == 1;
    std::string needle(1 + rng() % 6, 'a');
    for (char& c : needle) {
      c = alphabet[rng() % alphabet.size()];
      if (fold) c = lower(c);
    }
    const size_t len = rng() % (round < 1200 ? 150 : 3000);
    // Exactly the buffer's bytes are allocated, so a read past them is caught by sanitizers.
    const std::unique_ptr<char[]> bytes(new char[len == 0 ? 1 : len]);
    for (size_t i = 0; i < len; ++i) bytes[i] = alphabet[rng() % alphabet.size()];
    const std::string_view buf(bytes.get(), len);
    const NeedleFinder finder(needle, fold);
    SCOPED_TRACE(testing::Message() << "needle " << needle << " fold " << fold << " len " << len);
    for (size_t from = 0; from <= len + 1; from += (len > 200 ? 37 : 1)) {
      ASSERT_EQ(finder.find(buf, from), reference_find(buf, needle, fold, from)) << from;
    }
  }
}

}  // namespace
}  // namespace kelvane::platform::regex
