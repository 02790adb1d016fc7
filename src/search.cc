#include "search.h"

namespace kelvane {

std::unique_lock<std::mutex> lock_collections(std::mutex& mutex) {
  return std::unique_lock<std::mutex>(mutex);
}

Result<SearchResult> search(const Config&) {
  return Error{"the search is not available yet"};  // placeholder until the driver lands
}

}  // namespace kelvane
