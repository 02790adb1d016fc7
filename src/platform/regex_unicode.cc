#include "platform/regex_unicode.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "platform/ucd_tables.h"

namespace kelvane::platform::regex {
namespace {

constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;

CodePointSet from_uset(const USet* uset) {
  CodePointSet out;
  int32_t n = uset_getItemCount(uset);
  for (int32_t i = 0; i < n; ++i) {
    UChar32 lo = 0, hi = 0;
    UErrorCode ec = U_ZERO_ERROR;
    int32_t len = uset_getItem(uset, i, &lo, &hi, nullptr, 0, &ec);
    if (len != 0) continue;  // a string item, never produced by property sets
    out.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
  }
  canonicalize(out);
  return out;
}

// Owns a USet for the duration of one lookup.
class USetHolder {
 public:
  USetHolder() : set_(uset_openEmpty()) {}
  ~USetHolder() { uset_close(set_); }
  USetHolder(const USetHolder&) = delete;
  USetHolder& operator=(const USetHolder&) = delete;
  USet* get() { return set_; }

 private:
  USet* set_;
};

CodePointSet int_property_set(UProperty prop, int32_t value) {
  USetHolder h;
  UErrorCode ec = U_ZERO_ERROR;
  uset_applyIntPropertyValue(h.get(), prop, value, &ec);
  if (U_FAILURE(ec)) return {};
  return from_uset(h.get());
}

struct FoldTable {
  // (member, class index), sorted by member; every cased code point appears once.
  std::vector<std::pair<char32_t, uint32_t>> members;
  std::vector<std::vector<char32_t>> classes;
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable t;
    std::vector<std::pair<char32_t, char32_t>> pairs;  // (fold target, source)
    // Only code points that change under some case mapping can have a simple folding.
    CodePointSet candidates = int_property_set(UCHAR_CHANGES_WHEN_CASEFOLDED, 1);
    for (UProperty p : {UCHAR_CHANGES_WHEN_CASEMAPPED, UCHAR_CASED}) {
      candidates = set_union(candidates, int_property_set(p, 1));
    }
    for (const CodePointRange& r : candidates) {
      for (char32_t c = r.lo; c <= r.hi; ++c) {
        char32_t f =
            static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        if (f != c) pairs.emplace_back(f, c);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size();) {
      size_t j = i;
      std::vector<char32_t> cls{pairs[i].first};
      while (j < pairs.size() && pairs[j].first == pairs[i].first) cls.push_back(pairs[j++].second);
      std::sort(cls.begin(), cls.end());
      cls.erase(std::unique(cls.begin(), cls.end()), cls.end());
      uint32_t index = static_cast<uint32_t>(t.classes.size());
      for (char32_t m : cls) t.members.emplace_back(m, index);
      t.classes.push_back(std::move(cls));
      i = j;
    }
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
    CodePointSet s = int_property_set(UCHAR_ALPHABETIC, 1);
    s = set_union(s, int_property_set(UCHAR_GENERAL_CATEGORY_MASK,
                                      U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK));
    s = set_union(s, int_property_set(UCHAR_JOIN_CONTROL, 1));
    t.set = std::move(s);
    for (char32_t c = 0; c < 128; ++c) t.ascii[c] = set_contains(t.set, c);
    return t;
  }();
  return table;
}

// --- Property lookup ---------------------------------------------------------------------

// Loose normalisation of a property name or value: drops a leading "is" (any case), removes
// space, '_' and '-', lowercases ASCII letters and drops non-ASCII characters.
std::string normalize_name(std::string_view raw) {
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
  if (starts_with_is && out == "c") out = "isc";
  return out;
}

// Only names made of these characters exist in the alias tables; anything else (which ICU's
// own looser matching might accept) is unknown.
bool plausible_name(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

constexpr UProperty kSupportedBinary[] = {
    UCHAR_ASCII_HEX_DIGIT,
    UCHAR_ALPHABETIC,
    UCHAR_BIDI_CONTROL,
    UCHAR_BIDI_MIRRORED,
    UCHAR_CASE_IGNORABLE,
    UCHAR_CASED,
    UCHAR_CHANGES_WHEN_CASEFOLDED,
    UCHAR_CHANGES_WHEN_CASEMAPPED,
    UCHAR_CHANGES_WHEN_LOWERCASED,
    UCHAR_CHANGES_WHEN_TITLECASED,
    UCHAR_CHANGES_WHEN_UPPERCASED,
    UCHAR_DASH,
    UCHAR_DEFAULT_IGNORABLE_CODE_POINT,
    UCHAR_DEPRECATED,
    UCHAR_DIACRITIC,
    UCHAR_EMOJI,
    UCHAR_EMOJI_COMPONENT,
    UCHAR_EMOJI_MODIFIER,
    UCHAR_EMOJI_MODIFIER_BASE,
    UCHAR_EMOJI_PRESENTATION,
    UCHAR_EXTENDED_PICTOGRAPHIC,
    UCHAR_EXTENDER,
    UCHAR_GRAPHEME_BASE,
    UCHAR_GRAPHEME_EXTEND,
    UCHAR_GRAPHEME_LINK,
    UCHAR_HEX_DIGIT,
    UCHAR_HYPHEN,
    UCHAR_IDS_BINARY_OPERATOR,
    UCHAR_IDS_TRINARY_OPERATOR,
    UCHAR_ID_CONTINUE,
    UCHAR_ID_START,
    UCHAR_IDEOGRAPHIC,
    UCHAR_JOIN_CONTROL,
    UCHAR_LOGICAL_ORDER_EXCEPTION,
    UCHAR_LOWERCASE,
    UCHAR_MATH,
    UCHAR_NONCHARACTER_CODE_POINT,
    UCHAR_PATTERN_SYNTAX,
    UCHAR_PATTERN_WHITE_SPACE,
    UCHAR_PREPENDED_CONCATENATION_MARK,
    UCHAR_QUOTATION_MARK,
    UCHAR_RADICAL,
    UCHAR_REGIONAL_INDICATOR,
    UCHAR_S_TERM,
    UCHAR_SOFT_DOTTED,
    UCHAR_TERMINAL_PUNCTUATION,
    UCHAR_UNIFIED_IDEOGRAPH,
    UCHAR_UPPERCASE,
    UCHAR_VARIATION_SELECTOR,
    UCHAR_WHITE_SPACE,
    UCHAR_XID_CONTINUE,
    UCHAR_XID_START,
};

CodePointSet binary(UProperty p) { return int_property_set(p, 1); }
CodePointSet gc(uint32_t mask) {
  return int_property_set(UCHAR_GENERAL_CATEGORY_MASK, static_cast<int32_t>(mask));
}

// Supported binary properties that ICU does not expose: the contributory Other_* properties
// and the properties newer than ICU's data, all read from the generated UCD tables.
//
// IDS_Unary_Operator, ID_Compat_Math_Start and ID_Compat_Math_Continue (Unicode 15.1) and
// Modifier_Combining_Mark (Unicode 16.0) are newer than the UCD 15.0 files the tables come
// from. Until the tables are regenerated from files that list them, they are taken from the
// lists below, copied from PropList.txt of Unicode 16.0.
struct ExtraProperty {
  const char* name;   // normalised long name
  const char* alias;  // normalised short name, or nullptr
  ucd::Property property;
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

constexpr ExtraProperty kExtraProperties[] = {
    {"otheralphabetic", "oalpha", ucd::Property::kOtherAlphabetic, {}},
    {"otherdefaultignorablecodepoint", "odi", ucd::Property::kOtherDefaultIgnorableCodePoint, {}},
    {"othergraphemeextend", "ogrext", ucd::Property::kOtherGraphemeExtend, {}},
    {"otheridcontinue", "oidc", ucd::Property::kOtherIdContinue, {}},
    {"otheridstart", "oids", ucd::Property::kOtherIdStart, {}},
    {"otherlowercase", "olower", ucd::Property::kOtherLowercase, {}},
    {"othermath", "omath", ucd::Property::kOtherMath, {}},
    {"otheruppercase", "oupper", ucd::Property::kOtherUppercase, {}},
    {"idsunaryoperator", "idsu", ucd::Property::kIdsUnaryOperator, kIdsUnaryOperator16},
    {"idcompatmathstart", nullptr, ucd::Property::kIdCompatMathStart, kIdCompatMathStart16},
    {"idcompatmathcontinue", nullptr, ucd::Property::kIdCompatMathContinue,
     kIdCompatMathContinue16},
    {"modifiercombiningmark", "mcm", ucd::Property::kModifierCombiningMark,
     kModifierCombiningMark16},
};

bool extra_binary(const std::string& n, CodePointSet& out) {
  for (const ExtraProperty& e : kExtraProperties) {
    if (n != e.name && (e.alias == nullptr || n != e.alias)) continue;
    std::span<const ucd::Range> table = ucd::ranges(e.property);
    if (table.empty()) table = e.fallback;
    out.clear();
    out.reserve(table.size());
    for (const ucd::Range& r : table) out.push_back({r.lo, r.hi});
    canonicalize(out);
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
    canonicalize(out);
    return true;
  }
  if (n == "ascii") {
    out = {{0, 0x7F}};
    return true;
  }
  if (n == "assigned") {
    out = set_complement(gc(U_GC_CN_MASK));
    return true;
  }
  if (!plausible_name(n)) return false;
  int32_t v = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, n.c_str());
  if (v == UCHAR_INVALID_CODE) return false;
  out = gc(static_cast<uint32_t>(v));
  return true;
}

bool lookup_script(const std::string& n, int32_t& script) {
  if (!plausible_name(n)) return false;
  int32_t v = u_getPropertyValueEnum(UCHAR_SCRIPT, n.c_str());
  if (v == UCHAR_INVALID_CODE || v == USCRIPT_UNKNOWN || v == USCRIPT_KATAKANA_OR_HIRAGANA) {
    return false;
  }
  script = v;
  return true;
}

bool lookup_age(const std::string& n, CodePointSet& out) {
  static constexpr std::pair<int, int> kAges[] = {
      {1, 1},  {2, 0},  {2, 1},  {3, 0},  {3, 1},  {3, 2},  {4, 0},  {4, 1},  {5, 0},
      {5, 1},  {5, 2},  {6, 0},  {6, 1},  {6, 2},  {6, 3},  {7, 0},  {8, 0},  {9, 0},
      {10, 0}, {11, 0}, {12, 0}, {12, 1}, {13, 0}, {14, 0}, {15, 0}, {15, 1}, {16, 0}};
  for (auto [major, minor] : kAges) {
    std::string dotted = std::to_string(major) + "." + std::to_string(minor);
    std::string v = "v" + std::to_string(major) + std::to_string(minor);
    if (n != dotted && n != v) continue;
    USetHolder h;
    UErrorCode ec = U_ZERO_ERROR;
    std::u16string prop = u"age";
    std::u16string value(dotted.begin(), dotted.end());
    uset_applyPropertyAlias(
        h.get(), reinterpret_cast<const UChar*>(prop.data()), static_cast<int32_t>(prop.size()),
        reinterpret_cast<const UChar*>(value.data()), static_cast<int32_t>(value.size()), &ec);
    if (U_FAILURE(ec)) return false;
    out = from_uset(h.get());
    return true;
  }
  return false;
}

bool lookup_bare(const std::string& n, CodePointSet& out, std::string& error) {
  if (n == "any" || n == "ascii" || n == "assigned") return lookup_gc(n, out);
  if (n != "cf" && n != "sc" && n != "lc") {
    if (extra_binary(n, out)) return true;
    if (n == "isc") {
      error = kNotFound;
      return false;
    }
    UProperty p = plausible_name(n) ? u_getPropertyEnum(n.c_str()) : UCHAR_INVALID_CODE;
    if (p != UCHAR_INVALID_CODE) {
      for (UProperty s : kSupportedBinary) {
        if (s == p) {
          out = binary(p);
          return true;
        }
      }
      error = kNotFound;
      return false;
    }
  }
  if (lookup_gc(n, out)) return true;
  int32_t script = 0;
  if (lookup_script(n, script)) {
    out = int_property_set(UCHAR_SCRIPT, script);
    return true;
  }
  error = kNotFound;
  return false;
}

bool lookup_by_value(const std::string& name, const std::string& value, CodePointSet& out,
                     std::string& error) {
  UProperty p = plausible_name(name) ? u_getPropertyEnum(name.c_str()) : UCHAR_INVALID_CODE;
  switch (p) {
    case UCHAR_GENERAL_CATEGORY:
    case UCHAR_GENERAL_CATEGORY_MASK:
      if (lookup_gc(value, out)) return true;
      break;
    case UCHAR_SCRIPT:
    case UCHAR_SCRIPT_EXTENSIONS: {
      int32_t script = 0;
      if (lookup_script(value, script)) {
        out = int_property_set(p, script);
        return true;
      }
      break;
    }
    case UCHAR_AGE:
      if (lookup_age(value, out)) return true;
      break;
    case UCHAR_WORD_BREAK:
    case UCHAR_SENTENCE_BREAK:
    case UCHAR_GRAPHEME_CLUSTER_BREAK: {
      int32_t v =
          plausible_name(value) ? u_getPropertyValueEnum(p, value.c_str()) : UCHAR_INVALID_CODE;
      if (v != UCHAR_INVALID_CODE) {
        out = int_property_set(p, v);
        return true;
      }
      break;
    }
    case UCHAR_INVALID_CODE:
      error = kNotFound;
      return false;
    default:
      break;
  }
  error = kValueNotFound;
  return false;
}

}  // namespace

void canonicalize(CodePointSet& set) {
  std::sort(set.begin(), set.end(),
            [](const CodePointRange& a, const CodePointRange& b) { return a.lo < b.lo; });
  CodePointSet out;
  out.reserve(set.size() + 1);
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
      push(r.lo, kSurrogateLo - 1);
      if (r.hi > kSurrogateHi) push(kSurrogateHi + 1, r.hi);
    } else if (r.lo >= kSurrogateLo && r.lo <= kSurrogateHi) {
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

CodePointSet set_complement(const CodePointSet& a) {
  CodePointSet out;
  char32_t next = 0;
  for (const CodePointRange& r : a) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxScalar) out.push_back({next, kMaxScalar});
  canonicalize(out);
  return out;
}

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

bool set_contains(const CodePointSet& set, char32_t c) {
  auto it = std::upper_bound(set.begin(), set.end(), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  if (it == set.begin()) return false;
  --it;
  return c <= it->hi;
}

bool set_is_ascii(const CodePointSet& set) { return set.empty() || set.back().hi < 0x80; }

void close_over_simple_case(CodePointSet& set) {
  const FoldTable& t = fold_table();
  CodePointSet add;
  for (const CodePointRange& r : set) {
    auto it = std::lower_bound(t.members.begin(), t.members.end(), std::make_pair(r.lo, 0u));
    for (; it != t.members.end() && it->first <= r.hi; ++it) {
      for (char32_t m : t.classes[it->second]) add.push_back({m, m});
    }
  }
  if (add.empty()) return;
  canonicalize(add);
  set = set_union(set, add);
}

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
  static const CodePointSet s = gc(U_GC_ND_MASK);
  return s;
}

const CodePointSet& unicode_space_set() {
  static const CodePointSet s = binary(UCHAR_WHITE_SPACE);
  return s;
}

const CodePointSet& unicode_word_set() { return word_table().set; }

bool is_unicode_word_char(char32_t c) {
  const WordTable& t = word_table();
  if (c < 128) return t.ascii[c];
  return set_contains(t.set, c);
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_white_space_char(char32_t c) {
  if (c < 128) return c == ' ' || (c >= 9 && c <= 13);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool resolve_unicode_class(std::string_view text, bool one_letter, CodePointSet& out, bool& negated,
                           std::string& error) {
  negated = false;
  bool ok = false;
  if (one_letter) {
    ok = lookup_bare(normalize_name(text), out, error);
  } else {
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
  if (ok && out.empty()) {
    error = kValueNotFound;
    ok = false;
  }
  return ok;
}

}  // namespace kelvane::platform::regex
