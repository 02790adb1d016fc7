#include "tree_listing.h"

#include <algorithm>

#include "ignore_rules.h"

namespace kelvane {

bool kept_by_builtin_rules(std::string_view name) {
  // The override list drops each built-in name, of a directory or a file, as the last segment
  // of a path ("!name", "!**/name") and as a directory segment ("!name/**", "!**/name/**");
  // below kept directories only the last segment can name one.
  return !is_common_ignored_dir(name) &&
         std::find(kIgnoredFileNames.begin(), kIgnoredFileNames.end(), name) ==
             kIgnoredFileNames.end();
}

void count_listed_file(ListedTotals& totals, const KnownContent& known) {
  switch (known.kind) {
    case KnownContent::Kind::kHuge:
      ++totals.huge;
      return;
    case KnownContent::Kind::kBinary:
      ++totals.binary;
      break;
    case KnownContent::Kind::kNoMatch:
      break;
  }
  ++totals.scanned;
  totals.bytes += known.bytes;
}

}  // namespace kelvane
