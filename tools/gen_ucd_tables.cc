// Writes src/platform/ucd_tables.cc: every Unicode table the tool uses (see
// platform/ucd_tables.h), read from the Unicode Character Database files.
//
//   gen_ucd_tables UCD_DIR > src/platform/ucd_tables.cc
//
// UCD_DIR holds the files of ucd::kSourceFiles (Debian's unicode-data package installs them
// under /usr/share/unicode). A binary property the files do not list gets an empty table.
// Errors (a missing file, a line that does not parse, files of two Unicode versions, a value
// no alias names) are reported on standard error with status 1.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ucd_tables.h"

namespace {

namespace ucd = kelvane::platform::ucd;

constexpr char32_t kMax = 0x10FFFF;

struct Span {
  char32_t lo;
  char32_t hi;
};
using Spans = std::vector<Span>;

// A reading failure: the message is printed and the generator stops.
struct Failure {
  std::string message;
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

std::optional<char32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  char32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  if (v > kMax) return std::nullopt;
  return v;
}

// "0041" or "0041..005A".
std::optional<Span> parse_span(std::string_view s) {
  size_t dots = s.find("..");
  auto lo = parse_hex(dots == std::string_view::npos ? s : s.substr(0, dots));
  auto hi = dots == std::string_view::npos ? lo : parse_hex(s.substr(dots + 2));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return Span{*lo, *hi};
}

// Loose form of a name: ASCII letters lowercased, space, '_' and '-' removed.
std::string loose(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// One data line of a UCD file: its ';'-separated fields and its comment.
struct Line {
  std::vector<std::string> fields;
  std::string comment;
  size_t number = 0;
};

// The version in a file's first line, "# PropList-15.0.0.txt" giving "15.0.0"; for the emoji
// data, whose first line has none, "# Used with Emoji Version 15.0 ..." giving "15.0".
std::string file_version(const std::string& first_line, const std::vector<std::string>& head) {
  size_t dash = first_line.rfind('-');
  size_t ext = first_line.rfind(".txt");
  if (dash != std::string::npos && ext != std::string::npos && ext > dash + 1 &&
      first_line[dash + 1] >= '0' && first_line[dash + 1] <= '9') {
    return first_line.substr(dash + 1, ext - dash - 1);
  }
  const std::string marker = "# Used with Emoji Version ";
  for (const std::string& l : head) {
    if (l.rfind(marker, 0) == 0) {
      std::istringstream rest(l.substr(marker.size()));
      std::string v;
      rest >> v;
      return v;
    }
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::string dir) : dir_(std::move(dir)) {}

  // The data lines of `file`; checks its version against the others'.
  std::vector<Line> read(std::string_view file) {
    std::string path = dir_ + "/" + std::string(file);
    std::ifstream in(path);
    if (!in) throw Failure{path + ": cannot open"};
    std::vector<Line> lines;
    std::vector<std::string> head;
    std::string text;
    size_t number = 0;
    while (std::getline(in, text)) {
      ++number;
      if (number <= 20) head.push_back(text);
      Line line;
      line.number = number;
      size_t hash = text.find('#');
      std::string_view data = std::string_view(text).substr(0, hash);
      if (hash != std::string::npos) line.comment = trim(std::string_view(text).substr(hash + 1));
      if (trim(data).empty()) continue;
      size_t start = 0;
      while (true) {
        size_t semi = data.find(';', start);
        line.fields.push_back(trim(data.substr(start, semi - start)));
        if (semi == std::string_view::npos) break;
        start = semi + 1;
      }
      if (line.fields.size() < 2)
        throw Failure{path + ":" + std::to_string(number) + ": cannot parse"};
      lines.push_back(std::move(line));
    }
    std::string v = file_version(head.empty() ? "" : head[0], head);
    if (v.empty()) throw Failure{path + ": no version in its first lines"};
    if (version_.empty() && v.find('.') != v.rfind('.')) version_ = v;
    // The emoji data names a major.minor version only.
    if (!version_.empty() && version_.rfind(v, 0) != 0) {
      throw Failure{path + " is version " + v + ", not " + version_};
    }
    if (version_.empty()) throw Failure{path + ": read a file with a full version first"};
    return lines;
  }

  Span span(const Line& line, std::string_view file) const {
    std::optional<Span> s = parse_span(line.fields[0]);
    if (!s) {
      throw Failure{dir_ + "/" + std::string(file) + ":" + std::to_string(line.number) +
                    ": cannot parse \"" + line.fields[0] + "\""};
    }
    return *s;
  }

  const std::string& version() const { return version_; }

 private:
  std::string dir_;
  std::string version_;
};

// Sorts and merges overlapping or adjacent spans.
void normalize(Spans& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.lo < b.lo; });
  Spans out;
  for (const Span& s : spans) {
    if (!out.empty() && s.lo <= out.back().hi + 1) {
      out.back().hi = std::max(out.back().hi, s.hi);
    } else {
      out.push_back(s);
    }
  }
  spans = std::move(out);
}

// Every code point in none of `spans`.
Spans complement(Spans spans) {
  normalize(spans);
  Spans out;
  char32_t next = 0;
  for (const Span& s : spans) {
    if (s.lo > next) out.push_back({next, s.lo - 1});
    next = s.hi + 1;
  }
  if (next <= kMax) out.push_back({next, kMax});
  return out;
}

// The spans of `a` less those of `b` (both normalised).
Spans difference(const Spans& a, const Spans& b) {
  Spans out;
  Spans cb = complement(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < cb.size()) {
    char32_t lo = std::max(a[i].lo, cb[j].lo), hi = std::min(a[i].hi, cb[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].hi < cb[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// "Other_ID_Start" -> "OtherIdStart"; "12.1" -> "12_1".
std::string identifier(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_' || c == ' ' || c == '-') {
      upper = true;
      continue;
    }
    if (c == '.') {
      out.push_back('_');
      continue;
    }
    bool is_upper = c >= 'A' && c <= 'Z';
    out.push_back(upper ? c : (is_upper ? static_cast<char>(c - 'A' + 'a') : c));
    upper = false;
  }
  return out;
}

std::string hex(char32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
  return buf;
}

// A named range table to write.
struct Table {
  std::string id;       // C++ name
  std::string comment;  // what it holds
  Spans spans;
};

void write_table(std::ostringstream& o, const Table& t) {
  uint64_t count = 0;
  for (const Span& s : t.spans) count += s.hi - s.lo + 1;
  o << "\n// " << t.comment << ": " << count << " code points in " << t.spans.size()
    << " ranges.\n";
  if (t.spans.empty()) return;
  o << "constexpr Range " << t.id << "[] = {\n";
  for (size_t i = 0; i < t.spans.size(); ++i) {
    o << (i % 4 == 0 ? "    " : " ") << "{" << hex(t.spans[i].lo) << ", " << hex(t.spans[i].hi)
      << "},";
    if (i % 4 == 3 || i + 1 == t.spans.size()) o << "\n";
  }
  o << "};\n";
}

// The spans of each table, as an array of spans named `array`.
void write_index(std::ostringstream& o, const std::string& array,
                 const std::vector<Table>& tables) {
  o << "\nconstexpr std::span<const Range> " << array << "[] = {\n";
  for (const Table& t : tables) o << "    " << (t.spans.empty() ? "{}" : t.id) << ",\n";
  o << "};\n";
}

void write_names(std::ostringstream& o, const std::string& array,
                 std::map<std::string, uint32_t> names) {
  o << "\nconstexpr Name " << array << "[] = {\n";
  for (const auto& [name, value] : names) o << "    {\"" << name << "\", " << value << "},\n";
  o << "};\n";
}

// Adds `name` -> `value` to `names`; one loose name denoting two things is an error.
void add_name(std::map<std::string, uint32_t>& names, const std::string& name, uint32_t value,
              std::string_view what) {
  std::string l = loose(name);
  auto [it, inserted] = names.emplace(l, value);
  if (!inserted && it->second != value) {
    throw Failure{std::string(what) + ": the name \"" + name + "\" denotes two values"};
  }
}

struct Data {
  std::vector<std::vector<std::string>> property_rows;                  // PropertyAliases
  std::map<std::string, std::vector<std::vector<std::string>>> values;  // property -> rows
  std::map<std::string, std::string> gc_groups;  // PropertyValueAliases comment per gc group
};

std::string generate(const std::string& dir) {
  Reader reader(dir);
  // The first file with a full version sets it; PropertyAliases.txt has one.
  Data d;
  for (const Line& l : reader.read("PropertyAliases.txt")) d.property_rows.push_back(l.fields);
  for (const Line& l : reader.read("PropertyValueAliases.txt")) {
    std::vector<std::string> row(l.fields.begin() + 1, l.fields.end());
    if (l.fields[0] == "gc") d.gc_groups[row[0]] = l.comment;
    d.values[l.fields[0]].push_back(std::move(row));
  }

  // Binary properties.
  std::vector<Spans> binary(ucd::kBinaryCount);
  for (std::string_view file : {"PropList.txt", "DerivedCoreProperties.txt", "emoji/emoji-data.txt",
                                "extracted/DerivedBinaryProperties.txt"}) {
    for (const Line& l : reader.read(file)) {
      // Binary properties have one field after the range; others (e.g. "InCB; Linker") more.
      if (l.fields.size() != 2) continue;
      size_t index = ucd::binary_index(l.fields[1]);
      if (index < ucd::kBinaryCount) binary[index].push_back(reader.span(l, file));
    }
  }

  // General categories; unlisted code points are Cn.
  std::vector<Spans> categories(ucd::kCategoryCount);
  Spans listed;
  const std::string gc_file = "extracted/DerivedGeneralCategory.txt";
  for (const Line& l : reader.read(gc_file)) {
    auto leaf = std::find(std::begin(ucd::kCategories), std::end(ucd::kCategories), l.fields[1]);
    if (leaf == std::end(ucd::kCategories))
      throw Failure{gc_file + ": unknown category " + l.fields[1]};
    Span s = reader.span(l, gc_file);
    categories[static_cast<size_t>(leaf - std::begin(ucd::kCategories))].push_back(s);
    listed.push_back(s);
  }
  Spans& cn = categories[ucd::kCategoryCount - 1];
  Spans unlisted = complement(listed);
  cn.insert(cn.end(), unlisted.begin(), unlisted.end());

  // Scripts, in the order of the alias file, where Scripts.txt lists characters.
  std::map<std::string, Spans> by_script;  // long name -> spans
  for (const Line& l : reader.read("Scripts.txt"))
    by_script[l.fields[1]].push_back(reader.span(l, "Scripts.txt"));
  std::vector<std::vector<std::string>> scripts;  // alias rows, indexed by script
  for (const auto& row : d.values["sc"]) {
    if (by_script.count(row[1])) scripts.push_back(row);
  }
  if (scripts.size() != by_script.size())
    throw Failure{"Scripts.txt names a script no alias names"};
  std::map<std::string, size_t> script_by_short;
  for (size_t i = 0; i < scripts.size(); ++i) script_by_short[scripts[i][0]] = i;
  std::vector<Spans> extensions(scripts.size());
  Spans with_list;
  for (const Line& l : reader.read("ScriptExtensions.txt")) {
    Span s = reader.span(l, "ScriptExtensions.txt");
    with_list.push_back(s);
    std::istringstream list(l.fields[1]);
    std::string code;
    while (list >> code) {
      auto it = script_by_short.find(code);
      if (it == script_by_short.end())
        throw Failure{"ScriptExtensions.txt: unknown script " + code};
      extensions[it->second].push_back(s);
    }
  }
  normalize(with_list);
  for (size_t i = 0; i < scripts.size(); ++i) {
    Spans own = by_script[scripts[i][1]];
    normalize(own);
    Spans rest = difference(own, with_list);
    extensions[i].insert(extensions[i].end(), rest.begin(), rest.end());
  }

  // Ages, oldest first.
  std::map<std::pair<int, int>, Spans> ages;
  for (const Line& l : reader.read("DerivedAge.txt")) {
    int major = 0, minor = 0;
    if (std::sscanf(l.fields[1].c_str(), "%d.%d", &major, &minor) != 2) {
      throw Failure{"DerivedAge.txt: cannot parse age " + l.fields[1]};
    }
    ages[{major, minor}].push_back(reader.span(l, "DerivedAge.txt"));
  }

  // Break properties: values in the order of the alias file; Other is every unlisted point.
  struct Break {
    std::string key;
    std::string file;
    std::string array;
  };
  const Break breaks[] = {{"WB", "auxiliary/WordBreakProperty.txt", "WordBreak"},
                          {"SB", "auxiliary/SentenceBreakProperty.txt", "SentenceBreak"},
                          {"GCB", "auxiliary/GraphemeBreakProperty.txt", "GraphemeClusterBreak"}};
  std::vector<std::vector<Spans>> break_values(3);
  for (size_t b = 0; b < 3; ++b) {
    const auto& rows = d.values[breaks[b].key];
    break_values[b].resize(rows.size());
    Spans all;
    size_t other = rows.size();
    for (size_t v = 0; v < rows.size(); ++v) {
      if (rows[v][1] == "Other") other = v;
    }
    if (other == rows.size()) throw Failure{breaks[b].key + " has no value Other"};
    for (const Line& l : reader.read(breaks[b].file)) {
      size_t v = 0;
      while (v < rows.size() &&
             std::find(rows[v].begin(), rows[v].end(), l.fields[1]) == rows[v].end())
        ++v;
      if (v == rows.size()) throw Failure{breaks[b].file + ": unknown value " + l.fields[1]};
      Span s = reader.span(l, breaks[b].file);
      break_values[b][v].push_back(s);
      all.push_back(s);
    }
    Spans rest = complement(all);
    Spans& o = break_values[b][other];
    o.insert(o.end(), rest.begin(), rest.end());
  }

  // Case folding.
  std::vector<std::pair<char32_t, char32_t>> simple;
  std::vector<std::pair<char32_t, std::vector<char32_t>>> full;
  for (const Line& l : reader.read("CaseFolding.txt")) {
    std::optional<char32_t> from = parse_hex(l.fields[0]);
    if (!from || l.fields.size() < 3)
      throw Failure{"CaseFolding.txt: cannot parse line " + std::to_string(l.number)};
    std::vector<char32_t> to;
    std::istringstream list(l.fields[2]);
    std::string code;
    while (list >> code) {
      std::optional<char32_t> c = parse_hex(code);
      if (!c) throw Failure{"CaseFolding.txt: cannot parse line " + std::to_string(l.number)};
      to.push_back(*c);
    }
    const std::string& status = l.fields[1];
    if (to.empty() || to.size() > 3)
      throw Failure{"CaseFolding.txt: bad mapping on line " + std::to_string(l.number)};
    if ((status == "C" || status == "S") && to.size() == 1) simple.emplace_back(*from, to[0]);
    if (status == "C" || status == "F") full.emplace_back(*from, to);
  }
  std::sort(simple.begin(), simple.end());
  std::sort(full.begin(), full.end());

  // Names.
  std::map<std::string, uint32_t> property_names;
  for (const auto& row : d.property_rows) {
    const std::string& name = row[1];
    ucd::Kind kind = ucd::Kind::kOther;
    uint32_t index = 0;
    if (name == "General_Category") kind = ucd::Kind::kGeneralCategory;
    if (name == "Script") kind = ucd::Kind::kScript;
    if (name == "Script_Extensions") kind = ucd::Kind::kScriptExtensions;
    if (name == "Age") kind = ucd::Kind::kAge;
    if (name == "Word_Break") kind = ucd::Kind::kWordBreak;
    if (name == "Sentence_Break") kind = ucd::Kind::kSentenceBreak;
    if (name == "Grapheme_Cluster_Break") kind = ucd::Kind::kGraphemeClusterBreak;
    if (size_t b = ucd::binary_index(name); b < ucd::kBinaryCount) {
      kind = ucd::Kind::kBinary;
      index = static_cast<uint32_t>(b);
    }
    for (const std::string& n : row) {
      add_name(property_names, n, (static_cast<uint32_t>(kind) << 16) | index,
               "PropertyAliases.txt");
    }
  }
  std::map<std::string, uint32_t> category_names;
  for (const auto& row : d.values["gc"]) {
    uint32_t mask = 0;
    auto leaf = std::find(std::begin(ucd::kCategories), std::end(ucd::kCategories), row[0]);
    if (leaf != std::end(ucd::kCategories)) {
      mask = 1u << (leaf - std::begin(ucd::kCategories));
    } else {
      // A group: its members are listed in the comment, "Ll | Lm | Lo | Lt | Lu".
      std::istringstream members(d.gc_groups[row[0]]);
      std::string m;
      while (members >> m) {
        if (m == "|") continue;
        auto it = std::find(std::begin(ucd::kCategories), std::end(ucd::kCategories), m);
        if (it == std::end(ucd::kCategories))
          throw Failure{"gc group " + row[0] + ": unknown member " + m};
        mask |= 1u << (it - std::begin(ucd::kCategories));
      }
    }
    if (mask == 0) throw Failure{"gc value " + row[0] + " has no members"};
    for (const std::string& n : row) add_name(category_names, n, mask, "gc");
  }
  std::map<std::string, uint32_t> script_names;
  for (size_t i = 0; i < scripts.size(); ++i) {
    for (const std::string& n : scripts[i])
      add_name(script_names, n, static_cast<uint32_t>(i), "sc");
  }

  // Output.
  std::ostringstream o;
  o << "// Generated by tools/gen_ucd_tables.cc from the Unicode Character Database "
    << reader.version() << "\n// files; do not edit. Regenerate with scripts/gen-ucd-tables.\n"
    << "// clang-format off\n"
    << "#include \"platform/ucd_tables.h\"\n\n"
    << "namespace kelvane::platform::ucd {\n"
    << "namespace {\n";

  std::vector<Table> tables;
  for (size_t i = 0; i < ucd::kBinaryCount; ++i) {
    normalize(binary[i]);
    tables.push_back({"kBinary" + identifier(ucd::kBinaryProperties[i]),
                      std::string(ucd::kBinaryProperties[i]), binary[i]});
  }
  for (const Table& t : tables) write_table(o, t);
  write_index(o, "kBinaryTables", tables);

  tables.clear();
  for (size_t i = 0; i < ucd::kCategoryCount; ++i) {
    normalize(categories[i]);
    tables.push_back({"kCategory" + std::string(ucd::kCategories[i]),
                      "gc=" + std::string(ucd::kCategories[i]), categories[i]});
  }
  for (const Table& t : tables) write_table(o, t);
  write_index(o, "kCategoryTables", tables);
  write_names(o, "kCategoryNames", category_names);

  tables.clear();
  std::vector<Table> ext_tables;
  for (size_t i = 0; i < scripts.size(); ++i) {
    Spans own = by_script[scripts[i][1]];
    normalize(own);
    normalize(extensions[i]);
    tables.push_back({"kScript" + identifier(scripts[i][1]), "sc=" + scripts[i][1], own});
    ext_tables.push_back(
        {"kScriptExtension" + identifier(scripts[i][1]), "scx=" + scripts[i][1], extensions[i]});
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    write_table(o, tables[i]);
    write_table(o, ext_tables[i]);
  }
  write_index(o, "kScriptTables", tables);
  write_index(o, "kScriptExtensionTables", ext_tables);
  write_names(o, "kScriptNames", script_names);

  tables.clear();
  for (auto& [version, spans] : ages) {
    normalize(spans);
    std::string v = std::to_string(version.first) + "." + std::to_string(version.second);
    tables.push_back({"kAge" + identifier(v), "age=" + v, spans});
  }
  for (const Table& t : tables) write_table(o, t);
  o << "\nconstexpr Age kAges[] = {\n";
  size_t a = 0;
  for (const auto& [version, spans] : ages) {
    o << "    {" << version.first << ", " << version.second << ", " << tables[a++].id << "},\n";
  }
  o << "};\n";

  for (size_t b = 0; b < 3; ++b) {
    tables.clear();
    std::map<std::string, uint32_t> names;
    const auto& rows = d.values[breaks[b].key];
    for (size_t v = 0; v < rows.size(); ++v) {
      normalize(break_values[b][v]);
      tables.push_back({"k" + breaks[b].array + identifier(rows[v][1]),
                        breaks[b].key + "=" + rows[v][1], break_values[b][v]});
      for (const std::string& n : rows[v])
        add_name(names, n, static_cast<uint32_t>(v), breaks[b].key);
    }
    for (const Table& t : tables) write_table(o, t);
    write_index(o, "k" + breaks[b].array + "Tables", tables);
    write_names(o, "k" + breaks[b].array + "Names", names);
  }

  o << "\n// CaseFolding statuses C and S.\nconstexpr SimpleFold kSimpleFolds[] = {\n";
  for (size_t i = 0; i < simple.size(); ++i) {
    o << (i % 4 == 0 ? "    " : " ") << "{" << hex(simple[i].first) << ", " << hex(simple[i].second)
      << "},";
    if (i % 4 == 3 || i + 1 == simple.size()) o << "\n";
  }
  o << "};\n\n// CaseFolding statuses C and F.\nconstexpr FullFold kFullFolds[] = {\n";
  for (size_t i = 0; i < full.size(); ++i) {
    o << (i % 2 == 0 ? "    " : " ") << "{" << hex(full[i].first) << ", {";
    for (size_t k = 0; k < full[i].second.size(); ++k)
      o << (k ? ", " : "") << hex(full[i].second[k]);
    o << "}},";
    if (i % 2 == 1 || i + 1 == full.size()) o << "\n";
  }
  o << "};\n";

  write_names(o, "kPropertyNames", property_names);

  o << "\n}  // namespace\n\n"
    << "std::span<const Name> property_names() { return kPropertyNames; }\n\n"
    << "std::span<const Range> binary_ranges(size_t index) {\n"
    << "  return index < std::size(kBinaryTables) ? kBinaryTables[index] : std::span<const "
       "Range>{};\n"
    << "}\n\n"
    << "std::span<const Name> category_names() { return kCategoryNames; }\n\n"
    << "std::span<const Range> category_ranges(size_t index) {\n"
    << "  return index < std::size(kCategoryTables) ? kCategoryTables[index] : std::span<const "
       "Range>{};\n"
    << "}\n\n"
    << "std::span<const Name> script_names() { return kScriptNames; }\n\n"
    << "std::span<const Range> script_ranges(size_t script) {\n"
    << "  return script < std::size(kScriptTables) ? kScriptTables[script] : std::span<const "
       "Range>{};\n"
    << "}\n\n"
    << "std::span<const Range> script_extension_ranges(size_t script) {\n"
    << "  return script < std::size(kScriptExtensionTables) ? kScriptExtensionTables[script]\n"
    << "                                                    : std::span<const Range>{};\n"
    << "}\n\n"
    << "std::span<const Age> ages() { return kAges; }\n\n"
    << "std::span<const Name> break_names(Kind kind) {\n"
    << "  switch (kind) {\n"
    << "    case Kind::kWordBreak: return kWordBreakNames;\n"
    << "    case Kind::kSentenceBreak: return kSentenceBreakNames;\n"
    << "    case Kind::kGraphemeClusterBreak: return kGraphemeClusterBreakNames;\n"
    << "    default: return {};\n"
    << "  }\n"
    << "}\n\n"
    << "std::span<const Range> break_ranges(Kind kind, size_t value) {\n"
    << "  std::span<const std::span<const Range>> tables;\n"
    << "  switch (kind) {\n"
    << "    case Kind::kWordBreak: tables = kWordBreakTables; break;\n"
    << "    case Kind::kSentenceBreak: tables = kSentenceBreakTables; break;\n"
    << "    case Kind::kGraphemeClusterBreak: tables = kGraphemeClusterBreakTables; break;\n"
    << "    default: break;\n"
    << "  }\n"
    << "  return value < tables.size() ? tables[value] : std::span<const Range>{};\n"
    << "}\n\n"
    << "std::span<const SimpleFold> simple_folds() { return kSimpleFolds; }\n\n"
    << "std::span<const FullFold> full_folds() { return kFullFolds; }\n\n"
    << "std::string_view unicode_version() { return \"" << reader.version() << "\"; }\n\n"
    << "}  // namespace kelvane::platform::ucd\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_ucd_tables UCD_DIR\n";
    return 1;
  }
  std::string out;
  try {
    out = generate(argv[1]);
  } catch (const Failure& f) {
    std::cerr << "gen_ucd_tables: " << f.message << "\n";
    return 1;
  }
  std::cout << out;
  return std::cout.good() ? 0 : 1;
}
