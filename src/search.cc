#include "search.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "case.h"
#include "file_search.h"
#include "matcher.h"
#include "walker.h"

namespace kelvane {

namespace {

// What two records with equal sort keys are told apart by before their positions. Equal keys
// arise only for two files whose path texts coincide (names differing in bytes that are not
// valid UTF-8); their collected order depends on thread timing, so the visible fields decide
// first and a page boundary between them falls at the same place on every run.
auto tie_fields(const FileMatch& f) {
  return std::tie(f.count, f.first_line, f.kind, f.match_kind);
}

bool context_less(const std::vector<ContextLine>& a, const std::vector<ContextLine>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const ContextLine& x, const ContextLine& y) {
                                        return std::tie(x.line, x.text) < std::tie(y.line, y.text);
                                      });
}

bool tie_less(const FileMatch& a, const FileMatch& b) { return tie_fields(a) < tie_fields(b); }

bool tie_less(const SnippetMatch& a, const SnippetMatch& b) {
  if (a.snippet != b.snippet) return a.snippet < b.snippet;
  if (context_less(a.context, b.context)) return true;
  if (context_less(b.context, a.context)) return false;
  return std::tie(a.kind, a.match_kind) < std::tie(b.kind, b.match_kind);
}

using CompactKey = RankKey;

// Maps signed order onto unsigned order.
constexpr uint64_t order_bits(int32_t value) {
  return static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u);
}

// Bytes from..from+7 of the path as one big-endian number (missing bytes count as 0), so that
// comparing numbers compares the bytes in order.
uint64_t head_bytes(std::string_view path, size_t from) {
  if (path.size() >= from + 8) {
    uint64_t word;
    std::memcpy(&word, path.data() + from, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  uint64_t head = 0;
  for (size_t i = from; i < from + 8; ++i) {
    head = (head << 8) | (i < path.size() ? static_cast<unsigned char>(path[i]) : 0u);
  }
  return head;
}

void fill_common(CompactKey& key, const RankingContext& context, std::string_view path) {
  const PathRankPrefix prefix = path_rank_prefix(context, path);
  key.penalties =
      order_bits(prefix.generated_penalty) << 32 | order_bits(prefix.non_source_penalty);
  key.test_and_relevance = order_bits(prefix.test_penalty) << 32 | order_bits(prefix.relevance);
  key.path_length = path.size();
  key.path_head = head_bytes(path, 0);
  key.path_next = head_bytes(path, 8);
}

CompactKey compact_key(const RankingContext& context, const FileMatch& f, size_t position) {
  CompactKey key;
  fill_common(key, context, f.path);
  key.fifth = std::min<uint64_t>(f.count, 20);
  key.line = f.first_line;
  key.position = position;
  return key;
}

CompactKey compact_key(const RankingContext& context, const SnippetMatch& s, size_t position) {
  CompactKey key;
  fill_common(key, context, s.path);
  key.fifth = order_bits(is_definition_line(s.snippet) ? -10 : 0);
  key.line = s.line;
  key.position = position;
  return key;
}

// Moves every record once into its place: the record at `order[i]` goes to position i.
// Follows each cycle of the permutation in place, so no second list is built.
template <class Record>
void apply_order(std::vector<Record>& records, std::vector<size_t>& order) {
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    Record held = std::move(records[i]);
    size_t j = i;
    while (true) {
      const size_t from = order[j];
      order[j] = j;
      if (from == i) {
        records[j] = std::move(held);
        break;
      }
      records[j] = std::move(records[from]);
      j = from;
    }
  }
}

// Three-way order of two keyed records, positions aside: key fields, the rest of the path,
// then the visible fields.
template <class Record>
int compare_keyed(const CompactKey& a, const Record& ra, const CompactKey& b, const Record& rb) {
  if (a.penalties != b.penalties) return a.penalties < b.penalties ? -1 : 1;
  if (a.test_and_relevance != b.test_and_relevance) {
    return a.test_and_relevance < b.test_and_relevance ? -1 : 1;
  }
  if (a.fifth != b.fifth) return a.fifth < b.fifth ? -1 : 1;
  if (a.line != b.line) return a.line < b.line ? -1 : 1;
  if (a.path_length != b.path_length) return a.path_length < b.path_length ? -1 : 1;
  if (a.path_head != b.path_head) return a.path_head < b.path_head ? -1 : 1;
  if (a.path_next != b.path_next) return a.path_next < b.path_next ? -1 : 1;
  if (const int c = ra.path.compare(rb.path); c != 0) return c < 0 ? -1 : 1;
  if (tie_less(ra, rb)) return -1;
  if (tie_less(rb, ra)) return 1;
  return 0;
}

// Orders keys as the full sort keys order their records: key fields first, then the rest of
// the path, the visible fields, and the position in the list.
template <class Record>
struct KeyLess {
  const std::vector<Record>* records;
  bool operator()(const CompactKey& a, const CompactKey& b) const {
    const int c = compare_keyed(a, (*records)[a.position], b, (*records)[b.position]);
    return c != 0 ? c < 0 : a.position < b.position;
  }
};

template <class Record>
void compute_keys(const RankingContext& context, const std::vector<Record>& records,
                  std::vector<CompactKey>& keyed) {
  keyed.clear();
  keyed.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keyed.push_back(compact_key(context, records[i], i));
}

// Sorts `records` by their sort keys, computed once per record and paired with the
// record's position; then moves each record into its place. Equal keys are ordered by the
// records' visible fields, then by position.
template <class Record>
void rank_by_cached_key(const RankingContext& context, std::vector<Record>& records) {
  if (records.size() < 2) return;
  std::vector<CompactKey> keyed;
  compute_keys(context, records, keyed);
  std::sort(keyed.begin(), keyed.end(), KeyLess<Record>{&records});
  std::vector<size_t> order(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].position;
  keyed.clear();
  keyed.shrink_to_fit();
  apply_order(records, order);
}

// Remembers the weakest of the kept records (the gate of file records; nothing for snippets).
void remember_weakest(FileGate* gate, const CompactKey& key, const FileMatch& record) {
  if (gate == nullptr) return;
  gate->active = true;
  gate->key = key;
  gate->weakest = record;
}
void remember_weakest(FileGate*, const CompactKey&, const SnippetMatch&) {}

// Keeps the `keep` records that rank first (in no particular order) and counts the others
// into `omitted`. The kept records are exactly the first `keep` of the ranked list: the key
// order is total, so which records lead does not depend on the list's order. With a gate,
// remembers the weakest kept file record.
template <class Record>
void keep_leading(const RankingContext& context, std::vector<Record>& records, uint64_t keep,
                  RecordTally& omitted, FileGate* gate) {
  if (records.size() <= keep) return;
  if (keep == 0) {
    for (const Record& r : records) omitted.add(r);
    records.clear();
    return;
  }
  thread_local std::vector<CompactKey> keyed;
  thread_local std::vector<char> kept;
  compute_keys(context, records, keyed);
  const auto nth = keyed.begin() + static_cast<std::ptrdiff_t>(keep);
  std::nth_element(keyed.begin(), nth, keyed.end(), KeyLess<Record>{&records});
  const auto weakest = std::max_element(keyed.begin(), nth, KeyLess<Record>{&records});
  remember_weakest(gate, *weakest, records[weakest->position]);
  kept.assign(records.size(), 0);
  for (auto it = keyed.begin(); it != nth; ++it) kept[it->position] = 1;
  size_t out = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!kept[i]) {
      omitted.add(records[i]);
      continue;
    }
    if (out != i) records[out] = std::move(records[i]);
    ++out;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(out), records.end());
  keyed.clear();
}

