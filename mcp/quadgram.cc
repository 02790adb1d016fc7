#include "quadgram.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/regex_re2.h"
#include "platform/regex_syntax.h"

namespace kelvane::mcp {

namespace {

constexpr size_t kBitsPerQuadgram = 6;

constexpr unsigned char fold(unsigned char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}

// A quadgram's key is the exclusive or of one random word per byte and position (tabulation
// hashing: any three distinct quadgrams get independent, uniformly random keys). A letter and its
// lower case share their words, so the keys are those of the lowered bytes.
struct KeyTables {
  uint64_t at[4][256];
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
  for (int k = 0; k < 4; ++k) {
    for (int b = 0; b < 256; ++b) out.at[k][b] = random.at[k][fold(static_cast<unsigned char>(b))];
  }
  return out;
}

constexpr KeyTables kKeys = make_key_tables();

inline uint64_t key_at(const unsigned char* p) {
  return kKeys.at[0][p[0]] ^ kKeys.at[1][p[1]] ^ kKeys.at[2][p[2]] ^ kKeys.at[3][p[3]];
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

// The scratch's wide filter: 2^17 words (1 MiB); at first two bits per byte of the text, enough
// for most source files (they hold about one distinct quadgram per six bytes). Up to 2^24 words
// for a text of more.
constexpr unsigned kWideOrder = 17;
constexpr unsigned kWidestOrder = 24;
constexpr uint64_t kWideBitsPerByte = 2;
// The bits a key sets on average (three chosen among 64, some coinciding).
constexpr double kBitsPerKey = 64.0 * (1.0 - (63.0 / 64) * (63.0 / 64) * (63.0 / 64));

// The keys of every quadgram of `text` (ASCII letters lowered), or nothing when it is shorter.
std::vector<uint64_t> keys_of(std::string_view text) {
  std::vector<uint64_t> keys;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i + 4 <= text.size(); ++i) keys.push_back(key_at(p + i));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

uint64_t quadgram_key(const unsigned char* p) { return key_at(p); }

namespace {

// Sets the bits of every quadgram of the `length` bytes at `p` in `w`, a key's word given by
// its top bits (`shift` = 64 - order). Two quadgrams a step, their bytes loaded once.
void set_bits_scalar(const unsigned char* p, size_t length, uint64_t* w, unsigned shift) {
  size_t i = 0;
  for (; i + 5 <= length; i += 2) {
    const uint64_t first = key_at(p + i);
    const uint64_t second = key_at(p + i + 1);
    w[first >> shift] |= bits_of(first);
    w[second >> shift] |= bits_of(second);
  }
  if (i + 4 <= length) {
    const uint64_t key = key_at(p + i);
    w[key >> shift] |= bits_of(key);
  }
}

#if defined(__x86_64__)
// The same, four quadgrams a step: their keys from the tables as above, their bits made in one
// vector (variable shifts per lane), then or-ed into their words one by one. About 1.4 times
// as fast as the scalar loop.
__attribute__((target("avx2"))) void set_bits_avx2(const unsigned char* p, size_t length,
                                                   uint64_t* w, unsigned shift) {
  const __m256i low6 = _mm256_set1_epi64x(63);
  const __m256i one = _mm256_set1_epi64x(1);
  size_t i = 0;
  for (; i + 7 <= length; i += 4) {
    const size_t a = p[i], b = p[i + 1], c = p[i + 2], d = p[i + 3], e = p[i + 4], f = p[i + 5],
                 g = p[i + 6];
    const uint64_t k1 = kKeys.at[0][a] ^ kKeys.at[1][b] ^ kKeys.at[2][c] ^ kKeys.at[3][d];
    const uint64_t k2 = kKeys.at[0][b] ^ kKeys.at[1][c] ^ kKeys.at[2][d] ^ kKeys.at[3][e];
    const uint64_t k3 = kKeys.at[0][c] ^ kKeys.at[1][d] ^ kKeys.at[2][e] ^ kKeys.at[3][f];
    const uint64_t k4 = kKeys.at[0][d] ^ kKeys.at[1][e] ^ kKeys.at[2][f] ^ kKeys.at[3][g];
    const __m256i keys = _mm256_set_epi64x(static_cast<long long>(k4), static_cast<long long>(k3),
                                           static_cast<long long>(k2), static_cast<long long>(k1));
    __m256i bits = _mm256_sllv_epi64(one, _mm256_and_si256(keys, low6));
    bits = _mm256_or_si256(
        bits, _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(keys, 6), low6)));
    bits = _mm256_or_si256(
        bits, _mm256_sllv_epi64(one, _mm256_and_si256(_mm256_srli_epi64(keys, 12), low6)));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), bits);
    w[k1 >> shift] |= lanes[0];
    w[k2 >> shift] |= lanes[1];
    w[k3 >> shift] |= lanes[2];
    w[k4 >> shift] |= lanes[3];
  }
  if (i < length) set_bits_scalar(p + i, length - i, w, shift);
}
#endif

}  // namespace

