/*
 * Turns the text of a Unicode class escape into a set of scalar values, and supplies the set
 * algebra, case closure and character predicates that go with it. A name is normalised first, then
 * looked up in the sorted name tables, and the matching generated ranges pass through
 * canonicalize, which gives them the sorted, merged, surrogate-free form. Complement, intersection
 * and membership depend on that form and do not check it, so a hand-built set has to be
 * canonicalized before it reaches them. The fold, word, digit and space tables are function-local
 * statics, built on first use and read-only afterwards, which lets threads share them.
 */
#include "platform/regex_unicode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "platform/ucd_tables.h"

namespace kelvane::platform::regex {
namespace {

constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;

// Surrogates in a generated table disappear here, so a table made up of nothing else yields an
// empty set.
CodePointSet from_ranges(std::span<const ucd::Range> table) {
  CodePointSet out;
  out.reserve(table.size());
  for (const ucd::Range& r : table) out.push_back({r.lo, r.hi});
  canonicalize(out);
  return out;
}

// The index of a binary property with a table; a name without one stops the compilation.
consteval size_t binary_index(std::string_view name) {
  const size_t i = ucd::binary_index(name);
  if (i == ucd::kBinaryCount) std::abort();  // not a constant expression
  return i;
}

constexpr size_t kAlphabetic = binary_index("Alphabetic");
constexpr size_t kJoinControl = binary_index("Join_Control");
constexpr size_t kWhiteSpace = binary_index("White_Space");

// The bit of a leaf general category in a category mask; another name stops the compilation.
consteval uint32_t category_bit(std::string_view leaf) {
  for (size_t i = 0; i < ucd::kCategoryCount; ++i) {
    // The bit position is the index in ucd::kCategories, so a 32-bit mask has room for at most 32
    // categories.
    if (ucd::kCategories[i] == leaf) return 1u << i;
  }
  std::abort();  // not a constant expression
}

constexpr uint32_t kMarkMask = category_bit("Mn") | category_bit("Mc") | category_bit("Me");
constexpr uint32_t kDigitMask = category_bit("Nd");
constexpr uint32_t kNumberMask = category_bit("Nd") | category_bit("Nl") | category_bit("No");
constexpr uint32_t kConnectorMask = category_bit("Pc");
constexpr uint32_t kUnassignedMask = category_bit("Cn");

CodePointSet binary(size_t index) { return from_ranges(ucd::binary_ranges(index)); }

// Appends the ranges of every category whose bit is set, then sorts and merges once at the end.
// The tables of different categories interleave, so the list is not a valid set before
// canonicalize runs.
CodePointSet gc(uint32_t mask) {
  CodePointSet out;
  for (size_t i = 0; i < ucd::kCategoryCount; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    for (const ucd::Range& r : ucd::category_ranges(i)) out.push_back({r.lo, r.hi});
  }
  canonicalize(out);
  return out;
}

// Searches the generated tables directly, which answers for one character without building a set.
bool in_categories(char32_t c, uint32_t mask) {
  for (size_t i = 0; i < ucd::kCategoryCount; ++i) {
    if ((mask & (1u << i)) != 0 && ucd::contains(ucd::category_ranges(i), c)) return true;
  }
  return false;
}

struct FoldTable {
  // (member, class index), sorted by member; every cased code point appears once.
  std::vector<std::pair<char32_t, uint32_t>> members;
  // The fold target together with all of its sources, sorted and without duplicates.
  std::vector<std::vector<char32_t>> classes;
};

// Groups the simple folds by target. U+004B and U+212A both fold to U+006B, so the three form the
// class {004B, 006B, 212A}, and from any one of them the other two can be reached.
const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable t;
    std::vector<std::pair<char32_t, char32_t>> pairs;  // (fold target, source)
    for (const ucd::SimpleFold& f : ucd::simple_folds()) pairs.emplace_back(f.to, f.from);
    // Brings equal targets next to each other; the grouping loop below closes a class as soon as
    // the target changes.
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size();) {
      size_t j = i;
      std::vector<char32_t> cls{pairs[i].first};
      while (j < pairs.size() && pairs[j].first == pairs[i].first) cls.push_back(pairs[j++].second);
      std::sort(cls.begin(), cls.end());
      cls.erase(std::unique(cls.begin(), cls.end()), cls.end());
      // Taken before the push_back below, so it is the position the class is about to occupy.
      uint32_t index = static_cast<uint32_t>(t.classes.size());
      for (char32_t m : cls) t.members.emplace_back(m, index);
      t.classes.push_back(std::move(cls));
      i = j;
    }
    // Members were appended class by class, and classes overlap in value: 212A of the k class
    // lands before the members of later classes. The binary search in close_over_simple_case needs
    // one ascending order.
    std::sort(t.members.begin(), t.members.end());
    return t;
  }();
  return table;
}

