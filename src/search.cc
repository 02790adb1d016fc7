#include "search.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "case.h"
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

// Sorts `records` by key(record), computed once per record and paired with the record's
// position; then moves each record once into its place. Equal keys are ordered by the
// records' visible fields, then by position.
template <class Record, class KeyOf>
void rank_by_cached_key(std::vector<Record>& records, KeyOf&& key_of) {
  if (records.size() < 2) return;
  using Key = decltype(key_of(records.front()));
  std::vector<std::pair<Key, size_t>> keyed;
  keyed.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keyed.emplace_back(key_of(records[i]), i);
  std::sort(keyed.begin(), keyed.end(), [&records](const auto& a, const auto& b) {
    if (const auto order = a.first <=> b.first; order != 0) return order < 0;
    const Record& ra = records[a.second];
    const Record& rb = records[b.second];
    if (tie_less(ra, rb)) return true;
    if (tie_less(rb, ra)) return false;
    return a.second < b.second;
  });
  std::vector<Record> ordered;
  ordered.reserve(records.size());
  for (const auto& entry : keyed) ordered.push_back(std::move(records[entry.second]));
  records = std::move(ordered);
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

}  // namespace

std::unique_lock<std::mutex> lock_collections(std::mutex& mutex) {
  return std::unique_lock<std::mutex>(mutex);
}

void rank_files(const RankingContext& context, std::vector<FileMatch>& files) {
  rank_by_cached_key(files, [&context](const FileMatch& f) { return file_sort_key(context, f); });
}

void rank_snippets(const RankingContext& context, std::vector<SnippetMatch>& snippets) {
  rank_by_cached_key(snippets,
                     [&context](const SnippetMatch& s) { return context.snippet_sort_key(s); });
}

Result<SearchResult> search(const Config& config) {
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
  auto counters = std::make_shared<SearchCounters>();
  auto collections = std::make_shared<SearchCollections>();
  walk_and_search_parallel(config, content_matcher ? &*content_matcher : nullptr,
                           path_matcher ? &*path_matcher : nullptr, snippets_mode, counters,
                           collections);

  SearchResult result;
  {
    std::unique_lock<std::mutex> lock = lock_collections(collections->mutex);
    result.files = std::move(collections->files);
    result.snippets = std::move(collections->snippets);
    collections->files.clear();
    collections->snippets.clear();
  }

  const RankingContext context = RankingContext::create(config.pattern);
  rank_files(context, result.files);
  rank_snippets(context, result.snippets);

  result.effective_case = std::move(case_rule.effective_case);
  result.scanned_files = counters->scanned_files.load();
  result.scanned_bytes = counters->scanned_bytes.load();
  result.binary = counters->binary.load();
  result.huge = counters->huge.load();
  result.errors = counters->errors.load();
  return result;
}

}  // namespace kelvane