FilterBuildLevel best_filter_build_level() {
#if defined(__x86_64__)
  static const FilterBuildLevel level =
      __builtin_cpu_supports("avx2") ? FilterBuildLevel::kAvx2 : FilterBuildLevel::kScalar;
  return level;
#else
  return FilterBuildLevel::kScalar;
#endif
}

namespace {

void set_bits(FilterBuildLevel level, const unsigned char* p, size_t length, uint64_t* w,
              unsigned shift) {
#if defined(__x86_64__)
  if (level == FilterBuildLevel::kAvx2) return set_bits_avx2(p, length, w, shift);
#endif
  (void)level;
  set_bits_scalar(p, length, w, shift);
}

}  // namespace

QuadgramScratch::QuadgramScratch() : wide_(new uint64_t[size_t{1} << kWideOrder]()) {}

QuadgramFilter QuadgramFilter::build(std::string_view bytes, QuadgramScratch& scratch,
                                     FilterBuildLevel level) {
  const size_t length = bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned order = kStripeBits;
  while (order < kWideOrder && (uint64_t{64} << order) < kWideBitsPerByte * uint64_t{length}) {
    ++order;
  }
  while (true) {
    const size_t wide = size_t{1} << order;
    if (order > kWideOrder) scratch.wider_.assign(wide, 0);
    uint64_t* w = order > kWideOrder ? scratch.wider_.data() : scratch.wide_.get();
    const unsigned shift = 64 - order;
    set_bits(level, p, length, w, shift);
    size_t filled = 0;
    for (size_t i = 0; i < wide; ++i) filled += ones(w[i]);
    const double fill = static_cast<double>(filled) / (64.0 * static_cast<double>(wide));
    const double quadgrams =
        -std::log1p(-std::min(fill, 0.99)) * 64.0 * static_cast<double>(wide) / kBitsPerKey;
    // Whole stripes: a multiple of kStripes words (wide is one too).
    const size_t needed = static_cast<size_t>(std::ceil(quadgrams * kBitsPerQuadgram / 64));
    const size_t words =
        std::max<size_t>(kStripes, (needed + kStripes - 1) & ~size_t{kStripes - 1});
    // Fitting (so at most two fifths of the bits set, where the count read from them is close), or
    // as wide as it gets.
    if (words <= wide || order == kWidestOrder) {
      QuadgramFilter f;
      f.order_ = static_cast<uint8_t>(order);
      f.count_ = static_cast<uint32_t>(std::min(words, wide));
      f.words_.reset(new uint64_t[f.count_]());
      for (size_t i = 0; i < wide; ++i) {
        f.words_[(i * f.count_) >> order] |= w[i];
        w[i] = 0;
      }
      if (order > kWideOrder) std::vector<uint64_t>().swap(scratch.wider_);
      return f;
    }
    std::fill(w, w + wide, 0);
    // Too many distinct quadgrams for this width: again, twice as wide as the count found needs.
    while (order < kWidestOrder && (size_t{1} << order) < words * 2) ++order;
  }
}