size_t trim_size(const KeepBound& bound, uint64_t keep) {
  if (bound.trim_at != 0) return bound.trim_at;
  if (keep >= UINT64_MAX / 4) return SIZE_MAX;
  return static_cast<size_t>(std::max<uint64_t>(2 * keep, 512));
}

// The literal needle: the pattern's bytes, with 'A'-'Z' lowered when case-insensitive.
std::string literal_needle(std::string_view pattern, bool case_sensitive) {
  std::string needle(pattern);
  if (!case_sensitive) {
    for (char& c : needle) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
  }
  return needle;
}

// The whole snippet record of `key`, read again from its file: the record of the key's line
// among the file's snippet records. When the file no longer holds that record (it changed since
// the walk read it), the record keeps its path and line with empty texts.
SnippetMatch rebuild_snippet(const SnippetKey& key, const SearchMatcher* content_matcher,
                             uint64_t context_lines, std::vector<SnippetMatch>& file_records,
                             const SnippetKey*& file_of_records, ReadBuffer& buffer) {
  SnippetMatch record;
  record.path.assign(key.path());
  record.line = key.line();
  record.kind = key.kind();
  record.match_kind = key.match_kind();
  // Line 0 is a path-only record: it has no texts.
  if (key.line() == 0 || content_matcher == nullptr) return record;
  if (file_of_records == nullptr || !file_of_records->same_source(key)) {
    file_records.clear();
    file_of_records = &key;
    CandidateFile candidate;
    candidate.path.assign(key.full_path());
    candidate.rel_path.assign(key.path());
    candidate.size = key.stamp().size;
    // Only the very file the walk read: a path that now leads elsewhere (say, through a link
    // put in its place) is not read.
    candidate.open_fd = open_same_file(candidate.path, key.stamp());
    if (candidate.open_fd >= 0) {
      FileSearchOutcome outcome =
          search_file_with_buffer(candidate, *content_matcher, context_lines, true, buffer);
      if (auto* matched = std::get_if<Matched>(&outcome)) {
        file_records = std::move(matched->snippets);
      }
    }
  }
  for (SnippetMatch& found : file_records) {
    if (found.line == key.line()) {
      record.snippet = std::move(found.snippet);
      record.context = std::move(found.context);
      break;
    }
  }
  return record;
}

