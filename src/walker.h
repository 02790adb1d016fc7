// Walking the roots: file roots directly, small trees sequentially, large trees in parallel,
// every surviving regular file through the candidate step.
#pragma once

#include <memory>

#include "config.h"
#include "matcher.h"
#include "search.h"

namespace kelvane {

// Walks every root in order and returns when every worker has ended and handed over its
// records. `content_matcher` is null for target "path"; `path_matcher` is null for target
// "content". Both are shared read-only with the worker threads.
void walk_and_search_parallel(const Config& config, const SearchMatcher* content_matcher,
                              const PathMatcher* path_matcher, bool snippets_mode,
                              const std::shared_ptr<SearchCounters>& counters,
                              const std::shared_ptr<SearchCollections>& collections);

}  // namespace kelvane
