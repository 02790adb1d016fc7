/*
 * Takes the search roots one after another and sends each to the kind of walk that suits it. A
 * regular file gets a single candidate step, and a directory known to the embedding program's
 * listing is walked from that listing. Any other root is first counted up to a limit, which
 * decides between the parallel walk and the small-tree walk. All walks gather into the same
 * counters and collections, and with several roots they also share a set of claimed paths. The
 * ignore patterns of a root, the decision on a single entry and the worker thread count are worked
 * out here too.
 */
#include "walker.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "candidate_step.h"
#include "disk_walk.h"
#include "listed_walk.h"
#include "path_utils.h"
#include "platform/glob.h"
#include "platform/unicode.h"
#include "tree_listing.h"

namespace kelvane {

namespace {

using platform::DirEntry;
using platform::EntryType;

void sort_unique(std::vector<std::string>& patterns) {
  std::sort(patterns.begin(), patterns.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
}

// A path whose stat fails counts as not a directory.
bool is_directory(const std::string& path) {
  struct stat st;
  return platform::stat_held_path(path, st, true) == 0 && S_ISDIR(st.st_mode);
}

// A root that is a file: the entry decision of its parent directory's walk, then its candidate
// step, its records straight into the shared collections.
void walk_file_root(const Config& config, const std::string& root, const SearchSettings& base) {
  const std::string parent = parent_path(root);
  SearchSettings s = base;
  // With root /a/b/c.txt and common root /a, common_rel is b/c.txt and root_rel is c.txt; without
  // a common root both are c.txt.
  s.base_dir = config.common_root ? *config.common_root : parent;
  const std::string common_rel = relative_path(root, s.base_dir);
  const std::string root_rel = relative_path(root, parent);
  const IgnorePatterns patterns = ignore_patterns_for_filter_root(config, parent);
  if (should_ignore_path_with_common_rel(common_rel, root_rel, false, config.excludes,
                                         patterns.common_patterns, patterns.root_patterns) ||
      !matches_glob(common_rel, config.globs)) {
    return;
  }
  WorkerRecords records(s, WorkerRecords::Delivery::kDirect);
  Candidate c{root, common_rel};
  candidate_step(c, MetadataRule::kFollow, records);
}

}  // namespace

// True for the first claim of a path text, false for each later one. The insertion itself is the
// test, under one lock, so two threads can't both win the same path. Without a claim set every
// path is accepted.
bool claim_candidate_path(std::string_view full_path, ClaimedPaths* claimed) {
  if (claimed == nullptr) return true;
  std::lock_guard<std::mutex> lock(claimed->mutex);
  return claimed->keys.emplace(full_path).second;
}

// Takes decimal digits after at most one '+': "+4" gives 4, while null, "", "0", "-2" and "4 "
// give the default. The cap of 8 applies to the default alone, so "64" gives 64.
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
        // Tests before multiplying, since unsigned overflow would wrap silently. With n =
        // 1844674407370955161, digit 5 just reaches UINT64_MAX and passes; digit 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + digit;
      }
      if (ok && n != 0) return n > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(n);
    }
  }
  return std::min<size_t>(usable_processors(), 8);
}

size_t usable_processors() {
  cpu_set_t set;
  // The affinity mask may allow fewer processors than the machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t worker_thread_count() {
  return thread_count_from_env(std::getenv("KELVANE_EXPLORE_THREADS"));
}

IgnorePatterns ignore_patterns_for_filter_root(const Config& config, std::string_view walk_root) {
  IgnorePatterns out;
  IgnoreFilePatterns own = load_ignore_file_patterns(walk_root);
  out.override_root_patterns = std::move(own.override_patterns);
  out.root_patterns = std::move(own.patterns);
  // Without a common root the root's patterns are returned as loaded, neither sorted nor
  // deduplicated.
  if (!config.common_root) return out;
  const std::string& common = *config.common_root;
  const std::string rel = relative_path(walk_root, common);
  if (is_directory(common)) {
    for (std::string& p : load_ignore_patterns(common)) {
      // Patterns of the common directory that target the walk root or something below it are left
      // out.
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

// Counts regular files depth first with an explicit stack, stopping at the first one past `limit`:
// with limit 10, the eleventh file ends the count. Of the ignore rules only the built-in directory
// names apply, so the count can be higher than the number of files searched.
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
    // Moved out before the listing starts, because on_entry pushes onto the stack and could
    // reallocate it under a reference.
    platform::PendingDirectory dir = std::move(stack.back());
    stack.pop_back();
    (void)lister.list(dir, rel_offset_of(root), first, on_entry);
    // follow_link concerns the root alone; directories found below it are listed with false.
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
  // Reused from entry to entry to save allocations; each call on the same thread overwrites them.
  thread_local std::string common_rel;
  thread_local std::string root_rel;
  assign_relative_path(common_rel, entry.path, base_dir);
  assign_relative_path(root_rel, entry.path, walk_root);
  if (entry.type == EntryType::kFile) {
    // Globs are tested on files only. A directory that matches none is still kept, since files
    // below it may match.
    return !should_ignore_path_with_common_rel(common_rel, root_rel, false, excludes,
                                               common_patterns, root_patterns) &&
           matches_glob(common_rel, globs);
  }
  return !should_ignore_path_with_common_rel(common_rel, root_rel, true, excludes, common_patterns,
                                             root_patterns);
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
  // When the stat fails, neither branch below applies and the root goes on to the prescan.
  const bool known = platform::stat_held_path(root, st, true) == 0;
  if (known && S_ISREG(st.st_mode)) {
    walk_file_root(config, root, s);
    return;
  }
  if (known && S_ISDIR(st.st_mode) && config.listing) {
    // Device and inode come from the stat just made, so a listing that knows this path as another
    // directory answers kUnlisted and the disk is walked instead.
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
  // Only several roots can overlap and reach the same path twice; a single root passes null and
  // skips the locking.
  if (config.roots.size() >= 2) claimed = std::make_unique<ClaimedPaths>();
  for (const std::string& root : config.roots) {
    walk_and_search_root(config, root, content_matcher, path_matcher, snippets_mode, counters,
                         collections, claimed.get());
  }
}

}  // namespace kelvane
