// A cache file read back at a server's start is untrusted input: whatever its bytes, and even
// with a checksum that holds, LoadedCache::open refuses it or gives a cache whose every answer
// stays within the file:
// - every listed directory is found by its path, every file number given is one of the files;
// - a file is taken only with a stat that matches its record;
// - every word of every filter (from filter_at, take_file, the state that adopted them, the
//   private copies) lies within the file it came from, and is read (for the sanitizers);
// - every name and path its records give, and the indexed directory, lie within its names,
//   every directory's children within the children (the cache's own reads go to the same
//   places, but the mapping is no memory the sanitizers watch);
// - a cache opened with its checksum checked has a checksum that matches.
// An opened cache is walked as a restarting server walks it (each directory by its path, its
// names asked in increasing order and one by one, each file taken), the files taken make a
// state that adopts the cache's filters and then moves them to a private copy, as a server
// does after writing a cache and when the cache's lease is broken; a private copy of the cache
// is walked again.
//
// Input layout: byte 0 holds flags (bit 0: the checksum kept as it is, else sealed again over
// the rest so that the records are what is checked; bit 1: the checksum deferred to
// checksum_matches; bit 2: no racy margin; bit 3: the file held open for writing meanwhile, so
// that it cannot be leased and is read into private memory; bit 4: the sections laid out again
// after the header's counts, the file cut or padded to match, so that a changed count reaches
// the records), then the bytes of the cache file of kDir.
//
// The seeds in fuzz/corpus/cache/ are caches encoded from small states; written again with
//   KELVANE_CACHE_FUZZ_SEEDS=fuzz/corpus/cache build-fuzz/cache_fuzz
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache_format.h"
#include "index_cache.h"
#include "index_state.h"
#include "quadgram.h"

// What the words read add up to (of external linkage, so that no read is left out).
uint64_t g_cache_fuzz_sum = 0;

namespace {

using kelvane::KnownContent;
using namespace kelvane::mcp;
using namespace kelvane::mcp::cache_format;

// The indexed directory every input is the cache of.
const std::string kDir = "/fuzz/tree";
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kWritten = int64_t{1700000000} * kSecond;

// Names the failed check (its line in this file) before stopping.
[[noreturn]] void fail(int line = __builtin_LINE()) {
  std::fprintf(stderr, "check failed at line %d\n", line);
  __builtin_trap();
}

// The cache directory of this process (0700, as mkdtemp makes it), removed when it exits.
const std::string& cache_dir() {
  static const std::string dir = [] {
    char name[] = "/tmp/kelvane-cache-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) fail();
    return std::string(name);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      ::unlink((dir + "/" + cache_file_name(kDir)).c_str());
      ::rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// Writes `bytes` as the file `path` (0600) and gives the descriptor it is open as for writing.
// No cache of it is open meanwhile: its lease would hold the write back.
int write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) fail();
    at += static_cast<size_t>(n);
  }
  return fd;
}

// Work per input, bounded: directories may share children and files share filters.
struct Budget {
  size_t names = size_t{1} << 16;
  size_t words = size_t{1} << 18;
};

// Reads every word of `filter`, each of which must lie in the `size` bytes at `base`.
void read_words(FilterView filter, const char* base, size_t size, Budget& budget) {
  if (filter.words == nullptr) return;
  if (filter.count == 0 || filter.count % kStripes != 0 || budget.words < filter.count) return;
  budget.words -= filter.count;
  for (uint32_t i = 0; i < filter.count; ++i) {
    const char* at = reinterpret_cast<const char*>(filter.word_at(i));
    if (at < base || at > base + size - sizeof(uint64_t)) fail();
    g_cache_fuzz_sum += *filter.word_at(i);
  }
  g_cache_fuzz_sum +=
      filter.may_contain(quadgram_key(reinterpret_cast<const unsigned char*>("text")));
  g_cache_fuzz_sum += filter.may_contain(~uint64_t{0});
}

// A stat of a regular file with the identity of the cached file `f`.
struct stat stat_of(const CachedFile& f) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_dev = f.device;
  st.st_ino = f.inode;
  st.st_size = static_cast<off_t>(f.size);
  st.st_mtim = {f.mtime_ns / kSecond, f.mtime_ns % kSecond};
  st.st_ctim = {f.ctime_ns / kSecond, f.ctime_ns % kSecond};
  return st;
}

