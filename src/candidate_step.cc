/*
 * Decides for each file whether its contents are searched, and turns the outcome into shared
 * counters and records. prepare_candidate filters, search_candidate or search_candidate_bytes
 * produces an outcome, and finish_candidate books it; settle_listed replaces the middle stage with
 * an outcome already known. A false return from the filtering functions means the step is over and
 * whatever had to be counted has been counted. Records pass through WorkerRecords, whose buffered
 * form touches the shared lists only in hand_over, which has to be called once the worker's files
 * are done or its records stay behind.
 */
#include "candidate_step.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>
#include <variant>

#include "path_utils.h"
#include "platform/dir_walker.h"
#include "platform/unicode.h"
#include "walker.h"

namespace kelvane {

namespace {

// Any text other than the two tested counts as content, so a wrong target has to be rejected
// earlier, as check_config does in app.cc.
Target target_kind_of(std::string_view target) {
  if (target == "path") return Target::kPath;
  if (target == "content_or_path") return Target::kContentOrPath;
  return Target::kContent;
}

// Appends a file's snippet records to `snippets`, or their keys to `keys` when `collections`
// gather snippet keys.
void append_snippets(const SearchCollections* collections, std::vector<SnippetMatch>& found,
                     std::string_view common_rel, std::string_view full_path,
                     const FileStamp& stamp, std::vector<SnippetMatch>& snippets,
                     std::vector<SnippetKey>& keys) {
  if (gathers_snippet_keys(collections)) {
    append_snippet_keys(*collections->ranking, common_rel, full_path, stamp, found, keys);
    return;
  }
  for (SnippetMatch& s : found) snippets.push_back(std::move(s));
}

// The path-only snippet record of `common_rel`, into `snippets` or `keys` as above.
void append_path_only_snippet(const SearchCollections* collections, std::string_view common_rel,
                              std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>& keys) {
  if (gathers_snippet_keys(collections)) {
    // Kept per thread so that the list's storage is reused from one call to the next.
    thread_local std::vector<SnippetMatch> one;
    one.clear();
    push_path_only_snippet(one, common_rel);
    // The key carries an empty full path and a default stamp, since a path-only record quotes
    // nothing from the file.
    append_snippet_keys(*collections->ranking, common_rel, {}, FileStamp{}, one, keys);
    return;
  }
  push_path_only_snippet(snippets, common_rel);
}

// Moves every element of `from` to the end of `to`: the first list handed over whole, later
// ones appended into room made once.
template <typename T>
void append_all(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.reserve(to.size() + from.size());
    for (T& item : from) to.push_back(std::move(item));
  }
  // After the loop above `from` still holds moved-from elements, so it is emptied here for both
  // branches.
  from = std::vector<T>();
}

// Reads the length, device and inode of a regular file; false when the metadata cannot be read
// or the entry is no longer a regular file.
bool read_file_stamp(const Candidate& c, bool follow, FileStamp& stamp) {
  struct stat st;
  int rc;
  char name[256];
  // The name is a view that need not end in NUL, so it is copied to the stack first: 255 bytes fit
  // with the terminator, while a longer name falls back to the full path. Looking it up in the
  // open directory spares resolving the whole path again.
  if (c.dir_fd >= 0 && !c.name.empty() && c.name.size() < sizeof name) {
    std::memcpy(name, c.name.data(), c.name.size());
    name[c.name.size()] = '\0';
    rc = ::fstatat(c.dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  } else {
    rc = platform::stat_held_path(std::string(c.full_path), st, follow);
  }
  // Without `follow`, a symbolic link is described as itself and so fails the regular-file test,
  // even when it points at a regular file.
  if (rc != 0 || !S_ISREG(st.st_mode)) return false;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// Counts a file that is not searched for its size, keeping its path-only records when the target
// takes paths too and its path matched.
void count_huge(const Candidate& c, WorkerRecords& records) {
  const SearchSettings& s = records.settings();
  if (s.target_kind == Target::kContentOrPath && c.path_matched) {
    records.record_path_only(c.common_rel, s.snippets_mode);
  }
  s.counters->huge.fetch_add(1, std::memory_order_relaxed);
}

// False, with the file counted as huge, when its recorded size is above the limit.
bool within_size_limit(const Candidate& c, WorkerRecords& records) {
  // The limit is inclusive: a file of exactly kMaxFileSize bytes is still searched.
  if (c.stamp.size <= kMaxFileSize) return true;
  count_huge(c, records);
  return false;
}

}  // namespace

SearchSettings make_search_settings(const Config& config, std::string base_dir,
                                    const SearchMatcher* content_matcher,
                                    const PathMatcher* path_matcher, bool snippets_mode,
                                    const std::shared_ptr<SearchCounters>& counters,
                                    const std::shared_ptr<SearchCollections>& collections,
                                    ClaimedPaths* claimed) {
  SearchSettings s;
  s.base_dir = std::move(base_dir);
  s.path_scope = config.path_scope;
  s.target = config.target;
  // The enum lets the per-file tests avoid comparing text; the string is kept as well because
  // mark_snippet_matches takes it.
  s.target_kind = target_kind_of(config.target);
  s.counters = counters;
  s.collections = collections;
  s.content_matcher = content_matcher;
  s.path_matcher = path_matcher;
  s.context_lines = config.context_lines;
  s.claimed = claimed;
  s.snippets_mode = snippets_mode;
  return s;
}

void WorkerRecords::trim() {
  const SearchCollections& bound = *settings_.collections;
  trim_records(bound, files_, snippets_, omitted_, false, &gate_);
  trim_snippet_keys(bound, keys_, omitted_, false);
}

void WorkerRecords::record_path_only(std::string_view common_rel, bool with_snippet) {
  SearchCollections& shared = *settings_.collections;
  if (direct_) {
    auto lock = lock_collections(shared.mutex);
    // False is passed even when a snippet is wanted, because push_path_only_match knows only the
    // snippet list; append_path_only_snippet chooses between that list and the keys.
    push_path_only_match(shared.files, shared.snippets, common_rel, false);
    if (with_snippet) {
      append_path_only_snippet(&shared, common_rel, shared.snippets, shared.snippet_keys);
    }
    return;
  }
  // Decided on a reused record, so a file record that is not kept costs no allocation.
  thread_local FileMatch candidate;
  // These fields must equal those push_path_only_match sets, or the decision to omit would be
  // taken on a different record from the one stored.
  candidate.path.assign(common_rel);
  candidate.count = 1;
  candidate.first_line = 0;
  candidate.kind = kKindFile;
  candidate.match_kind = kMatchKindPath;
  if (!omit_file_early(shared, gate_, candidate, omitted_)) {
    push_path_only_match(files_, snippets_, common_rel, false);
  }
  if (with_snippet) append_path_only_snippet(&shared, common_rel, snippets_, keys_);
  trim();
}

void WorkerRecords::record_matched(Matched& matched, std::string_view common_rel,
                                   std::string_view full_path, const FileStamp& stamp) {
  SearchCollections& shared = *settings_.collections;
  if (direct_) {
    auto lock = lock_collections(shared.mutex);
    shared.files.push_back(std::move(matched.file));
    append_snippets(&shared, matched.snippets, common_rel, full_path, stamp, shared.snippets,
                    shared.snippet_keys);
    return;
  }
  // Only the file record is subject to this test; its snippets are appended below either way and
  // cut back by trim().
  if (!omit_file_early(shared, gate_, matched.file, omitted_)) {
    files_.push_back(std::move(matched.file));
  }
  append_snippets(&shared, matched.snippets, common_rel, full_path, stamp, snippets_, keys_);
  trim();
}

void WorkerRecords::hand_over() {
  if (direct_) return;
  SearchCollections& shared = *settings_.collections;
  // The last trim works on this worker's own lists before the lock is taken, so other workers do
  // not wait for it.
  trim_records(shared, files_, snippets_, omitted_, true, nullptr);
  trim_snippet_keys(shared, keys_, omitted_, true);
  auto lock = lock_collections(shared.mutex);
  shared.omitted.add(omitted_);
  // Cleared once added, so that a second hand_over does not count the same omissions twice.
  omitted_ = {};
  append_all(shared.files, files_);
  append_all(shared.snippets, snippets_);
  append_all(shared.snippet_keys, keys_);
}

bool prepare_candidate(Candidate& c, MetadataRule rule, WorkerRecords& records) {
  const SearchSettings& s = records.settings();
  // The claim comes first, so a file refused here changes no counter and leaves no record.
  if (!claim_candidate_path(c.full_path, s.claimed)) return false;
  FileStamp stamp;
  // A failure here ends the step before the path match, so the file gives no record even with
  // target "path". Under the other rules a path-only search returns below without reading metadata
  // at all.
  if (rule == MetadataRule::kEarly && !read_file_stamp(c, false, stamp)) return false;
  const bool path_matched =
      s.path_matcher != nullptr && s.path_matcher->is_match(c.common_rel, s.path_scope);
  SearchCounters& counters = *s.counters;
  // No content matcher means that only paths are searched: the file counts as scanned though
  // nothing is read. No snippet is asked for, as check_config refuses snippets mode with target
  // "path".
  if (s.content_matcher == nullptr) {
    counters.scanned_files.fetch_add(1, std::memory_order_relaxed);
    if (path_matched) records.record_path_only(c.common_rel, false);
    return false;
  }
  if (rule == MetadataRule::kLate && !read_file_stamp(c, false, stamp)) return false;
  if (rule == MetadataRule::kFollow && !read_file_stamp(c, true, stamp)) {
    counters.errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  c.stamp = stamp;
  c.path_matched = path_matched;
  // With kDeferred, c.stamp still holds its default here, so testing its size would say nothing
  // about the file; check_metadata reads it and applies the limit later.
  return rule == MetadataRule::kDeferred || within_size_limit(c, records);
}

bool check_metadata(Candidate& c, WorkerRecords& records) {
  if (!read_file_stamp(c, false, c.stamp)) return false;
  return within_size_limit(c, records);
}

SearchedFile search_candidate(const Candidate& c, WorkerRecords& records) {
  const SearchSettings& s = records.settings();
  CandidateFile& reading = records.reading;
  reading.path.assign(c.full_path);
  reading.rel_path.assign(c.common_rel);
  reading.size = c.stamp.size;
  reading.dir_fd = c.dir_fd;
  reading.open_name = c.name;
  SearchedFile searched = read_and_search_file(reading, *s.content_matcher, s.context_lines,
                                               s.snippets_mode, records.buffer);
  // `reading` outlives this candidate, whose descriptor and name belong to the caller.
  // search_candidate_bytes sets neither field, so values left here would carry over into its call.
  reading.dir_fd = -1;
  reading.open_name = {};
  return searched;
}

SearchedFile search_candidate_bytes(const Candidate& c, std::string_view bytes,
                                    WorkerRecords& records) {
  const SearchSettings& s = records.settings();
  CandidateFile& reading = records.reading;
  reading.rel_path.assign(c.common_rel);
  reading.path.assign(c.full_path);
  // The size comes from the delivered bytes, because a candidate prepared with kDeferred may have
  // no metadata read yet.
  reading.size = bytes.size();
  SearchedFile searched;
  searched.outcome =
      search_file_bytes(reading, bytes, *s.content_matcher, s.context_lines, s.snippets_mode);
  searched.scanned_bytes = bytes.size();
  return searched;
}

void finish_candidate(const Candidate& c, SearchedFile& searched, WorkerRecords& records) {
  const SearchSettings& s = records.settings();
  SearchCounters& counters = *s.counters;
  const bool either = s.target_kind == Target::kContentOrPath;
  FileSearchOutcome& outcome = searched.outcome;
  if (std::holds_alternative<Huge>(outcome)) {
    // Returning before the scanned counters keeps the two apart: a file counts as huge or as
    // scanned, not both.
    count_huge(c, records);
    return;
  }
  counters.scanned_files.fetch_add(1, std::memory_order_relaxed);
  counters.scanned_bytes.fetch_add(searched.scanned_bytes, std::memory_order_relaxed);
  if (auto* matched = std::get_if<Matched>(&outcome)) {
    // With target "content" the kinds stay as the content search set them; only the combined
    // target has to tell content matches from path matches.
    if (either) {
      matched->file.kind = kKindFile;
      matched->file.match_kind = c.path_matched ? kMatchKindContentAndPath : kMatchKindContent;
      mark_snippet_matches(matched->snippets, s.target, c.path_matched);
    }
    records.record_matched(*matched, c.common_rel, c.full_path, c.stamp);
    return;
  }
  // A content miss does not cancel a path match. With target "content_or_path", a binary file
  // whose path matched adds one to scanned_files, one to binary and a path-only record.
  if (either && c.path_matched) records.record_path_only(c.common_rel, s.snippets_mode);
  if (std::holds_alternative<Binary>(outcome)) {
    counters.binary.fetch_add(1, std::memory_order_relaxed);
  } else if (std::holds_alternative<Unreadable>(outcome)) {
    // An unreadable file was already added to scanned_files above, so it appears in both counters.
    counters.errors.fetch_add(1, std::memory_order_relaxed);
  }
}

void candidate_step(Candidate& c, MetadataRule rule, WorkerRecords& records) {
  if (!prepare_candidate(c, rule, records)) return;
  SearchedFile searched = search_candidate(c, records);
  finish_candidate(c, searched, records);
}

void settle_listed(Candidate& c, const KnownContent& known, WorkerRecords& records) {
  // The deferred rule leaves c.stamp at its default, and nothing below needs it: none of the three
  // known outcomes reaches record_matched, the one place a stamp is passed on.
  if (!prepare_candidate(c, MetadataRule::kDeferred, records)) return;
  SearchedFile searched;
  switch (known.kind) {
    case KnownContent::Kind::kNoMatch:
      searched.outcome = NoMatch{};
      // The listing's byte count stands in for a real read, so the scanned total grows as it would
      // have if the file had been read.
      searched.scanned_bytes = known.bytes;
      break;
    case KnownContent::Kind::kBinary:
      searched.outcome = Binary{};
      searched.scanned_bytes = known.bytes;
      break;
    case KnownContent::Kind::kHuge:
      // No byte count is set, since finish_candidate returns for a huge file before using it.
      searched.outcome = Huge{};
      break;
  }
  finish_candidate(c, searched, records);
}

void push_path_only_match(std::vector<FileMatch>& files, std::vector<SnippetMatch>& snippets,
                          std::string_view path, bool with_snippet) {
  FileMatch file;
  file.path.assign(path);
  file.count = 1;
  file.first_line = 0;
  file.kind = kKindFile;
  file.match_kind = kMatchKindPath;
  files.push_back(std::move(file));
  if (with_snippet) push_path_only_snippet(snippets, path);
}

void push_path_only_snippet(std::vector<SnippetMatch>& snippets, std::string_view path) {
  SnippetMatch snippet;
  snippet.path.assign(path);
  snippet.line = 0;
  snippet.kind = kKindFile;
  snippet.match_kind = kMatchKindPath;
  snippets.push_back(std::move(snippet));
}

void mark_snippet_matches(std::vector<SnippetMatch>& snippets, std::string_view target,
                          bool path_matched) {
  if (target != "content_or_path") return;
  for (SnippetMatch& s : snippets) {
    s.kind = kKindFile;
    s.match_kind = path_matched ? kMatchKindContentAndPath : kMatchKindContent;
  }
}

void assign_relative_path(std::string& out, std::string_view path, std::string_view base) {
  std::string_view b = base;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  // For path "/a/b//c.txt" and base "/a/b/", the base is cut to "/a/b", the rest is "//c.txt" and
  // the result "c.txt". A path equal to the base has no rest and goes to relative_path.
  if (!b.empty() && path.size() > b.size() && platform::path_at_or_below(path, b)) {
    std::string_view rest = path.substr(b.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // A rest that is "." or starts with "./", or that holds a backslash or invalid UTF-8, could be
    // changed by normalisation, so it takes the slower call at the end.
    if (!rest.empty() && rest != "." && rest.substr(0, 2) != "./" &&
        rest.find('\\') == std::string_view::npos && platform::is_valid_utf8(rest)) {
      out.assign(rest);
      return;
    }
  }
  out = relative_path(path, base);
}

}  // namespace kelvane