struct WordTable {
  CodePointSet set;
  std::array<bool, 128> ascii{};
};

const WordTable& word_table() {
  static const WordTable table = [] {
    WordTable t;
    CodePointSet s = binary(kAlphabetic);
    s = set_union(s, gc(kMarkMask | kDigitMask | kConnectorMask));
    s = set_union(s, binary(kJoinControl));
    t.set = std::move(s);
    // Needs t.set in its final form, since the array is filled by searching it.
    for (char32_t c = 0; c < 128; ++c) t.ascii[c] = set_contains(t.set, c);
    return t;
  }();
  return table;
}

// --- Property lookup ---------------------------------------------------------------------

// Loose normalisation of a property name or value: drops a leading "is" (any case), removes
// space, '_' and '-', lowercases ASCII letters and drops non-ASCII characters.
std::string normalize_name(std::string_view raw) {
  // "Is_Greek" and "greek" both normalise to "greek".
  bool starts_with_is =
      raw.size() >= 2 && (raw[0] == 'i' || raw[0] == 'I') && (raw[1] == 's' || raw[1] == 'S');
  std::string out;
  for (size_t i = starts_with_is ? 2 : 0; i < raw.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(raw[i]);
    if (b == ' ' || b == '_' || b == '-') continue;
    if (b >= 'A' && b <= 'Z') {
      out.push_back(static_cast<char>(b + ('a' - 'A')));
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    }
  }
  // Stripping the prefix from "isc" would leave "c", which is a general category. Restoring it
  // keeps the two names apart.
  if (starts_with_is && out == "c") out = "isc";
  return out;
}

// The entry of a name table (sorted by loose name) for the normalised name `n`, or nullptr.
const ucd::Name* find_name(std::span<const ucd::Name> names, const std::string& n) {
  // lower_bound gives the first entry not less than n, which may be a different name, hence the
  // equality test.
  auto it = std::lower_bound(names.begin(), names.end(), n,
                             [](const ucd::Name& e, const std::string& v) { return e.loose < v; });
  return it != names.end() && it->loose == n ? &*it : nullptr;
}

// A property's value packs two fields: the kind in the high 16 bits and, for a binary property,
// its table index in the low 16. A value of 0x00020005 would be kind 2, index 5.
ucd::Kind kind_of(const ucd::Name& property) {
  return static_cast<ucd::Kind>(property.value >> 16);
}
size_t binary_of(const ucd::Name& property) { return property.value & 0xFFFF; }

// Supported binary properties newer than the UCD files the tables come from:
// IDS_Unary_Operator, ID_Compat_Math_Start and ID_Compat_Math_Continue (Unicode 15.1) and
// Modifier_Combining_Mark (Unicode 16.0). Until the tables are regenerated from files that
// list them, their names are the ones below and their code points those copied from
// PropList.txt of Unicode 16.0.
struct NewerProperty {
  const char* name;                      // normalised long name
  const char* alias;                     // normalised short name, or nullptr
  size_t property;                       // index in ucd::kBinaryProperties
  std::span<const ucd::Range> fallback;  // used while the generated table is empty
};

