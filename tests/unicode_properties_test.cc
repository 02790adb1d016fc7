// Every Unicode property name the regular-expression dialect accepts, checked against the
// Unicode Character Database files themselves at every code point: binary properties
// (PropList, DerivedCoreProperties, emoji-data, DerivedBinaryProperties), general categories,
// scripts and script extensions, ages and the three break properties; and the case folding
// and character properties the matchers use (CaseFolding, Uppercase, White_Space). The files
// are read here directly, independently of the generated tables, and the names tried are every
// alias the alias files list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex_unicode.h"
#include "platform/ucd_tables.h"
#include "platform/unicode.h"
#include "support/tool.h"

namespace kelvane {
namespace {

using platform::regex::CodePointSet;

constexpr char32_t kCodePoints = 0x110000;

// An inclusive range of code points as a UCD line lists it.
struct Span {
  char32_t lo;
  char32_t hi;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The ';'-separated fields of each data line of a UCD file, comments and blanks dropped.
std::vector<std::vector<std::string>> read_fields(const std::string& file) {
  std::string path = std::string(KELVANE_UCD_DIR) + "/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path << " (Debian package unicode-data)";
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view data = line;
    data = data.substr(0, data.find('#'));
    if (trim(data).empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t semi = data.find(';', start);
      fields.push_back(trim(data.substr(start, semi - start)));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

Span parse_span(const std::string& text) {
  size_t dots = text.find("..");
  Span s{};
  s.lo = static_cast<char32_t>(std::stoul(text.substr(0, dots), nullptr, 16));
  s.hi = dots == std::string::npos
             ? s.lo
             : static_cast<char32_t>(std::stoul(text.substr(dots + 2), nullptr, 16));
  return s;
}

// Value (second field) -> the code points listed with it.
std::map<std::string, std::vector<Span>> read_values(const std::string& file) {
  std::map<std::string, std::vector<Span>> out;
  for (const auto& f : read_fields(file)) {
    if (f.size() >= 2) out[f[1]].push_back(parse_span(f[0]));
  }
  return out;
}

// Alias file rows for one property ("sc", "gc") or, with an empty key, the property names.
std::vector<std::vector<std::string>> read_aliases(const std::string& property) {
  std::vector<std::vector<std::string>> out;
  if (property.empty()) return read_fields("PropertyAliases.txt");
  for (auto& f : read_fields("PropertyValueAliases.txt")) {
    if (f[0] == property) out.emplace_back(f.begin() + 1, f.end());
  }
  return out;
}

// One byte per code point, 1 for members. Surrogates are never members: the matcher's sets
// hold scalar values only.
using Bits = std::vector<unsigned char>;

Bits bits_of(const std::vector<Span>& spans) {
  Bits b(kCodePoints, 0);
  for (const Span& s : spans) {
    for (char32_t c = s.lo; c <= s.hi; ++c) b[c] = 1;
  }
  for (char32_t c = 0xD800; c <= 0xDFFF; ++c) b[c] = 0;
  return b;
}

Bits bits_of(const CodePointSet& set) {
  Bits b(kCodePoints, 0);
  for (const auto& r : set) {
    for (char32_t c = r.lo; c <= r.hi && c < kCodePoints; ++c) b[c] = 1;
  }
  return b;
}

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Looks `text` up as the body of \p{...} and compares the set with `expected` at every code
// point; returns "" or a description naming the first code point that differs.
std::string check(const std::string& text, const Bits& expected) {
  CodePointSet set;
  bool negated = false;
  std::string error;
  if (!platform::regex::resolve_unicode_class(text, false, set, negated, error)) {
    return "\\p{" + text + "}: " + error;
  }
  Bits actual = bits_of(set);
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (actual[c] != expected[c]) {
      return "\\p{" + text + "}: " + hex(c) +
             (expected[c] ? " is listed in the UCD files but missing from the matcher's set"
                          : " is in the matcher's set but not listed in the UCD files");
    }
  }
  return "";
}

// The binary properties the dialect accepts, by the file that lists them.
struct BinaryProperty {
  std::string_view name;
  std::string_view file;
  // Newer than the installed UCD files (Unicode 15.1 or 16.0): compared only once the file
  // lists it.
  bool newer = false;
};

constexpr BinaryProperty kBinaryProperties[] = {
    {"ASCII_Hex_Digit", "PropList.txt"},
    {"Alphabetic", "DerivedCoreProperties.txt"},
    {"Bidi_Control", "PropList.txt"},
    {"Bidi_Mirrored", "extracted/DerivedBinaryProperties.txt"},
    {"Case_Ignorable", "DerivedCoreProperties.txt"},
    {"Cased", "DerivedCoreProperties.txt"},
    {"Changes_When_Casefolded", "DerivedCoreProperties.txt"},
    {"Changes_When_Casemapped", "DerivedCoreProperties.txt"},
    {"Changes_When_Lowercased", "DerivedCoreProperties.txt"},
    {"Changes_When_Titlecased", "DerivedCoreProperties.txt"},
    {"Changes_When_Uppercased", "DerivedCoreProperties.txt"},
    {"Dash", "PropList.txt"},
    {"Default_Ignorable_Code_Point", "DerivedCoreProperties.txt"},
    {"Deprecated", "PropList.txt"},
    {"Diacritic", "PropList.txt"},
    {"Emoji", "emoji/emoji-data.txt"},
    {"Emoji_Component", "emoji/emoji-data.txt"},
    {"Emoji_Modifier", "emoji/emoji-data.txt"},
    {"Emoji_Modifier_Base", "emoji/emoji-data.txt"},
    {"Emoji_Presentation", "emoji/emoji-data.txt"},
    {"Extended_Pictographic", "emoji/emoji-data.txt"},
    {"Extender", "PropList.txt"},
    {"Grapheme_Base", "DerivedCoreProperties.txt"},
    {"Grapheme_Extend", "DerivedCoreProperties.txt"},
    {"Grapheme_Link", "DerivedCoreProperties.txt"},
    {"Hex_Digit", "PropList.txt"},
    {"Hyphen", "PropList.txt"},
    {"IDS_Binary_Operator", "PropList.txt"},
    {"IDS_Trinary_Operator", "PropList.txt"},
    {"IDS_Unary_Operator", "PropList.txt", true},
    {"ID_Compat_Math_Continue", "PropList.txt", true},
    {"ID_Compat_Math_Start", "PropList.txt", true},
    {"ID_Continue", "DerivedCoreProperties.txt"},
    {"ID_Start", "DerivedCoreProperties.txt"},
    {"Ideographic", "PropList.txt"},
    {"Join_Control", "PropList.txt"},
    {"Logical_Order_Exception", "PropList.txt"},
    {"Lowercase", "DerivedCoreProperties.txt"},
    {"Math", "DerivedCoreProperties.txt"},
    {"Modifier_Combining_Mark", "PropList.txt", true},
    {"Noncharacter_Code_Point", "PropList.txt"},
    {"Other_Alphabetic", "PropList.txt"},
    {"Other_Default_Ignorable_Code_Point", "PropList.txt"},
    {"Other_Grapheme_Extend", "PropList.txt"},
    {"Other_ID_Continue", "PropList.txt"},
    {"Other_ID_Start", "PropList.txt"},
    {"Other_Lowercase", "PropList.txt"},
    {"Other_Math", "PropList.txt"},
    {"Other_Uppercase", "PropList.txt"},
    {"Pattern_Syntax", "PropList.txt"},
    {"Pattern_White_Space", "PropList.txt"},
    {"Prepended_Concatenation_Mark", "PropList.txt"},
    {"Quotation_Mark", "PropList.txt"},
    {"Radical", "PropList.txt"},
    {"Regional_Indicator", "PropList.txt"},
    {"Sentence_Terminal", "PropList.txt"},
    {"Soft_Dotted", "PropList.txt"},
    {"Terminal_Punctuation", "PropList.txt"},
    {"Unified_Ideograph", "PropList.txt"},
    {"Uppercase", "DerivedCoreProperties.txt"},
    {"Variation_Selector", "PropList.txt"},
    {"White_Space", "PropList.txt"},
    {"XID_Continue", "DerivedCoreProperties.txt"},
    {"XID_Start", "DerivedCoreProperties.txt"},
};

// Every binary property of `file`, under each of its names, against the file's lists.
void check_binary_file(std::string_view file) {
  std::map<std::string, std::vector<Span>> lists = read_values(std::string(file));
  std::map<std::string, std::vector<std::string>> names;  // long name -> all its names
  for (const auto& row : read_aliases("")) {
    for (const std::string& n : row) names[row[1]].push_back(n);
  }
  int compared = 0;
  for (const BinaryProperty& p : kBinaryProperties) {
    if (p.file != file) continue;
    std::string name(p.name);
    auto it = lists.find(name);
    if (it == lists.end()) {
      EXPECT_TRUE(p.newer) << name << " is not listed in " << file;
      continue;
    }
    Bits expected = bits_of(it->second);
    std::vector<std::string> spellings = names[name];
    if (spellings.empty()) spellings.push_back(name);
    for (const std::string& spelling : spellings) EXPECT_EQ(check(spelling, expected), "");
    ++compared;
  }
  EXPECT_GT(compared, 0) << file;
}

TEST(UnicodePropertiesTest, PropList) { check_binary_file("PropList.txt"); }

TEST(UnicodePropertiesTest, DerivedCoreProperties) {
  check_binary_file("DerivedCoreProperties.txt");
}

TEST(UnicodePropertiesTest, EmojiData) { check_binary_file("emoji/emoji-data.txt"); }

TEST(UnicodePropertiesTest, DerivedBinaryProperties) {
  check_binary_file("extracted/DerivedBinaryProperties.txt");
}

TEST(UnicodePropertiesTest, DerivedGeneralCategory) {
  std::map<std::string, std::vector<Span>> leaves =
      read_values("extracted/DerivedGeneralCategory.txt");
  ASSERT_EQ(leaves.size(), 30u);
  // Unlisted code points are unassigned.
  Bits listed = bits_of(std::vector<Span>{});
  for (const auto& [gc, spans] : leaves) {
    for (const Span& s : spans) {
      for (char32_t c = s.lo; c <= s.hi; ++c) listed[c] = 1;
    }
  }
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (!listed[c] && (c < 0xD800 || c > 0xDFFF)) leaves["Cn"].push_back({c, c});
  }
  // Groups by their short names: LC, and each first letter.
  std::map<std::string, std::vector<Span>> values = leaves;
  for (const auto& [gc, spans] : leaves) {
    std::vector<Span>& group = values[gc.substr(0, 1)];
    group.insert(group.end(), spans.begin(), spans.end());
    if (gc == "Lu" || gc == "Ll" || gc == "Lt") {
      values["LC"].insert(values["LC"].end(), spans.begin(), spans.end());
    }
  }
  int compared = 0;
  for (const auto& row : read_aliases("gc")) {
    auto it = values.find(row[0]);
    ASSERT_NE(it, values.end()) << row[0];
    if (row[0] == "Cs") {
      // Surrogates are not scalar values: the category holds nothing a text can contain.
      for (const std::string& n : row) {
        EXPECT_NE(check("gc=" + n, {}).find("not found"), std::string::npos) << n;
        EXPECT_NE(check(n, {}).find("not found"), std::string::npos) << n;
      }
      continue;
    }
    Bits expected = bits_of(it->second);
    for (const std::string& n : row) {
      EXPECT_EQ(check("gc=" + n, expected), "");
      EXPECT_EQ(check(n, expected), "");
    }
    ++compared;
  }
  EXPECT_EQ(compared, 37);  // 29 leaves (Cs aside), 8 groups

  std::vector<Span> assigned;
  for (const auto& [gc, spans] : leaves) {
    if (gc != "Cn") assigned.insert(assigned.end(), spans.begin(), spans.end());
  }
  const std::pair<std::string, std::vector<Span>> pseudo[] = {
      {"Any", {{0, 0x10FFFF}}}, {"ASCII", {{0, 0x7F}}}, {"Assigned", assigned}};
  for (const auto& [name, spans] : pseudo) {
    Bits expected = bits_of(spans);
    EXPECT_EQ(check(name, expected), "");
    EXPECT_EQ(check("gc=" + name, expected), "");
  }
}

// Script long name -> all its names, for the scripts that have characters.
std::map<std::string, std::vector<std::string>> script_names() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& row : read_aliases("sc")) out[row[1]] = row;
  return out;
}

TEST(UnicodePropertiesTest, Scripts) {
  std::map<std::string, std::vector<Span>> scripts = read_values("Scripts.txt");
  std::map<std::string, std::vector<std::string>> names = script_names();
  EXPECT_GT(scripts.size(), 150u);
  for (const auto& [script, spans] : scripts) {
    ASSERT_TRUE(names.count(script)) << script;
    Bits expected = bits_of(spans);
    for (const std::string& n : names[script]) {
      EXPECT_EQ(check("sc=" + n, expected), "");
      EXPECT_EQ(check(n, expected), "");
    }
  }
}

TEST(UnicodePropertiesTest, ScriptExtensions) {
  std::map<std::string, std::vector<Span>> scripts = read_values("Scripts.txt");
  std::map<std::string, std::vector<std::string>> names = script_names();
  std::map<std::string, std::string> long_name;  // short name -> long name
  for (const auto& [name, row] : names) long_name[row[0]] = name;

  // A character's extension set is its script unless ScriptExtensions.txt lists a set.
  Bits has_list = bits_of(std::vector<Span>{});
  std::map<std::string, std::vector<Span>> extended;
  for (const auto& f : read_fields("ScriptExtensions.txt")) {
    Span s = parse_span(f[0]);
    for (char32_t c = s.lo; c <= s.hi; ++c) has_list[c] = 1;
    std::istringstream list(f[1]);
    std::string code;
    while (list >> code) {
      ASSERT_TRUE(long_name.count(code)) << code;
      extended[long_name[code]].push_back(s);
    }
  }
  EXPECT_FALSE(extended.empty());
  for (const auto& [script, spans] : scripts) {
    Bits expected = bits_of(spans);
    for (char32_t c = 0; c < kCodePoints; ++c) {
      if (has_list[c]) expected[c] = 0;
    }
    for (const Span& s : extended[script]) {
      for (char32_t c = s.lo; c <= s.hi; ++c) expected[c] = 1;
    }
    for (const std::string& n : names[script]) EXPECT_EQ(check("scx=" + n, expected), "");
  }
}

// Age=V is every code point DerivedAge.txt lists with version V or earlier; the versions after
// the files' own (15.1, 16.0 with 15.0 files) hold everything the files list.
TEST(UnicodePropertiesTest, DerivedAge) {
  std::map<std::string, std::vector<Span>> by_age = read_values("DerivedAge.txt");
  auto version = [](const std::string& v) {
    return std::make_pair(std::stoi(v), std::stoi(v.substr(v.find('.') + 1)));
  };
  std::vector<std::string> queries;
  for (const auto& row : read_aliases("age")) {
    if (row[0] != "NA") queries.push_back(row[0]);
  }
  EXPECT_GT(queries.size(), 20u);
  queries.push_back("15.1");
  queries.push_back("16.0");
  for (const std::string& q : queries) {
    std::vector<Span> spans;
    for (const auto& [age, list] : by_age) {
      if (version(age) <= version(q)) spans.insert(spans.end(), list.begin(), list.end());
    }
    Bits expected = bits_of(spans);
    EXPECT_EQ(check("age=" + q, expected), "");
    std::string v = "V" + q;
    v[v.find('.')] = '_';
    EXPECT_EQ(check("Age:" + v, expected), "");
  }
  EXPECT_NE(check("age=NA", {}).find("value not found"), std::string::npos);
}

// Word_Break, Sentence_Break and Grapheme_Cluster_Break under every name of every value; Other
// is every code point the file does not list.
TEST(UnicodePropertiesTest, BreakProperties) {
  const std::pair<std::string, std::string> properties[] = {
      {"WB", "auxiliary/WordBreakProperty.txt"},
      {"SB", "auxiliary/SentenceBreakProperty.txt"},
      {"GCB", "auxiliary/GraphemeBreakProperty.txt"}};
  std::map<std::string, std::vector<std::string>> names;  // short name -> all its names
  for (const auto& row : read_aliases("")) names[row[0]] = row;
  for (const auto& [property, file] : properties) {
    std::map<std::string, std::vector<Span>> lists = read_values(file);
    Bits listed = bits_of(std::vector<Span>{});
    for (const auto& [value, spans] : lists) {
      for (const Span& s : spans) {
        for (char32_t c = s.lo; c <= s.hi; ++c) listed[c] = 1;
      }
    }
    int compared = 0;
    for (const auto& row : read_aliases(property)) {
      Bits expected = bits_of(std::vector<Span>{});
      if (row[1] == "Other") {
        for (char32_t c = 0; c < kCodePoints; ++c) {
          expected[c] = !listed[c] && (c < 0xD800 || c > 0xDFFF);
        }
      } else {
        auto it = lists.find(row[1]);
        // Values no character has (E_Base, Glue_After_Zwj since Unicode 11) are errors.
        if (it == lists.end()) {
          EXPECT_NE(check(property + "=" + row[0], {}).find("value not found"), std::string::npos)
              << row[1];
          continue;
        }
        expected = bits_of(it->second);
      }
      for (const std::string& p : names[property]) {
        for (const std::string& v : row) EXPECT_EQ(check(p + "=" + v, expected), "");
      }
      ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(lists.size()) + 1) << property;
  }
}

// The case folding the matchers use, at every code point: simple folding (statuses C and S)
// closes classes, full folding (C and F) folds literal texts.
TEST(UnicodePropertiesTest, CaseFolding) {
  std::map<char32_t, char32_t> simple;
  std::map<char32_t, std::u32string> full;
  for (const auto& f : read_fields("CaseFolding.txt")) {
    char32_t from = parse_span(f[0]).lo;
    std::u32string to;
    std::istringstream list(f[2]);
    std::string code;
    while (list >> code) to.push_back(static_cast<char32_t>(std::stoul(code, nullptr, 16)));
    if (f[1] == "C" || f[1] == "S") simple[from] = to[0];
    if (f[1] == "C" || f[1] == "F") full[from] = to;
  }
  ASSERT_GT(simple.size(), 1400u);
  ASSERT_GT(full.size(), 1400u);
  auto fold = [&](char32_t c) {
    auto it = simple.find(c);
    return it == simple.end() ? c : it->second;
  };
  std::map<char32_t, std::vector<char32_t>> orbit;  // folded -> every code point folding to it
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (c < 0xD800 || c > 0xDFFF) orbit[fold(c)].push_back(c);
  }
  for (char32_t c = 0; c < kCodePoints; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    CodePointSet set{{c, c}};
    platform::regex::close_over_simple_case(set);
    std::vector<char32_t> members;
    for (const auto& r : set) {
      for (char32_t m = r.lo; m <= r.hi; ++m) members.push_back(m);
    }
    ASSERT_EQ(members, orbit[fold(c)]) << hex(c);

    std::string text, folded;
    platform::append_utf8(c, text);
    auto it = full.find(c);
    if (it == full.end()) {
      folded = text;
    } else {
      for (char32_t t : it->second) platform::append_utf8(t, folded);
    }
    ASSERT_EQ(platform::full_case_fold(text), folded) << hex(c);
  }
}

