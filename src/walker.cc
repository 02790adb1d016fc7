#include "walker.h"

namespace kelvane {

void walk_and_search_parallel(const Config&, const SearchMatcher*, const PathMatcher*, bool,
                              const std::shared_ptr<SearchCounters>&,
                              const std::shared_ptr<SearchCollections>&) {
  // placeholder until the walk lands
}

}  // namespace kelvane
