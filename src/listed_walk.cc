#include "listed_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "disk_walk.h"
#include "ignore_rules.h"
#include "platform/dir_walker.h"
#include "platform/glob.h"
#include "platform/unicode.h"
#include "tree_listing.h"
#include "walker.h"

namespace kelvane {

namespace {

using platform::DirEntry;
using platform::EntryType;

// A directory of a listing waiting to be listed: its full path and its handle.
struct PendingListed {
  std::string path;
  uint32_t dir;
};

// The entry decision the disk walk of the root would make.
enum class EntryDecision : uint8_t {
  kSmallTree,     // the small-tree walk's: ignore rules by relative paths, then the globs
  kEntryFilter,   // the parallel walk's keep_walk_entry (a common root, or no override list)
  kOverrides,     // the parallel walk's override list
  kBuiltinNames,  // the override list holds the built-in rules alone: an entry's name decides
};

// How the files a listing knows, which are not read, are counted and recorded.
enum class UnreadFiles : uint8_t {
  // Through the shared candidate step (several roots: claims to make).
  kCandidateStep,
  // Counted on each thread and recorded for their paths alone, with no claims to make.
  kTallied,
  // Tallied, and with the built-in rules alone deciding, a directory's totals stand for going
  // through it (for a search that matches paths, only where the listing checked the names).
  kTalliedByTotals,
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

// What the threads of one listed walk share: the decision's inputs (read-only) and the
// directories waiting to be listed.
struct ListedWalk {
  ListedWalk(const Config& c, const std::string& r, uint32_t root_dir,
             const SearchSettings& settings)
      : config(c),
        root(r),
        s(settings),
        patterns(ignore_patterns_for_filter_root(c, r)),
        rel_offset(rel_offset_of(r)),
        basename_scope(settings.path_scope == "basename") {
    if (listed_tree_exceeds_limit(*c.listing, r, root_dir)) {
      overrides = override_globs_for(c, patterns);
      if (!overrides) {
        decision = EntryDecision::kEntryFilter;
      } else if (c.globs.empty() && c.excludes.empty() && patterns.override_root_patterns.empty()) {
        decision = EntryDecision::kBuiltinNames;
      } else {
        decision = EntryDecision::kOverrides;
      }
    }
    if (s.claimed == nullptr) {
      unread = decision == EntryDecision::kBuiltinNames ? UnreadFiles::kTalliedByTotals
                                                        : UnreadFiles::kTallied;
    }
    listed.push_back(PendingListed{r, root_dir});
  }
  // The parallel disk walk's decision, not the small-tree walk's.
  bool parallel() const { return decision != EntryDecision::kSmallTree; }

  const Config& config;
  const std::string& root;
  const SearchSettings& s;
  IgnorePatterns patterns;
  const size_t rel_offset;
  const bool basename_scope;  // paths are matched by their last component
  std::optional<platform::OverrideGlobs> overrides;
  EntryDecision decision = EntryDecision::kSmallTree;
  UnreadFiles unread = UnreadFiles::kCandidateStep;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<PendingListed> listed;
  std::vector<platform::PendingDirectory> on_disk;
  size_t busy = 0;
  std::atomic<size_t> waiting{0};    // threads waiting for directories (changed under the mutex)
  std::vector<std::string> to_read;  // kept files the listing does not know
};

// One thread of a listed walk, with records and texts of its own.
class ListedWalker {
 public:
  explicit ListedWalker(ListedWalk& w) : w_(w), records_(w.s) {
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
    records_.hand_over();
  }

 private:
  // The entry decision the disk walk of this root would make.
  bool kept(std::string_view full, std::string_view name, bool is_dir) {
    const SearchSettings& s = w_.s;
    switch (w_.decision) {
      case EntryDecision::kSmallTree:
        assign_relative_path(common_rel_, full, s.base_dir);
        assign_relative_path(root_rel_, full, w_.root);
        return !should_ignore_path_with_common_rel(common_rel_, root_rel_, is_dir,
                                                   w_.config.excludes, w_.patterns.common_patterns,
                                                   w_.patterns.root_patterns) &&
               (is_dir || matches_glob(common_rel_, w_.config.globs));
      case EntryDecision::kBuiltinNames:
        return kept_by_builtin_rules(name);
      case EntryDecision::kOverrides:
        return w_.overrides->keeps(full.substr(w_.rel_offset), is_dir);
      case EntryDecision::kEntryFilter:
        break;
    }
    DirEntry entry;
    entry.path = full;
    entry.rel_path = full.substr(w_.rel_offset);
    entry.name = name;
    entry.type = is_dir ? EntryType::kDirectory : EntryType::kFile;
    return keep_walk_entry(entry, s.base_dir, w_.config.globs, w_.config.excludes,
                           w_.patterns.common_patterns, w_.patterns.root_patterns, w_.root);
  }

