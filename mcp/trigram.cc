#include "trigram.h"

#include <algorithm>
#include <cstring>

#include "platform/regex_re2.h"
#include "platform/regex_syntax.h"

namespace kelvane::mcp {

namespace {

constexpr uint32_t kCodes = uint32_t{1} << 24;
constexpr size_t kBitsPerTrigram = 10;

inline unsigned char fold(unsigned char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

inline uint32_t code_of(const unsigned char* p) {
  return uint32_t{fold(p[0])} << 16 | uint32_t{fold(p[1])} << 8 | fold(p[2]);
}

inline uint64_t key_of_code(uint32_t code) {
  uint64_t h = code + 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// The keys of every trigram of `text` (ASCII letters lowered), or nothing when it is shorter.
std::vector<uint64_t> keys_of(std::string_view text) {
  std::vector<uint64_t> keys;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 3 <= text.size(); ++i) keys.push_back(key_of_code(code_of(p + i)));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

uint64_t trigram_key(const unsigned char* p) { return key_of_code(code_of(p)); }

// Two bitmaps of trigrams seen: one over the 2^21 trigrams of ASCII bytes (256 KiB, which stays
// in the cache while a file is scanned) and one over all 2^24 (2 MiB) for the rest.
constexpr uint32_t kAsciiCodes = uint32_t{1} << 21;

inline uint32_t ascii_index(uint32_t code) {
  return (code >> 16) << 14 | ((code >> 8) & 0x7F) << 7 | (code & 0x7F);
}

TrigramScratch::TrigramScratch()
    : seen_(new uint64_t[kCodes / 64]()), seen_ascii_(new uint64_t[kAsciiCodes / 64]()) {}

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
  const std::vector<uint64_t>& keys = scratch.distinct(bytes);
  TrigramFilter f;
  const size_t words = std::max<size_t>(1, (keys.size() * kBitsPerTrigram + 63) / 64);
  f.count_ = static_cast<uint32_t>(words);
  f.words_.reset(new uint64_t[words]());
  for (uint64_t key : keys) {
    f.words_[((key >> 32) * f.count_) >> 32] |= (uint64_t{1} << (key & 63)) |
                                                (uint64_t{1} << ((key >> 6) & 63)) |
                                                (uint64_t{1} << ((key >> 12) & 63));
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