// The per-character properties behind smart case, trimming and the pattern syntax.
TEST(UnicodePropertiesTest, CharacterProperties) {
  const Bits upper = bits_of(read_values("DerivedCoreProperties.txt")["Uppercase"]);
  const Bits alpha = bits_of(read_values("DerivedCoreProperties.txt")["Alphabetic"]);
  const Bits space = bits_of(read_values("PropList.txt")["White_Space"]);
  std::map<std::string, std::vector<Span>> gc = read_values("extracted/DerivedGeneralCategory.txt");
  std::vector<Span> numbers = gc["Nd"];
  numbers.insert(numbers.end(), gc["Nl"].begin(), gc["Nl"].end());
  numbers.insert(numbers.end(), gc["No"].begin(), gc["No"].end());
  const Bits number = bits_of(numbers);
  for (char32_t c = 0; c < kCodePoints; ++c) {
    ASSERT_EQ(platform::is_uppercase(c), upper[c] != 0) << hex(c);
    ASSERT_EQ(platform::is_white_space(c), space[c] != 0) << hex(c);
    ASSERT_EQ(platform::regex::is_white_space_char(c), space[c] != 0) << hex(c);
    ASSERT_EQ(platform::regex::is_alphabetic(c), alpha[c] != 0) << hex(c);
    ASSERT_EQ(platform::regex::is_alphanumeric(c), alpha[c] || number[c]) << hex(c);
  }
}

