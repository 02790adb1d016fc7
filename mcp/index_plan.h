// Planning: the catalog an index hands every search process, and the plan of one search from
// it (which files below its roots are to be read or looked at, and the directories changed
// since the catalog was written). Works on an IndexState alone, with no thread or watch of its
// own, so that a state built in memory can be planned over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quadgram.h"

namespace kelvane::mcp {

struct IndexState;

// An open descriptor, closed with its last holder.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
};

// A set of bigrams, each setting one of 256 bits (see name_signature).
using NameBits = std::array<uint64_t, 4>;

// The names a path search may match, as a necessary condition: the bigrams of its literal
// pattern, ASCII letters folded (see name_signature), which the name (or the whole path) of a
// file it matches must all hold.
struct NameCondition {
  NameBits bigrams{};
  bool basename = false;  // the file's name is tested, not its path
  bool content = false;   // the search reads contents too (content_or_path)
};

// The bigrams of `text` with ASCII letters folded; every bit when `text` holds a byte outside
// ASCII (full case folding may then turn it into any letter). Pure.
NameBits name_signature(std::string_view text);

// What a search process is told: the catalog (the index's listing of the tree when it was last
// written) and the overlay (see listing.h: the directories changed since, and the files to read
// although their reading is known, the files that may match).
struct SearchPlan {
  std::shared_ptr<const OwnedFd> catalog;
  std::string overlay;
};

// The catalog is written again once the directories changed since it was written hold this
// many entries: until then each search is handed those directories whole.
inline constexpr size_t kMaxOverlayEntries = 8192;

// Writes the catalog of `st` (the index of the canonical directory `dir`) as it is now, and
// forgets what changed before; `st.catalog` is null when no catalog could be made. First moves
// the filters out of blocks of the store that changes left mostly unused. The three steps of
// draft_catalog, seal_draft and take_catalog at once.
void write_catalog(IndexState& st, const std::string& dir);

// A catalog made from a state, not yet the state's (see draft_catalog).
struct CatalogDraft;
struct CatalogDraftDeleter {
  void operator()(CatalogDraft* draft) const;
};
using DraftPtr = std::unique_ptr<CatalogDraft, CatalogDraftDeleter>;

// The catalog of `st` as it is now, drafted: the state is only read, but for the filters moved
// first (see write_catalog), and still describes the catalog in use. Made on several threads;
// with `go_on`, on this thread alone, and `go_on` is asked every few dozen directories and at
// the end, which may let the state's lock go meanwhile: when it says no, the draft is given up
// (null). With the state's lock held.
DraftPtr draft_catalog(IndexState& st, const std::string& dir,
                       const std::function<bool()>& go_on = nullptr);
// Seals the draft's catalog. Touches no state: any thread, without the state's lock.
void seal_draft(CatalogDraft& draft);
// Has `st` describe the sealed draft's catalog, and forget what changed before. With the
// state's lock held, the state as it was when the draft was made (no change taken in since).
void take_catalog(IndexState& st, DraftPtr draft);

// Orders the catalog's text files with filters (`listed`) by the filters' addresses again (see
// IndexState::by_address), as after filters moved (see adopt_cached_filters): the catalog itself
// stays as it is, so that a search prepared with it still gets its plan. What plans kept of the
// order before is forgotten. With the state's lock held.
void reorder_filters(IndexState& st);

// Fills `plan` for a search whose matches meet `condition` below `roots` (full paths inside
// `dir`), from `st` with its catalog written: the catalog, and an overlay naming the text files
// `condition` does not rule out and, with `names`, the files whose names may match (see
// TreeIndex::plan). False when the plan would read nearly every file below the roots anyway.
bool plan_search(IndexState& st, const std::string& dir, const QuadgramCondition& condition,
                 const std::vector<std::string>& roots, const std::optional<NameCondition>& names,
                 SearchPlan& plan);

}  // namespace kelvane::mcp