  // True, with the directory counted, when its listed totals stand for going through it.
  bool counted_by_totals(uint32_t dir) {
    if (w_.unread != UnreadFiles::kTalliedByTotals) return false;
    const std::optional<ListedTotals> t = w_.config.listing->totals(dir);
    if (!t || (w_.s.path_matcher != nullptr && !t->names_checked)) return false;
    if (w_.s.content_matcher == nullptr) {
      // A path search counts every file scanned, huge or not, and reads none.
      counts_.scanned += t->scanned + t->huge;
    } else {
      counts_.scanned += t->scanned;
      counts_.bytes += t->bytes;
      counts_.binary += t->binary;
      counts_.huge += t->huge;
    }
    return true;
  }

  void listed_entry(const ListedEntry& e) {
    path_.resize(dir_length_);
    path_.append(e.name);
    if (!kept(path_, e.name, e.directory)) return;
    if (e.directory) {
      if (e.dir == TreeListing::kUnlisted) {
        found_on_disk_.push_back(platform::PendingDirectory{path_, nullptr});
      } else if (!counted_by_totals(e.dir)) {
        found_listed_.push_back(PendingListed{path_, e.dir});
      }
      return;
    }
    const SearchSettings& s = w_.s;
    const bool tallied = w_.unread != UnreadFiles::kCandidateStep;
    if (!e.known && (s.content_matcher != nullptr || !tallied)) {
      found_files_.push_back(path_);
      return;
    }
    if (!tallied) {
      assign_relative_path(common_rel_, path_, s.base_dir);
      Candidate c{path_, common_rel_};
      settle_listed(c, *e.known, records_);
      return;
    }
    tally_file(e);
  }

  // The candidate step of prepare_candidate and finish_candidate for a file that is not read,
  // its counts kept on this thread until the directory is done.
  void tally_file(const ListedEntry& e) {
    const SearchSettings& s = w_.s;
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
      ++counts_.scanned;
      if (path_matched) records_.record_path_only(common_rel_, false);
      return;
    }
    count_listed_file(counts_, *e.known);
    if (s.target_kind == Target::kContentOrPath && path_matched) {
      records_.record_path_only(common_rel_, s.snippets_mode);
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
    Candidate c{entry.path, common_rel_, entry.dir_fd, entry.name};
    candidate_step(c, w_.parallel() ? MetadataRule::kLate : MetadataRule::kEarly, records_);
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
    if (counts_.scanned != 0) c.scanned_files.fetch_add(counts_.scanned, std::memory_order_relaxed);
    if (counts_.bytes != 0) c.scanned_bytes.fetch_add(counts_.bytes, std::memory_order_relaxed);
    if (counts_.binary != 0) c.binary.fetch_add(counts_.binary, std::memory_order_relaxed);
    if (counts_.huge != 0) c.huge.fetch_add(counts_.huge, std::memory_order_relaxed);
    counts_ = {};
  }

  ListedWalk& w_;
  WorkerRecords records_;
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
  ListedTotals counts_;  // what this thread counted since its last flush
  std::function<void(const ListedEntry&)> on_listed_;
  std::function<bool(const DirEntry&)> on_disk_;
};

}  // namespace

void walk_listed_tree(const Config& config, const std::string& root, uint32_t root_dir,
                      const SearchSettings& s) {
  ListedWalk w(config, root, root_dir, s);
  // Counted by totals, the walk goes only where files are to be read: less than a second
  // thread would cost to start in the fresh search process.
  const size_t threads =
      w.parallel() && w.unread != UnreadFiles::kTalliedByTotals ? worker_thread_count() : 1;
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back([&w] { ListedWalker(w).run(); });
  ListedWalker(w).run();
  for (std::thread& t : pool) t.join();
  search_listed_files(w.to_read, s);
}

}  // namespace kelvane