// Property and value names are those of the alias files: names that only other Unicode
// libraries know are unknown, and a property of the alias files with a value it does not take
// is a value error.
TEST(UnicodePropertiesTest, NamesComeFromTheAliasFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"gcm=L", "Unicode property not found"},
      {"General_Category_Mask=Lu", "Unicode property not found"},
      {"Hans", "Unicode property not found"},
      {"Zmth", "Unicode property not found"},
      {"alnum", "Unicode property not found"},
      {"alnum=x", "Unicode property not found"},
      {"NFD_Inert", "Unicode property not found"},
      {"sc=Hans", "Unicode property value not found"},
      {"Other_Alphabetic=Yes", "Unicode property value not found"},
      {"kRSUnicode=1", "Unicode property value not found"},
      {"Block=Greek", "Unicode property value not found"},
      {"Katakana_Or_Hiragana", "Unicode property not found"},
      {"scx=Hrkt", "Unicode property value not found"},
  };
  for (const auto& [query, error] : cases)
    EXPECT_EQ(check(query, {}), "\\p{" + query + "}: " + error);
}

// The committed tables are what the generator writes from the installed UCD files.
TEST(UcdTablesTest, GeneratedSourceIsCurrent) {
  std::string command = std::string(KELVANE_GEN_UCD_TABLES) + " '" + KELVANE_UCD_DIR + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) generated.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0) << command;

  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/src/platform/ucd_tables.cc",
                   std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_TRUE(generated == committed.str())
      << "src/platform/ucd_tables.cc differs from the tables of " << KELVANE_UCD_DIR
      << ": run scripts/gen-ucd-tables";

  std::string first_line;
  std::getline(std::ifstream(std::string(KELVANE_UCD_DIR) + "/PropList.txt"), first_line);
  EXPECT_EQ(first_line, "# PropList-" + std::string(platform::ucd::unicode_version()) + ".txt");
}

// A circled letter is Other_Alphabetic (and Other_Uppercase): the real binary counts it.
TEST(UnicodePropertiesTest, CircledLetterCountedByTheTool) {
  testing::TempTree tree;
  tree.write("a.txt", "x \u24B6 y\n\u24E9\n");
  testing::RunResult r =
      testing::run_tool({"--regex", "--case", "sensitive", "--pattern", "\\p{Other_Alphabetic}",
                         "--mode", "count", "--root", tree.root()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("path":"a.txt","count":2,"first_line":1)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvane
