#include "app.h"

#include "output.h"
#include "search.h"

namespace kelvane {

Result<std::string> run(Config config) {
  Result<SearchResult> result = search(config);
  if (!result.ok()) return Error{result.error()};
  return render_json(config, result.value());
}

}  // namespace kelvane