namespace {

size_t block_bytes(uint64_t stripe_words) {
  return size_t{kStripes} * stripe_words * sizeof(uint64_t);
}

}  // namespace

FilterStore::~FilterStore() {
  for (auto& [base, block] : blocks_) ::munmap(block.base, block_bytes(block.stripe_words));
}

FilterView FilterStore::add(FilterView filter) {
  if (filter.words == nullptr) return FilterView{};
  const uint64_t part = filter.count >> kStripeBits;
  Block* block = nullptr;
  uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto current = blocks_.find(current_);
    const bool own = part > block_stripe_words_ / 8;
    if (own || current == blocks_.end() ||
        current->second.used + part > current->second.stripe_words) {
      const uint64_t stripe_words = own ? part : block_stripe_words_;
      const size_t bytes = block_bytes(stripe_words);
      void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mapped == MAP_FAILED) return FilterView{};
      // Large pages once asked for (see prefer_large_pages), and once the store holds more
      // than a block: a small tree's filters stay in small pages (a large page per few stripes
      // would hold mostly nothing).
      if (large_pages_ && !blocks_.empty()) (void)::madvise(mapped, bytes, MADV_HUGEPAGE);
      Block fresh;
      fresh.base = static_cast<uint64_t*>(mapped);
      fresh.stripe_words = stripe_words;
      current = blocks_.emplace(reinterpret_cast<uintptr_t>(mapped), fresh).first;
      bytes_ += bytes;
      if (!own) current_ = current->first;
    }
    block = &current->second;
    at = block->used;
    block->used += part;
    block->kept += part;
    used_ += part;
    kept_ += part;
  }
  // The space is this copy's alone: it is filled without the lock.
  for (uint32_t s = 0; s < kStripes; ++s) {
    std::memcpy(block->base + s * block->stripe_words + at, filter.word_at(s * part),
                part * sizeof(uint64_t));
  }
  return FilterView{block->base + at, filter.count, filter.order, block->stripe_words - part};
}

void FilterStore::prefer_large_pages() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (large_pages_) return;
  large_pages_ = true;
  if (blocks_.size() < 2) return;  // a small tree's filters: see add
  for (const auto& [base, block] : blocks_) {
    (void)::madvise(block.base, block_bytes(block.stripe_words), MADV_HUGEPAGE);
  }
}

template <typename Blocks>
auto FilterStore::holding(Blocks& blocks, const uint64_t* words) -> decltype(blocks.begin()) {
  const auto address = reinterpret_cast<uintptr_t>(words);
  auto it = blocks.upper_bound(address);
  if (it == blocks.begin()) return blocks.end();
  --it;
  return address < it->first + it->second.stripe_words * sizeof(uint64_t) ? it : blocks.end();
}