constexpr ucd::Range kIdsUnaryOperator16[] = {{0x2FFE, 0x2FFF}};
constexpr ucd::Range kIdCompatMathStart16[] = {
    {0x2202, 0x2202},   {0x2207, 0x2207},   {0x221E, 0x221E},   {0x1D6C1, 0x1D6C1},
    {0x1D6DB, 0x1D6DB}, {0x1D6FB, 0x1D6FB}, {0x1D715, 0x1D715}, {0x1D735, 0x1D735},
    {0x1D74F, 0x1D74F}, {0x1D76F, 0x1D76F}, {0x1D789, 0x1D789}, {0x1D7A9, 0x1D7A9},
    {0x1D7C3, 0x1D7C3}};
// ID_Compat_Math_Start plus the superscript and subscript digits and signs.
constexpr ucd::Range kIdCompatMathContinue16[] = {
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x2070, 0x2070},   {0x2074, 0x207E},
    {0x2080, 0x208E},   {0x2202, 0x2202},   {0x2207, 0x2207},   {0x221E, 0x221E},
    {0x1D6C1, 0x1D6C1}, {0x1D6DB, 0x1D6DB}, {0x1D6FB, 0x1D6FB}, {0x1D715, 0x1D715},
    {0x1D735, 0x1D735}, {0x1D74F, 0x1D74F}, {0x1D76F, 0x1D76F}, {0x1D789, 0x1D789},
    {0x1D7A9, 0x1D7A9}, {0x1D7C3, 0x1D7C3}};
constexpr ucd::Range kModifierCombiningMark16[] = {
    {0x0654, 0x0655}, {0x0658, 0x0658}, {0x06DC, 0x06DC}, {0x06E3, 0x06E3}, {0x06E7, 0x06E8},
    {0x08CA, 0x08CB}, {0x08CD, 0x08CF}, {0x08D3, 0x08D3}, {0x08F3, 0x08F3}};

// Names are compared with the output of normalize_name, so they must be lowercase without spaces,
// '_' or '-'.
constexpr NewerProperty kNewerProperties[] = {
    {"idsunaryoperator", "idsu", binary_index("IDS_Unary_Operator"), kIdsUnaryOperator16},
    {"idcompatmathstart", nullptr, binary_index("ID_Compat_Math_Start"), kIdCompatMathStart16},
    {"idcompatmathcontinue", nullptr, binary_index("ID_Compat_Math_Continue"),
     kIdCompatMathContinue16},
    {"modifiercombiningmark", "mcm", binary_index("Modifier_Combining_Mark"),
     kModifierCombiningMark16},
};

bool newer_binary(const std::string& n, CodePointSet& out) {
  for (const NewerProperty& e : kNewerProperties) {
    if (n != e.name && (e.alias == nullptr || n != e.alias)) continue;
    std::span<const ucd::Range> table = ucd::binary_ranges(e.property);
    // A generated table takes over as soon as it has any ranges; the two are never merged.
    out = from_ranges(table.empty() ? e.fallback : table);
    return true;
  }
  return false;
}

const std::string kNotFound = "Unicode property not found";
const std::string kValueNotFound = "Unicode property value not found";

// General category (and the Any / Assigned / ASCII pseudo-values) by normalised value.
bool lookup_gc(const std::string& n, CodePointSet& out) {
  if (n == "any") {
    out = {{0, kMaxScalar}};
    // Splits the full range around the surrogates into [0, D7FF] and [E000, kMaxScalar].
    canonicalize(out);
    return true;
  }
  if (n == "ascii") {
    out = {{0, 0x7F}};
    return true;
  }
  if (n == "assigned") {
    out = set_complement(gc(kUnassignedMask));
    return true;
  }
  const ucd::Name* v = find_name(ucd::category_names(), n);
  if (v == nullptr) return false;
  // The value is a mask rather than an index, so one name can stand for several categories.
  out = gc(v->value);
  return true;
}

// A script with characters (never Unknown or Katakana_Or_Hiragana) by normalised value.
bool lookup_script(const std::string& n, size_t& script) {
  const ucd::Name* v = find_name(ucd::script_names(), n);
  if (v == nullptr) return false;
  script = v->value;
  return true;
}

