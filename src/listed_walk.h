// The walk of a directory root that the search's TreeListing knows, in place of the disk walk
// of that root, with the same document.
#pragma once

#include <cstdint>
#include <string>

#include "candidate_step.h"
#include "config.h"

namespace kelvane {

// The walk of a directory root that config.listing knows as `dir`: the entry decision the disk
// walk of that root would make (the small-tree walk's or the parallel walk's, chosen by the same
// pre-scan over the listing) over the listing's entries, a directory the listing does not know
// listed from the disk, the files it knows counted and recorded from what it says without
// reading them, and the others read afterwards. A large tree is walked and read on
// worker_thread_count() threads. Where the search has one root and the built-in rules alone
// decide the entries, a directory whose listing gives its totals is counted by them and not gone
// through (for a search that matches paths, only totals whose names the listing checked).
void walk_listed_tree(const Config& config, const std::string& root, uint32_t dir,
                      const SearchSettings& s);

}  // namespace kelvane