// Ranks the gathered snippet keys and rebuilds the records of the page (positions
// bound.page_begin up to bound.snippets) into result.snippets; the keys before and after the
// page are counted as omitted, those before it also as leading. Keys that tie with a page
// boundary (equal but for the texts) are rebuilt too, so that the texts order them as they
// order whole records.
void rebuild_snippet_page(const RankingContext& context, const KeepBound& bound,
                          std::vector<SnippetKey>& keys, const SearchMatcher* content_matcher,
                          uint64_t context_lines, SearchResult& result) {
  keep_leading_keys(keys, bound.snippets, result.omitted);
  std::sort(keys.begin(), keys.end(), [](const SnippetKey& a, const SnippetKey& b) {
    return compare_snippet_keys(a, b) < 0;
  });
  const size_t size = keys.size();
  const size_t begin = static_cast<size_t>(std::min<uint64_t>(bound.page_begin, size));
  const size_t end = static_cast<size_t>(std::min<uint64_t>(bound.snippets, size));
  if (begin >= end) {
    result.omitted.snippets += size;
    keys.clear();
    return;
  }
  size_t low = begin;
  while (low > 0 && compare_snippet_keys(keys[low - 1], keys[low]) == 0) --low;
  size_t high = end;
  while (high < size && compare_snippet_keys(keys[high - 1], keys[high]) == 0) ++high;

  // Keys of one file lie apart in rank order; grouping them by file reads each file once.
  std::vector<size_t> order(high - low);
  for (size_t i = 0; i < order.size(); ++i) order[i] = low + i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return keys[a].path() < keys[b].path() ||
           (keys[a].path() == keys[b].path() && keys[a].full_path() < keys[b].full_path());
  });
  std::vector<SnippetMatch> window(high - low);
  std::vector<SnippetMatch> file_records;
  const SnippetKey* file_of_records = nullptr;
  ReadBuffer buffer;
  for (size_t index : order) {
    window[index - low] = rebuild_snippet(keys[index], content_matcher, context_lines, file_records,
                                          file_of_records, buffer);
  }
  rank_snippets(context, window);
  result.snippets.clear();
  for (size_t i = begin; i < end; ++i) result.snippets.push_back(std::move(window[i - low]));
  result.leading_snippets = begin;
  result.omitted.snippets += size - (end - begin);
  keys.clear();
}

}  // namespace

std::unique_lock<std::mutex> lock_collections(std::mutex& mutex) {
  return std::unique_lock<std::mutex>(mutex);
}

void rank_files(const RankingContext& context, std::vector<FileMatch>& files) {
  rank_by_cached_key(context, files);
}

void rank_snippets(const RankingContext& context, std::vector<SnippetMatch>& snippets) {
  rank_by_cached_key(context, snippets);
}

KeepBound KeepBound::for_page(const Config& config) {
  const uint64_t page_end =
      config.cursor > UINT64_MAX - config.limit ? UINT64_MAX : config.cursor + config.limit;
  KeepBound bound;
  if (config.mode == "snippets") {
    bound.files = 0;
    bound.snippets = page_end;
    bound.lean_snippets = config.cursor >= kLeanSnippetCursor;
    bound.page_begin = config.cursor;
  } else {
    bound.files = page_end;
    bound.snippets = 0;
  }
  return bound;
}

void trim_snippet_keys(const SearchCollections& collections, std::vector<SnippetKey>& keys,
                       RecordTally& omitted, bool force) {
  if (collections.ranking == nullptr) return;
  const KeepBound& bound = collections.bound;
  if (keys.size() > bound.snippets && (force || keys.size() >= trim_size(bound, bound.snippets))) {
    keep_leading_keys(keys, bound.snippets, omitted);
  }
}

void trim_records(const SearchCollections& collections, std::vector<FileMatch>& files,
                  std::vector<SnippetMatch>& snippets, RecordTally& omitted, bool force,
                  FileGate* gate) {
  if (collections.ranking == nullptr) return;
  const KeepBound& bound = collections.bound;
  if (files.size() > bound.files && (force || files.size() >= trim_size(bound, bound.files))) {
    keep_leading(*collections.ranking, files, bound.files, omitted, gate);
  }
  if (snippets.size() > bound.snippets &&
      (force || snippets.size() >= trim_size(bound, bound.snippets))) {
    keep_leading(*collections.ranking, snippets, bound.snippets, omitted, nullptr);
  }
}