// Age: the code points assigned in the version or earlier.
bool lookup_age(const std::string& n, CodePointSet& out) {
  // Accepts two spellings: 6.1 matches "6.1" and "v61", the latter also covering "V6_1" after
  // normalisation. "v6.1" matches neither, because the dot survives normalisation.
  static constexpr std::pair<int, int> kAges[] = {
      {1, 1},  {2, 0},  {2, 1},  {3, 0},  {3, 1},  {3, 2},  {4, 0},  {4, 1},  {5, 0},
      {5, 1},  {5, 2},  {6, 0},  {6, 1},  {6, 2},  {6, 3},  {7, 0},  {8, 0},  {9, 0},
      {10, 0}, {11, 0}, {12, 0}, {12, 1}, {13, 0}, {14, 0}, {15, 0}, {15, 1}, {16, 0}};
  for (auto [major, minor] : kAges) {
    std::string dotted = std::to_string(major) + "." + std::to_string(minor);
    std::string v = "v" + std::to_string(major) + std::to_string(minor);
    if (n != dotted && n != v) continue;
    out.clear();
    for (const ucd::Age& age : ucd::ages()) {
      // Stopping at the first later version relies on ucd::ages() being in ascending order. The
      // pairs compare major before minor, so 10.0 comes after 9.0.
      if (std::make_pair<int, int>(age.major, age.minor) > std::make_pair(major, minor)) break;
      for (const ucd::Range& r : age.ranges) out.push_back({r.lo, r.hi});
    }
    canonicalize(out);
    return true;
  }
  return false;
}

// The order of the attempts decides what an ambiguous name means: pseudo-values, then properties,
// then general categories, then scripts.
bool lookup_bare(const std::string& n, CodePointSet& out, std::string& error) {
  if (n == "any" || n == "ascii" || n == "assigned") return lookup_gc(n, out);
  // These three abbreviate both a property and a general category (Sc is Script and
  // Currency_Symbol). Without a value the category is meant, so the property tables are skipped.
  if (n != "cf" && n != "sc" && n != "lc") {
    // Has to precede the name table, whose match would return the generated ranges even when they
    // are empty.
    if (newer_binary(n, out)) return true;
    if (const ucd::Name* p = find_name(ucd::property_names(), n)) {
      if (kind_of(*p) == ucd::Kind::kBinary) {
        out = binary(binary_of(*p));
        return true;
      }
      // A property that needs a value, such as a bare "age", fails here without trying categories
      // or scripts.
      error = kNotFound;
      return false;
    }
  }
  if (lookup_gc(n, out)) return true;
  size_t script = 0;
  if (lookup_script(n, script)) {
    out = from_ranges(ucd::script_ranges(script));
    return true;
  }
  error = kNotFound;
  return false;
}

// An unknown name and an unknown value give different errors: each successful case returns
// directly, and a break leads to the value error at the end.
bool lookup_by_value(const std::string& name, const std::string& value, CodePointSet& out,
                     std::string& error) {
  const ucd::Name* p = find_name(ucd::property_names(), name);
  if (p == nullptr) {
    error = kNotFound;
    return false;
  }
  switch (const ucd::Kind kind = kind_of(*p)) {
    case ucd::Kind::kGeneralCategory:
      if (lookup_gc(value, out)) return true;
      break;
    case ucd::Kind::kScript:
    case ucd::Kind::kScriptExtensions: {
      size_t script = 0;
      if (lookup_script(value, script)) {
        out = from_ranges(kind == ucd::Kind::kScript ? ucd::script_ranges(script)
                                                     : ucd::script_extension_ranges(script));
        return true;
      }
      break;
    }
    case ucd::Kind::kAge:
      if (lookup_age(value, out)) return true;
      break;
    case ucd::Kind::kWordBreak:
    case ucd::Kind::kSentenceBreak:
    case ucd::Kind::kGraphemeClusterBreak:
      if (const ucd::Name* v = find_name(ucd::break_names(kind), value)) {
        out = from_ranges(ucd::break_ranges(kind, v->value));
        return true;
      }
      break;
    case ucd::Kind::kOther:
    // Binary properties take no value, so "Alphabetic=Yes" is a value error.
    case ucd::Kind::kBinary:
      break;
  }
  error = kValueNotFound;
  return false;
}

}  // namespace

