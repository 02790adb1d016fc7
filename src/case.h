// Case resolution: the --case setting and the pattern to the case rule of the whole search.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

struct CaseResolution {
  std::string effective_case;  // "sensitive" or "insensitive"
  bool case_sensitive = false;
};

// `case_mode` is the lowercased option value (already checked by run); smart decides by
// whether the pattern holds an upper-case character.
CaseResolution resolve_case(std::string_view case_mode, std::string_view pattern);

}  // namespace kelvane
