#include "index_plan.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "index_state.h"
#include "listing.h"
#include "platform/dir_walker.h"
#include "walker.h"

namespace kelvane::mcp {

OwnedFd::~OwnedFd() {
  if (fd >= 0) ::close(fd);
}

NameBits name_signature(std::string_view text) {
  auto folded = [](char c) -> uint64_t {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
  };
  NameBits bits{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return {~0ull, ~0ull, ~0ull, ~0ull};
    if (i == 0) continue;
    const uint64_t pair = folded(text[i - 1]) << 8 | folded(text[i]);
    const uint64_t bit = (pair * 0x9E3779B97F4A7C15ull) >> 56;
    bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return bits;
}

namespace {

NameBits operator|(const NameBits& a, const NameBits& b) {
  return {a[0] | b[0], a[1] | b[1], a[2] | b[2], a[3] | b[3]};
}

// True when `held` has every bit of `wanted`.
bool holds(const NameBits& held, const NameBits& wanted) {
  return ((wanted[0] & ~held[0]) | (wanted[1] & ~held[1]) | (wanted[2] & ~held[2]) |
          (wanted[3] & ~held[3])) == 0;
}

// The listing of the directory `d` at `rel` below the canonical directory `root`: a file's
// reading as known_of(name, position) gives it (names asked in increasing order; nullopt: to be
// read), a subdirectory the index lists as number_of(child_rel) numbers it.
CatalogDirectory listing_of(const std::string& root, const std::string& rel, const IndexedDir& d,
                            const auto& known_of, const auto& number_of) {
  CatalogDirectory out;
  out.path = full_of(root, rel);
  out.device = d.device;
  out.inode = d.inode;
  out.entries.reserve(d.children.size());
  uint32_t position = 0;
  for (const auto& [name, child] : d.children) {
    CatalogEntry e;
    e.name = name;
    if (child == DirChild::kFile) {
      e.known = known_of(name, position);
    } else {
      e.directory = true;
      if (child == DirChild::kDir) e.dir = number_of(join_rel(rel, name));
    }
    out.entries.push_back(std::move(e));
    ++position;
  }
  return out;
}

// Files a content search that also matches paths reads at most because their names may match.
constexpr size_t kMostNamedReads = 256;

// The whole-catalog plans whose files met their condition are kept for this many conditions.
constexpr size_t kConditionsKept = 64;

// A text that names `condition` (its parts, alternatives and keys, in order): equal texts, equal
// conditions.
std::string condition_key(const QuadgramCondition& condition) {
  std::string key;
  auto put = [&key](uint64_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put(condition.none ? 1 : 0);
  put(condition.all_of.size());
  for (const auto& any_of : condition.all_of) {
    put(any_of.size());
    for (const auto& all : any_of) {
      put(all.size());
      for (const uint64_t k : all) put(k);
    }
  }
  return key;
}

// Orders candidates by the address of their filters.
bool by_filter_address(const QuadgramCondition::Candidate& a,
                       const QuadgramCondition::Candidate& b) {
  return std::less<const uint64_t*>()(a.filter.words, b.filter.words);
}

// Blocks of the filter store are emptied when copies given up leave more than this share of its
// memory unused.
constexpr size_t kMostUnusedShare = 4;  // a quarter

}  // namespace

namespace {

// `by_address` and `rank` (see IndexState) of the catalog entries `listed`.
void order_by_address(const std::vector<IndexState::Listed>& listed,
                      std::vector<QuadgramCondition::Candidate>& by_address,
                      std::vector<uint32_t>& rank) {
  by_address.clear();
  for (uint32_t k = 0; k < listed.size(); ++k) {
    if (listed[k].filter.words != nullptr) by_address.push_back({k, listed[k].filter});
  }
  // Filters taken from one cache lie there in the order of the listing already.
  if (!std::is_sorted(by_address.begin(), by_address.end(), by_filter_address)) {
    std::sort(by_address.begin(), by_address.end(), by_filter_address);
  }
  rank.assign(listed.size(), kNoCatalogId);
  for (uint32_t r = 0; r < by_address.size(); ++r) rank[by_address[r].id] = r;
}

// Directories drafted between two looks at `go_on` (see draft_catalog).
constexpr size_t kDirsBetweenLooks = 64;

}  // namespace

void reorder_filters(IndexState& st) {
  order_by_address(st.listed, st.by_address, st.rank);
  st.met_by_condition.clear();
  st.conditions_met.clear();
}

// What draft_catalog makes of a state, for seal_draft and take_catalog.
struct CatalogDraft {
  std::vector<IndexedDir*> order;        // the directories, by catalog number
  std::vector<IndexedFile*> entry_file;  // by entry: the file it is (null: none)
  std::vector<IndexState::Listed> listed;
  size_t listed_files = 0;
  std::vector<NameBits> name_bits, path_bits;
  std::vector<uint32_t> dir_first;
  std::vector<std::string> catalog_paths;
  std::vector<CatalogDirectory> listing;
  // Made by seal_draft.
  std::vector<QuadgramCondition::Candidate> by_address;
  std::vector<uint32_t> rank;
  std::shared_ptr<const OwnedFd> catalog;
};

void CatalogDraftDeleter::operator()(CatalogDraft* draft) const { delete draft; }

DraftPtr draft_catalog(IndexState& st, const std::string& dir, const std::function<bool()>& go_on) {
  // Files changed since the last catalog left copies behind: the copies kept in blocks that are
  // mostly unused move to the block taking new copies, and those blocks go. The catalog in use
  // is told (its entries, their order), so that it stays whole if this one is given up.
  if (st.store.unused_bytes() > st.store.memory_bytes() / kMostUnusedShare) {
    bool moved_any = false;
    for (auto& [rel, e] : st.files) {
      if (!st.store.wasteful(e.filter)) continue;
      const FilterView moved = st.store.add(e.filter);
      if (moved.words == nullptr) continue;
      const FilterView old = e.filter;
      st.move_filter(e, moved);
      st.store.remove(old);
      moved_any = true;
    }
    if (moved_any) reorder_filters(st);
  }
  // The directories in the order of their paths, each numbered and given its first entry; then
  // their entries, on several threads (each directory's entries are its own, and the maps are
  // only read). Nothing of the state changes: until the draft is taken in, it is the catalog in
  // use that `st` describes.
  DraftPtr draft(new CatalogDraft);
  CatalogDraft& out = *draft;
  out.order.reserve(st.dirs.size());
  out.dir_first.reserve(st.dirs.size() + 1);
  out.catalog_paths.reserve(st.dirs.size());
  std::vector<const std::string*> rels;
  rels.reserve(st.dirs.size());
  size_t entries = 0;
  for (auto& [rel, d] : st.dirs) {
    out.order.push_back(&d);
    rels.push_back(&rel);
    out.dir_first.push_back(static_cast<uint32_t>(entries));
    out.catalog_paths.push_back(rel);
    entries += d.children.size();
  }
  out.dir_first.push_back(static_cast<uint32_t>(entries));
  out.listed.assign(entries, IndexState::Listed{});
  out.name_bits.assign(entries, NameBits{});
  out.path_bits.assign(entries, NameBits{});
  out.entry_file.assign(entries, nullptr);
  out.listing.resize(out.order.size());
  auto list_one = [&](size_t k, size_t& files) {
    const std::string& rel = *rels[k];
    const IndexedDir& d = *out.order[k];
    const uint32_t first = out.dir_first[k];
    // A file's path is the directory's, a slash and its name.
    const NameBits dir_bits = rel.empty() ? NameBits{} : name_signature(rel + "/");
    uint32_t at = first;
    for (const auto& [name, child] : d.children) {
      if (child == DirChild::kFile) {
        out.name_bits[at] = name_signature(name);
        // The bigram of the slash and the name's first byte.
        const char slash_first[2] = {'/', name.empty() ? '\0' : name[0]};
        out.path_bits[at] =
            rel.empty() ? out.name_bits[at]
                        : dir_bits | out.name_bits[at] |
                              name_signature(std::string_view(slash_first, name.empty() ? 1 : 2));
      }
      ++at;
    }
    // The directory's files are found in one pass over its part of `files`.
    DirectoryFiles directory_files(st.files, rel);
    auto known_of = [&, first](const std::string& name,
                               uint32_t at) -> std::optional<KnownContent> {
      IndexState::Listed& flat = out.listed[first + at];
      flat.file = true;
      ++files;
      auto f = directory_files.find(name);
      if (f == st.files.end()) return std::nullopt;
      out.entry_file[first + at] = &f->second;
      if (f->second.known.kind == KnownContent::Kind::kNoMatch) flat.filter = f->second.filter;
      return f->second.known;
    };
    auto number_of = [&out](const std::string& child_rel) {
      const auto& paths = out.catalog_paths;
      auto sub = std::lower_bound(paths.begin(), paths.end(), child_rel);
      return sub != paths.end() && *sub == child_rel ? static_cast<uint32_t>(sub - paths.begin())
                                                     : kNoCatalogId;
    };
    out.listing[k] = listing_of(dir, rel, d, known_of, number_of);
  };
  if (go_on) {
    // One thread, looking at `go_on` between runs of directories and at the end.
    for (size_t k = 0; k < out.order.size(); ++k) {
      if (k % kDirsBetweenLooks == 0 && k != 0 && !go_on()) return nullptr;
      list_one(k, out.listed_files);
    }
    if (!go_on()) return nullptr;
    return draft;
  }
  // Threads only where there is enough to share.
  constexpr size_t kEntriesPerThread = 8192;
  const size_t threads = std::clamp<size_t>(entries / kEntriesPerThread, 1, usable_processors());
  std::vector<size_t> files(threads, 0);
  std::atomic<size_t> next{0};
  auto work = [&](size_t t) {
    constexpr size_t kChunk = 16;
    size_t mine = 0;
    for (size_t from; (from = next.fetch_add(kChunk)) < out.order.size();) {
      for (size_t k = from; k < std::min(out.order.size(), from + kChunk); ++k) list_one(k, mine);
    }
    files[t] = mine;
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work, t);
  work(0);
  for (std::thread& w : workers) w.join();
  for (size_t n : files) out.listed_files += n;
  return draft;
}

void seal_draft(CatalogDraft& draft) {
  order_by_address(draft.listed, draft.by_address, draft.rank);
  const int fd = seal_catalog(draft.listing);
  draft.catalog = fd >= 0 ? std::make_shared<const OwnedFd>(fd) : nullptr;
  draft.listing.clear();
}

void take_catalog(IndexState& st, DraftPtr draft) {
  CatalogDraft& d = *draft;
  for (uint32_t k = 0; k < d.order.size(); ++k) d.order[k]->catalog_id = k;
  for (uint32_t k = 0; k < d.entry_file.size(); ++k) {
    if (d.entry_file[k] != nullptr) d.entry_file[k]->catalog_id = k;
  }
  st.listed = std::move(d.listed);
  st.listed_files = d.listed_files;
  st.name_bits = std::move(d.name_bits);
  st.path_bits = std::move(d.path_bits);
  st.dir_first = std::move(d.dir_first);
  st.catalog_paths = std::move(d.catalog_paths);
  st.by_address = std::move(d.by_address);
  st.rank = std::move(d.rank);
  st.met_by_condition.clear();
  st.conditions_met.clear();
  st.catalog = std::move(d.catalog);
  st.catalog_dirs = static_cast<uint32_t>(d.order.size());
  st.dirty.clear();
  st.removed.clear();
}

void write_catalog(IndexState& st, const std::string& dir) {
  DraftPtr draft = draft_catalog(st, dir);
  seal_draft(*draft);
  take_catalog(st, std::move(draft));
}

namespace {

// The roots as paths relative to `dir` ("" for the directory itself), sorted, each once.
std::vector<std::string> relative_roots(const std::string& dir,
                                        const std::vector<std::string>& roots) {
  std::vector<std::string> rels;
  for (const std::string& root : roots) {
    rels.push_back(root == dir ? std::string() : root.substr(dir == "/" ? 1 : dir.size() + 1));
  }
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  return rels;
}

using EntryRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// The catalog's ranges of entries below the roots `rels` (a range per root, a root inside
// another scanned with it).
EntryRanges catalog_ranges(const IndexState& st, const std::vector<std::string>& rels) {
  EntryRanges ranges;
  auto take = [&ranges](uint32_t from, uint32_t to) {
    if (from < to) ranges.emplace_back(from, to);
  };
  for (const std::string& rel : rels) {
    if (std::any_of(rels.begin(), rels.end(), [&rel](const std::string& r) {
          return r != rel && platform::path_at_or_below(rel, r);
        })) {
      continue;
    }
    const auto& paths = st.catalog_paths;
    if (rel.empty()) {
      take(0, st.dir_first.back());
      continue;
    }
    auto own = std::lower_bound(paths.begin(), paths.end(), rel);
    if (own != paths.end() && *own == rel) {
      const size_t k = static_cast<size_t>(own - paths.begin());
      take(st.dir_first[k], st.dir_first[k + 1]);
    }
    const size_t lo = static_cast<size_t>(std::lower_bound(paths.begin(), paths.end(), rel + "/") -
                                          paths.begin());
    const size_t hi = static_cast<size_t>(std::lower_bound(paths.begin(), paths.end(), rel + "0") -
                                          paths.begin());
    if (lo < hi) take(st.dir_first[lo], st.dir_first[hi]);
  }
  return ranges;
}

size_t span_of(const EntryRanges& ranges) {
  size_t span = 0;
  for (const auto& [from, to] : ranges) span += to - from;
  return span;
}

// The catalog's files in `ranges` (the whole catalog: counted as it changes).
size_t files_in(const IndexState& st, const EntryRanges& ranges) {
  if (span_of(ranges) == st.listed.size()) return st.listed_files;
  size_t known = 0;
  for (const auto& [from, to] : ranges) {
    for (uint32_t k = from; k < to; ++k) known += st.listed[k].file ? 1 : 0;
  }
  return known;
}

// The catalog's text files in `ranges` that may meet `condition` (see keep_matching), taken in
// the order of their filters' addresses: for most of the catalog from the order kept (or the
// places that met the same condition before, which are then kept), for a part of it sorted here.
std::vector<QuadgramCondition::Candidate> matching_files(IndexState& st,
                                                         const QuadgramCondition& condition,
                                                         const EntryRanges& ranges) {
  std::vector<QuadgramCondition::Candidate> candidates;
  const size_t span = span_of(ranges);
  if (span * 2 < st.listed.size()) {
    for (const auto& [from, to] : ranges) {
      for (uint32_t k = from; k < to; ++k) {
        if (st.listed[k].filter.words != nullptr) candidates.push_back({k, st.listed[k].filter});
      }
    }
    std::sort(candidates.begin(), candidates.end(), by_filter_address);
    condition.keep_matching(candidates);
    return candidates;
  }
  // Most of the catalog: the whole of it tested where it lies (a file whose directory changed
  // since has no filter there), then the files below the roots.
  const std::string key = condition_key(condition);
  auto met = st.met_by_condition.find(key);
  if (met != st.met_by_condition.end()) {
    for (const uint32_t r : met->second) {
      if (st.by_address[r].filter.words != nullptr) candidates.push_back(st.by_address[r]);
    }
  } else {
    condition.keep_matching(st.by_address, candidates);
  }
  // A condition that most files meet is not kept: such a plan reads too much to be taken.
  if (met == st.met_by_condition.end() && candidates.size() <= st.by_address.size() / 4) {
    std::vector<uint32_t> places;
    places.reserve(candidates.size());
    for (const QuadgramCondition::Candidate& c : candidates) places.push_back(st.rank[c.id]);
    if (st.conditions_met.size() >= kConditionsKept) {
      st.met_by_condition.erase(st.conditions_met.front());
      st.conditions_met.pop_front();
    }
    st.met_by_condition.emplace(key, std::move(places));
    st.conditions_met.push_back(key);
  }
  if (span != st.listed.size()) {
    std::erase_if(candidates, [&ranges](const QuadgramCondition::Candidate& c) {
      return std::none_of(ranges.begin(), ranges.end(),
                          [&c](const auto& r) { return c.id >= r.first && c.id < r.second; });
    });
  }
  return candidates;
}

// The catalog's files in `ranges` whose names (or paths) may match `names`.
std::vector<uint32_t> named_files(const IndexState& st, const NameCondition& names,
                                  const EntryRanges& ranges) {
  std::vector<uint32_t> named;
  const std::vector<NameBits>& bits = names.basename ? st.name_bits : st.path_bits;
  for (const auto& [from, to] : ranges) {
    for (uint32_t k = from; k < to; ++k) {
      if (holds(bits[k], names.bigrams)) named.push_back(k);
    }
  }
  return named;
}

// The directories changed since the catalog was written below the roots `rels`, whole, their
// files that may meet `condition` to be read; counts their files into `known` and those to be
// read into `reads`.
std::vector<CatalogDirectory> changed_directories(const IndexState& st, const std::string& dir,
                                                  const std::vector<std::string>& rels,
                                                  const QuadgramCondition& condition, size_t& known,
                                                  size_t& reads) {
  std::map<std::string, uint32_t> overlay_number;
  for (const std::string& rel : st.dirty) {
    if (std::none_of(rels.begin(), rels.end(),
                     [&rel](const std::string& r) { return platform::path_at_or_below(rel, r); })) {
      continue;
    }
    overlay_number[rel] = static_cast<uint32_t>(st.catalog_dirs + overlay_number.size());
  }
  const std::string* listed_rel = nullptr;  // the directory being listed
  auto known_of = [&](const std::string& name, uint32_t) -> std::optional<KnownContent> {
    ++known;
    auto f = st.files.find(join_rel(*listed_rel, name));
    if (f != st.files.end() && !(f->second.known.kind == KnownContent::Kind::kNoMatch &&
                                 condition.may_match(f->second.filter))) {
      return f->second.known;
    }
    ++reads;
    return std::nullopt;
  };
  auto number_of = [&](const std::string& child_rel) {
    auto in_overlay = overlay_number.find(child_rel);
    if (in_overlay != overlay_number.end()) return in_overlay->second;
    auto sub = st.dirs.find(child_rel);
    return sub != st.dirs.end() ? sub->second.catalog_id : kNoCatalogId;
  };
  std::vector<CatalogDirectory> overlay;
  for (const auto& [rel, number] : overlay_number) {
    static const IndexedDir kNoDir;
    auto found = st.dirs.find(rel);
    const IndexedDir& d = found != st.dirs.end() ? found->second : kNoDir;
    listed_rel = &rel;
    overlay.push_back(listing_of(dir, rel, d, known_of, number_of));
    overlay.back().replaces = d.catalog_id;
  }
  return overlay;
}

}  // namespace

bool plan_search(IndexState& st, const std::string& dir, const QuadgramCondition& condition,
                 const std::vector<std::string>& roots, const std::optional<NameCondition>& names,
                 SearchPlan& plan) {
  const std::vector<std::string> rels = relative_roots(dir, roots);
  const EntryRanges ranges = catalog_ranges(st, rels);
  size_t known = files_in(st, ranges);
  std::vector<uint32_t> must_read;
  for (const QuadgramCondition::Candidate& c : matching_files(st, condition, ranges)) {
    must_read.push_back(c.id);
  }
  size_t reads = must_read.size();
  // The files whose names may match a path search are looked at as files to read: a path search
  // reads none of them, a content search reads them (when they are few).
  bool names_checked = false;
  if (names) {
    std::vector<uint32_t> named = named_files(st, *names, ranges);
    if (!names->content || named.size() <= kMostNamedReads) {
      must_read.insert(must_read.end(), named.begin(), named.end());
      names_checked = true;
    }
  }
  std::sort(must_read.begin(), must_read.end());
  must_read.erase(std::unique(must_read.begin(), must_read.end()), must_read.end());
  const std::vector<CatalogDirectory> overlay =
      changed_directories(st, dir, rels, condition, known, reads);
  // Reading nearly every file anyway, the plan would save too little to be worth its own cost.
  // Short of that it reads less than the disk walk: the files that cannot match are not opened
  // and no directory is listed, which in the confined search process (where the kernel checks
  // every file and directory opened) outweighs the plan's cost even when most files may match
  // (`struct` in 49,000 files of 78,000 took 0.85 to 0.95 of the disk walk's time).
  if (reads > known - known / 8 + 16) return false;
  plan.catalog = st.catalog;
  plan.overlay = encode_overlay(overlay, st.removed, must_read, names_checked);
  return true;
}

}  // namespace kelvane::mcp