// Establishes the CodePointSet invariant for ranges in any order, overlapping, inverted or out of
// bounds.
void canonicalize(CodePointSet& set) {
  std::sort(set.begin(), set.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.lo < b.lo; });
  CodePointSet out;
  // Merged ranges can straddle the surrogate block at most once, which adds one range.
  out.reserve(set.size() + 1);
  // Expects ranges by ascending start. [1,3] then [4,6] becomes [1,6]; [1,9] then [3,4] stays
  // [1,9] thanks to the max. The + 1 cannot wrap because hi is already clamped.
  auto push = [&](char32_t lo, char32_t hi) {
    if (lo > hi) return;
    if (!out.empty() && lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, hi);
    } else {
      out.push_back({lo, hi});
    }
  };
  for (CodePointRange r : set) {
    if (r.lo > r.hi) continue;
    if (r.hi > kMaxScalar) r.hi = kMaxScalar;
    if (r.lo > kMaxScalar) continue;
    // Split around the surrogate block.
    if (r.lo < kSurrogateLo && r.hi >= kSurrogateLo) {
      // [D000, E010] becomes [D000, D7FF] and [E000, E010].
      push(r.lo, kSurrogateLo - 1);
      if (r.hi > kSurrogateHi) push(kSurrogateHi + 1, r.hi);
    } else if (r.lo >= kSurrogateLo && r.lo <= kSurrogateHi) {
      // Starts inside the block: [D900, E005] keeps [E000, E005], and a range that also ends
      // inside vanishes.
      if (r.hi > kSurrogateHi) push(kSurrogateHi + 1, r.hi);
    } else {
      push(r.lo, r.hi);
    }
  }
  // Surrogate removal may leave [..D7FF] and [E000..] adjacent in value terms but they are
  // not adjacent numerically, so no further merge is needed.
  set = std::move(out);
}

CodePointSet set_union(const CodePointSet& a, const CodePointSet& b) {
  CodePointSet out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  canonicalize(out);
  return out;
}

// Collects the gaps between ranges, with `next` as the first value not yet covered. {[41,5A]}
// gives [0,40] and [5B, kMaxScalar] before the final split; an empty set gives every scalar value.
// The input must be canonical.
CodePointSet set_complement(const CodePointSet& a) {
  CodePointSet out;
  char32_t next = 0;
  for (const CodePointRange& r : a) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxScalar) out.push_back({next, kMaxScalar});
  // The surrogates look like a gap in any input, so they are removed again here. Without this the
  // complement of the full set would not be empty.
  canonicalize(out);
  return out;
}