void FilterStore::remove(FilterView copy) {
  if (copy.words == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = holding(blocks_, copy.words);
  if (it == blocks_.end()) return;
  Block& block = it->second;
  const uint64_t part = copy.count >> kStripeBits;
  block.kept -= part;
  kept_ -= part;
  // A block with no copy left goes, the one taking new copies too (the next copy maps another):
  // a store whose copies all moved elsewhere (to a cache's mapping, say) holds no memory.
  if (block.kept == 0) {
    if (it->first == current_) current_ = 0;
    const size_t bytes = block_bytes(block.stripe_words);
    ::munmap(block.base, bytes);
    bytes_ -= bytes;
    used_ -= block.used;
    blocks_.erase(it);
  }
}

FilterStore::Released& FilterStore::Released::operator=(Released&& other) noexcept {
  if (this != &other) {
    Released gone(std::move(*this));
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

FilterStore::Released::~Released() {
  for (const auto& [base, bytes] : blocks_) ::munmap(base, bytes);
}

FilterStore::Released FilterStore::release_all() {
  Released out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [base, block] : blocks_) {
    out.blocks_.emplace_back(block.base, block_bytes(block.stripe_words));
  }
  blocks_.clear();
  current_ = 0;
  bytes_ = 0;
  used_ = 0;
  kept_ = 0;
  return out;
}

bool FilterStore::wasteful(FilterView copy) const {
  if (copy.words == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = holding(blocks_, copy.words);
  return it != blocks_.end() && it->first != current_ && it->second.kept * 2 <= it->second.used;
}

size_t FilterStore::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

size_t FilterStore::kept_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_bytes(kept_);
}

size_t FilterStore::unused_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return block_bytes(used_ - kept_);
}

namespace {

// Whether `filter` meets one part of a condition: one of its alternatives has all its keys.
bool meets(const std::vector<std::vector<uint64_t>>& any_of, const FilterView& filter) {
  return std::any_of(any_of.begin(), any_of.end(), [&filter](const std::vector<uint64_t>& all) {
    return std::all_of(all.begin(), all.end(),
                       [&filter](uint64_t key) { return filter.may_contain(key); });
  });
}

}  // namespace

bool QuadgramCondition::may_match(FilterView filter) const {
  if (none) return true;
  return std::all_of(all_of.begin(), all_of.end(),
                     [&filter](const auto& any_of) { return meets(any_of, filter); });
}

void QuadgramCondition::keep_matching(std::vector<Candidate>& candidates) const {
  std::vector<Candidate> kept;
  keep_matching(candidates, kept);
  candidates.swap(kept);
}

void QuadgramCondition::keep_matching(const std::vector<Candidate>& from,
                                      std::vector<Candidate>& out) const {
  out.clear();
  auto copy_all = [&from, &out] {
    for (const Candidate& c : from) {
      if (c.filter.words != nullptr) out.push_back(c);
    }
  };
  if (none) {
    copy_all();
    return;
  }
  // Parts with one alternative are keys every match needs; the others are tested whole on what
  // is left.
  std::vector<uint64_t> keys;
  std::vector<const std::vector<std::vector<uint64_t>>*> choices;
  for (const std::vector<std::vector<uint64_t>>& any_of : all_of) {
    if (any_of.empty()) return;  // nothing can meet it
    if (std::any_of(any_of.begin(), any_of.end(), [](const auto& all) { return all.empty(); })) {
      continue;  // an alternative that needs nothing: every file meets the part
    }
    if (any_of.size() == 1) {
      for (uint64_t key : any_of[0]) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
    } else {
      choices.push_back(&any_of);
    }
  }
  // The rarest keys first, as a sample of the candidates tells.
  constexpr size_t kSample = 256;
  const size_t step = std::max<size_t>(1, from.size() / kSample);
  std::vector<std::pair<size_t, uint64_t>> ranked;
  for (uint64_t key : keys) {
    size_t held = 0;
    for (size_t j = 0; j < from.size(); j += step) {
      if (from[j].filter.words != nullptr) held += from[j].filter.may_contain(key) ? 1 : 0;
    }
    ranked.emplace_back(held, key);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The first key is tested on `from` itself, the others on what is left.
  constexpr size_t kAhead = 16;
  if (ranked.empty()) {
    copy_all();
  } else {
    const uint64_t key = ranked.front().second;
    const size_t n = from.size();
    for (size_t j = 0; j < n; ++j) {
      if (j + kAhead < n && from[j + kAhead].filter.words != nullptr) {
        __builtin_prefetch(from[j + kAhead].filter.word_of(key));
      }
      if (from[j].filter.words != nullptr && from[j].filter.may_contain(key)) {
        out.push_back(from[j]);
      }
    }
  }
  for (size_t r = 1; r < ranked.size() && !out.empty(); ++r) {
    const uint64_t key = ranked[r].second;
    size_t kept = 0;
    const size_t n = out.size();
    for (size_t j = 0; j < n; ++j) {
      if (j + kAhead < n) __builtin_prefetch(out[j + kAhead].filter.word_of(key));
      if (out[j].filter.may_contain(key)) out[kept++] = out[j];
    }
    out.resize(kept);
  }
  for (const auto* any_of : choices) {
    size_t kept = 0;
    for (const Candidate& candidate : out) {
      if (meets(*any_of, candidate.filter)) out[kept++] = candidate;
    }
    out.resize(kept);
  }
}

namespace {

namespace rx = platform::regex;

// Whether a match of `text` in a line may take bytes of a U+FFFD (EF BF BD) that the matcher put
// in place of an invalid sequence, so that the file need not hold the text: the whole of it
// inside the text, or a part of it at either end. Other bytes of a match are the file's own.
bool may_take_replacement(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  return text.find(kReplacement) != std::string_view::npos || text.starts_with("\xBD") ||
         text.starts_with("\xBF\xBD") || text.ends_with("\xEF") || text.ends_with("\xEF\xBF") ||
         (text.size() < kReplacement.size() && kReplacement.find(text) != std::string_view::npos);
}

// The alternatives of one necessary part: one of `texts` is in every match; nullopt when
// nothing usable follows (no texts, one shorter than four bytes, one that may take bytes of a
// U+FFFD the matcher inserted).
std::optional<std::vector<std::vector<uint64_t>>> alternatives(
    const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::vector<std::vector<uint64_t>> out;
  for (const std::string& text : texts) {
    if (text.size() < 4 || may_take_replacement(text)) return std::nullopt;
    out.push_back(keys_of(text));
  }
  return out;
}

// The characters of the longest part a run of them is cut into when it gives no texts as a whole.
constexpr size_t kLongestPart = 64;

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

QuadgramCondition condition_for(std::string_view pattern, bool regex, bool case_sensitive) {
  QuadgramCondition out;
  auto add = [&out](std::vector<std::string> texts) {
    auto any_of = alternatives(texts);
    if (any_of) {
      out.all_of.push_back(std::move(*any_of));
      out.texts.push_back(std::move(texts));
    }
    return any_of.has_value();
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
        // A run that gives no texts as a whole (its letters fold to more alternatives than the
        // prefilter keeps: k and s, say, each have a case outside ASCII) is taken in parts, from
        // its start: each part as long as it still gives texts (at most kLongestPart
        // characters), each needed too.
        if (k > run_start && !add(run_texts(subs, run_start, k))) {
          for (size_t start = run_start; start < k;) {
            size_t end = start + 1;
            while (end < k && end - start < kLongestPart &&
                   !run_texts(subs, start, end + 1).empty()) {
              ++end;
            }
            if (end - start > 1) add(run_texts(subs, start, end));
            start = end;
          }
        }
        if (k < subs.size()) add(run_texts(subs, k, k + 1));
        run_start = k + 1;
      }
    }
  }
  out.none = out.all_of.empty();
  return out;
}

namespace {

void put_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte > 0x7E) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string condition_string(const QuadgramCondition& condition) {
  if (condition.none) return "true";
  std::string out;
  for (size_t i = 0; i < condition.all_of.size(); ++i) {
    const auto& any_of = condition.all_of[i];
    const std::vector<std::string>* texts =
        i < condition.texts.size() && condition.texts[i].size() == any_of.size()
            ? &condition.texts[i]
            : nullptr;
    // A part equal to one before it adds nothing (the whole expression and the run of a
    // sequence often give the same texts): it is printed once.
    if (texts != nullptr && std::find(condition.texts.begin(), condition.texts.begin() + i,
                                      *texts) != condition.texts.begin() + i) {
      continue;
    }
    if (!out.empty()) out += " & ";
    if (any_of.empty()) {
      out += "false";
      continue;
    }
    if (any_of.size() > 1) out += '(';
    for (size_t j = 0; j < any_of.size(); ++j) {
      if (j > 0) out += '|';
      if (texts != nullptr) {
        put_quoted(out, (*texts)[j]);
      } else {
        out += '<' + std::to_string(any_of[j].size()) + " keys>";
      }
    }
    if (any_of.size() > 1) out += ')';
  }
  return out.empty() ? "true" : out;
}

}  // namespace kelvane::mcp
