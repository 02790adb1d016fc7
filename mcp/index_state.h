// The state of one tree's index, shared by its parts: scanning (index_scan.h) fills it,
// watching (index_watch.h) keeps it fresh, planning (index_plan.h) writes its catalog and
// answers searches from it. Not thread-safe: its TreeIndex holds it under one lock.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index_plan.h"
#include "quadgram.h"
#include "tree_listing.h"

namespace kelvane::mcp {

class LoadedCache;

inline constexpr uint32_t kNoCatalogId = TreeListing::kUnlisted;

// What tells one state of a file from another without reading it: a change of its contents
// changes its change time (which no one can set), and whatever else moves it changes the rest.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a file from its stat(2). Pure.
inline FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                      int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The full path of `rel` below the canonical directory `dir`. Pure.
inline std::string full_of(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  return dir == "/" ? "/" + rel : dir + "/" + rel;
}

// `name` in the directory `dir` (relative paths, "" the indexed directory). Pure.
inline std::string join_rel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

// The directory holding `rel` ("" for a name directly in the indexed directory). Pure.
inline std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The last component of `rel`. Pure.
inline std::string name_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// What reading one file gives, read as the search would read it (see read_indexed_file).
struct FileReading {
  KnownContent known;
  FileIdentity identity;  // as the file was when it was read
  FilterView filter;      // a text file's filter, copied into the index's FilterStore
};

// What a directory holds, as its listing gives it: regular files, directories whose entries
// the index knows, and directories it does not (built-in ignored names, other file systems
// that may change unseen, directories it could not open).
enum class DirChild : uint8_t { kFile, kDir, kUnlisted };

struct IndexedFile {
  KnownContent known;
  FileIdentity identity;
  FilterView filter;                   // a text file's filter (in the IndexState's store)
  uint32_t catalog_id = kNoCatalogId;  // its entry in the catalog, when the catalog lists it
};

struct IndexedDir {
  int wd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::map<std::string, DirChild> children;
  uint32_t catalog_id = kNoCatalogId;  // its number in the catalog, when the catalog lists it
};

// The files of one directory in a map of files by path (`files` of an IndexState), found in
// one pass over the directory's part of the map: names are asked in increasing order, and the
// parts of its subdirectories are passed over. `Files` is the map or a const one. Reads the map
// only; valid while it is not changed.
template <typename Files>
class DirectoryFiles {
 public:
  DirectoryFiles(Files& files, const std::string& rel)
      : files_(files),
        prefix_(rel.empty() ? std::string() : rel + "/"),
        cursor_(files.lower_bound(prefix_)) {}
  // The entry of the file `name` of the directory, or the map's end.
  auto find(std::string_view name) {
    while (cursor_ != files_.end()) {
      const std::string_view key = cursor_->first;
      if (key.compare(0, prefix_.size(), prefix_) != 0) break;  // past the directory
      const std::string_view rest = key.substr(prefix_.size());
      const size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        // In a subdirectory: on after its subtree ('0' follows '/').
        std::string after(key.substr(0, prefix_.size() + slash));
        after.push_back('0');
        cursor_ = files_.lower_bound(after);
        continue;
      }
      if (rest < name) {
        ++cursor_;
        continue;
      }
      if (rest == name) return cursor_;
      break;
    }
    return files_.end();
  }

 private:
  Files& files_;
  const std::string prefix_;
  decltype(files_.begin()) cursor_;
};

