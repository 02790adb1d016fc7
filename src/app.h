// The gate between the command line and the search.
#pragma once

#include <string>

#include "config.h"
#include "result.h"

namespace kelvane {

// Checks, in this order, the roots (each an existing directory or regular file, links followed),
// the target, the pattern (empty only with target "path"), the path scope, the mode and the case
// rule; then runs the search and returns the document, or the first failure message. Prints
// nothing. Called once, from the main thread.
Result<std::string> run(Config config);

}  // namespace kelvane
