#include "platform/glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/unicode.h"

namespace kelvane::platform {

namespace {

constexpr std::string_view kMeta = "*?[{}\\";

bool is_literal(std::string_view text) { return text.find_first_of(kMeta) == text.npos; }

void append_byte(std::string& out, unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// One character of a class: a code point (ASCII or decoded UTF-8), after an optional "\".
bool class_char(std::string_view s, size_t& i, size_t end, char32_t& c, std::string& error) {
  if (s[i] == '\\' && i + 1 < end) ++i;
  if (static_cast<unsigned char>(s[i]) < 0x80) {
    c = static_cast<unsigned char>(s[i]);
    ++i;
    return true;
  }
  size_t start = i;
  c = decode_next(s.substr(0, end), i);
  if (c == kReplacementCharacter && s.substr(start, i - start) != "\xEF\xBF\xBD") {
    error = "invalid UTF-8 in a character class";
    return false;
  }
  return true;
}

// Translates the class whose text (without brackets and negation mark) is s[begin, end).
bool translate_class(std::string_view s, size_t begin, size_t end, bool negated, std::string& out,
                     std::string& error) {
  std::array<bool, 128> ascii{};
  std::vector<std::string> wide;  // UTF-8 encodings of non-ASCII members
  size_t i = begin;
  while (i < end) {
    char32_t lo;
    // A "]" right after the opening is a member (the scan for the end already allowed it).
    if (!class_char(s, i, end, lo, error)) return false;
    char32_t hi = lo;
    if (i + 1 < end && s[i] == '-') {
      ++i;
      if (!class_char(s, i, end, hi, error)) return false;
      if (hi < lo) {
        error = "a character class range is reversed";
        return false;
      }
    }
    for (char32_t c = lo; c <= hi && c < 128; ++c) ascii[c] = true;
    if (hi >= 128) {
      if (lo != hi) {
        error = "a character class range beyond ASCII is not supported";
        return false;
      }
      std::string enc;
      append_utf8(lo, enc);
      wide.push_back(enc);
    }
  }
  ascii['/'] = false;  // a class never matches the separator
  if (negated) {
    if (!wide.empty()) {
      error = "a negated character class with non-ASCII members is not supported";
      return false;
    }
    // Any whole non-ASCII character or an ASCII byte not listed. A continuation byte is never
    // a character of its own: "[!a][!a]" must not match the two bytes of one character.
    out += "(?:[\\xc0-\\xff][\\x80-\\xbf]*|[^";
    append_byte(out, '/');
    for (int c = 0; c < 128; ++c) {
      if (ascii[c]) append_byte(out, static_cast<unsigned char>(c));
    }
    out += "\\x80-\\xff])";
    return true;
  }
  out += "(?:";
  bool any_ascii = false;
  std::string set = "[";
  for (int c = 0; c < 128; ++c) {
    if (ascii[c]) {
      append_byte(set, static_cast<unsigned char>(c));
      any_ascii = true;
    }
  }
  set += "]";
  bool need_bar = false;
  if (any_ascii) {
    out += set;
    need_bar = true;
  }
  for (const std::string& w : wide) {
    if (need_bar) out += "|";
    for (char b : w) append_byte(out, static_cast<unsigned char>(b));
    need_bar = true;
  }
  if (!need_bar) out += "[^\\x00-\\xff]";  // an empty class matches nothing
  out += ")";
  return true;
}

// Translates s[i...] up to its end, or (inside braces) up to the "," or "}" that ends the
// current alternative.
bool translate_sequence(std::string_view s, size_t& i, bool in_alt, std::string& out,
                        std::string& error) {
  const size_t seq_start = i;
  while (i < s.size()) {
    const char c = s[i];
    if (in_alt && (c == ',' || c == '}')) return true;
    switch (c) {
      case '\\':
        if (i + 1 >= s.size()) {
          error = "a glob ends with a dangling \"\\\"";
          return false;
        }
        append_byte(out, static_cast<unsigned char>(s[i + 1]));
        i += 2;
        break;
      case '*': {
        size_t run = 0;
        while (i + run < s.size() && s[i + run] == '*') ++run;
        const bool at_start = i == seq_start || s[i - 1] == '/';
        const size_t next = i + run;
        const bool at_end = next == s.size() || (in_alt && (s[next] == ',' || s[next] == '}'));
        if (run >= 2 && at_start && next < s.size() && s[next] == '/') {
          out += "(?:.*/)?";
          i = next + 1;
        } else if (run >= 2 && at_start && at_end) {
          out += ".*";
          i = next;
        } else {
          out += "[^/]*";
          i = next;
        }
        break;
      }
      case '?':
        // One character: a lead byte with its continuation bytes, or one other byte but a
        // continuation byte (so "??" never matches the two bytes of one character).
        out += "(?:[\\xc0-\\xff][\\x80-\\xbf]*|[^/\\x80-\\xbf])";
        ++i;
        break;
      case '[': {
        size_t j = i + 1;
        bool negated = false;
        if (j < s.size() && (s[j] == '!' || s[j] == '^')) {
          negated = true;
          ++j;
        }
        const size_t body = j;
        if (j < s.size() && s[j] == ']') ++j;
        while (j < s.size() && s[j] != ']') {
          if (s[j] == '\\' && j + 1 < s.size()) ++j;
          ++j;
        }
        if (j >= s.size()) {  // unclosed: an ordinary "["
          append_byte(out, '[');
          ++i;
          break;
        }
        if (!translate_class(s, body, j, negated, out, error)) return false;
        i = j + 1;
        break;
      }
      case '{': {
        ++i;
        out += "(?:";
        for (;;) {
          if (!translate_sequence(s, i, true, out, error)) return false;
          if (i >= s.size()) {
            error = "a glob has an unclosed \"{\"";
            return false;
          }
          if (s[i] == '}') {
            ++i;
            break;
          }
          out += "|";
          ++i;  // ","
        }
        out += ")";
        break;
      }
      case '}':
        error = "a glob has an unopened \"}\"";
        return false;
      default:
        append_byte(out, static_cast<unsigned char>(c));
        ++i;
        break;
    }
  }
  return true;
}

// Highest glob index that decides through a fast table, for any entry and for directories only.
struct Slot {
  int any = -1;
  int dir_only = -1;
  int best(bool is_dir) const { return is_dir ? std::max(any, dir_only) : any; }
  void add(int index, bool only_dirs) {
    int& slot = only_dirs ? dir_only : any;
    slot = std::max(slot, index);
  }
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;

// A hash table of literal keys behind a cheap filter on (length, first byte, last byte), so
// that most lookups of keys that are absent cost no hashing.
struct IndexMap {
  Table table;
  std::vector<uint64_t> bits = std::vector<uint64_t>(64);  // 4096 bits

  static size_t quick(std::string_view k) {
    return (k.size() * 131 + static_cast<unsigned char>(k.front()) * 31 +
            static_cast<unsigned char>(k.back())) &
           4095;
  }
  Slot& operator[](const std::string& key) {
    const size_t q = quick(key);
    bits[q >> 6] |= uint64_t{1} << (q & 63);
    return table[key];
  }
  bool empty() const { return table.empty(); }
  int lookup(std::string_view key, bool is_dir) const {
    if (key.empty()) return -1;
    const size_t q = quick(key);
    if ((bits[q >> 6] >> (q & 63) & 1) == 0) return -1;
    auto it = table.find(key);
    return it == table.end() ? -1 : it->second.best(is_dir);
  }
};

}  // namespace

struct OverrideGlobs::Impl {
  std::vector<bool> drop;
  bool has_keep = false;
  // Last segment equals the key ("name", "**/name").
  IndexMap names;
  // Some segment other than the last equals the key ("**/name/**").
  IndexMap dir_segments;
  // The path begins with key + "/" ("dir/**", "a/b/**").
  IndexMap prefixes;
  // The path equals the key ("/name", "a/b").
  IndexMap exact;
  // The last segment ends with the suffix ("*.ext"); bucketed by the suffix's last byte.
  std::array<std::vector<std::pair<std::string, Slot>>, 256> suffixes;
  bool any_suffix = false;
  size_t segment_min = SIZE_MAX, segment_max = 0;  // key lengths of dir_segments
  // Everything else: one set for files (globs without a trailing "/"), one for directories.
  std::unique_ptr<RE2::Set> file_set, dir_set;
  std::vector<int> file_index, dir_index;  // set position -> glob index
  std::vector<std::unique_ptr<RE2>> file_res, dir_res;
  int file_set_max = -1, dir_set_max = -1;
  uint64_t id = 0;  // tells compiled lists apart in the per-thread memo below
};

bool glob_to_regex(std::string_view glob, std::string& regex, std::string& error) {
  regex.clear();
  bool anchored = false;
  if (!glob.empty() && glob.front() == '/') {
    glob.remove_prefix(1);
    anchored = true;
  } else {
    anchored = glob.find('/') != glob.npos;
  }
  if (glob.empty()) {
    regex = "[^\\x00-\\xff]";
    return true;
  }
  if (!anchored) regex = "(?:.*/)?";
  size_t i = 0;
  return translate_sequence(glob, i, false, regex, error);
}

namespace {

int lookup(const IndexMap& map, std::string_view key, bool is_dir) {
  return map.lookup(key, is_dir);
}

int run_set(const RE2::Set& set, const std::vector<int>& index,
            const std::vector<std::unique_ptr<RE2>>& res, std::string_view text) {
  RE2::Set::ErrorInfo info{};
  // Most entries match no glob: answer those without asking for the matching indices, which
  // costs an allocation inside the set.
  if (!set.Match(text, nullptr, &info) && info.kind == RE2::Set::kNoError) return -1;
  thread_local std::vector<int> hits;
  int best = -1;
  if (set.Match(text, &hits, &info)) {
    for (int h : hits) best = std::max(best, index[static_cast<size_t>(h)]);
    return best;
  }
  if (info.kind == RE2::Set::kNoError) return -1;
  // The set ran out of memory: test the globs one by one, highest first.
  for (size_t k = res.size(); k-- > 0;) {
    if (RE2::FullMatch(text, *res[k])) return index[k];
  }
  return -1;
}

}  // namespace

std::variant<OverrideGlobs, std::string> OverrideGlobs::build(
    const std::vector<std::string>& globs) {
  auto impl = std::make_shared<Impl>();
  static std::atomic<uint64_t> next_id{0};
  impl->id = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(true);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  impl->file_set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  impl->dir_set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  std::string regex;
  std::string error;
  for (size_t n = 0; n < globs.size(); ++n) {
    const int index = static_cast<int>(n);
    std::string_view body = globs[n];
    const bool drop = !body.empty() && body.front() == '!';
    if (drop) {
      body.remove_prefix(1);
    } else {
      impl->has_keep = true;
    }
    impl->drop.push_back(drop);
    bool only_dirs = false;
    if (!body.empty() && body.back() == '/') {
      body.remove_suffix(1);
      only_dirs = true;
    }
    std::string_view b = body;
    bool anchored = false;
    if (!b.empty() && b.front() == '/') {
      b.remove_prefix(1);
      anchored = true;
    } else {
      anchored = b.find('/') != b.npos;
    }
    if (b.empty()) continue;  // matches nothing
    if (!anchored && is_literal(b)) {
      impl->names[std::string(b)].add(index, only_dirs);
      continue;
    }
    if (!anchored && b.size() >= 2 && b.front() == '*' && is_literal(b.substr(1))) {
      std::string suffix(b.substr(1));
      Slot slot;
      slot.add(index, only_dirs);
      impl->suffixes[static_cast<unsigned char>(suffix.back())].emplace_back(suffix, slot);
      impl->any_suffix = true;
      continue;
    }
    if (b.size() > 3 && b.substr(0, 3) == "**/") {
      std::string_view rest = b.substr(3);
      if (is_literal(rest) && rest.find('/') == rest.npos) {
        impl->names[std::string(rest)].add(index, only_dirs);
        continue;
      }
      if (rest.size() > 3 && rest.substr(rest.size() - 3) == "/**") {
        std::string_view mid = rest.substr(0, rest.size() - 3);
        if (is_literal(mid) && mid.find('/') == mid.npos) {
          impl->dir_segments[std::string(mid)].add(index, only_dirs);
          impl->segment_min = std::min(impl->segment_min, mid.size());
          impl->segment_max = std::max(impl->segment_max, mid.size());
          continue;
        }
      }
    }
    if (anchored && b.size() > 3 && b.substr(b.size() - 3) == "/**") {
      std::string_view lead = b.substr(0, b.size() - 3);
      if (is_literal(lead) && lead.back() != '/' && lead.substr(0, 1) != "/") {
        impl->prefixes[std::string(lead)].add(index, only_dirs);
        continue;
      }
    }
    if (anchored && is_literal(b)) {
      impl->exact[std::string(b)].add(index, only_dirs);
      continue;
    }
    if (!glob_to_regex(body, regex, error)) {
      return "glob " + globs[n] + ": " + error;
    }
    if (impl->dir_set->Add(regex, &error) < 0) return "glob " + globs[n] + ": " + error;
    impl->dir_index.push_back(index);
    impl->dir_res.push_back(std::make_unique<RE2>(regex, options));
    impl->dir_set_max = index;
    if (!only_dirs) {
      if (impl->file_set->Add(regex, &error) < 0) return "glob " + globs[n] + ": " + error;
      impl->file_index.push_back(index);
      impl->file_res.push_back(std::make_unique<RE2>(regex, options));
      impl->file_set_max = index;
    }
  }
  if (!impl->dir_index.empty() && !impl->dir_set->Compile()) return "the glob set is too large";
  if (!impl->file_index.empty() && !impl->file_set->Compile()) return "the glob set is too large";
  return OverrideGlobs(std::move(impl));
}

namespace {

// The decision the directory segments and prefixes of a path give depends only on the path's
// directory part; entries of one directory come one after another, so each thread remembers
// the last directory part it decided for files and for directories, per compiled list.
struct SegmentMemo {
  uint64_t id = 0;
  std::string dir;
  int best = -1;
};
thread_local std::array<SegmentMemo, 2> t_segment_memo;

}  // namespace

GlobDecision OverrideGlobs::decide(std::string_view rel, bool is_dir) const {
  const Impl& m = *impl_;
  int best = -1;
  // glibc's memrchr is vectorised; a byte loop from the end costs more on long paths.
  const void* slash_at = rel.empty() ? nullptr : ::memrchr(rel.data(), '/', rel.size());
  const size_t last_slash =
      slash_at == nullptr ? rel.npos
                          : static_cast<size_t>(static_cast<const char*>(slash_at) - rel.data());
  const std::string_view name = last_slash == rel.npos ? rel : rel.substr(last_slash + 1);
  if (!m.names.empty()) best = std::max(best, lookup(m.names, name, is_dir));
  if (!m.exact.empty()) best = std::max(best, lookup(m.exact, rel, is_dir));
  if (last_slash != rel.npos && (!m.dir_segments.empty() || !m.prefixes.empty())) {
    const std::string_view dir = rel.substr(0, last_slash);
    SegmentMemo& memo = t_segment_memo[is_dir ? 1 : 0];
    if (memo.id != m.id || memo.dir != dir) {
      int segments_best = -1;
      size_t begin = 0;
      for (;;) {
        size_t slash = rel.find('/', begin);
        if (slash == rel.npos || slash > last_slash) break;
        const size_t len = slash - begin;
        if (len >= m.segment_min && len <= m.segment_max) {
          segments_best =
              std::max(segments_best, lookup(m.dir_segments, rel.substr(begin, len), is_dir));
        }
        if (!m.prefixes.empty()) {
          segments_best = std::max(segments_best, lookup(m.prefixes, rel.substr(0, slash), is_dir));
        }
        begin = slash + 1;
      }
      memo.id = m.id;
      memo.dir.assign(dir);
      memo.best = segments_best;
    }
    best = std::max(best, memo.best);
  }
  if (m.any_suffix && !name.empty()) {
    for (const auto& [suffix, slot] : m.suffixes[static_cast<unsigned char>(name.back())]) {
      if (name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        best = std::max(best, slot.best(is_dir));
      }
    }
  }
  if (is_dir) {
    if (m.dir_set_max > best)
      best = std::max(best, run_set(*m.dir_set, m.dir_index, m.dir_res, rel));
  } else if (m.file_set_max > best) {
    best = std::max(best, run_set(*m.file_set, m.file_index, m.file_res, rel));
  }
  if (best < 0) return GlobDecision::kNone;
  return m.drop[static_cast<size_t>(best)] ? GlobDecision::kDrop : GlobDecision::kKeep;
}

bool OverrideGlobs::keeps(std::string_view rel_path, bool is_dir) const {
  switch (decide(rel_path, is_dir)) {
    case GlobDecision::kDrop:
      return false;
    case GlobDecision::kKeep:
      return true;
    case GlobDecision::kNone:
      break;
  }
  return is_dir || !impl_->has_keep;
}

bool OverrideGlobs::has_keep_glob() const { return impl_->has_keep; }

size_t OverrideGlobs::size() const { return impl_->drop.size(); }

}  // namespace kelvane::platform