// Walks both sets together and drops whichever range ends first, since nothing later can meet it.
// {[0,10]} with {[5,7],[9,20]} gives [5,7] and [9,10]. For canonical inputs the pieces come out
// sorted and separated by a gap, so no canonicalize is needed.
CodePointSet set_intersection(const CodePointSet& a, const CodePointSet& b) {
  CodePointSet out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t lo = std::max(a[i].lo, b[j].lo);
    char32_t hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].hi < b[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

CodePointSet set_difference(const CodePointSet& a, const CodePointSet& b) {
  return set_intersection(a, set_complement(b));
}

CodePointSet set_symmetric_difference(const CodePointSet& a, const CodePointSet& b) {
  return set_union(set_difference(a, b), set_difference(b, a));
}

// Finds the first range starting after c; the one before it is the sole range that can hold c.
bool set_contains(const CodePointSet& set, char32_t c) {
  auto it = std::upper_bound(set.begin(), set.end(), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  if (it == set.begin()) return false;
  --it;
  return c <= it->hi;
}

// Ranges are sorted, so the last upper bound is the largest value.
bool set_is_ascii(const CodePointSet& set) { return set.empty() || set.back().hi < 0x80; }

// Adds the whole fold class of every cased member. One pass is enough because a code point belongs
// to a single class: {k} gains K and U+212A, and neither leads further.
void close_over_simple_case(CodePointSet& set) {
  const FoldTable& t = fold_table();
  CodePointSet add;
  for (const CodePointRange& r : set) {
    // Index 0 is the smallest possible second field, so the search lands on the first member at or
    // above r.lo.
    auto it = std::lower_bound(t.members.begin(), t.members.end(), std::make_pair(r.lo, 0u));
    for (; it != t.members.end() && it->first <= r.hi; ++it) {
      for (char32_t m : t.classes[it->second]) add.push_back({m, m});
    }
  }
  if (add.empty()) return;
  canonicalize(add);
  set = set_union(set, add);
}

// Clips each range to the letters of one case and shifts the clip by 32. [X, c] contributes A-C
// from its lowercase part and x-z from its uppercase part. Unlike the simple closure, k never
// brings in U+212A.
void close_over_ascii_case(CodePointSet& set) {
  CodePointSet add;
  for (const CodePointRange& r : set) {
    char32_t lo = std::max<char32_t>(r.lo, 'a'), hi = std::min<char32_t>(r.hi, 'z');
    if (lo <= hi) add.push_back({lo - 32, hi - 32});
    lo = std::max<char32_t>(r.lo, 'A'), hi = std::min<char32_t>(r.hi, 'Z');
    if (lo <= hi) add.push_back({lo + 32, hi + 32});
  }
  if (add.empty()) return;
  set = set_union(set, add);
}

const CodePointSet& unicode_digit_set() {
  static const CodePointSet s = gc(kDigitMask);
  return s;
}

const CodePointSet& unicode_space_set() {
  static const CodePointSet s = binary(kWhiteSpace);
  return s;
}

const CodePointSet& unicode_word_set() { return word_table().set; }

bool is_unicode_word_char(char32_t c) {
  const WordTable& t = word_table();
  // Answers ASCII from the array; the bound also keeps the index inside its 128 entries.
  if (c < 128) return t.ascii[c];
  return set_contains(t.set, c);
}

bool is_alphabetic(char32_t c) { return ucd::contains(ucd::binary_ranges(kAlphabetic), c); }

// Wider than \w for numbers: U+00BD, of category No, passes here but is no word character, as \w
// takes Nd alone.
bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  return in_categories(c, kNumberMask);
}

bool is_white_space_char(char32_t c) {
  // 9 to 13 are tab, LF, VT, FF and CR. U+0085 and above go to the table.
  if (c < 128) return c == ' ' || (c >= 9 && c <= 13);
  return ucd::contains(ucd::binary_ranges(kWhiteSpace), c);
}

// Splits "name=value", "name:value" or "name!=value" and looks up the parts; text without a
// separator is a bare name. "sc!=Greek" returns the Greek set with negated true: `out` is not
// complemented, so the caller must apply the flag.
bool resolve_unicode_class(std::string_view text, bool one_letter, CodePointSet& out, bool& negated,
                           std::string& error) {
  negated = false;
  bool ok = false;
  if (one_letter) {
    ok = lookup_bare(normalize_name(text), out, error);
  } else {
    // Searched first, because a plain search for '=' would also hit "!=" and leave the '!' in the
    // name.
    size_t split = text.find("!=");
    size_t skip = 2;
    if (split == std::string_view::npos) {
      skip = 1;
      split = text.find(':');
      if (split == std::string_view::npos) split = text.find('=');
    } else {
      negated = true;
    }
    if (split == std::string_view::npos) {
      ok = lookup_bare(normalize_name(text), out, error);
    } else {
      ok = lookup_by_value(normalize_name(text.substr(0, split)),
                           normalize_name(text.substr(split + skip)), out, error);
    }
  }
  // A name can be valid and still leave nothing, as with Cs, which holds only surrogates. That is
  // reported as an error instead of a class that never matches.
  if (ok && out.empty()) {
    error = kValueNotFound;
    ok = false;
  }
  return ok;
}

}  // namespace kelvane::platform::regex
