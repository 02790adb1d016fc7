#include "listing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tree_listing.h"

namespace kelvane::mcp {

namespace {

// The catalog: a header, the directory records, the entry records, each directory's parent
// and subtree totals, a hash table of the directories' paths (open addressing, directory number
// + 1 per slot) and the names.
constexpr char kMagic[8] = {'K', 'V', 'L', 'I', 'S', 'T', '0', '2'};
constexpr size_t kHeader = 72;        // magic, dirs, entries, slots, five offsets
constexpr size_t kDirRecord = 32;     // device, inode, first entry, entry count, path at, length
constexpr size_t kEntryRecord = 24;   // bytes, name at, dir, name length, flags, kind, unused
constexpr size_t kTotalsRecord = 40;  // scanned, bytes, binary, huge, parent, flags
constexpr uint8_t kDirectory = 1;
constexpr uint8_t kKnown = 2;
constexpr uint32_t kTotalsKnown = 1;

template <typename T>
void put(std::string& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}
template <typename T>
void append(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <typename T>
T get(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint64_t path_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// Reads values from a byte string, refusing to go past its end.
struct Reader {
  std::string_view in;
  bool ok = true;
  template <typename T>
  T take() {
    if (!ok || in.size() < sizeof(T)) {
      ok = false;
      return T{};
    }
    T value = get<T>(in.data());
    in.remove_prefix(sizeof(T));
    return value;
  }
  std::string_view bytes(size_t n) {
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string_view out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

bool valid_kind(uint8_t kind) { return kind <= static_cast<uint8_t>(KnownContent::Kind::kHuge); }

// Each directory's parent (kUnlisted for none) and the totals of its subtree as the built-in
// rules keep it (nullopt where a kept file's reading is unknown or a kept directory unlisted).
// A directory is taken as the child of the one that lists it only when its number is larger
// (the index numbers directories in the order of their paths); any other reference leaves the
// totals of the directory listing it unknown.
void subtree_totals(const std::vector<ListingDirectory>& dirs, std::vector<uint32_t>& parents,
                    std::vector<std::optional<ListedTotals>>& totals) {
  const size_t n = dirs.size();
  parents.assign(n, TreeListing::kUnlisted);
  totals.assign(n, std::nullopt);
  for (size_t k = n; k-- > 0;) {
    ListedTotals sum;
    bool known = true;
    for (const ListingEntry& e : dirs[k].entries) {
      if (e.directory && e.dir != TreeListing::kUnlisted && e.dir > k && e.dir < n) {
        parents[e.dir] = static_cast<uint32_t>(k);
      }
      if (!known || !kept_by_builtin_rules(e.name)) continue;
      if (!e.directory) {
        if (e.known) {
          count_listed_file(sum, *e.known);
        } else {
          known = false;
        }
      } else if (e.dir != TreeListing::kUnlisted && e.dir > k && e.dir < n && totals[e.dir]) {
        const ListedTotals& below = *totals[e.dir];
        sum.scanned += below.scanned;
        sum.bytes += below.bytes;
        sum.binary += below.binary;
        sum.huge += below.huge;
      } else {
        known = false;
      }
    }
    if (known) totals[k] = sum;
  }
}

}  // namespace

int write_catalog(const std::vector<ListingDirectory>& dirs) {
  size_t entries = 0;
  size_t names = 0;
  for (const ListingDirectory& d : dirs) {
    entries += d.entries.size();
    names += d.path.size();
    for (const ListingEntry& e : d.entries) names += e.name.size();
  }
  if (names > UINT32_MAX || entries > UINT32_MAX - 1 || dirs.size() > UINT32_MAX - 1) return -1;
  uint64_t slots = 16;
  while (slots < dirs.size() * 2) slots *= 2;
  const size_t dirs_at = kHeader;
  const size_t entries_at = dirs_at + dirs.size() * kDirRecord;
  const size_t totals_at = entries_at + entries * kEntryRecord;
  const size_t slots_at = totals_at + dirs.size() * kTotalsRecord;
  const size_t names_at = slots_at + slots * 4;
  std::string out(names_at + names, '\0');
  std::memcpy(out.data(), kMagic, 8);
  put<uint64_t>(out, 8, dirs.size());
  put<uint64_t>(out, 16, entries);
  put<uint64_t>(out, 24, slots);
  put<uint64_t>(out, 32, dirs_at);
  put<uint64_t>(out, 40, entries_at);
  put<uint64_t>(out, 48, slots_at);
  put<uint64_t>(out, 56, names_at);
  put<uint64_t>(out, 64, totals_at);
  std::vector<uint32_t> parents;
  std::vector<std::optional<ListedTotals>> totals;
  subtree_totals(dirs, parents, totals);
  for (size_t k = 0; k < dirs.size(); ++k) {
    const size_t at = totals_at + k * kTotalsRecord;
    const ListedTotals t = totals[k].value_or(ListedTotals{});
    put<uint64_t>(out, at, t.scanned);
    put<uint64_t>(out, at + 8, t.bytes);
    put<uint64_t>(out, at + 16, t.binary);
    put<uint64_t>(out, at + 24, t.huge);
    put<uint32_t>(out, at + 32, parents[k]);
    put<uint32_t>(out, at + 36, totals[k] ? kTotalsKnown : 0);
  }
  size_t name_at = 0;
  size_t entry = 0;
  for (size_t k = 0; k < dirs.size(); ++k) {
    const ListingDirectory& d = dirs[k];
    const size_t at = dirs_at + k * kDirRecord;
    put<uint64_t>(out, at, d.device);
    put<uint64_t>(out, at + 8, d.inode);
    put<uint32_t>(out, at + 16, static_cast<uint32_t>(entry));
    put<uint32_t>(out, at + 20, static_cast<uint32_t>(d.entries.size()));
    put<uint32_t>(out, at + 24, static_cast<uint32_t>(name_at));
    put<uint32_t>(out, at + 28, static_cast<uint32_t>(d.path.size()));
    std::memcpy(out.data() + names_at + name_at, d.path.data(), d.path.size());
    name_at += d.path.size();
    for (uint64_t i = path_hash(d.path) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      if (get<uint32_t>(out.data() + slots_at + i * 4) == 0) {
        put<uint32_t>(out, slots_at + i * 4, static_cast<uint32_t>(k + 1));
        break;
      }
    }
    for (const ListingEntry& e : d.entries) {
      const size_t e_at = entries_at + entry * kEntryRecord;
      put<uint64_t>(out, e_at, e.known ? e.known->bytes : 0);
      put<uint32_t>(out, e_at + 8, static_cast<uint32_t>(name_at));
      put<uint32_t>(out, e_at + 12, e.dir);
      put<uint16_t>(out, e_at + 16, static_cast<uint16_t>(std::min<size_t>(e.name.size(), 65535)));
      put<uint8_t>(out, e_at + 18,
                   static_cast<uint8_t>((e.directory ? kDirectory : 0) | (e.known ? kKnown : 0)));
      put<uint8_t>(out, e_at + 19, e.known ? static_cast<uint8_t>(e.known->kind) : 0);
      std::memcpy(out.data() + names_at + name_at, e.name.data(), e.name.size());
      name_at += e.name.size();
      ++entry;
    }
  }
  const int fd = ::memfd_create("kelvane-index-listing", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  // Sealed: nothing, in this process or another, can change it once a search has mapped it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  // Above the descriptors a search process is given (0 to 4), so that handing it over as
  // descriptor 4 never overwrites another descriptor handed over before it.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
  ::close(fd);
  return high;
}

std::string encode_overlay(const std::vector<ListingDirectory>& dirs,
                           const std::vector<uint32_t>& removed,
                           const std::vector<uint32_t>& must_read, bool names_checked) {
  std::string out;
  append<uint32_t>(out, static_cast<uint32_t>(dirs.size()));
  for (const ListingDirectory& d : dirs) {
    append<uint32_t>(out, d.replaces);
    append<uint64_t>(out, d.device);
    append<uint64_t>(out, d.inode);
    append<uint32_t>(out, static_cast<uint32_t>(d.path.size()));
    out += d.path;
    append<uint32_t>(out, static_cast<uint32_t>(d.entries.size()));
    for (const ListingEntry& e : d.entries) {
      append<uint8_t>(
          out, static_cast<uint8_t>((e.directory ? kDirectory : 0) | (e.known ? kKnown : 0)));
      append<uint8_t>(out, e.known ? static_cast<uint8_t>(e.known->kind) : 0);
      append<uint64_t>(out, e.known ? e.known->bytes : 0);
      append<uint32_t>(out, e.dir);
      append<uint32_t>(out, static_cast<uint32_t>(e.name.size()));
      out += e.name;
    }
  }
  append<uint32_t>(out, static_cast<uint32_t>(removed.size()));
  for (uint32_t id : removed) append<uint32_t>(out, id);
  append<uint32_t>(out, static_cast<uint32_t>(must_read.size()));
  for (uint32_t id : must_read) append<uint32_t>(out, id);
  append<uint8_t>(out, names_checked ? 1 : 0);
  return out;
}

namespace {

// The catalog's header, as far as it is consistent with the catalog's size.
struct Header {
  uint64_t dirs = 0, entries = 0, slots = 0;
  size_t dirs_at = 0, entries_at = 0, slots_at = 0, names_at = 0, totals_at = 0;
};

std::optional<Header> read_header(const char* base, size_t size) {
  Header h;
  h.dirs = get<uint64_t>(base + 8);
  h.entries = get<uint64_t>(base + 16);
  h.slots = get<uint64_t>(base + 24);
  h.dirs_at = get<uint64_t>(base + 32);
  h.entries_at = get<uint64_t>(base + 40);
  h.slots_at = get<uint64_t>(base + 48);
  h.names_at = get<uint64_t>(base + 56);
  h.totals_at = get<uint64_t>(base + 64);
  const bool sane = std::memcmp(base, kMagic, 8) == 0 && h.dirs < UINT32_MAX &&
                    h.entries < UINT32_MAX && h.slots >= 16 && (h.slots & (h.slots - 1)) == 0 &&
                    h.slots <= size && h.dirs < h.slots && h.dirs_at == kHeader &&
                    h.entries_at == h.dirs_at + h.dirs * kDirRecord &&
                    h.totals_at == h.entries_at + h.entries * kEntryRecord &&
                    h.slots_at == h.totals_at + h.dirs * kTotalsRecord &&
                    h.names_at == h.slots_at + h.slots * 4 && h.names_at <= size;
  if (!sane) return std::nullopt;
  return h;
}

// Each directory's first entry, and the number of entries after the last one, when the
// directories' entries follow one another and every directory comes after its parent (as
// write_catalog lays them out); empty otherwise (the catalog then gives no totals).
std::vector<uint32_t> directory_firsts(const char* base, const Header& h) {
  std::vector<uint32_t> first(h.dirs + 1);
  uint64_t next = 0;
  for (uint64_t k = 0; k < h.dirs; ++k) {
    const char* d = base + h.dirs_at + k * kDirRecord;
    if (get<uint32_t>(d + 16) != next) return {};
    first[k] = static_cast<uint32_t>(next);
    next += get<uint32_t>(d + 20);
    const uint32_t parent = get<uint32_t>(base + h.totals_at + k * kTotalsRecord + 32);
    if (parent != TreeListing::kUnlisted && parent >= k) return {};
  }
  if (next != h.entries) return {};
  first[h.dirs] = static_cast<uint32_t>(next);
  return first;
}

// The catalog mapped by premap, taken by open, with its directories' first entries.
struct Premapped {
  int fd = -1;
  void* base = nullptr;
  size_t size = 0;
  std::vector<uint32_t> firsts;
};
Premapped premapped;

// The size of the catalog at `fd`: nullopt unless it is sealed against writing and shrinking
// (as write_catalog leaves it) and holds at least a header.
std::optional<size_t> sealed_catalog_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader)) return std::nullopt;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0 || (seals & F_SEAL_SHRINK) == 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(st.st_size);
}

}  // namespace

void MappedListing::premap(int fd) {
  const std::optional<size_t> sealed = sealed_catalog_size(fd);
  if (!sealed) return;
  const size_t size = *sealed;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return;
  const volatile char* bytes = static_cast<const char*>(mapped);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page > 0 ? page : 4096)) {
    (void)bytes[at];
  }
  const char* base = static_cast<const char*>(mapped);
  const std::optional<Header> header = read_header(base, size);
  premapped = Premapped{fd, mapped, size,
                        header ? directory_firsts(base, *header) : std::vector<uint32_t>{}};
}

std::shared_ptr<const MappedListing> MappedListing::open(int fd, std::string_view overlay) {
  const std::optional<size_t> sealed = sealed_catalog_size(fd);
  if (!sealed) return nullptr;
  const size_t size = *sealed;
  // The contents cannot have changed since premap: writes are sealed off.
  void* mapped = premapped.fd == fd && premapped.size == size
                     ? premapped.base
                     : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  std::shared_ptr<MappedListing> l(new MappedListing());
  l->base_ = static_cast<const char*>(mapped);
  l->size_ = size;
  const std::optional<Header> header = read_header(l->base_, size);
  if (!header) {
    if (mapped == premapped.base) premapped = Premapped{};
    ::munmap(mapped, size);
    return nullptr;
  }
  l->dirs_ = header->dirs;
  l->entries_ = header->entries;
  l->slots_ = header->slots;
  l->dirs_at_ = header->dirs_at;
  l->entries_at_ = header->entries_at;
  l->slots_at_ = header->slots_at;
  l->names_at_ = header->names_at;
  l->totals_at_ = header->totals_at;
  // Records are checked as they are read (see list and find).
  Reader r{overlay};
  const uint32_t count = r.take<uint32_t>();
  if (!r.ok || count > overlay.size()) return nullptr;
  l->overlay_.resize(count);
  for (ListingDirectory& d : l->overlay_) {
    d.replaces = r.take<uint32_t>();
    d.device = r.take<uint64_t>();
    d.inode = r.take<uint64_t>();
    d.path = std::string(r.bytes(r.take<uint32_t>()));
    const uint32_t entries = r.take<uint32_t>();
    if (!r.ok || entries > r.in.size()) return nullptr;
    d.entries.resize(entries);
    for (ListingEntry& e : d.entries) {
      const uint8_t flags = r.take<uint8_t>();
      const uint8_t kind = r.take<uint8_t>();
      const uint64_t bytes = r.take<uint64_t>();
      e.dir = r.take<uint32_t>();
      e.name = std::string(r.bytes(r.take<uint32_t>()));
      e.directory = (flags & kDirectory) != 0;
      if ((flags & kKnown) != 0) {
        if (!valid_kind(kind)) return nullptr;
        e.known = KnownContent{static_cast<KnownContent::Kind>(kind), bytes};
      }
    }
  }
  const uint64_t all_dirs = l->dirs_ + l->overlay_.size();
  for (uint32_t k = 0; k < l->overlay_.size(); ++k) {
    const ListingDirectory& d = l->overlay_[k];
    for (const ListingEntry& e : d.entries) {
      if (e.directory && e.dir != kUnlisted && e.dir >= all_dirs) return nullptr;
    }
    l->overlay_by_path_[d.path] = k;
    if (d.replaces != kUnlisted) {
      if (d.replaces >= l->dirs_) return nullptr;
      l->replaced_[d.replaces] = k;
    }
  }
  l->removed_.assign(l->dirs_, false);
  const uint32_t removed = r.take<uint32_t>();
  for (uint32_t k = 0; r.ok && k < removed; ++k) {
    const uint32_t id = r.take<uint32_t>();
    if (id >= l->dirs_) return nullptr;
    l->removed_[id] = true;
  }
  l->must_read_.assign(l->entries_, false);
  const uint32_t must = r.take<uint32_t>();
  std::vector<uint32_t> must_ids;
  for (uint32_t k = 0; r.ok && k < must; ++k) {
    const uint32_t id = r.take<uint32_t>();
    if (id >= l->entries_) return nullptr;
    l->must_read_[id] = true;
    must_ids.push_back(id);
  }
  const uint8_t names_checked = r.take<uint8_t>();
  if (!r.ok || !r.in.empty() || names_checked > 1) return nullptr;
  l->names_checked_ = names_checked == 1;
  l->mark_changed(mapped == premapped.base ? premapped.firsts : directory_firsts(l->base_, *header),
                  must_ids);
  return l;
}

void MappedListing::mark_changed(const std::vector<uint32_t>& first,
                                 const std::vector<uint32_t>& must_read) {
  if (first.size() != dirs_ + 1) return;  // a catalog laid out otherwise: no totals
  changed_.assign(dirs_, false);
  auto mark = [this](uint64_t dir) {
    while (dir < dirs_ && !changed_[dir]) {
      changed_[dir] = true;
      dir = get<uint32_t>(base_ + totals_at_ + dir * kTotalsRecord + 32);
    }
  };
  for (const uint32_t k : must_read) {
    // The last directory whose first entry is at or before k (empty directories share it).
    const auto it = std::upper_bound(first.begin(), first.end() - 1, k);
    mark(static_cast<uint64_t>(it - first.begin()) - 1);
  }
  for (const auto& [dir, at] : replaced_) mark(dir);
  for (uint64_t k = 0; k < dirs_; ++k) {
    if (removed_[k]) mark(k);
  }
  totals_usable_ = true;
}

std::optional<ListedTotals> MappedListing::totals(uint32_t dir) const {
  if (!totals_usable_ || dir >= dirs_ || changed_[dir]) return std::nullopt;
  const char* t = base_ + totals_at_ + uint64_t{dir} * kTotalsRecord;
  if ((get<uint32_t>(t + 36) & kTotalsKnown) == 0) return std::nullopt;
  return ListedTotals{get<uint64_t>(t), get<uint64_t>(t + 8), get<uint64_t>(t + 16),
                      get<uint64_t>(t + 24), names_checked_};
}

uint32_t MappedListing::find(std::string_view path, uint64_t device, uint64_t inode) const {
  if (auto it = overlay_by_path_.find(path); it != overlay_by_path_.end()) {
    const ListingDirectory& d = overlay_[it->second];
    return d.device == device && d.inode == inode ? static_cast<uint32_t>(dirs_ + it->second)
                                                  : kUnlisted;
  }
  const char* names = base_ + names_at_;
  for (uint64_t i = path_hash(path) & (slots_ - 1);; i = (i + 1) & (slots_ - 1)) {
    const uint32_t slot = get<uint32_t>(base_ + slots_at_ + i * 4);
    if (slot == 0 || slot > dirs_) return kUnlisted;
    const char* d = base_ + dirs_at_ + (slot - 1) * kDirRecord;
    const uint64_t from = get<uint32_t>(d + 24), length = get<uint32_t>(d + 28);
    if (from + length > size_ - names_at_) return kUnlisted;
    const std::string_view at(names + from, length);
    if (at != path) continue;
    if (removed_[slot - 1] || get<uint64_t>(d) != device || get<uint64_t>(d + 8) != inode) {
      return kUnlisted;
    }
    return slot - 1;
  }
}

void MappedListing::list(uint32_t dir,
                         const std::function<void(const ListedEntry&)>& on_entry) const {
  if (dir < dirs_) {
    if (auto it = replaced_.find(dir); it != replaced_.end()) {
      dir = static_cast<uint32_t>(dirs_ + it->second);
    }
  }
  ListedEntry out;
  if (dir >= dirs_) {
    const uint64_t k = dir - dirs_;
    if (k >= overlay_.size()) return;
    for (const ListingEntry& e : overlay_[k].entries) {
      out.name = e.name;
      out.directory = e.directory;
      out.known = e.known;
      out.dir = e.dir;
      on_entry(out);
    }
    return;
  }
  const char* d = base_ + dirs_at_ + uint64_t{dir} * kDirRecord;
  const uint64_t first = get<uint32_t>(d + 16);
  const uint64_t count = get<uint32_t>(d + 20);
  if (first + count > entries_) return;
  const char* names = base_ + names_at_;
  const uint64_t names_size = size_ - names_at_;
  for (uint64_t k = first; k < first + count; ++k) {
    const char* e = base_ + entries_at_ + k * kEntryRecord;
    const uint8_t flags = get<uint8_t>(e + 18);
    const uint64_t at = get<uint32_t>(e + 8), length = get<uint16_t>(e + 16);
    if (at + length > names_size) continue;
    out.name = std::string_view(names + at, length);
    out.directory = (flags & kDirectory) != 0;
    out.dir = get<uint32_t>(e + 12);
    // A directory number outside the listing leaves that directory to the disk.
    if (out.directory && out.dir >= dirs_) out.dir = kUnlisted;
    if (!out.directory && (flags & kKnown) != 0 && valid_kind(get<uint8_t>(e + 19)) &&
        !must_read_[k]) {
      out.known =
          KnownContent{static_cast<KnownContent::Kind>(get<uint8_t>(e + 19)), get<uint64_t>(e)};
    } else {
      out.known.reset();
    }
    on_entry(out);
  }
}

}  // namespace kelvane::mcp
