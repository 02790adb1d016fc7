/*
 * Packs each snippet record into a single 64-bit word and a pointer to a block, shared by the
 * records of one file, that holds the file's stamp, paths and precomputed ranking words. Appending
 * creates that block with its reference count already equal to the number of keys, and each key
 * gives up its reference when destroyed or overwritten; the last one frees the block. Comparison
 * reads the block's ranking words first, then the key's own word, then the path. Trimming a list
 * relies on that comparison alone.
 */
#include "snippet_keys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelvane {

// One allocation per matching file: the header, then the full path's bytes, then the relative
// path's bytes unless they are the full path's tail.
struct SnippetSource {
  uint64_t penalties;           // generated penalty, non-source penalty (order-preserving)
  uint64_t test_and_relevance;  // test penalty, relevance (the same)
  FileStamp stamp;
  uint32_t refs;
  uint32_t full_length;
  uint32_t rel_offset;  // from the start of the bytes
  uint32_t rel_length;

  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFF and 0
// becomes 0x80000000. The result fits in 32 bits, so two can share one word, the upper one
// deciding first.
constexpr uint64_t order_bits(int32_t value) {
  return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u);
}

constexpr std::string_view kKinds[2] = {{}, kKindFile};
constexpr std::string_view kMatchKinds[4] = {
    {}, kMatchKindContent, kMatchKindPath, kMatchKindContentAndPath};

uint64_t kind_code(std::string_view kind) { return kind.empty() ? 0 : 1; }

// The code is an index into kMatchKinds; a text found nowhere there gets 0 and reads back as
// empty.
uint64_t match_kind_code(std::string_view match_kind) {
  for (uint64_t k = 1; k < 4; ++k) {
    if (match_kind == kMatchKinds[k]) return k;
  }
  return 0;
}

SnippetSource* make_source(const RankingContext& context, std::string_view rel_path,
                           std::string_view full_path, const FileStamp& stamp, uint32_t refs) {
  // With "/repo/src/a.cc" and "src/a.cc" the tail starts at 14 - 8 = 6, so the relative path needs
  // no bytes of its own. The size test comes first because the subtraction would wrap for a longer
  // relative path.
  const bool rel_is_tail =
      full_path.size() > rel_path.size() &&
      full_path.compare(full_path.size() - rel_path.size(), rel_path.size(), rel_path) == 0;
  const size_t bytes = full_path.size() + (rel_is_tail ? 0 : rel_path.size());
  void* memory = ::operator new(sizeof(SnippetSource) + bytes);
  auto* source = new (memory) SnippetSource;
  const PathRankPrefix prefix = path_rank_prefix(context, rel_path);
  source->penalties =
      order_bits(prefix.generated_penalty) << 32 | order_bits(prefix.non_source_penalty);
  source->test_and_relevance = order_bits(prefix.test_penalty) << 32 | order_bits(prefix.relevance);
  source->stamp = stamp;
  source->refs = refs;
  source->full_length = static_cast<uint32_t>(full_path.size());
  source->rel_length = static_cast<uint32_t>(rel_path.size());
  // A path-only record has no full path (its view may hold no pointer at all).
  if (!full_path.empty()) std::memcpy(source->bytes(), full_path.data(), full_path.size());
  if (rel_is_tail) {
    source->rel_offset = static_cast<uint32_t>(full_path.size() - rel_path.size());
  } else {
    source->rel_offset = static_cast<uint32_t>(full_path.size());
    if (!rel_path.empty()) {
      std::memcpy(source->bytes() + full_path.size(), rel_path.data(), rel_path.size());
    }
  }
  return source;
}

// A default or moved-from key has no source, hence the null test. The count is a plain integer, so
// two threads must not release keys of one source at once.
void release(SnippetSource* source) {
  if (source != nullptr && --source->refs == 0) {
    source->~SnippetSource();
    ::operator delete(source);
  }
}

}  // namespace

SnippetKey& SnippetKey::operator=(SnippetKey&& other) noexcept {
  // A self-move would otherwise drop the reference and leave the key empty.
  if (this != &other) {
    release(source_);
    source_ = other.source_;
    bits_ = other.bits_;
    other.source_ = nullptr;
  }
  return *this;
}

SnippetKey::~SnippetKey() { release(source_); }

// Needs a key that has a source; the view lasts only while some key of that source lives.
std::string_view SnippetKey::path() const {
  return {source_->bytes() + source_->rel_offset, source_->rel_length};
}

std::string_view SnippetKey::full_path() const { return {source_->bytes(), source_->full_length}; }

const FileStamp& SnippetKey::stamp() const { return source_->stamp; }

std::string_view SnippetKey::kind() const { return kKinds[(bits_ >> 1) & 1]; }

std::string_view SnippetKey::match_kind() const { return kMatchKinds[(bits_ >> 2) & 3]; }

void append_snippet_keys(const RankingContext& context, std::string_view rel_path,
                         std::string_view full_path, const FileStamp& stamp,
                         const std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>& keys) {
  if (snippets.empty()) return;
  SnippetSource* source =
      make_source(context, rel_path, full_path, stamp, static_cast<uint32_t>(snippets.size()));
  for (const SnippetMatch& s : snippets) {
    SnippetKey key;
    key.source_ = source;
    key.bits_ = s.line << 8 | match_kind_code(s.match_kind) << 2 | kind_code(s.kind) << 1 |
                (is_definition_line(s.snippet) ? 1 : 0);
    keys.push_back(std::move(key));
  }
}

int compare_snippet_keys(const SnippetKey& a, const SnippetKey& b) {
  const SnippetSource& sa = *a.source_;
  const SnippetSource& sb = *b.source_;
  if (sa.penalties != sb.penalties) return sa.penalties < sb.penalties ? -1 : 1;
  if (sa.test_and_relevance != sb.test_and_relevance) {
    return sa.test_and_relevance < sb.test_and_relevance ? -1 : 1;
  }
  // A definition line ranks first.
  if (a.definition() != b.definition()) return a.definition() ? -1 : 1;
  if (a.line() != b.line()) return a.line() < b.line() ? -1 : 1;
  // Shorter paths rank first, which also lets the byte comparison below use one length for both.
  if (sa.rel_length != sb.rel_length) return sa.rel_length < sb.rel_length ? -1 : 1;
  if (&sa == &sb) return 0;
  const int c = std::memcmp(a.path().data(), b.path().data(), sa.rel_length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void keep_leading_keys(std::vector<SnippetKey>& keys, uint64_t keep, RecordTally& omitted) {
  if (keys.size() <= keep) return;
  // With nothing kept there is no weakest key to compare against, so this case cannot go through
  // the selection below.
  if (keep == 0) {
    omitted.snippets += keys.size();
    keys.clear();
    return;
  }
  auto less = [](const SnippetKey& x, const SnippetKey& y) {
    return compare_snippet_keys(x, y) < 0;
  };
  const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(keep);
  std::nth_element(keys.begin(), nth, keys.end(), less);
  // The partition moves only keys from `nth` on, so this iterator stays valid. Keeping 2 of A, B,
  // B, C makes B the weakest; the second B stays, and only C is counted and erased.
  const auto weakest = std::max_element(keys.begin(), nth, less);
  // The keys after `nth` rank at or after the weakest kept one; those tied with it stay.
  const auto rest = std::partition(
      nth, keys.end(), [&](const SnippetKey& k) { return compare_snippet_keys(k, *weakest) == 0; });
  omitted.snippets += static_cast<uint64_t>(keys.end() - rest);
  keys.erase(rest, keys.end());
}

}  // namespace kelvane