bool omit_file_early(const SearchCollections& collections, const FileGate& gate,
                     const FileMatch& file, RecordTally& omitted) {
  if (collections.ranking == nullptr) return false;
  if (collections.bound.files != 0) {
    if (!gate.active) return false;
    // First a bound from below that needs no classification of the path: no penalty and the
    // query's least relevance. A record whose bound already ranks at or after the weakest
    // kept record ranks there itself.
    CompactKey bound;
    bound.penalties = order_bits(0) << 32 | order_bits(0);
    bound.test_and_relevance =
        order_bits(0) << 32 | order_bits(collections.ranking->least_relevance());
    bound.fifth = std::min<uint64_t>(file.count, 20);
    bound.line = file.first_line;
    bound.path_length = file.path.size();
    bound.path_head = head_bytes(file.path, 0);
    bound.path_next = head_bytes(file.path, 8);
    if (compare_keyed(bound, file, gate.key, gate.weakest) < 0) {
      const CompactKey key = compact_key(*collections.ranking, file, 0);
      if (compare_keyed(key, file, gate.key, gate.weakest) < 0) return false;
    }
  }
  omitted.add(file);
  return true;
}

Result<SearchResult> search(const Config& config) { return search(config, KeepBound::all()); }

Result<SearchResult> search(const Config& config, const KeepBound& bound) {
  return search(config, bound, std::make_shared<SearchCounters>());
}

Result<SearchResult> search(const Config& config, const KeepBound& bound,
                            std::shared_ptr<SearchCounters> counters) {
  CaseResolution case_rule = resolve_case(config.case_mode, config.pattern);

  // The content matcher is built first, so its message wins for target "content_or_path".
  std::optional<SearchMatcher> content_matcher;
  if (config.target == "content" || config.target == "content_or_path") {
    if (config.regex) {
      Result<RegexLineMatcher> regex =
          RegexLineMatcher::create(config.pattern, case_rule.case_sensitive);
      if (!regex.ok()) return Error{regex.error()};
      content_matcher.emplace(std::in_place_type<RegexLineMatcher>, std::move(regex).value());
    } else {
      content_matcher.emplace(
          std::in_place_type<LiteralMatcher>,
          LiteralMatcher::create(literal_needle(config.pattern, case_rule.case_sensitive),
                                 case_rule.case_sensitive));
    }
  }
  std::optional<PathMatcher> path_matcher;
  if (config.target == "path" || config.target == "content_or_path") {
    Result<PathMatcher> built =
        PathMatcher::create(config.pattern, config.regex, case_rule.case_sensitive);
    if (!built.ok()) return Error{built.error()};
    path_matcher.emplace(std::move(built).value());
  }

  const bool snippets_mode = config.mode == "snippets";
  auto collections = std::make_shared<SearchCollections>();
  // The ranking context depends on the pattern alone; a bounded search needs it during the
  // walk, where the workers trim their lists.
  const RankingContext context = RankingContext::create(config.pattern);
  collections->bound = bound;
  if (bound.files != UINT64_MAX || bound.snippets != UINT64_MAX) collections->ranking = &context;
  walk_and_search_parallel(config, content_matcher ? &*content_matcher : nullptr,
                           path_matcher ? &*path_matcher : nullptr, snippets_mode, counters,
                           collections);

  SearchResult result;
  std::vector<SnippetKey> snippet_keys;
  {
    std::unique_lock<std::mutex> lock = lock_collections(collections->mutex);
    result.files = std::move(collections->files);
    result.snippets = std::move(collections->snippets);
    snippet_keys = std::move(collections->snippet_keys);
    result.omitted = collections->omitted;
    collections->files.clear();
    collections->snippets.clear();
    collections->snippet_keys.clear();
  }

  trim_records(*collections, result.files, result.snippets, result.omitted, true, nullptr);
  rank_files(context, result.files);
  if (gathers_snippet_keys(collections.get())) {
    rebuild_snippet_page(context, bound, snippet_keys,
                         content_matcher ? &*content_matcher : nullptr, config.context_lines,
                         result);
  } else {
    rank_snippets(context, result.snippets);
  }

  result.effective_case = std::move(case_rule.effective_case);
  result.scanned_files = counters->scanned_files.load();
  result.scanned_bytes = counters->scanned_bytes.load();
  result.binary = counters->binary.load();
  result.huge = counters->huge.load();
  result.errors = counters->errors.load();
  return result;
}

}  // namespace kelvane
