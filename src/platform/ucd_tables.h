// The Unicode data the tool uses, generated from the Unicode Character Database files:
// binary properties, general categories, scripts and script extensions, ages, the word,
// sentence and grapheme-cluster break properties, simple and full case folding, and the names
// and aliases of the properties and of their values. tools/gen_ucd_tables.cc writes
// ucd_tables.cc; scripts/gen-ucd-tables regenerates it after a Unicode update. Never edit
// ucd_tables.cc by hand.
//
// Names are stored in loose form: ASCII letters lowercased, space, '_' and '-' removed
// ("Other_Alphabetic" is "otheralphabetic"). Every name table is sorted by its loose names.
//
// Thread safety: constant data; every function may be called from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

namespace kelvane::platform::ucd {

// An inclusive range of code points. Range tables are sorted, disjoint and non-adjacent.
struct Range {
  char32_t lo;
  char32_t hi;
};

// A loose name and what it denotes (an index or a bit mask, per table).
struct Name {
  std::string_view loose;
  uint32_t value;
};

// The binary properties that have a table, as the UCD files spell them. The last four are
// newer than Unicode 15.0: their tables are empty while the files predate them.
inline constexpr std::string_view kBinaryProperties[] = {
    "ASCII_Hex_Digit",
    "Alphabetic",
    "Bidi_Control",
    "Bidi_Mirrored",
    "Case_Ignorable",
    "Cased",
    "Changes_When_Casefolded",
    "Changes_When_Casemapped",
    "Changes_When_Lowercased",
    "Changes_When_Titlecased",
    "Changes_When_Uppercased",
    "Dash",
    "Default_Ignorable_Code_Point",
    "Deprecated",
    "Diacritic",
    "Emoji",
    "Emoji_Component",
    "Emoji_Modifier",
    "Emoji_Modifier_Base",
    "Emoji_Presentation",
    "Extended_Pictographic",
    "Extender",
    "Grapheme_Base",
    "Grapheme_Extend",
    "Grapheme_Link",
    "Hex_Digit",
    "Hyphen",
    "IDS_Binary_Operator",
    "IDS_Trinary_Operator",
    "ID_Continue",
    "ID_Start",
    "Ideographic",
    "Join_Control",
    "Logical_Order_Exception",
    "Lowercase",
    "Math",
    "Noncharacter_Code_Point",
    "Other_Alphabetic",
    "Other_Default_Ignorable_Code_Point",
    "Other_Grapheme_Extend",
    "Other_ID_Continue",
    "Other_ID_Start",
    "Other_Lowercase",
    "Other_Math",
    "Other_Uppercase",
    "Pattern_Syntax",
    "Pattern_White_Space",
    "Prepended_Concatenation_Mark",
    "Quotation_Mark",
    "Radical",
    "Regional_Indicator",
    "Sentence_Terminal",
    "Soft_Dotted",
    "Terminal_Punctuation",
    "Unified_Ideograph",
    "Uppercase",
    "Variation_Selector",
    "White_Space",
    "XID_Continue",
    "XID_Start",
    "IDS_Unary_Operator",
    "ID_Compat_Math_Start",
    "ID_Compat_Math_Continue",
    "Modifier_Combining_Mark",
};
inline constexpr size_t kBinaryCount = std::size(kBinaryProperties);

// The index of a binary property in kBinaryProperties by its UCD spelling, or kBinaryCount.
constexpr size_t binary_index(std::string_view name) {
  for (size_t i = 0; i < kBinaryCount; ++i) {
    if (kBinaryProperties[i] == name) return i;
  }
  return kBinaryCount;
}

// The leaf general categories by short name; bit i of a category mask is kCategories[i].
inline constexpr std::string_view kCategories[] = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
inline constexpr size_t kCategoryCount = std::size(kCategories);

// The properties that take values (`\p{name=value}`), and the other properties.
enum class Kind : uint32_t {
  kOther,
  kBinary,
  kGeneralCategory,
  kScript,
  kScriptExtensions,
  kAge,
  kWordBreak,
  kSentenceBreak,
  kGraphemeClusterBreak,
};

// The files (relative to the UCD directory) the tables are read from.
inline constexpr std::string_view kSourceFiles[] = {
    "PropertyAliases.txt",
    "PropertyValueAliases.txt",
    "PropList.txt",
    "DerivedCoreProperties.txt",
    "emoji/emoji-data.txt",
    "extracted/DerivedBinaryProperties.txt",
    "extracted/DerivedGeneralCategory.txt",
    "Scripts.txt",
    "ScriptExtensions.txt",
    "DerivedAge.txt",
    "auxiliary/WordBreakProperty.txt",
    "auxiliary/SentenceBreakProperty.txt",
    "auxiliary/GraphemeBreakProperty.txt",
    "CaseFolding.txt",
};

// Every name of every property in PropertyAliases.txt; the value packs the Kind (high 16
// bits) and, for Kind::kBinary, the index in kBinaryProperties (low 16 bits).
std::span<const Name> property_names();

// The code points of binary property `index` (of kBinaryProperties); empty when the UCD files
// predate the property.
std::span<const Range> binary_ranges(size_t index);

// The general category names (leaves and groups); the value is a category mask.
std::span<const Name> category_names();
// The code points of leaf category `index` (of kCategories), Cn included.
std::span<const Range> category_ranges(size_t index);

// The script names; the value is a script index. Only scripts with characters are listed
// (not Unknown, not Katakana_Or_Hiragana).
std::span<const Name> script_names();
std::span<const Range> script_ranges(size_t script);
// The code points whose Script_Extensions include the script.
std::span<const Range> script_extension_ranges(size_t script);

// The versions of DerivedAge.txt, oldest first, and the code points assigned in each.
struct Age {
  uint8_t major;
  uint8_t minor;
  std::span<const Range> ranges;
};
std::span<const Age> ages();

// The values of Word_Break, Sentence_Break or Grapheme_Cluster_Break (kind), by name; the
// value is an index for break_ranges. The value Other holds every unlisted code point.
std::span<const Name> break_names(Kind kind);
std::span<const Range> break_ranges(Kind kind, size_t value);

// Simple case folding (CaseFolding.txt statuses C and S), sorted by `from`.
struct SimpleFold {
  char32_t from;
  char32_t to;
};
std::span<const SimpleFold> simple_folds();

// Full case folding (statuses C and F), sorted by `from`; `to` ends at the first zero.
struct FullFold {
  char32_t from;
  char32_t to[3];
};
std::span<const FullFold> full_folds();

// True when `c` is in the range table `ranges` (a binary search).
inline bool contains(std::span<const Range> ranges, char32_t c) {
  if (ranges.empty() || c < ranges.front().lo || c > ranges.back().hi) return false;
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (ranges[mid].hi < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < ranges.size() && ranges[lo].lo <= c;
}

// The Unicode version of the files the tables were generated from ("15.0.0").
std::string_view unicode_version();

}  // namespace kelvane::platform::ucd
