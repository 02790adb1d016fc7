#include "trigram.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/regex_re2.h"
#include "platform/regex_syntax.h"

namespace kelvane::mcp {

namespace {

constexpr uint32_t kCodes = uint32_t{1} << 24;
constexpr size_t kBitsPerTrigram = 10;

constexpr unsigned char fold(unsigned char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

// A trigram's key is the exclusive or of one random word per byte and position (tabulation
// hashing: any three distinct trigrams get independent, uniformly random keys). A letter and its
// lower case share their words, so the keys are those of the lowered bytes.
struct KeyTables {
  uint64_t at[3][256];
};

constexpr KeyTables make_key_tables() {
  KeyTables random{};
  uint64_t state = 0x6A09E667F3BCC909ull;
  for (auto& table : random.at) {
    for (uint64_t& word : table) {
      uint64_t h = (state += 0x9E3779B97F4A7C15ull);
      h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
      h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
      word = h ^ (h >> 31);
    }
  }
  KeyTables out{};
  for (int k = 0; k < 3; ++k) {
    for (int b = 0; b < 256; ++b) out.at[k][b] = random.at[k][fold(static_cast<unsigned char>(b))];
  }
  return out;
}

constexpr KeyTables kKeys = make_key_tables();

inline uint64_t key_at(const unsigned char* p) {
  return kKeys.at[0][p[0]] ^ kKeys.at[1][p[1]] ^ kKeys.at[2][p[2]];
}

inline uint64_t key_of_code(uint32_t code) {
  return kKeys.at[0][code >> 16] ^ kKeys.at[1][(code >> 8) & 0xFF] ^ kKeys.at[2][code & 0xFF];
}

// Bits set in `w`, without a call into the run-time library where the processor may lack the
// instruction.
inline uint64_t ones(uint64_t w) {
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (w * 0x0101010101010101ull) >> 56;
}

inline uint64_t bits_of(uint64_t key) {
  return (uint64_t{1} << (key & 63)) | (uint64_t{1} << ((key >> 6) & 63)) |
         (uint64_t{1} << ((key >> 12) & 63));
}

// The wide filter: at most 2^17 words (1 MiB); at first two bits per byte of the text, enough
// for most source files (they hold about one distinct trigram per eight bytes).
constexpr unsigned kWideOrder = 17;
constexpr uint64_t kWideBitsPerByte = 2;
// The bits a key sets on average (three chosen among 64, some coinciding).
constexpr double kBitsPerKey = 64.0 * (1.0 - (63.0 / 64) * (63.0 / 64) * (63.0 / 64));

// The keys of every trigram of `text` (ASCII letters lowered), or nothing when it is shorter.
std::vector<uint64_t> keys_of(std::string_view text) {
  std::vector<uint64_t> keys;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 3 <= text.size(); ++i) keys.push_back(key_at(p + i));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

uint64_t trigram_key(const unsigned char* p) { return key_at(p); }

// Two bitmaps of trigrams seen: one over the 2^21 trigrams of ASCII bytes (256 KiB, which stays
// in the cache while a file is scanned) and one over all 2^24 (2 MiB) for the rest.
constexpr uint32_t kAsciiCodes = uint32_t{1} << 21;

inline uint32_t ascii_index(uint32_t code) {
  return (code >> 16) << 14 | ((code >> 8) & 0x7F) << 7 | (code & 0x7F);
}

TrigramScratch::TrigramScratch()
    : seen_(new uint64_t[kCodes / 64]()),
      seen_ascii_(new uint64_t[kAsciiCodes / 64]()),
      wide_(new uint64_t[size_t{1} << kWideOrder]()) {}

const std::vector<uint64_t>& TrigramScratch::distinct(std::string_view bytes) {
  codes_.clear();
  keys_.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3) {
    uint32_t code = uint32_t{fold(p[0])} << 8 | fold(p[1]);
    uint64_t* seen = seen_.get();
    uint64_t* seen_ascii = seen_ascii_.get();
    for (size_t i = 2; i < bytes.size(); ++i) {
      code = (code << 8 | fold(p[i])) & (kCodes - 1);
      const bool ascii = (code & 0x808080) == 0;
      const uint32_t index = ascii ? ascii_index(code) : code;
      uint64_t& word = ascii ? seen_ascii[index >> 6] : seen[index >> 6];
      const uint64_t bit = uint64_t{1} << (index & 63);
      if ((word & bit) == 0) {
        word |= bit;
        codes_.push_back(code);
      }
    }
    for (uint32_t c : codes_) {
      if ((c & 0x808080) == 0) {
        seen_ascii[ascii_index(c) >> 6] = 0;
      } else {
        seen[c >> 6] = 0;
      }
      keys_.push_back(key_of_code(c));
    }
  }
  return keys_;
}

TrigramFilter TrigramFilter::build(std::string_view bytes, TrigramScratch& scratch) {
  const size_t length = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  uint64_t* w = scratch.wide_.get();
  unsigned order = 1;
  while (order < kWideOrder && (uint64_t{64} << order) < kWideBitsPerByte * uint64_t{length}) {
    ++order;
  }
  TrigramFilter f;
  while (true) {
    const size_t wide = size_t{1} << order;
    const unsigned shift = 64 - order;
    for (size_t i = 0; i + 3 <= length; ++i) {
      const uint64_t key = key_at(p + i);
      w[key >> shift] |= bits_of(key);
    }
    size_t filled = 0;
    for (size_t i = 0; i < wide; ++i) filled += ones(w[i]);
    const double fill = static_cast<double>(filled) / (64.0 * static_cast<double>(wide));
    const double trigrams =
        -std::log1p(-std::min(fill, 0.99)) * 64.0 * static_cast<double>(wide) / kBitsPerKey;
    const size_t words =
        std::max<size_t>(1, static_cast<size_t>(std::ceil(trigrams * kBitsPerTrigram / 64)));
    if (words <= wide) {  // (so at most a quarter of the bits are set)
      f.order_ = static_cast<uint8_t>(order);
      f.count_ = static_cast<uint32_t>(words);
      f.words_.reset(new uint64_t[words]());
      for (size_t i = 0; i < wide; ++i) {
        f.words_[(i * words) >> order] |= w[i];
        w[i] = 0;
      }
      return f;
    }
    std::fill(w, w + wide, 0);
    // Too many distinct trigrams for this width: again, twice as wide as the count found needs.
    const unsigned before = order;
    while (order < kWideOrder && (size_t{1} << order) < words * 2) ++order;
    if (order == before) break;
  }
  // More distinct trigrams than the widest filter can count: found one by one.
  const std::vector<uint64_t>& keys = scratch.distinct(bytes);
  const size_t words = std::max<size_t>(1, (keys.size() * kBitsPerTrigram + 63) / 64);
  order = 1;
  while ((size_t{1} << order) < words) ++order;
  f.order_ = static_cast<uint8_t>(order);
  f.count_ = static_cast<uint32_t>(words);
  f.words_.reset(new uint64_t[words]());
  for (uint64_t key : keys) {
    f.words_[((key >> (64 - order)) * words) >> order] |= bits_of(key);
  }
  return f;
}

bool TrigramCondition::may_match(FilterView filter) const {
  if (none) return true;
  for (const std::vector<std::vector<uint64_t>>& any_of : all_of) {
    bool one = false;
    for (const std::vector<uint64_t>& all : any_of) {
      bool every = true;
      for (uint64_t key : all) {
        if (!filter.may_contain(key)) {
          every = false;
          break;
        }
      }
      if (every) {
        one = true;
        break;
      }
    }
    if (!one) return false;
  }
  return true;
}

namespace {

namespace rx = platform::regex;

// The alternatives of one necessary part: one of `texts` is in every match; nullopt when
// nothing usable follows (no texts, one shorter than three bytes, one holding U+FFFD bytes).
std::optional<std::vector<std::vector<uint64_t>>> alternatives(std::vector<std::string> texts) {
  if (texts.empty()) return std::nullopt;
  std::vector<std::vector<uint64_t>> out;
  for (const std::string& text : texts) {
    if (text.size() < 3 || text.find_first_of("\xEF\xBF\xBD") != std::string::npos) {
      return std::nullopt;
    }
    out.push_back(keys_of(text));
  }
  return out;
}

// The prefilter texts of the sequence subs[from, to).
std::vector<std::string> run_texts(const std::vector<rx::NodePtr>& subs, size_t from, size_t to) {
  if (to - from == 1) return rx::extract_prefilter(*subs[from]).needles;
  rx::Node run;
  rx::ConcatNode concat;
  for (size_t k = from; k < to; ++k) concat.subs.push_back(rx::clone(*subs[k]));
  run.v = std::move(concat);
  return rx::extract_prefilter(run).needles;
}

}  // namespace

TrigramCondition condition_for(std::string_view pattern, bool regex, bool case_sensitive) {
  TrigramCondition out;
  auto add = [&out](std::vector<std::string> texts) {
    if (auto any_of = alternatives(std::move(texts))) out.all_of.push_back(std::move(*any_of));
  };
  if (!regex) {
    add({std::string(pattern)});
  } else {
    rx::ParseOptions options;
    options.case_insensitive = !case_sensitive;
    rx::ParseResult parsed = rx::parse(pattern, options);
    if (!parsed.ok()) return out;
    add(rx::extract_prefilter(*parsed.root).needles);
    // Each run of single characters in a top-level sequence, and each other element of it, is
    // matched by a part of every match: all of their texts are needed at once.
    if (const auto* concat = std::get_if<rx::ConcatNode>(&parsed.root->v)) {
      const std::vector<rx::NodePtr>& subs = concat->subs;
      size_t run_start = 0;
      for (size_t k = 0; k <= subs.size(); ++k) {
        const bool single =
            k < subs.size() && (std::holds_alternative<rx::LiteralNode>(subs[k]->v) ||
                                std::holds_alternative<rx::ClassNode>(subs[k]->v));
        if (single) continue;
        if (k > run_start) add(run_texts(subs, run_start, k));
        if (k < subs.size()) add(run_texts(subs, k, k + 1));
        run_start = k + 1;
      }
    }
  }
  out.none = out.all_of.empty();
  return out;
}

}  // namespace kelvane::mcp
