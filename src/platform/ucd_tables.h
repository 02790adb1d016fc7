// Code-point range tables for the Unicode properties that ICU does not expose (the
// contributory Other_* properties, and properties newer than ICU's data), generated from the
// Unicode Character Database files. tools/gen_ucd_tables.cc writes ucd_tables.cc;
// scripts/gen-ucd-tables regenerates it after a Unicode update. Never edit ucd_tables.cc by hand.
//
// Thread safety: constant data; every function may be called from any number of threads.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace kelvane::platform::ucd {

// An inclusive range of code points.
struct Range {
  char32_t lo;
  char32_t hi;
};

// The properties that have a generated table, in the order of kPropertyNames.
enum class Property {
  kOtherAlphabetic,
  kOtherDefaultIgnorableCodePoint,
  kOtherGraphemeExtend,
  kOtherIdContinue,
  kOtherIdStart,
  kOtherLowercase,
  kOtherMath,
  kOtherUppercase,
  kIdsUnaryOperator,
  kIdCompatMathStart,
  kIdCompatMathContinue,
  kModifierCombiningMark,
};

// Each property's name as the UCD files spell it, indexed by Property.
inline constexpr std::string_view kPropertyNames[] = {
    "Other_Alphabetic",
    "Other_Default_Ignorable_Code_Point",
    "Other_Grapheme_Extend",
    "Other_ID_Continue",
    "Other_ID_Start",
    "Other_Lowercase",
    "Other_Math",
    "Other_Uppercase",
    "IDS_Unary_Operator",
    "ID_Compat_Math_Start",
    "ID_Compat_Math_Continue",
    "Modifier_Combining_Mark",
};
inline constexpr size_t kPropertyCount = std::size(kPropertyNames);

// The files (relative to the UCD directory) the tables are read from.
inline constexpr std::string_view kSourceFiles[] = {"PropList.txt", "DerivedCoreProperties.txt"};

// The property's code points: sorted, disjoint and non-adjacent ranges. Empty when the UCD
// files the tables were generated from predate the property.
std::span<const Range> ranges(Property p);

// The Unicode version of the files the tables were generated from ("15.0.0").
std::string_view unicode_version();

}  // namespace kelvane::platform::ucd
