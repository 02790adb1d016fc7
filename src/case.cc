#include "case.h"

namespace kelvane {

CaseResolution resolve_case(std::string_view case_mode, std::string_view pattern) {
  (void)case_mode;
  (void)pattern;
  return {"insensitive", false};  // placeholder until case resolution lands
}

}  // namespace kelvane
