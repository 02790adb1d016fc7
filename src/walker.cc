#include "walker.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "path_utils.h"
#include "platform/glob.h"
#include "platform/unicode.h"

namespace kelvane {

namespace {

using platform::DirEntry;
using platform::EntryType;

// How the candidate step reads a file's metadata.
enum class MetadataRule : uint8_t {
  kEarly,     // small-tree walk: right after the claim, whatever the target; failure skips
  kLate,      // parallel walk: only when the content is to be searched; failure skips
  kDeferred,  // parallel walk, batched read: not read here (see check_metadata)
  kFollow,    // root that is a file: follows links; failure counts one error
};

// Where the candidate step puts its records: a pair of local lists, or the shared collections
// (one lock per record group).
// Local lists are trimmed to the records the search keeps as they grow (`omitted` counts what
// was dropped).
struct Destination {
  std::vector<FileMatch>* files = nullptr;
  std::vector<SnippetMatch>* snippets = nullptr;
  SearchCollections* shared = nullptr;
  const SearchCollections* bound = nullptr;
  RecordTally* omitted = nullptr;
  FileGate* gate = nullptr;
  std::vector<SnippetKey>* keys = nullptr;  // the local snippet keys, beside `snippets`
};

void trim_local(const Destination& dest) {
  if (dest.bound != nullptr) {
    trim_records(*dest.bound, *dest.files, *dest.snippets, *dest.omitted, false, dest.gate);
    if (dest.keys != nullptr) trim_snippet_keys(*dest.bound, *dest.keys, *dest.omitted, false);
  }
}

// Appends a file's snippet records to `snippets`, or their keys to `keys` when `collections`
// gather snippet keys.
void append_snippets(const SearchCollections* collections, std::vector<SnippetMatch>& found,
                     std::string_view common_rel, std::string_view full_path,
                     const FileStamp& stamp, std::vector<SnippetMatch>& snippets,
                     std::vector<SnippetKey>* keys) {
  if (keys != nullptr && gathers_snippet_keys(collections)) {
    append_snippet_keys(*collections->ranking, common_rel, full_path, stamp, found, *keys);
    return;
  }
  for (SnippetMatch& s : found) snippets.push_back(std::move(s));
}

// The path-only snippet record of `common_rel`, into `snippets` or `keys` as above.
void append_path_only_snippet(const SearchCollections* collections, std::string_view common_rel,
                              std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>* keys) {
  if (keys != nullptr && gathers_snippet_keys(collections)) {
    thread_local std::vector<SnippetMatch> one;
    one.clear();
    push_path_only_snippet(one, common_rel);
    append_snippet_keys(*collections->ranking, common_rel, {}, FileStamp{}, one, *keys);
    return;
  }
  push_path_only_snippet(snippets, common_rel);
}

// The file as the walk met it: its parent directory's descriptor and its name there, when
// the directory is open (-1 otherwise).
struct FileRef {
  int dir_fd = -1;
  std::string_view name;
};

Target target_kind_of(std::string_view target) {
  if (target == "path") return Target::kPath;
  if (target == "content_or_path") return Target::kContentOrPath;
  return Target::kContent;
}

// Writes relative_path(path, base) into `out`, without an allocation when the rest of the
// path after `base` is plain text that normalisation would not change.
void assign_relative_path(std::string& out, std::string_view path, std::string_view base) {
  std::string_view b = base;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  if (path.size() > b.size() && path.compare(0, b.size(), b) == 0 &&
      (b == "/" || path[b.size()] == '/')) {
    std::string_view rest = path.substr(b.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!rest.empty() && rest != "." && rest.substr(0, 2) != "./" &&
        rest.find('\\') == std::string_view::npos && platform::is_valid_utf8(rest)) {
      out.assign(rest);
      return;
    }
  }
  out = relative_path(path, base);
}

// Reads the length, device and inode of a regular file; false when the metadata cannot be read
// or the entry is no longer a regular file.
bool read_file_stamp(std::string_view full_path, const FileRef& ref, bool follow,
                     FileStamp& stamp) {
  struct stat st;
  int rc;
  char name[256];
  if (ref.dir_fd >= 0 && !ref.name.empty() && ref.name.size() < sizeof name) {
    std::memcpy(name, ref.name.data(), ref.name.size());
    name[ref.name.size()] = '\0';
    rc = ::fstatat(ref.dir_fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  } else {
    rc = platform::stat_held_path(std::string(full_path), st, follow);
  }
  if (rc != 0 || !S_ISREG(st.st_mode)) return false;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

void record_path_only(Destination& dest, std::string_view common_rel, bool with_snippet) {
  if (dest.shared != nullptr) {
    auto lock = lock_collections(dest.shared->mutex);
    push_path_only_match(dest.shared->files, dest.shared->snippets, common_rel, false);
    if (with_snippet) {
      append_path_only_snippet(dest.shared, common_rel, dest.shared->snippets,
                               &dest.shared->snippet_keys);
    }
    return;
  }
  if (dest.bound != nullptr) {
    // Decided on a reused record, so a file record that is not kept costs no allocation.
    thread_local FileMatch candidate;
    candidate.path.assign(common_rel);
    candidate.count = 1;
    candidate.first_line = 0;
    candidate.kind = kKindFile;
    candidate.match_kind = kMatchKindPath;
    if (omit_file_early(*dest.bound, *dest.gate, candidate, *dest.omitted)) {
      if (with_snippet) append_path_only_snippet(dest.bound, common_rel, *dest.snippets, dest.keys);
      trim_local(dest);
      return;
    }
  }
  push_path_only_match(*dest.files, *dest.snippets, common_rel, false);
  if (with_snippet) append_path_only_snippet(dest.bound, common_rel, *dest.snippets, dest.keys);
  trim_local(dest);
}

// Records a matched file; `full_path` and `stamp` are the file's as the walk read it (a
// snippet key refers to them).
void record_matched(Destination& dest, Matched& matched, std::string_view common_rel,
                    std::string_view full_path, const FileStamp& stamp) {
  auto append = [&](std::vector<FileMatch>& files, std::vector<SnippetMatch>& snippets,
                    std::vector<SnippetKey>* keys, const SearchCollections* collections) {
    if (dest.bound == nullptr ||
        !omit_file_early(*dest.bound, *dest.gate, matched.file, *dest.omitted)) {
      files.push_back(std::move(matched.file));
    }
    append_snippets(collections, matched.snippets, common_rel, full_path, stamp, snippets, keys);
  };
  if (dest.shared != nullptr) {
    auto lock = lock_collections(dest.shared->mutex);
    append(dest.shared->files, dest.shared->snippets, &dest.shared->snippet_keys, dest.shared);
    return;
  }
  append(*dest.files, *dest.snippets, dest.keys, dest.bound);
  trim_local(dest);
}

// What the candidate step found before the content search.
struct Prepared {
  FileStamp stamp;
  bool path_matched = false;
};

// Counts a file that is not searched for its size, keeping its path-only records when the target
// takes paths too and its path matched.
void count_huge(const SearchSettings& s, std::string_view common_rel, bool path_matched,
                Destination dest) {
  if (s.target_kind == Target::kContentOrPath && path_matched) {
    record_path_only(dest, common_rel, s.snippets_mode);
  }
  s.counters->huge.fetch_add(1, std::memory_order_relaxed);
}

// False, with the file counted as huge, when its recorded size is above the limit.
bool within_size_limit(const SearchSettings& s, std::string_view common_rel, Destination dest,
                       const Prepared& prepared) {
  if (prepared.stamp.size <= kMaxFileSize) return true;
  count_huge(s, common_rel, prepared.path_matched, dest);
  return false;
}

// The candidate step up to the content search: claim, path match, metadata, size limit (with
// MetadataRule::kDeferred, neither metadata nor size limit: check_metadata applies them when
// the batched read could not settle the file). True when the content is to be searched
// (counted as scanned once it has been read); false when the step is over.
bool prepare_candidate(const SearchSettings& s, std::string_view full_path,
                       std::string_view common_rel, const FileRef& ref, MetadataRule rule,
                       Destination dest, Prepared& out) {
  if (!claim_candidate_path(full_path, s.claimed)) return false;
  FileStamp stamp;
  if (rule == MetadataRule::kEarly && !read_file_stamp(full_path, ref, false, stamp)) return false;
  const bool path_matched =
      s.path_matcher != nullptr && s.path_matcher->is_match(common_rel, s.path_scope);
  SearchCounters& counters = *s.counters;
  if (s.content_matcher == nullptr) {
    counters.scanned_files.fetch_add(1, std::memory_order_relaxed);
    if (path_matched) record_path_only(dest, common_rel, false);
    return false;
  }
  if (rule == MetadataRule::kLate && !read_file_stamp(full_path, ref, false, stamp)) return false;
  if (rule == MetadataRule::kFollow && !read_file_stamp(full_path, ref, true, stamp)) {
    counters.errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  out.stamp = stamp;
  out.path_matched = path_matched;
  return rule == MetadataRule::kDeferred || within_size_limit(s, common_rel, dest, out);
}

// Reads the metadata of a candidate prepared with MetadataRule::kDeferred, then applies the
// size limit; false when the step is over (as prepare_candidate).
bool check_metadata(const SearchSettings& s, std::string_view full_path,
                    std::string_view common_rel, const FileRef& ref, Destination dest,
                    Prepared& prepared) {
  if (!read_file_stamp(full_path, ref, false, prepared.stamp)) return false;
  return within_size_limit(s, common_rel, dest, prepared);
}

// The candidate step after the content search: records and counters from its outcome. A file
// that delivered more than the size limit is huge, as if its recorded size had said so; any
// other is scanned, with the bytes its reading counted.
void finish_candidate(const SearchSettings& s, std::string_view full_path,
                      std::string_view common_rel, const FileStamp& stamp, bool path_matched,
                      SearchedFile& searched, Destination dest) {
  SearchCounters& counters = *s.counters;
  const bool either = s.target_kind == Target::kContentOrPath;
  FileSearchOutcome& outcome = searched.outcome;
  if (std::holds_alternative<Huge>(outcome)) {
    count_huge(s, common_rel, path_matched, dest);
    return;
  }
  counters.scanned_files.fetch_add(1, std::memory_order_relaxed);
  counters.scanned_bytes.fetch_add(searched.scanned_bytes, std::memory_order_relaxed);
  if (auto* matched = std::get_if<Matched>(&outcome)) {
    if (either) {
      matched->file.kind = kKindFile;
      matched->file.match_kind = path_matched ? kMatchKindContentAndPath : kMatchKindContent;
      mark_snippet_matches(matched->snippets, s.target, path_matched);
    }
    record_matched(dest, *matched, common_rel, full_path, stamp);
    return;
  }
  if (either && path_matched) record_path_only(dest, common_rel, s.snippets_mode);
  if (std::holds_alternative<Binary>(outcome)) {
    counters.binary.fetch_add(1, std::memory_order_relaxed);
  } else if (std::holds_alternative<Unreadable>(outcome)) {
    counters.errors.fetch_add(1, std::memory_order_relaxed);
  }
}

// Reads and searches one prepared candidate the ordinary way.
SearchedFile search_candidate(const SearchSettings& s, std::string_view full_path,
                              std::string_view common_rel, const FileRef& ref, uint64_t size,
                              ReadBuffer& buffer, CandidateFile& candidate) {
  candidate.path.assign(full_path);
  candidate.rel_path.assign(common_rel);
  candidate.size = size;
  candidate.dir_fd = ref.dir_fd;
  candidate.open_name = ref.name;
  SearchedFile searched =
      read_and_search_file(candidate, *s.content_matcher, s.context_lines, s.snippets_mode, buffer);
  candidate.dir_fd = -1;
  candidate.open_name = {};
  return searched;
}

// Counts and records a prepared candidate as reading it would have, from `known`.
void settle_with(const SearchSettings& s, std::string_view full_path, std::string_view common_rel,
                 const KnownContent& known, const Prepared& prepared, Destination dest) {
  SearchedFile searched;
  switch (known.kind) {
    case KnownContent::Kind::kNoMatch:
      searched.outcome = NoMatch{};
      searched.scanned_bytes = known.bytes;
      break;
    case KnownContent::Kind::kBinary:
      searched.outcome = Binary{};
      searched.scanned_bytes = known.bytes;
      break;
    case KnownContent::Kind::kHuge:
      searched.outcome = Huge{};
      break;
  }
  finish_candidate(s, full_path, common_rel, prepared.stamp, prepared.path_matched, searched, dest);
}

// True, with the file counted and recorded as its reading would have done, when the search's
// prefilter already knows what reading it gives.
bool settle_known(const SearchSettings& s, std::string_view full_path, std::string_view common_rel,
                  const Prepared& prepared, Destination dest) {
  if (s.prefilter == nullptr || !*s.prefilter) return false;
  const std::optional<KnownContent> known = (*s.prefilter)(full_path);
  if (!known) return false;
  // An answer that disagrees with the metadata this walk has read is not taken.
  if (prepared.stamp.inode != 0) {
    const bool huge = prepared.stamp.size > kMaxFileSize;
    if (huge != (known->kind == KnownContent::Kind::kHuge)) return false;
    if (!huge && known->bytes != prepared.stamp.size) return false;
  }
  settle_with(s, full_path, common_rel, *known, prepared, dest);
  return true;
}

// The candidate step of a file whose reading the walk's listing knows: claim, path match, then
// the counters and records of that reading.
void settle_listed(const SearchSettings& s, std::string_view full_path, std::string_view common_rel,
                   const KnownContent& known, Destination dest) {
  Prepared prepared;
  if (!prepare_candidate(s, full_path, common_rel, FileRef{}, MetadataRule::kDeferred, dest,
                         prepared)) {
    return;
  }
  settle_with(s, full_path, common_rel, known, prepared, dest);
}

// The candidate step: claim, path match, metadata, size limit, content search, records.
void candidate_step(const SearchSettings& s, std::string_view full_path,
                    std::string_view common_rel, const FileRef& ref, MetadataRule rule,
                    ReadBuffer& buffer, CandidateFile& candidate, Destination dest) {
  Prepared prepared;
  if (!prepare_candidate(s, full_path, common_rel, ref, rule, dest, prepared)) return;
  if (settle_known(s, full_path, common_rel, prepared, dest)) return;
  SearchedFile searched =
      search_candidate(s, full_path, common_rel, ref, prepared.stamp.size, buffer, candidate);
  finish_candidate(s, full_path, common_rel, prepared.stamp, prepared.path_matched, searched, dest);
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
  s.target_kind = target_kind_of(config.target);
  s.counters = counters;
  s.collections = collections;
  s.content_matcher = content_matcher;
  s.path_matcher = path_matcher;
  s.context_lines = config.context_lines;
  s.claimed = claimed;
  s.snippets_mode = snippets_mode;
  s.prefilter = &config.prefilter;
  return s;
}

namespace {

void sort_unique(std::vector<std::string>& patterns) {
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
}

bool is_directory(const std::string& path) {
  struct stat st;
  return platform::stat_held_path(path, st, true) == 0 && S_ISDIR(st.st_mode);
}

size_t rel_offset_of(const std::string& root) {
  return root.empty() ? 0 : root.size() + (root.back() == '/' ? 0 : 1);
}

void walk_file_root(const Config& config, const std::string& root, const SearchSettings& base) {
  const std::string parent = parent_path(root);
  SearchSettings s = base;
  s.base_dir = config.common_root ? *config.common_root : parent;
  const std::string common_rel = relative_path(root, s.base_dir);
  const std::string root_rel = relative_path(root, parent);
  const IgnorePatterns patterns = ignore_patterns_for_filter_root(config, parent);
  if (should_ignore_path_with_common_rel(common_rel, root_rel, false, config.excludes,
                                         patterns.common_patterns, patterns.root_patterns) ||
      !matches_glob(common_rel, config.globs)) {
    return;
  }
  ReadBuffer buffer;
  CandidateFile candidate;
  Destination dest;
  dest.shared = s.collections.get();
  candidate_step(s, root, common_rel, FileRef{}, MetadataRule::kFollow, buffer, candidate, dest);
}

// Hands a walk's local lists over to the shared collections (one lock).
void hand_over(const SearchSettings& s, std::vector<FileMatch>& files,
               std::vector<SnippetMatch>& snippets, std::vector<SnippetKey>& keys,
               RecordTally& omitted) {
  trim_records(*s.collections, files, snippets, omitted, true, nullptr);
  trim_snippet_keys(*s.collections, keys, omitted, true);
  auto lock = lock_collections(s.collections->mutex);
  s.collections->omitted.add(omitted);
  for (FileMatch& f : files) s.collections->files.push_back(std::move(f));
  for (SnippetMatch& sm : snippets) s.collections->snippets.push_back(std::move(sm));
  for (SnippetKey& k : keys) s.collections->snippet_keys.push_back(std::move(k));
}

}  // namespace

void walk_small_tree(const Config& config, const std::string& root, const SearchSettings& s) {
  const IgnorePatterns patterns = ignore_patterns_for_filter_root(config, root);
  std::vector<FileMatch> files;
  std::vector<SnippetMatch> snippets;
  ReadBuffer buffer;
  CandidateFile candidate;
  std::vector<SnippetKey> keys;
  RecordTally omitted;
  FileGate gate;
  Destination dest{&files, &snippets, nullptr, s.collections.get(), &omitted, &gate, &keys};
  std::string common_rel;
  std::string root_rel;
  std::vector<platform::PendingDirectory> stack{platform::PendingDirectory{root, nullptr}};
  platform::DirectoryLister lister;
  const size_t rel_offset = rel_offset_of(root);
  const std::function<bool(const DirEntry&)> on_entry = [&](const DirEntry& entry) {
    const bool is_dir = entry.type == EntryType::kDirectory;
    if (!is_dir && entry.type != EntryType::kFile) return true;
    assign_relative_path(common_rel, entry.path, s.base_dir);
    assign_relative_path(root_rel, entry.path, root);
    if (should_ignore_path_with_common_rel(common_rel, root_rel, is_dir, config.excludes,
                                           patterns.common_patterns, patterns.root_patterns)) {
      return true;
    }
    if (is_dir) {
      stack.push_back(lister.pending(entry));
    } else if (matches_glob(common_rel, config.globs)) {
      candidate_step(s, entry.path, common_rel, FileRef{entry.dir_fd, entry.name},
                     MetadataRule::kEarly, buffer, candidate, dest);
    }
    return true;
  };
  bool first = true;
  while (!stack.empty()) {
    platform::PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    (void)lister.list(dir, rel_offset, first, on_entry);
    first = false;
  }
  hand_over(s, files, snippets, keys, omitted);
}

namespace {

// A directory of a listing waiting to be listed: its full path and its handle.
struct PendingListed {
  std::string path;
  uint32_t dir;
};

// The pre-scan over a listing: true when the tree below `root` (the listing's `dir`) holds more
// than kSmallTreeLimit regular files outside built-in ignored directories, directories the
// listing does not know counted from the disk.
bool listed_tree_exceeds_limit(const TreeListing& listing, const std::string& root, uint32_t dir) {
  size_t count = 0;
  std::vector<PendingListed> listed{PendingListed{root, dir}};
  std::string parent;
  const std::function<void(const ListedEntry&)> on_listed = [&](const ListedEntry& entry) {
    if (!entry.directory) {
      ++count;
      return;
    }
    if (is_common_ignored_dir(platform::to_valid_utf8(entry.name))) return;
    std::string path = parent;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(entry.name);
    if (entry.dir != TreeListing::kUnlisted) {
      listed.push_back(PendingListed{std::move(path), entry.dir});
    } else if (count <= kSmallTreeLimit) {
      count += prescan_count(path, false, kSmallTreeLimit - count);
    }
  };
  while (!listed.empty() && count <= kSmallTreeLimit) {
    const PendingListed d = std::move(listed.back());
    listed.pop_back();
    parent = d.path;
    listing.list(d.dir, on_listed);
  }
  return count > kSmallTreeLimit;
}

// The override globs of a single-root parallel walk (none with a common root, or when the list
// cannot be built).
std::optional<platform::OverrideGlobs> override_globs_for(const Config& config,
                                                          const IgnorePatterns& patterns) {
  if (config.common_root) return std::nullopt;
  auto built = platform::OverrideGlobs::build(
      build_override_list(config.globs, config.excludes, patterns.override_root_patterns));
  if (auto* globs = std::get_if<platform::OverrideGlobs>(&built)) return std::move(*globs);
  return std::nullopt;
}

// Files a listed walk reads on one thread at most. The files come after a walk that has cost
// next to nothing, and are those that may match: starting a second thread in the fresh search
// process (its stack, its heap) costs more than it saves below about a hundred of them.
constexpr size_t kListedFilesOnOneThread = 64;
// Files each thread takes at a time (near one another in the listing: in few directories).
constexpr size_t kListedFilesTaken = 8;

// The candidate steps of the files at `paths` (full paths, in the listing's order), read the
// ordinary way, on worker_thread_count() threads when there are more than a few. Each thread
// opens a file's directory once, through the held paths, for the files it takes there, and
// looks at and opens each file by its name below it, as the disk walk does.
void search_listed_files(const std::vector<std::string>& paths, const SearchSettings& s) {
  if (paths.empty()) return;
  const size_t threads = paths.size() < kListedFilesOnOneThread ? 1 : worker_thread_count();
  std::atomic<size_t> next{0};
  auto work = [&] {
    SearchVisitor visitor(&s, false);
    DirEntry entry;
    entry.type = EntryType::kFile;
    std::string_view dir_path;
    int dir_fd = -1;
    while (true) {
      const size_t first = next.fetch_add(kListedFilesTaken, std::memory_order_relaxed);
      if (first >= paths.size()) break;
      for (size_t k = first; k < std::min(paths.size(), first + kListedFilesTaken); ++k) {
        entry.path = paths[k];
        const size_t slash = entry.path.rfind('/');
        entry.name = entry.path.substr(slash + 1);
        entry.dir_fd = -1;
        if (slash != std::string_view::npos && slash > 0) {
          const std::string_view parent = entry.path.substr(0, slash);
          if (parent != dir_path) {
            if (dir_fd >= 0) ::close(dir_fd);
            dir_fd = platform::open_held_path(std::string(parent),
                                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            dir_path = parent;
          }
          // A directory that cannot be opened leaves its files to be reached by their paths.
          entry.dir_fd = dir_fd;
        }
        visitor.visit(entry);
      }
    }
    if (dir_fd >= 0) ::close(dir_fd);
    visitor.finish();
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

}  // namespace

bool kept_by_builtin_rules(std::string_view name) {
  // The override list drops each built-in name, of a directory or a file, as the last segment
  // of a path ("!name", "!**/name") and as a directory segment ("!name/**", "!**/name/**");
  // below kept directories only the last segment can name one.
  return !is_common_ignored_dir(name) &&
         std::find(kIgnoredFileNames.begin(), kIgnoredFileNames.end(), name) ==
             kIgnoredFileNames.end();
}

void count_listed_file(ListedTotals& totals, const KnownContent& known) {
  switch (known.kind) {
    case KnownContent::Kind::kHuge:
      ++totals.huge;
      return;
    case KnownContent::Kind::kBinary:
      ++totals.binary;
      break;
    case KnownContent::Kind::kNoMatch:
      break;
  }
  ++totals.scanned;
  totals.bytes += known.bytes;
}

namespace {

// What the threads of one listed walk share: the decision's inputs (read-only) and the
// directories waiting to be listed.
struct ListedWalk {
  ListedWalk(const Config& c, const std::string& r, const SearchSettings& settings)
      : config(c),
        root(r),
        s(settings),
        patterns(ignore_patterns_for_filter_root(c, r)),
        basename_scope(settings.path_scope == "basename") {}
  const Config& config;
  const std::string& root;
  const SearchSettings& s;
  IgnorePatterns patterns;
  const bool basename_scope;  // paths are matched by their last component
  bool parallel = false;      // the parallel disk walk's decision, not the small-tree walk's
  std::optional<platform::OverrideGlobs> overrides;
  size_t rel_offset = 0;
  // Files that are not read are counted on each thread and recorded without the shared
  // candidate step: no claims to make (a single root).
  bool tally = false;
  // The override list holds the built-in rules alone (no globs, excludes or ignore-file
  // patterns): an entry's name alone decides.
  bool builtin_only = false;
  // Files that are not read are only counted or recorded for their paths (tally) and the
  // built-in rules alone decide: a directory's totals stand for going through it (for a search
  // that matches paths, only where the listing checked the names below it).
  bool by_totals = false;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<PendingListed> listed;
  std::vector<platform::PendingDirectory> on_disk;
  size_t busy = 0;
  std::atomic<size_t> waiting{0};    // threads waiting for directories (changed under the mutex)
  std::vector<std::string> to_read;  // kept files the listing does not know
};

// One thread of a listed walk, with lists and texts of its own.
class ListedWalker {
 public:
  explicit ListedWalker(ListedWalk& w) : w_(w) {
    dest_ =
        Destination{&files_, &snippets_, nullptr, w.s.collections.get(), &omitted_, &gate_, &keys_};
    on_listed_ = [this](const ListedEntry& e) { listed_entry(e); };
    on_disk_ = [this](const DirEntry& e) { return disk_entry(e); };
  }

  // Takes a directory from the shared lists, then walks below it depth first on its own lists,
  // handing over the directories found first whenever another thread waits for work: the shared
  // lists are touched once per hand-over, not once per directory.
  void run() {
    std::unique_lock<std::mutex> lock(w_.mutex);
    while (true) {
      w_.waiting.fetch_add(1, std::memory_order_relaxed);
      w_.wake.wait(lock, [&] { return !w_.listed.empty() || !w_.on_disk.empty() || w_.busy == 0; });
      w_.waiting.fetch_sub(1, std::memory_order_relaxed);
      if (w_.listed.empty() && w_.on_disk.empty()) break;
      ++w_.busy;
      if (!w_.listed.empty()) {
        found_listed_.push_back(std::move(w_.listed.back()));
        w_.listed.pop_back();
      } else {
        found_on_disk_.push_back(std::move(w_.on_disk.back()));
        w_.on_disk.pop_back();
      }
      lock.unlock();
      while (!found_listed_.empty() || !found_on_disk_.empty()) {
        if (!found_listed_.empty()) {
          PendingListed dir = std::move(found_listed_.back());
          found_listed_.pop_back();
          path_ = std::move(dir.path);
          if (path_.empty() || path_.back() != '/') path_.push_back('/');
          dir_length_ = path_.size();
          w_.config.listing->list(dir.dir, on_listed_);
        } else {
          platform::PendingDirectory dir = std::move(found_on_disk_.back());
          found_on_disk_.pop_back();
          (void)lister_.list(dir, w_.rel_offset, false, on_disk_);
        }
        flush_counts();
        if (w_.waiting.load(std::memory_order_relaxed) != 0 &&
            found_listed_.size() + found_on_disk_.size() >= 2) {
          hand_over_half();
        }
      }
      lock.lock();
      for (auto& f : found_files_) w_.to_read.push_back(std::move(f));
      found_files_.clear();
      --w_.busy;
      // Waiting threads end once no thread is walking.
      if (w_.busy == 0) w_.wake.notify_all();
    }
    lock.unlock();
    hand_over(w_.s, files_, snippets_, keys_, omitted_);
  }

 private:
  // The entry decision the disk walk of this root would make.
  bool kept(std::string_view full, std::string_view name, bool is_dir) {
    const SearchSettings& s = w_.s;
    if (!w_.parallel) {
      assign_relative_path(common_rel_, full, s.base_dir);
      assign_relative_path(root_rel_, full, w_.root);
      return !should_ignore_path_with_common_rel(common_rel_, root_rel_, is_dir, w_.config.excludes,
                                                 w_.patterns.common_patterns,
                                                 w_.patterns.root_patterns) &&
             (is_dir || matches_glob(common_rel_, w_.config.globs));
    }
    if (w_.builtin_only) return kept_by_builtin_rules(name);
    if (w_.overrides) return w_.overrides->keeps(full.substr(w_.rel_offset), is_dir);
    DirEntry entry;
    entry.path = full;
    entry.rel_path = full.substr(w_.rel_offset);
    entry.name = name;
    entry.type = is_dir ? EntryType::kDirectory : EntryType::kFile;
    return keep_walk_entry(entry, s.base_dir, w_.config.globs, w_.config.excludes,
                           w_.patterns.common_patterns, w_.patterns.root_patterns, w_.root);
  }

  void listed_entry(const ListedEntry& e) {
    path_.resize(dir_length_);
    path_.append(e.name);
    if (!kept(path_, e.name, e.directory)) return;
    if (e.directory) {
      if (e.dir != TreeListing::kUnlisted) {
        if (w_.by_totals) {
          const std::optional<ListedTotals> t = w_.config.listing->totals(e.dir);
          if (t && (w_.s.path_matcher == nullptr || t->names_checked)) {
            if (w_.s.content_matcher == nullptr) {
              // A path search counts every file scanned, huge or not, and reads none.
              scanned_ += t->scanned + t->huge;
            } else {
              scanned_ += t->scanned;
              bytes_ += t->bytes;
              binary_ += t->binary;
              huge_ += t->huge;
            }
            return;
          }
        }
        found_listed_.push_back(PendingListed{path_, e.dir});
      } else {
        found_on_disk_.push_back(platform::PendingDirectory{path_, nullptr});
      }
      return;
    }
    const SearchSettings& s = w_.s;
    if (!e.known && (s.content_matcher != nullptr || !w_.tally)) {
      found_files_.push_back(path_);
      return;
    }
    if (!w_.tally) {
      assign_relative_path(common_rel_, path_, s.base_dir);
      settle_listed(s, path_, common_rel_, *e.known, dest_);
      return;
    }
    // The candidate step of prepare_candidate and finish_candidate for a file that is not read,
    // its counts kept on this thread until the directory is done.
    bool path_matched = false;
    if (s.path_matcher != nullptr && w_.basename_scope) {
      // The basename scope tests the entry's name alone: the relative path is formed only for
      // the record of a match.
      path_matched = s.path_matcher->is_match(e.name, s.path_scope);
      if (path_matched) assign_relative_path(common_rel_, path_, s.base_dir);
    } else if (s.path_matcher != nullptr) {
      assign_relative_path(common_rel_, path_, s.base_dir);
      path_matched = s.path_matcher->is_match(common_rel_, s.path_scope);
    }
    if (s.content_matcher == nullptr) {
      ++scanned_;
      if (path_matched) record_path_only(dest_, common_rel_, false);
      return;
    }
    ListedTotals counted;
    count_listed_file(counted, *e.known);
    scanned_ += counted.scanned;
    bytes_ += counted.bytes;
    binary_ += counted.binary;
    huge_ += counted.huge;
    if (s.target_kind == Target::kContentOrPath && path_matched) {
      record_path_only(dest_, common_rel_, s.snippets_mode);
    }
  }

  bool disk_entry(const DirEntry& entry) {
    const bool is_dir = entry.type == EntryType::kDirectory;
    if (!is_dir && entry.type != EntryType::kFile) return true;
    if (!kept(entry.path, entry.name, is_dir)) return true;
    if (is_dir) {
      found_on_disk_.push_back(lister_.pending(entry));
      return true;
    }
    assign_relative_path(common_rel_, entry.path, w_.s.base_dir);
    candidate_step(w_.s, entry.path, common_rel_, FileRef{entry.dir_fd, entry.name},
                   w_.parallel ? MetadataRule::kLate : MetadataRule::kEarly, buffer_, candidate_,
                   dest_);
    return true;
  }

  // Moves the first half of this thread's directories (found first: nearer the root, larger
  // trees) to the shared lists and wakes the waiting threads.
  void hand_over_half() {
    std::lock_guard<std::mutex> lock(w_.mutex);
    const size_t listed = (found_listed_.size() + 1) / 2;
    for (size_t k = 0; k < listed; ++k) w_.listed.push_back(std::move(found_listed_[k]));
    found_listed_.erase(found_listed_.begin(), found_listed_.begin() + listed);
    const size_t on_disk = found_on_disk_.size() / 2;
    for (size_t k = 0; k < on_disk; ++k) w_.on_disk.push_back(std::move(found_on_disk_[k]));
    found_on_disk_.erase(found_on_disk_.begin(), found_on_disk_.begin() + on_disk);
    w_.wake.notify_all();
  }

  void flush_counts() {
    SearchCounters& c = *w_.s.counters;
    if (scanned_ != 0) c.scanned_files.fetch_add(scanned_, std::memory_order_relaxed);
    if (bytes_ != 0) c.scanned_bytes.fetch_add(bytes_, std::memory_order_relaxed);
    if (binary_ != 0) c.binary.fetch_add(binary_, std::memory_order_relaxed);
    if (huge_ != 0) c.huge.fetch_add(huge_, std::memory_order_relaxed);
    scanned_ = bytes_ = binary_ = huge_ = 0;
  }

  ListedWalk& w_;
  std::vector<FileMatch> files_;
  std::vector<SnippetMatch> snippets_;
  std::vector<SnippetKey> keys_;
  RecordTally omitted_;
  FileGate gate_;
  Destination dest_;
  ReadBuffer buffer_;
  CandidateFile candidate_;
  platform::DirectoryLister lister_;
  std::string common_rel_;
  std::string root_rel_;
  std::string path_;
  size_t dir_length_ = 0;
  // This thread's directories still to walk (depth first, from the back) and the files it found
  // that the listing does not know.
  std::vector<PendingListed> found_listed_;
  std::vector<platform::PendingDirectory> found_on_disk_;
  std::vector<std::string> found_files_;
  uint64_t scanned_ = 0, bytes_ = 0, binary_ = 0, huge_ = 0;
  std::function<void(const ListedEntry&)> on_listed_;
  std::function<bool(const DirEntry&)> on_disk_;
};

}  // namespace

void walk_listed_tree(const Config& config, const std::string& root, uint32_t root_dir,
                      const SearchSettings& s) {
  ListedWalk w(config, root, s);
  // The entry decision the disk walk of this root would make: the small-tree walk's, or the
  // parallel walk's (override globs with a single root, keep_walk_entry otherwise).
  w.parallel = listed_tree_exceeds_limit(*config.listing, root, root_dir);
  if (w.parallel) w.overrides = override_globs_for(config, w.patterns);
  w.rel_offset = rel_offset_of(root);
  w.tally = s.claimed == nullptr;
  w.builtin_only = w.parallel && w.overrides && config.globs.empty() && config.excludes.empty() &&
                   w.patterns.override_root_patterns.empty();
  w.by_totals = w.builtin_only && w.tally;
  w.listed.push_back(PendingListed{root, root_dir});
  // Counted by totals, the walk goes only where files are to be read: less than a second
  // thread would cost to start in the fresh search process.
  const size_t threads = w.parallel && !w.by_totals ? worker_thread_count() : 1;
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back([&w] { ListedWalker(w).run(); });
  ListedWalker(w).run();
  for (std::thread& t : pool) t.join();
  search_listed_files(w.to_read, s);
}

namespace {

// The entry filter's data, shared by every worker of one parallel walk.
struct FilterBundle {
  std::string base_dir;
  std::vector<std::string> globs;
  std::vector<std::string> excludes;
  std::vector<std::string> common_patterns;
  std::vector<std::string> root_patterns;
  std::string walk_root;
};

}  // namespace

void walk_parallel_tree(const Config& config, const std::string& root, const SearchSettings& s) {
  IgnorePatterns patterns = ignore_patterns_for_filter_root(config, root);
  platform::WalkOptions options;
  options.threads = worker_thread_count();
  std::optional<platform::OverrideGlobs> overrides = override_globs_for(config, patterns);
  if (overrides) options.overrides = &*overrides;
  if (options.overrides == nullptr) {
    auto bundle = std::make_shared<const FilterBundle>(
        FilterBundle{s.base_dir, config.globs, config.excludes, std::move(patterns.common_patterns),
                     std::move(patterns.root_patterns), root});
    options.filter = [bundle](const DirEntry& entry) {
      return keep_walk_entry(entry, bundle->base_dir, bundle->globs, bundle->excludes,
                             bundle->common_patterns, bundle->root_patterns, bundle->walk_root);
    };
  }
  SearchVisitorBuilder builder(s);
  platform::walk_parallel(root, options, builder);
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

bool claim_candidate_path(std::string_view full_path, ClaimedPaths* claimed) {
  if (claimed == nullptr) return true;
  std::lock_guard<std::mutex> lock(claimed->mutex);
  return claimed->keys.emplace(full_path).second;
}

size_t thread_count_from_env(const char* value) {
  if (value != nullptr) {
    std::string_view text(value);
    if (platform::is_valid_utf8(text)) {
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      bool ok = !text.empty();
      uint64_t n = 0;
      for (char c : text) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + digit;
      }
      if (ok && n != 0) return n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
    }
  }
  size_t available = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    available = static_cast<size_t>(CPU_COUNT(&set));
  } else {
    available = std::thread::hardware_concurrency();
  }
  if (available == 0) return 1;
  return std::min<size_t>(available, 8);
}

size_t worker_thread_count() {
  return thread_count_from_env(std::getenv("KELVANE_EXPLORE_THREADS"));
}

IgnorePatterns ignore_patterns_for_filter_root(const Config& config, std::string_view walk_root) {
  IgnorePatterns out;
  IgnoreFilePatterns own = load_ignore_file_patterns(walk_root);
  out.override_root_patterns = std::move(own.override_patterns);
  out.root_patterns = std::move(own.patterns);
  if (!config.common_root) return out;
  const std::string& common = *config.common_root;
  const std::string rel = relative_path(walk_root, common);
  if (is_directory(common)) {
    for (std::string& p : load_ignore_patterns(common)) {
      if (!pattern_targets_path_or_descendant(rel, p)) out.common_patterns.push_back(std::move(p));
    }
    sort_unique(out.common_patterns);
  }
  sort_unique(out.root_patterns);
  return out;
}

bool prescan_exceeds_limit(const std::string& root) {
  return prescan_count(root, true, kSmallTreeLimit) > kSmallTreeLimit;
}

size_t prescan_count(const std::string& root, bool follow_link, size_t limit) {
  size_t count = 0;
  std::vector<platform::PendingDirectory> stack{platform::PendingDirectory{root, nullptr}};
  platform::DirectoryLister lister;
  const std::function<bool(const DirEntry&)> on_entry = [&](const DirEntry& entry) {
    if (entry.type == EntryType::kDirectory) {
      if (!is_common_ignored_dir(platform::to_valid_utf8(entry.name)))
        stack.push_back(lister.pending(entry));
    } else if (entry.type == EntryType::kFile) {
      ++count;
      if (count > limit) return false;
    }
    return true;
  };
  bool first = follow_link;
  while (!stack.empty() && count <= limit) {
    platform::PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    (void)lister.list(dir, rel_offset_of(root), first, on_entry);
    first = false;
  }
  return count;
}

bool keep_walk_entry(const DirEntry& entry, std::string_view base_dir,
                     const std::vector<std::string>& globs,
                     const std::vector<std::string>& excludes,
                     const std::vector<std::string>& common_patterns,
                     const std::vector<std::string>& root_patterns, std::string_view walk_root) {
  if (entry.type != EntryType::kFile && entry.type != EntryType::kDirectory) return false;
  thread_local std::string common_rel;
  thread_local std::string root_rel;
  assign_relative_path(common_rel, entry.path, base_dir);
  assign_relative_path(root_rel, entry.path, walk_root);
  if (entry.type == EntryType::kFile) {
    return !should_ignore_path_with_common_rel(common_rel, root_rel, false, excludes,
                                               common_patterns, root_patterns) &&
           matches_glob(common_rel, globs);
  }
  return !should_ignore_path_with_common_rel(common_rel, root_rel, true, excludes, common_patterns,
                                             root_patterns);
}

void SearchVisitor::visit(const DirEntry& entry) {
  if (entry.type != EntryType::kFile) return;
  assign_relative_path(common_rel_, entry.path, settings_->base_dir);
  Destination dest{&files_,   &snippets_, nullptr, settings_->collections.get(),
                   &omitted_, &gate_,     &keys_};
  const FileRef ref{entry.dir_fd, entry.name};
  if (!batch_tried_ && settings_->content_matcher != nullptr) {
    batch_tried_ = true;
    batch_ = platform::BatchReader::create();
  }
  // A file of a listed directory waits for the directory's batch, which reads it without its
  // metadata: the batch sees where the file ends. The metadata is read first only when a
  // snippet key needs the file's identity.
  const bool batched = batch_ != nullptr && ref.dir_fd >= 0;
  const bool stamped = !batched || gathers_snippet_keys(settings_->collections.get());
  Prepared prepared;
  if (!prepare_candidate(*settings_, entry.path, common_rel_, ref,
                         stamped ? MetadataRule::kLate : MetadataRule::kDeferred, dest, prepared)) {
    return;
  }
  if (settle_known(*settings_, entry.path, common_rel_, prepared, dest)) return;
  if (batched) {
    size_t capacity = platform::kBatchSlotBytes;
    if (stamped) {
      capacity = prepared.stamp.size <= platform::kBatchLargestSlot
                     ? static_cast<size_t>(prepared.stamp.size)
                     : 0;
    }
    if (capacity > 0) {
      bool queued = batch_->add(ref.dir_fd, ref.name, capacity);
      if (!queued) {
        run_batch();
        queued = batch_->add(ref.dir_fd, ref.name, capacity);
      }
      if (queued) {
        if (queued_.size() == queued_count_) queued_.emplace_back();
        Queued& q = queued_[queued_count_++];
        q.full_path.assign(entry.path);
        q.common_rel.assign(common_rel_);
        q.name.assign(entry.name);
        q.dir_fd = ref.dir_fd;
        q.capacity = capacity;
        q.stamped = stamped;
        q.stamp = prepared.stamp;
        q.path_matched = prepared.path_matched;
        return;
      }
    }
    if (!stamped && !check_metadata(*settings_, entry.path, common_rel_, ref, dest, prepared)) {
      return;
    }
  }
  SearchedFile searched = search_candidate(*settings_, entry.path, common_rel_, ref,
                                           prepared.stamp.size, read_buffer_, candidate_);
  finish_candidate(*settings_, entry.path, common_rel_, prepared.stamp, prepared.path_matched,
                   searched, dest);
}

void SearchVisitor::run_batch() {
  while (queued_count_ > 0) {
    batch_->run();
    // Files longer than their usual slot move to the front, to be read again in larger slots.
    size_t longer = 0;
    for (size_t k = 0; k < queued_count_; ++k) {
      std::string_view bytes;
      const platform::BatchRead read = batch_->result(k, bytes);
      if (read == platform::BatchRead::kLonger &&
          queued_[k].capacity < platform::kBatchLargestSlot && !queued_[k].stamped) {
        std::swap(queued_[longer++], queued_[k]);
        continue;
      }
      settle(queued_[k], read, bytes);
    }
    batch_->clear();
    queued_count_ = 0;
    for (size_t k = 0; k < longer; ++k) {
      Queued& q = queued_[k];
      q.capacity = platform::kBatchLargestSlot;
      if (batch_->add(q.dir_fd, q.name, q.capacity)) {
        std::swap(queued_[queued_count_++], q);
      } else {
        settle(q, platform::BatchRead::kFailed, {});
      }
    }
  }
}

void SearchVisitor::settle(const Queued& q, platform::BatchRead read, std::string_view bytes) {
  Destination dest{&files_,   &snippets_, nullptr, settings_->collections.get(),
                   &omitted_, &gate_,     &keys_};
  Prepared prepared{q.stamp, q.path_matched};
  SearchedFile searched;
  if (read == platform::BatchRead::kComplete) {
    // The file ended within its slot: these are all of its bytes.
    if (!q.stamped) prepared.stamp.size = bytes.size();
    candidate_.rel_path.assign(q.common_rel);
    candidate_.path.assign(q.full_path);
    candidate_.size = bytes.size();
    searched.outcome = search_file_bytes(candidate_, bytes, *settings_->content_matcher,
                                         settings_->context_lines, settings_->snippets_mode);
    searched.scanned_bytes = bytes.size();
  } else {
    const FileRef ref{q.dir_fd, q.name};
    if (!q.stamped && !check_metadata(*settings_, q.full_path, q.common_rel, ref, dest, prepared)) {
      return;
    }
    searched = search_candidate(*settings_, q.full_path, q.common_rel, ref, prepared.stamp.size,
                                read_buffer_, candidate_);
  }
  finish_candidate(*settings_, q.full_path, q.common_rel, prepared.stamp, prepared.path_matched,
                   searched, dest);
}

void SearchVisitor::directory_done() { run_batch(); }

void SearchVisitor::visit_error(const platform::WalkError&) {}

void SearchVisitor::finish() {
  run_batch();
  SearchCollections& shared = *settings_->collections;
  trim_records(shared, files_, snippets_, omitted_, true, nullptr);
  trim_snippet_keys(shared, keys_, omitted_, true);
  auto lock = lock_collections(shared.mutex);
  shared.omitted.add(omitted_);
  omitted_ = {};
  // The first worker hands its lists over whole; later ones append into room made once.
  if (shared.files.empty()) {
    shared.files.swap(files_);
  } else {
    shared.files.reserve(shared.files.size() + files_.size());
    for (FileMatch& f : files_) shared.files.push_back(std::move(f));
  }
  if (shared.snippets.empty()) {
    shared.snippets.swap(snippets_);
  } else {
    shared.snippets.reserve(shared.snippets.size() + snippets_.size());
    for (SnippetMatch& s : snippets_) shared.snippets.push_back(std::move(s));
  }
  if (shared.snippet_keys.empty()) {
    shared.snippet_keys.swap(keys_);
  } else {
    shared.snippet_keys.reserve(shared.snippet_keys.size() + keys_.size());
    for (SnippetKey& k : keys_) shared.snippet_keys.push_back(std::move(k));
  }
  files_ = {};
  snippets_ = {};
  keys_ = std::vector<SnippetKey>();
}

std::unique_ptr<platform::WalkVisitor> SearchVisitorBuilder::build() {
  return std::make_unique<SearchVisitor>(&settings_);
}

void walk_and_search_root(const Config& config, const std::string& root,
                          const SearchMatcher* content_matcher, const PathMatcher* path_matcher,
                          bool snippets_mode, const std::shared_ptr<SearchCounters>& counters,
                          const std::shared_ptr<SearchCollections>& collections,
                          ClaimedPaths* claimed) {
  SearchSettings s =
      make_search_settings(config, config.common_root ? *config.common_root : root, content_matcher,
                           path_matcher, snippets_mode, counters, collections, claimed);
  struct stat st;
  const bool known = platform::stat_held_path(root, st, true) == 0;
  if (known && S_ISREG(st.st_mode)) {
    walk_file_root(config, root, s);
    return;
  }
  if (known && S_ISDIR(st.st_mode) && config.listing) {
    const uint32_t dir = config.listing->find(root, static_cast<uint64_t>(st.st_dev),
                                              static_cast<uint64_t>(st.st_ino));
    if (dir != TreeListing::kUnlisted) {
      walk_listed_tree(config, root, dir, s);
      return;
    }
  }
  if (prescan_exceeds_limit(root)) {
    walk_parallel_tree(config, root, s);
  } else {
    walk_small_tree(config, root, s);
  }
}

void walk_and_search_parallel(const Config& config, const SearchMatcher* content_matcher,
                              const PathMatcher* path_matcher, bool snippets_mode,
                              const std::shared_ptr<SearchCounters>& counters,
                              const std::shared_ptr<SearchCollections>& collections) {
  std::unique_ptr<ClaimedPaths> claimed;
  if (config.roots.size() >= 2) claimed = std::make_unique<ClaimedPaths>();
  for (const std::string& root : config.roots) {
    walk_and_search_root(config, root, content_matcher, path_matcher, snippets_mode, counters,
                         collections, claimed.get());
  }
}

}  // namespace kelvane
