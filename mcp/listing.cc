/*
 * Lays out the index's catalog in a sealed memory file and answers directory lookups from it
 * through a read-only mapping. The file holds a header, then records for directories, entries and
 * subtree totals, a hash table from path to directory, and the names. Since it cannot change once
 * sealed, later changes travel in a separate byte string, the overlay, which open decodes and lays
 * over the mapping. Directory numbers below the catalog's count mean its own records, and those
 * from there on mean overlay directories. A caller gets a number from find or from a listed entry
 * and passes it to list or totals.
 */
#include "listing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalog_format.h"
#include "tree_listing.h"

namespace kelvane::mcp {

using namespace catalog_format;

namespace {

// Copies bytes instead of storing through a cast pointer, so the offset need not be aligned for T.
template <typename T>
void put(std::string& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}
template <typename T>
void put(char* out, size_t at, T value) {
  std::memcpy(out + at, &value, sizeof value);
}
// Bytes go out in the machine's own order and without padding, to be taken back by Reader::take
// with the same type.
template <typename T>
void append(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads values from a byte string, refusing to go past its end.
struct Reader {
  std::string_view in;
  // Once false it stays false, and each later take gives zero or nothing. A caller can thus read
  // several values and test once, before it relies on them.
  bool ok = true;
  template <typename T>
  T take() {
    if (!ok || in.size() < sizeof(T)) {
      ok = false;
      return T{};
    }
    T value = record_at<T>(in.data(), 0);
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

// Keeps a byte from outside the enumeration from being cast to a kind; kHuge is taken as the
// highest.
bool valid_kind(uint8_t kind) { return kind <= static_cast<uint8_t>(KnownContent::Kind::kHuge); }

// Each directory's parent (kUnlisted for none) and the totals of its subtree as the built-in
// rules keep it (nullopt where a kept file's reading is unknown or a kept directory unlisted).
// A directory is taken as the child of the one that lists it only when its number is larger
// (the index numbers directories in the order of their paths); any other reference leaves the
// totals of the directory listing it unknown.
void subtree_totals(const std::vector<CatalogDirectory>& dirs, std::vector<uint32_t>& parents,
                    std::vector<std::optional<ListedTotals>>& totals) {
  const size_t n = dirs.size();
  parents.assign(n, TreeListing::kUnlisted);
  totals.assign(n, std::nullopt);
  // From the last directory to the first, so a child's totals are ready when its parent is summed:
  // with "" as 0, "a" as 1 and "a/b" as 2, directory 2 is added into 1 and then 1 into 0.
  for (size_t k = n; k-- > 0;) {
    ListedTotals sum;
    bool known = true;
    for (const CatalogEntry& e : dirs[k].entries) {
      // Parents are noted for every listed directory, even an ignored one or after the sum has
      // become unknown, because mark_changed climbs by them.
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
        // Unknown totals spread upward: the directory that keeps this one gets none either, and so
        // on to the top.
        known = false;
      }
    }
    if (known) totals[k] = sum;
  }
}

}  // namespace

int seal_catalog(const std::vector<CatalogDirectory>& dirs) {
  size_t entries = 0;
  size_t names = 0;
  for (const CatalogDirectory& d : dirs) {
    entries += d.entries.size();
    names += d.path.size();
    for (const CatalogEntry& e : d.entries) names += e.name.size();
  }
  // Name offsets, entry numbers and counts are stored in 32 bits, and a slot holds a directory's
  // number plus one, so larger trees get no catalog.
  if (names > UINT32_MAX || entries > UINT32_MAX - 1 || dirs.size() > UINT32_MAX - 1) return -1;
  // A power of two, so that a mask can stand for the remainder, and at least twice the number of
  // directories, so that probing always meets an empty slot. Ten directories need 20 and get 32.
  uint64_t slots = 16;
  while (slots < dirs.size() * 2) slots *= 2;
  CatalogHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.dirs = dirs.size();
  header.entries = entries;
  header.slots = slots;
  // The sections follow one another without gaps, each offset being the one before plus that
  // section's size.
  header.dirs_at = sizeof(CatalogHeader);
  header.entries_at = header.dirs_at + dirs.size() * sizeof(DirRecord);
  header.totals_at = header.entries_at + entries * sizeof(EntryRecord);
  header.slots_at = header.totals_at + dirs.size() * sizeof(TotalsRecord);
  header.names_at = header.slots_at + slots * sizeof(Slot);
  // Written in place, through a mapping of the new file (zeros to begin with).
  const size_t size = header.names_at + names;
  // Without MFD_ALLOW_SEALING the seals below would be refused.
  const int fd = ::memfd_create("kelvane-index-listing", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Starts as failed so that an ftruncate that fails takes the same way out as a failed mapping.
  void* mapped = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  char* const out = static_cast<char*>(mapped);
  put(out, 0, header);
  std::vector<uint32_t> parents;
  std::vector<std::optional<ListedTotals>> totals;
  subtree_totals(dirs, parents, totals);
  // Unknown totals are written as zeros without kTotalsKnown; the flag tells them from a subtree
  // that holds nothing.
  for (size_t k = 0; k < dirs.size(); ++k) {
    const ListedTotals t = totals[k].value_or(ListedTotals{});
    put(out, header.totals_at + k * sizeof(TotalsRecord),
        TotalsRecord{t.scanned, t.bytes, t.binary, t.huge, parents[k],
                     totals[k] ? kTotalsKnown : 0});
  }
  // Both counters run on across all directories, so each directory's entries directly follow those
  // of the one before, which directory_firsts requires.
  size_t name_at = 0;
  size_t entry = 0;
  for (size_t k = 0; k < dirs.size(); ++k) {
    const CatalogDirectory& d = dirs[k];
    put(out, header.dirs_at + k * sizeof(DirRecord),
        DirRecord{d.device, d.inode, static_cast<uint32_t>(entry),
                  static_cast<uint32_t>(d.entries.size()), static_cast<uint32_t>(name_at),
                  static_cast<uint32_t>(d.path.size())});
    std::memcpy(out + header.names_at + name_at, d.path.data(), d.path.size());
    name_at += d.path.size();
    for (uint64_t i = path_hash(d.path) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      const size_t slot_at = header.slots_at + i * sizeof(Slot);
      // Zero marks an empty slot, which the new file's zeros provide; hence the number is stored
      // plus one. A taken slot sends the search to the next, wrapping at the end, and find repeats
      // the same steps.
      if (record_at<Slot>(out, slot_at) == 0) {
        put(out, slot_at, static_cast<Slot>(k + 1));
        break;
      }
    }
    for (const CatalogEntry& e : d.entries) {
      EntryRecord r{};
      // Zero bytes also stand for unknown contents, so a reader has to go by kEntryKnown.
      r.bytes = e.known ? e.known->bytes : 0;
      r.name_at = static_cast<uint32_t>(name_at);
      r.dir = e.dir;
      // The length is capped to its 16-bit field, while all bytes of the name are stored and
      // counted, so the offsets after it still hold.
      r.name_length = static_cast<uint16_t>(std::min<size_t>(e.name.size(), 65535));
      r.flags =
          static_cast<uint8_t>((e.directory ? kEntryDirectory : 0) | (e.known ? kEntryKnown : 0));
      r.kind = e.known ? static_cast<uint8_t>(e.known->kind) : 0;
      put(out, header.entries_at + entry * sizeof(EntryRecord), r);
      std::memcpy(out + header.names_at + name_at, e.name.data(), e.name.size());
      name_at += e.name.size();
      ++entry;
    }
  }
  // No writable mapping may be left for the seal against writing.
  ::munmap(mapped, size);
  // Sealed: nothing, in this process or another, can change it once a search has mapped it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  // Above the descriptors a search process is given (0 to 4), so that handing it over as
  // descriptor 4 never overwrites another descriptor handed over before it.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 16);
  ::close(fd);
  // Is -1 when the duplication fails, like the other failures.
  return high;
}

// Each list and each string is preceded by its count, and MappedListing::open takes the values in
// this same order and with these widths. The two have to be changed together, as nothing in the
// bytes names a field.
std::string encode_overlay(const std::vector<CatalogDirectory>& dirs,
                           const std::vector<uint32_t>& removed,
                           const std::vector<uint32_t>& must_read, bool names_checked) {
  std::string out;
  append<uint32_t>(out, static_cast<uint32_t>(dirs.size()));
  for (const CatalogDirectory& d : dirs) {
    append<uint32_t>(out, d.replaces);
    append<uint64_t>(out, d.device);
    append<uint64_t>(out, d.inode);
    append<uint32_t>(out, static_cast<uint32_t>(d.path.size()));
    out += d.path;
    append<uint32_t>(out, static_cast<uint32_t>(d.entries.size()));
    for (const CatalogEntry& e : d.entries) {
      append<uint8_t>(out, static_cast<uint8_t>((e.directory ? kEntryDirectory : 0) |
                                                (e.known ? kEntryKnown : 0)));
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

// Each directory's first entry, and the number of entries after the last one, when the
// directories' entries follow one another and every directory comes after its parent (as
// seal_catalog lays them out); empty otherwise (the catalog then gives no totals).
std::vector<uint32_t> directory_firsts(const char* base, const CatalogHeader& h) {
  // Directories with 3, 0 and 2 entries give 0, 3, 3, 5: an empty one shares its first entry with
  // the next, and the last value is the total.
  std::vector<uint32_t> first(h.dirs + 1);
  uint64_t next = 0;
  for (uint64_t k = 0; k < h.dirs; ++k) {
    const DirRecord d = record_at<DirRecord>(base, h.dirs_at + k * sizeof(DirRecord));
    if (d.first_entry != next) return {};
    first[k] = static_cast<uint32_t>(next);
    next += d.entry_count;
    const uint32_t parent =
        record_at<TotalsRecord>(base, h.totals_at + k * sizeof(TotalsRecord)).parent;
    // A parent with a smaller number than its child makes every climb in mark_changed go strictly
    // downward.
    if (parent != TreeListing::kUnlisted && parent >= k) return {};
  }
  if (next != h.entries) return {};
  first[h.dirs] = static_cast<uint32_t>(next);
  return first;
}

// The catalog mapped by premap, taken by open, with its directories' first entries.
struct Premapped {
  // The descriptor is kept so that open can tell whether the mapping is of the catalog it was
  // given; -1 means that nothing is mapped.
  int fd = -1;
  void* base = nullptr;
  size_t size = 0;
  std::vector<uint32_t> firsts;
};
// One for the whole process, and not guarded by a lock.
Premapped premapped;

// The size of the catalog at `fd`: nullopt unless it is sealed against writing and shrinking
// (as seal_catalog leaves it) and holds at least a header.
std::optional<size_t> sealed_catalog_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(CatalogHeader)))
    return std::nullopt;
  // The call fails on a descriptor that does not support seals. The seal against shrinking matters
  // as much as the one against writing: reading a mapping beyond a shortened file's end kills the
  // process with SIGBUS.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_WRITE) == 0 || (seals & F_SEAL_SHRINK) == 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(st.st_size);
}

}  // namespace

// Does in advance the work of open that needs only the catalog: mapping, loading pages and
// computing the first entries. On any failure it leaves nothing behind, and open then maps the
// file itself.
void MappedListing::premap(int fd) {
  const std::optional<size_t> sealed = sealed_catalog_size(fd);
  if (!sealed) return;
  const size_t size = *sealed;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return;
  // Volatile keeps the compiler from dropping reads whose values go unused; one read in each page
  // is enough to have it mapped.
  const volatile char* bytes = static_cast<const char*>(mapped);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page > 0 ? page : 4096)) {
    (void)bytes[at];
  }
  const char* base = static_cast<const char*>(mapped);
  const std::optional<CatalogHeader> header = read_catalog_header(base, size);
  // A bad header leaves the first entries empty; open reads the header again and refuses the
  // catalog itself.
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
  const std::optional<CatalogHeader> header = read_catalog_header(l->base_, size);
  if (!header) {
    // Forgotten before it is unmapped, or a later open with the same descriptor would take the
    // dead address.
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
  // A directory takes more than one byte, so a count above the text's length must be wrong.
  // Refusing it here avoids a huge allocation from a few bad bytes.
  if (!r.ok || count > overlay.size()) return nullptr;
  l->overlay_.resize(count);
  for (CatalogDirectory& d : l->overlay_) {
    d.replaces = r.take<uint32_t>();
    d.device = r.take<uint64_t>();
    d.inode = r.take<uint64_t>();
    d.path = std::string(r.bytes(r.take<uint32_t>()));
    const uint32_t entries = r.take<uint32_t>();
    // The same bound against what is left of the text. It also catches a failed read of any field
    // above, as those are not tested singly.
    if (!r.ok || entries > r.in.size()) return nullptr;
    d.entries.resize(entries);
    for (CatalogEntry& e : d.entries) {
      const uint8_t flags = r.take<uint8_t>();
      const uint8_t kind = r.take<uint8_t>();
      const uint64_t bytes = r.take<uint64_t>();
      e.dir = r.take<uint32_t>();
      e.name = std::string(r.bytes(r.take<uint32_t>()));
      e.directory = (flags & kEntryDirectory) != 0;
      if ((flags & kEntryKnown) != 0) {
        if (!valid_kind(kind)) return nullptr;
        e.known = KnownContent{static_cast<KnownContent::Kind>(kind), bytes};
      }
    }
  }
  // Overlay directories are numbered after the catalog's: with 100 in the catalog, the first in
  // the overlay is 100. An overlay entry may refer to either sort.
  const uint64_t all_dirs = l->dirs_ + l->overlay_.size();
  for (uint32_t k = 0; k < l->overlay_.size(); ++k) {
    const CatalogDirectory& d = l->overlay_[k];
    for (const CatalogEntry& e : d.entries) {
      if (e.directory && e.dir != kUnlisted && e.dir >= all_dirs) return nullptr;
    }
    l->overlay_by_path_[d.path] = k;
    if (d.replaces != kUnlisted) {
      if (d.replaces >= l->dirs_) return nullptr;
      // Lets list redirect the old number, which entries of unchanged directories still carry.
      l->replaced_[d.replaces] = k;
    }
  }
  l->removed_.assign(l->dirs_, false);
  const uint32_t removed = r.take<uint32_t>();
  // Testing the reader in the condition ends the loop at the first failed read, whatever the count
  // claims.
  for (uint32_t k = 0; r.ok && k < removed; ++k) {
    const uint32_t id = r.take<uint32_t>();
    if (id >= l->dirs_) return nullptr;
    l->removed_[id] = true;
  }
  l->must_read_.assign(l->entries_, false);
  const uint32_t must = r.take<uint32_t>();
  // Kept as a list besides the flags: list asks about one entry at a time, while mark_changed
  // walks only those named.
  std::vector<uint32_t> must_ids;
  for (uint32_t k = 0; r.ok && k < must; ++k) {
    const uint32_t id = r.take<uint32_t>();
    if (id >= l->entries_) return nullptr;
    l->must_read_[id] = true;
    must_ids.push_back(id);
  }
  const uint8_t names_checked = r.take<uint8_t>();
  // Bytes left over mean that the two sides disagree on the format, so the overlay is refused as a
  // whole.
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
  // Marks a directory and those above it, since each one's totals include it. The climb stops at a
  // directory already marked, whose ancestors were marked with it, or at a number that is no
  // catalog directory.
  auto mark = [this](uint64_t dir) {
    while (dir < dirs_ && !changed_[dir]) {
      changed_[dir] = true;
      dir = record_at<TotalsRecord>(base_, totals_at_ + dir * sizeof(TotalsRecord)).parent;
    }
  };
  for (const uint32_t k : must_read) {
    // The last directory whose first entry is at or before k (empty directories share it).
    const auto it = std::upper_bound(first.begin(), first.end() - 1, k);
    // With first entries 0, 3, 3, 5, entry 3 gives position 3, less one is directory 2; the empty
    // directory 1 is passed over. The closing total is left out of the search.
    mark(static_cast<uint64_t>(it - first.begin()) - 1);
  }
  // A changed directory spoils the stored totals above it too, as does a removed one below.
  for (const auto& [dir, at] : replaced_) mark(dir);
  for (uint64_t k = 0; k < dirs_; ++k) {
    if (removed_[k]) mark(k);
  }
  totals_usable_ = true;
}

std::optional<ListedTotals> MappedListing::totals(uint32_t dir) const {
  // Overlay directories have no stored totals, so they are refused along with the changed ones,
  // and the caller has to count for itself.
  if (!totals_usable_ || dir >= dirs_ || changed_[dir]) return std::nullopt;
  const TotalsRecord t =
      record_at<TotalsRecord>(base_, totals_at_ + uint64_t{dir} * sizeof(TotalsRecord));
  if ((t.flags & kTotalsKnown) == 0) return std::nullopt;
  return ListedTotals{t.scanned, t.bytes, t.binary, t.huge, names_checked_};
}

uint32_t MappedListing::find(std::string_view path, uint64_t device, uint64_t inode) const {
  // The overlay is asked first and its answer is final: when the device or inode differs, the
  // catalog's older record of the path is not tried.
  if (auto it = overlay_by_path_.find(path); it != overlay_by_path_.end()) {
    const CatalogDirectory& d = overlay_[it->second];
    return d.device == device && d.inode == inode ? static_cast<uint32_t>(dirs_ + it->second)
                                                  : kUnlisted;
  }
  const char* names = base_ + names_at_;
  for (uint64_t i = path_hash(path) & (slots_ - 1);; i = (i + 1) & (slots_ - 1)) {
    const Slot slot = record_at<Slot>(base_, slots_at_ + i * sizeof(Slot));
    // An empty slot means that the path is not in the table; a number beyond the directories
    // cannot be followed, so it ends the search as well.
    if (slot == 0 || slot > dirs_) return kUnlisted;
    const DirRecord d = record_at<DirRecord>(base_, dirs_at_ + (slot - 1) * sizeof(DirRecord));
    const uint64_t from = d.path_at, length = d.path_length;
    // Added in 64 bits, so that two large 32-bit values cannot wrap around and pass the test.
    if (from + length > size_ - names_at_) return kUnlisted;
    const std::string_view at(names + from, length);
    if (at != path) continue;
    // The path alone is not enough: another directory may have taken its place since the catalog
    // was written.
    if (removed_[slot - 1] || d.device != device || d.inode != inode) {
      return kUnlisted;
    }
    return slot - 1;
  }
}

void MappedListing::list(uint32_t dir,
                         const std::function<void(const ListedEntry&)>& on_entry) const {
  if (dir < dirs_) {
    // An unchanged parent still gives the catalog's number for a child listed anew, so the
    // overlay's version is substituted here.
    if (auto it = replaced_.find(dir); it != replaced_.end()) {
      dir = static_cast<uint32_t>(dirs_ + it->second);
    }
  }
  ListedEntry out;
  if (dir >= dirs_) {
    const uint64_t k = dir - dirs_;
    if (k >= overlay_.size()) return;
    for (const CatalogEntry& e : overlay_[k].entries) {
      out.name = e.name;
      out.directory = e.directory;
      out.known = e.known;
      out.dir = e.dir;
      on_entry(out);
    }
    return;
  }
  const DirRecord d = record_at<DirRecord>(base_, dirs_at_ + uint64_t{dir} * sizeof(DirRecord));
  const uint64_t first = d.first_entry;
  const uint64_t count = d.entry_count;
  // A range reaching past the entry records yields no entries at all, whereas a single bad name
  // below is skipped alone.
  if (first + count > entries_) return;
  const char* names = base_ + names_at_;
  const uint64_t names_size = size_ - names_at_;
  for (uint64_t k = first; k < first + count; ++k) {
    const EntryRecord e = record_at<EntryRecord>(base_, entries_at_ + k * sizeof(EntryRecord));
    const uint64_t at = e.name_at, length = e.name_length;
    if (at + length > names_size) continue;
    out.name = std::string_view(names + at, length);
    out.directory = (e.flags & kEntryDirectory) != 0;
    out.dir = e.dir;
    // A directory number outside the listing leaves that directory to the disk.
    if (out.directory && out.dir >= dirs_) out.dir = kUnlisted;
    // For an entry marked as must-read the stored contents are withheld, which leaves the file to
    // be read by the search.
    if (!out.directory && (e.flags & kEntryKnown) != 0 && valid_kind(e.kind) && !must_read_[k]) {
      out.known = KnownContent{static_cast<KnownContent::Kind>(e.kind), e.bytes};
    } else {
      // The same object serves every entry, so without this a file would inherit the contents
      // known of the one before.
      out.known.reset();
    }
    on_entry(out);
  }
}

}  // namespace kelvane::mcp