// Walks `cache` as a restarting server does; with `st`, puts each file taken into it (its
// filter copied into the store, as a file read is).
void walk(const LoadedCache& cache, IndexState* st, Budget& budget) {
  const char* base = cache.data();
  const CacheHeader h = record_at<CacheHeader>(base, 0);
  g_cache_fuzz_sum += cache.files() + cache.filter_bytes() +
                      static_cast<uint64_t>(cache.written_ns()) + cache.shared() +
                      cache.lease_broken();
  auto name_at = [&](uint64_t at, uint64_t length) {
    if (at > h.names_bytes || length > h.names_bytes - at) fail();
    return std::string_view(base + h.names_at + at, length);
  };
  if (name_at(h.dir_at, h.dir_length) != kDir) fail();
  std::vector<std::string_view> names;
  for (uint64_t k = 0; k < h.dirs; ++k) {
    const CachedDir record = record_at<CachedDir>(base, h.dirs_at + k * sizeof(CachedDir));
    const std::string path(name_at(record.path_at, record.path_length));
    const std::optional<uint32_t> dir = cache.directory(path);
    if (!dir || *dir > k) fail();
    if (*dir != k) continue;  // a path listed twice: the first one answers
    (void)cache.directory(path + "/");
    if (record.first_child > h.children || record.child_count > h.children - record.first_child) {
      fail();
    }
    if (budget.names < record.child_count) return;
    budget.names -= record.child_count;
    // The names as the server asks them: those of its own listing, sorted, and one the cache
    // does not have among them.
    names.clear();
    for (uint64_t c = 0; c < record.child_count; ++c) {
      const CachedChild child = record_at<CachedChild>(
          base, h.children_at + (record.first_child + c) * sizeof(CachedChild));
      names.push_back(name_at(child.name_at, child.name_length));
      (void)cache.directory(join_rel(path, names.back()));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.push_back("\xff\xff");
    uint32_t from = 0;
    for (const std::string_view name : names) {
      const std::optional<uint32_t> next = cache.next_file(*dir, name, from);
      const std::optional<uint32_t> one = cache.file_of(*dir, name);
      for (const std::optional<uint32_t>& file : {next, one}) {
        if (!file) continue;
        if (*file >= cache.files()) fail();
        read_words(cache.filter_at(*file), base, cache.size(), budget);
        const CachedFile f = record_at<CachedFile>(base, h.files_at + *file * sizeof(CachedFile));
        struct stat now = stat_of(f);
        struct stat moved = now;
        moved.st_ino ^= 1;
        if (cache.take_file(*file, moved)) fail();
        moved = now;
        moved.st_nlink = 2;
        if (cache.take_file(*file, moved)) fail();
        std::optional<FileReading> reading = cache.take_file(*file, now);
        if (!reading) continue;
        if (reading->identity != identity_of(now)) fail();
        read_words(reading->filter, base, cache.size(), budget);
        if (st != nullptr && file == next) {
          reading->filter = st->store.add(reading->filter);
          st->put_file(join_rel(path, name), *reading);
        }
      }
    }
  }
  (void)cache.directory("\x01 not listed");
}

// Lays the sections of the cache `file` out again after its header's counts, as an encoding
// does, and cuts or pads (with zeros) the file to the size they give; nothing when the file
// would exceed 1 MiB.
void lay_out(std::string& file) {
  if (file.size() < sizeof(CacheHeader)) return;
  CacheHeader h = record_at<CacheHeader>(file.data(), 0);
  constexpr uint64_t kMost = uint64_t{1} << 20;
  if (h.dirs > kMost || h.children > kMost || h.files > kMost || h.stripe_words > kMost ||
      h.names_bytes > kMost) {
    return;
  }
  place_sections(h, kStripes);
  if (h.file_bytes > kMost) return;
  file.resize(h.file_bytes, '\0');
  std::memcpy(file.data(), &h, sizeof h);
}

void fuzz_one(std::string_view bytes, bool keep_checksum, bool defer_checksum,
              int64_t racy_margin_ns, bool held_open, bool laid_out) {
  std::string file(bytes);
  if (laid_out) lay_out(file);
  if (!keep_checksum && file.size() >= sizeof(CacheHeader)) {
    const uint64_t sum = cache_checksum(file.data(), file.size());
    std::memcpy(file.data() + offsetof(CacheHeader, checksum), &sum, sizeof sum);
  }
  const int fd = write_file(cache_dir() + "/" + cache_file_name(kDir), file);
  if (!held_open) ::close(fd);
  auto opened = LoadedCache::open(cache_dir(), kDir, racy_margin_ns, defer_checksum);
  if (held_open) ::close(fd);
  auto* loaded = std::get_if<std::unique_ptr<LoadedCache>>(&opened);
  if (loaded == nullptr) return;
  std::shared_ptr<const LoadedCache> cache = std::move(*loaded);
  if ((held_open && cache->shared()) || cache->size() != file.size() ||
      std::memcmp(cache->data(), file.data(), file.size()) != 0) {
    fail();
  }
  if (!cache->checksum_matches() && !defer_checksum) fail();
  Budget budget;
  {
    IndexState st(1024);
    walk(*cache, &st, budget);
    // The state adopts the cache's filters, then moves them to a private copy.
    std::optional<CachedFilters> found = find_cached_filters(st, *cache);
    if (found) {
      for (const auto& [f, filter] : *found) {
        read_words(filter, cache->data(), cache->size(), budget);
      }
      take_cached_filters(st, *found, cache);
      for (const auto& [rel, f] : st.files) {
        read_words(f.filter, cache->data(), cache->size(), budget);
      }
      if (keep_cache_privately(st)) {
        if (st.cache == cache || st.cache->shared()) fail();
        for (const auto& [rel, f] : st.files) {
          read_words(f.filter, st.cache->data(), st.cache->size(), budget);
        }
      }
    }
  }
  std::unique_ptr<LoadedCache> copy = cache->private_copy();
  if (copy == nullptr) return;
  if (copy->shared() || copy->size() != cache->size()) fail();
  cache.reset();  // the copy holds no file: it outlives the mapping
  walk(*copy, nullptr, budget);
}

// A text of `words` distinct words.
std::string text_of(int words, int salt) {
  std::string text;
  for (int w = 0; w < words; ++w) text += "word" + std::to_string(w * 7 + salt) + " ";
  return text;
}

// Writes the seed corpus into `out`: caches of a few small states, each after its flags.
void write_seeds(const std::string& out) {
  QuadgramScratch scratch;
  std::vector<QuadgramFilter> filters;  // outlive the states
  const FileIdentity old{1, 0, 0, kWritten - 100 * kSecond, kWritten - 90 * kSecond};
  uint64_t inode = 10;
  auto put_text = [&](IndexState& st, const std::string& rel, const std::string& text) {
    filters.push_back(QuadgramFilter::build(text, scratch));
    FileIdentity id = old;
    id.inode = inode++;
    id.size = text.size();
    st.put_file(rel, FileReading{KnownContent{KnownContent::Kind::kNoMatch, text.size()}, id,
                                 st.store.add(filters.back().view())});
  };
  auto put_other = [&](IndexState& st, const std::string& rel, KnownContent::Kind kind,
                       uint64_t size) {
    FileIdentity id = old;
    id.inode = inode++;
    id.size = size;
    st.put_file(rel, FileReading{KnownContent{kind, size}, id, FilterView{}});
  };
  auto put_dir = [&](IndexState& st, const std::string& rel) {
    IndexedDir& d = st.dirs[rel];
    d.device = 1;
    d.inode = inode++;
    if (!rel.empty()) st.dirs[parent_of(rel)].children[name_of(rel)] = DirChild::kDir;
  };
  auto seed = [&](const std::string& name, uint8_t flags, const IndexState& st) {
    std::string bytes(1, static_cast<char>(flags));
    bytes += encode_cache(st, kDir, kWritten);
    ::close(write_file(out + "/" + name, bytes));
  };

  IndexState empty;
  seed("empty", 0, empty);

  IndexState small;
  put_dir(small, "");
  put_dir(small, "a");
  small.dirs[""].children["top"] = DirChild::kFile;
  small.dirs[""].children["skipped"] = DirChild::kUnlisted;
  small.dirs["a"].children["x.txt"] = DirChild::kFile;
  small.dirs["a"].children["blob"] = DirChild::kFile;
  small.dirs["a"].children["unread"] = DirChild::kFile;
  put_text(small, "a/x.txt", "a needle in the text\n");
  put_other(small, "a/blob", KnownContent::Kind::kBinary, 9);
  put_other(small, "top", KnownContent::Kind::kHuge, 6000000);
  seed("small", 0, small);
  seed("small-deferred", 2 | 4, small);
  seed("small-unsealed", 1, small);
  seed("small-private", 8, small);
  seed("small-laid-out", 16, small);

  // Filters of several sizes, in nested directories.
  IndexState texts;
  put_dir(texts, "");
  put_dir(texts, "src");
  put_dir(texts, "src/deep");
  put_dir(texts, "src/deep/er");
  for (int k = 0; k < 4; ++k) {
    const std::string name = "t" + std::to_string(k) + ".c";
    texts.dirs["src"].children[name] = DirChild::kFile;
    put_text(texts, "src/" + name, text_of(20 << k, k));
  }
  texts.dirs["src/deep"].children["d.h"] = DirChild::kFile;
  put_text(texts, "src/deep/d.h", "#pragma once\n");
  texts.dirs["src/deep/er"].children["e.bin"] = DirChild::kFile;
  put_other(texts, "src/deep/er/e.bin", KnownContent::Kind::kBinary, 4096);
  seed("texts", 0, texts);
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = std::getenv("KELVANE_CACHE_FUZZ_SEEDS")) {
    write_seeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  fuzz_one(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), (flags & 1) != 0,
           (flags & 2) != 0, (flags & 4) != 0 ? 0 : kRacyMarginNs, (flags & 8) != 0,
           (flags & 16) != 0);
  return 0;
}