struct IndexState {
  IndexState() = default;
  explicit IndexState(uint64_t filter_block_words) : store(filter_block_words) {}
  // The cache the scan took files from: their filters lie in its mapping. Then the files'
  // other filters (declared first: both outlive every entry that refers to them).
  std::shared_ptr<const LoadedCache> cache;
  FilterStore store;
  int inotify_fd = -1;
  int root_fd = -1;  // the directory (O_PATH), everything is opened beneath it
  // The mount table, opened before the tree is listed: a mount or unmount anywhere makes it
  // readable with POLLPRI (no inotify event reports a file system mounted inside the tree).
  int mounts_fd = -1;
  // The mounts concerning the directory when the tree was listed (see mounts_concerning).
  std::vector<std::string> mounts;
  // The mount points strictly below the directory then, relative to it, sorted (see
  // mount_points_below): neither listed nor read, but left to the search. A file or directory
  // mounted there is reached by a path inotify does not report its changes under (a bind mount
  // of a file has its events go to the source's directory; a directory of the tree bound at
  // another place in it is one watch for two paths).
  std::vector<std::string> mount_points;
  bool is_mount_point(std::string_view rel) const {
    return !mount_points.empty() &&
           std::binary_search(mount_points.begin(), mount_points.end(), rel,
                              [](std::string_view a, std::string_view b) { return a < b; });
  }
  uint64_t device = 0;
  size_t watches = 0;
  std::map<std::string, IndexedFile> files;  // read files, by path relative to the directory
  std::map<std::string, IndexedDir> dirs;    // listed directories ("" the directory itself)
  std::unordered_map<int, std::string> wds;  // watch descriptor to directory
  // Inode to file (the key of its entry in `files`, erased with it), to drop a file given a
  // second name.
  std::unordered_map<uint64_t, const std::string*> inodes;
  uint64_t generation = 0;  // its number among the states its TreeIndex built
  size_t from_cache = 0;    // files taken from a cache when the tree was scanned
  uint64_t edits = 0;       // names looked at again since the tree was scanned (see drain_changes)
  bool watch_limit = false;
  bool unknown = false;  // an entry could not be looked at: its kind is not known
  // The catalog last written; the directories created or changed since (listed whole in each
  // search's overlay) and the catalog's directories removed since.
  std::shared_ptr<const OwnedFd> catalog;
  uint32_t catalog_dirs = 0;
  std::set<std::string> dirty;
  std::vector<uint32_t> removed;
  // By catalog entry: the filter of a text file the catalog lists, as long as its directory is
  // unchanged (null words otherwise, and for everything else). Scanned in order by each plan.
  struct Listed {
    FilterView filter;
    bool file = false;
  };
  std::vector<Listed> listed;
  // The files of `listed`, less those forgotten since (see forget_entries).
  size_t listed_files = 0;
  // By catalog entry: the bigrams of a file's name, and of its path (see name_signature); none
  // for anything else, and once its directory has changed.
  std::vector<NameBits> name_bits, path_bits;
  // The catalog's text files with their filters (`id` the catalog entry), in the order of the
  // filters' addresses: a scan in this order reads the store's blocks a stripe at a time (see
  // FilterStore). A file whose directory changed since has lost its filter here too (`rank`, by
  // catalog entry: its place in this order).
  std::vector<QuadgramCondition::Candidate> by_address;
  std::vector<uint32_t> rank;
  // For the conditions of the latest whole-catalog plans (see condition_key), the places in
  // `by_address` of the files that met them: a call that repeats a condition (a next page, the
  // same search again) takes them instead of testing every filter. Exact while `by_address`
  // keeps its order (cleared when the catalog is written); a place whose filter was given up
  // since is passed over.
  std::map<std::string, std::vector<uint32_t>> met_by_condition;
  std::deque<std::string> conditions_met;  // oldest first
  std::vector<uint32_t> dir_first;  // by catalog directory: its first entry (one more at the end)
  std::vector<std::string> catalog_paths;  // by catalog directory: its path (in sorted order)

  // Notes that the entries of the directory `rel` (listed) are no longer the catalog's.
  void mark_dirty(const std::string& rel, const IndexedDir& d) {
    if (!dirty.insert(rel).second || d.catalog_id == kNoCatalogId) return;
    forget_entries(d.catalog_id);
  }
  void forget_entries(uint32_t dir) {
    if (dir + 1 >= dir_first.size()) return;
    for (uint32_t k = dir_first[dir]; k < dir_first[dir + 1]; ++k) {
      listed_files -= listed[k].file ? 1 : 0;
      listed[k] = Listed{};
      name_bits[k] = path_bits[k] = NameBits{};
      if (rank[k] != kNoCatalogId) by_address[rank[k]].filter = FilterView{};
    }
  }
  // Has `f` (a file of the state) refer to `to` for its filter, and the catalog's entry of the
  // file too when it refers to the one given up (the entry is the file's: no other has its
  // filter). `by_address` is then to be made again (see reorder_filters).
  void move_filter(IndexedFile& f, FilterView to) {
    if (f.catalog_id < listed.size() && listed[f.catalog_id].filter.words == f.filter.words) {
      listed[f.catalog_id].filter = to;
    }
    f.filter = to;
  }
  // Reused by reads outside the scan's threads (the scratch made at the first).
  std::optional<QuadgramScratch> scratch;
  std::string buffer;

  ~IndexState() {
    if (root_fd >= 0) ::close(root_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (mounts_fd >= 0) ::close(mounts_fd);
  }
  // Notes that the entries of the directory holding `rel` changed.
  void touch_parent(const std::string& rel) {
    auto parent = dirs.find(parent_of(rel));
    if (parent != dirs.end()) mark_dirty(parent->first, parent->second);
  }
  void set_child(const std::string& rel, DirChild child) {
    auto parent = dirs.find(parent_of(rel));
    if (parent == dirs.end()) return;
    parent->second.children[name_of(rel)] = child;
    mark_dirty(parent->first, parent->second);
  }
  void erase_file(std::map<std::string, IndexedFile>::iterator it) {
    touch_parent(it->first);
    store.remove(it->second.filter);
    auto in = inodes.find(it->second.identity.inode);
    if (in != inodes.end() && in->second == &it->first) inodes.erase(in);
    files.erase(it);
  }
  void put_file(const std::string& rel, FileReading read) {
    touch_parent(rel);
    auto old = files.find(rel);
    if (old != files.end()) erase_file(old);
    auto in = inodes.find(read.identity.inode);
    if (in != inodes.end()) {
      // The same inode under another name here (or a reused number): keep neither.
      auto other = files.find(*in->second);
      if (other != files.end()) {
        erase_file(other);
      } else {
        inodes.erase(in);
      }
      store.remove(read.filter);
      return;
    }
    auto it =
        files.emplace(rel, IndexedFile{read.known, read.identity, read.filter, kNoCatalogId}).first;
    inodes.emplace(read.identity.inode, &it->first);
  }
};

}  // namespace kelvane::mcp
