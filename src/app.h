// The gate between the command line and the search.
#pragma once

#include <string>

#include "config.h"
#include "result.h"

namespace kelvane {

// Checks the roots and the word-valued options in a fixed order, runs the search and returns
// the document, or the first failure message. Prints nothing.
Result<std::string> run(Config config);

}  // namespace kelvane
