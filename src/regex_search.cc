#include "regex_search.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/bytes.h"
#include "platform/regex_re2.h"
#include "platform/regex_syntax.h"
#include "platform/unicode.h"
#include "text.h"

namespace kelvane {

namespace rx = platform::regex;

struct CompiledRegex::Impl {
  uint64_t id = 0;  // identity for the per-thread RE2 objects
  rx::NodePtr root;
  std::shared_ptr<const rx::Program> program;
  std::optional<std::string> re2_exact;  // nullopt: the exact matcher searches every text
  // The RE2 object built when compiling; used by every thread instead of a per-thread copy
  // when building one is expensive (huge counted repetitions of large classes).
  std::unique_ptr<const RE2> shared_exact;
  rx::PatternTraits traits;
};

struct RegexLineMatcher::Impl {
  CompiledRegex regex;
  std::vector<rx::NeedleFinder> needles;  // every match holds one of these; empty: none known
  bool fold = false;                      // needles compare ignoring ASCII case
  std::optional<std::string> relaxed;     // whole-buffer candidate program when no needle is known
  std::unique_ptr<const RE2> shared_relaxed;  // set when building one per thread is expensive
  // Count-only searches may count the whole buffer in one RE2 pass (no needle, no assertion,
  // nothing that matches LF or CR, no empty match, RE2 exact everywhere).
  bool whole_buffer_count = false;
  bool needles_survive_repair = false;  // needles exist and hold no byte of U+FFFD
  // No needle, and every match begins with a character outside ASCII: only lines holding a
  // byte >= 0x80 can match (an invalid sequence, repaired to U+FFFD, holds one too), and they
  // are found by a vector scan of the raw bytes.
  bool non_ascii_led = false;
  // non_ascii_led and no assertion: a line's leading ASCII run holds no match start and
  // nothing an assertion would look at, so counting starts at its first non-ASCII byte.
  bool skip_leading_ascii = false;
};

namespace {

std::atomic<uint64_t> g_next_regex_id{1};

// ---- Per-thread RE2 objects ----

struct ThreadEngines {
  uint64_t id = 0;
  std::unique_ptr<RE2> exact;
  std::unique_ptr<RE2> relaxed;
};

constexpr size_t kThreadSlots = 4;

struct ThreadEngineCache {
  std::array<ThreadEngines, kThreadSlots> slots;
  size_t next = 0;
};

thread_local ThreadEngineCache t_engines;

ThreadEngines& engines_for(uint64_t id) {
  for (ThreadEngines& e : t_engines.slots) {
    if (e.id == id) return e;
  }
  ThreadEngines& e = t_engines.slots[t_engines.next++ % kThreadSlots];
  e.id = id;
  e.exact.reset();
  e.relaxed.reset();
  return e;
}

const RE2* exact_re2(const CompiledRegex::Impl& impl) {
  if (!impl.re2_exact) return nullptr;
  if (impl.shared_exact) return impl.shared_exact.get();
  ThreadEngines& e = engines_for(impl.id);
  if (!e.exact) e.exact = std::make_unique<RE2>(*impl.re2_exact, rx::re2_options());
  return e.exact->ok() ? e.exact.get() : nullptr;
}

const RE2* relaxed_re2(const CompiledRegex::Impl& impl, const std::string& text,
                       const RE2* shared) {
  if (shared != nullptr) return shared;
  ThreadEngines& e = engines_for(impl.id);
  if (!e.relaxed) e.relaxed = std::make_unique<RE2>(text, rx::re2_options());
  return e.relaxed->ok() ? e.relaxed.get() : nullptr;
}

// Building an RE2 object that takes longer than this is done once, and the object is shared
// by all threads: a shared object searches more slowly, but recompiling per worker costs more.
constexpr auto kExpensiveCompile = std::chrono::milliseconds(5);

struct CompiledRe2 {
  std::unique_ptr<const RE2> re;  // null when RE2 refuses the text
  bool expensive = false;
};

CompiledRe2 compile_re2(const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  auto re = std::make_unique<const RE2>(text, rx::re2_options());
  CompiledRe2 out;
  out.expensive = std::chrono::steady_clock::now() - start > kExpensiveCompile;
  if (re->ok()) out.re = std::move(re);
  return out;
}

// ---- Text helpers ----

std::string_view non_null(std::string_view text) {
  return text.data() == nullptr ? std::string_view("", 0) : text;
}

bool at_char_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

size_t next_char_boundary(std::string_view text, size_t pos) {
  ++pos;
  while (pos < text.size() && !at_char_boundary(text, pos)) ++pos;
  return pos;
}

struct WordSet {
  bool known = false;
  rx::CodePointSet set;
};

// Unicode \w as the parser defines it; unknown (every non-ASCII character counted as a word
// character, which only sends more texts to the exact matcher) if the parser cannot give it.
const WordSet& unicode_word_set() {
  static const WordSet set = [] {
    WordSet w;
    rx::ParseResult r = rx::parse("\\w", rx::ParseOptions{});
    if (r.ok()) {
      if (const auto* c = std::get_if<rx::ClassNode>(&r.root->v)) {
        w.known = true;
        w.set = c->set;
      }
    }
    return w;
  }();
  return set;
}

bool has_non_ascii_word_char(std::string_view text) {
  const WordSet& words = unicode_word_set();
  const char* const end = text.data() + text.size();
  size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are skipped by the shared vectorised scan.
    const char* hit = platform::find_non_ascii(text.data() + i, end);
    if (hit == nullptr) return false;
    i = static_cast<size_t>(hit - text.data());
    if (!words.known) return true;
    const char32_t c = platform::decode_next(text, i);
    auto it = std::upper_bound(words.set.begin(), words.set.end(), c,
                               [](char32_t v, const rx::CodePointRange& r) { return v < r.lo; });
    if (it != words.set.begin() && c <= std::prev(it)->hi) return true;
  }
  return false;
}

bool needs_exact_matcher(const CompiledRegex::Impl& impl, std::string_view text) {
  if (!impl.re2_exact) return true;
  if (impl.traits.crlf_anchor && std::memchr(text.data(), '\r', text.size()) != nullptr) {
    return true;
  }
  return impl.traits.unicode_word_boundary && has_non_ascii_word_char(text);
}

// One RE2 search. Returns false when RE2 reported an empty match inside a UTF-8 character,
// which the dialect never reports (the caller then asks the exact matcher).
bool re2_find(const RE2& re, std::string_view text, size_t start, std::optional<RegexSpan>& out) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(whole, start, text.size(), RE2::UNANCHORED, &m, 1)) {
    out.reset();
    return true;
  }
  const size_t begin = static_cast<size_t>(m.data() - text.data());
  const size_t end = begin + m.size();
  if (begin == end && !at_char_boundary(text, begin)) return false;
  out = RegexSpan{begin, end};
  return true;
}

std::optional<RegexSpan> vm_find(const CompiledRegex::Impl& impl, std::string_view text,
                                 size_t start) {
  if (!impl.program) return std::nullopt;
  return impl.program->find(text, start);
}

// The successive non-overlapping matches: after a match, search on from its end; an empty
// match ending where the previous match ended is skipped by searching again from the next
// character boundary. `find(pos)` returns the leftmost-first match at or after pos; `emit`
// returns false to stop.
template <class Find, class Emit>
void iterate_matches(std::string_view text, Find&& find, Emit&& emit) {
  size_t pos = 0;
  size_t prev_end = SIZE_MAX;
  while (true) {
    std::optional<RegexSpan> m = find(pos);
    if (!m) return;
    if (m->start == m->end && m->end == prev_end) {
      if (pos >= text.size()) return;
      m = find(next_char_boundary(text, pos));
      if (!m) return;
    }
    if (!emit(*m)) return;
    prev_end = m->end;
    pos = m->end;
  }
}

// Every match of the iteration over `text`, through RE2 where it is exact. If RE2 turns out
// not to be exact on this text, `reset()` is called and the exact matcher starts over.
template <class Emit, class Reset>
void for_each_match(const CompiledRegex::Impl& impl, std::string_view text, Emit&& emit,
                    Reset&& reset) {
  text = non_null(text);
  if (!needs_exact_matcher(impl, text)) {
    if (const RE2* re = exact_re2(impl)) {
      bool exact = true;
      iterate_matches(
          text,
          [&](size_t p) {
            std::optional<RegexSpan> m;
            if (!re2_find(*re, text, p, m)) {
              exact = false;
              return std::optional<RegexSpan>();
            }
            return m;
          },
          emit);
      if (exact) return;
      reset();
    }
  }
  iterate_matches(
      text, [&](size_t p) { return vm_find(impl, text, p); }, emit);
}

}  // namespace

// ---- CompiledRegex ----

Result<CompiledRegex> CompiledRegex::create(std::string_view pattern, bool case_sensitive,
                                            Engine engine) {
  rx::ParseOptions options;
  options.case_insensitive = !case_sensitive;
  rx::ParseResult parsed = rx::parse(pattern, options);
  if (!parsed.ok()) return Error{"invalid regex: " + parsed.error};
  return from_tree(std::move(parsed.root), engine);
}

CompiledRegex CompiledRegex::from_tree(platform::regex::NodePtr root, Engine engine) {
  auto impl = std::make_shared<Impl>();
  impl->id = g_next_regex_id.fetch_add(1, std::memory_order_relaxed);
  impl->program = rx::Program::compile(*root);
  impl->traits = rx::pattern_traits(*root);
  if (engine == Engine::kAuto) {
    impl->re2_exact = rx::to_re2_exact(*root);
    if (impl->re2_exact) {
      CompiledRe2 built = compile_re2(*impl->re2_exact);
      if (!built.re) {
        impl->re2_exact.reset();  // beyond RE2's own limits: exact matcher only
      } else if (built.expensive) {
        impl->shared_exact = std::move(built.re);
      }
    }
  }
  impl->root = std::move(root);
  CompiledRegex r;
  r.impl_ = std::move(impl);
  return r;
}

bool CompiledRegex::uses_re2() const { return impl_->re2_exact.has_value(); }

std::optional<RegexSpan> CompiledRegex::find(std::string_view text, size_t start) const {
  text = non_null(text);
  if (!needs_exact_matcher(*impl_, text)) {
    if (const RE2* re = exact_re2(*impl_)) {
      std::optional<RegexSpan> m;
      if (re2_find(*re, text, start, m)) return m;
    }
  }
  return vm_find(*impl_, text, start);
}

bool CompiledRegex::is_match(std::string_view text) const { return find(text, 0).has_value(); }

uint64_t CompiledRegex::count(std::string_view text) const {
  uint64_t n = 0;
  for_each_match(
      *impl_, text,
      [&](const RegexSpan&) {
        ++n;
        return true;
      },
      [&] { n = 0; });
  return n;
}

std::vector<RegexSpan> CompiledRegex::find_all(std::string_view text) const {
  std::vector<RegexSpan> spans;
  for_each_match(
      *impl_, text,
      [&](const RegexSpan& s) {
        spans.push_back(s);
        return true;
      },
      [&] { spans.clear(); });
  return spans;
}

// ---- RegexLineMatcher ----

namespace {

// Start of the line holding offset q, searching back no further than lo (a line start).
size_t line_start_at(std::string_view buf, size_t lo, size_t q) {
  if (q <= lo) return lo;
  const void* lf = memrchr(buf.data() + lo, '\n', q - lo);
  return lf == nullptr ? lo : static_cast<size_t>(static_cast<const char*>(lf) - buf.data()) + 1;
}

// Offset of the LF ending the line that holds offset q, or the buffer's size.
size_t line_end_at(std::string_view buf, size_t q) {
  if (q >= buf.size()) return buf.size();
  const void* lf = std::memchr(buf.data() + q, '\n', buf.size() - q);
  return lf == nullptr ? buf.size()
                       : static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
}

// A line's text: without its LF, the CR before the LF, and one further trailing CR.
std::string_view line_text(std::string_view buf, size_t start, size_t end) {
  std::string_view t = buf.substr(start, end - start);
  if (end < buf.size() && !t.empty() && t.back() == '\r') t.remove_suffix(1);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return t;
}

// Calls on_line(start, end) for every line that may hold a match, in increasing order (`end`
// is the offset of the line's LF or the buffer's size). Never leaves out a line that holds a
// match. on_line returns false to stop.
template <class OnLine>
void for_each_candidate_line(const RegexLineMatcher::Impl& m, std::string_view buf,
                             OnLine&& on_line) {
  const size_t size = buf.size();
  if (!m.needles.empty()) {
    std::array<size_t, rx::kMaxPrefilterNeedles> next{};
    const size_t count = m.needles.size();
    for (size_t i = 0; i < count; ++i) next[i] = m.needles[i].find(buf, 0);
    size_t pos = 0;
    while (true) {
      size_t q = std::string_view::npos;
      for (size_t i = 0; i < count; ++i) q = std::min(q, next[i]);
      if (q == std::string_view::npos) return;
      const size_t start = line_start_at(buf, pos, q);
      const size_t end = line_end_at(buf, q);
      if (!on_line(start, end)) return;
      pos = end + 1;
      if (pos >= size) return;
      for (size_t i = 0; i < count; ++i) {
        if (next[i] < pos) next[i] = m.needles[i].find(buf, pos);
      }
    }
  }
  if (m.non_ascii_led) {
    const char* const base = buf.data();
    size_t pos = 0;
    while (pos < size) {
      const char* hit = platform::find_non_ascii(base + pos, base + size);
      if (hit == nullptr) return;
      const size_t q = static_cast<size_t>(hit - base);
      const size_t start = line_start_at(buf, pos, q);
      const size_t end = line_end_at(buf, q);
      if (!on_line(start, end)) return;
      pos = end + 1;
    }
    return;
  }
  if (m.relaxed) {
    if (const RE2* re = relaxed_re2(m.regex.impl(), *m.relaxed, m.shared_relaxed.get())) {
      const re2::StringPiece whole(buf.data(), size);
      re2::StringPiece hit;
      size_t pos = 0;
      while (pos < size && re->Match(whole, pos, size, RE2::UNANCHORED, &hit, 1)) {
        const size_t q = static_cast<size_t>(hit.data() - buf.data());
        const size_t start = line_start_at(buf, pos, q);
        if (start >= size) return;  // a final LF starts no further line
        const size_t end = line_end_at(buf, q);
        if (!on_line(start, end)) return;
        pos = end + 1;
      }
      return;
    }
  }
  size_t pos = 0;
  while (pos < size) {
    const size_t end = line_end_at(buf, pos);
    if (!on_line(pos, end)) return;
    pos = end + 1;
  }
}

thread_local std::string t_sanitized;
thread_local std::string t_line;

// The file's bytes as valid UTF-8: in place when valid, else a per-thread copy.
std::string_view valid_text(std::string_view bytes) {
  bytes = non_null(bytes);
  if (platform::is_valid_utf8(bytes)) return bytes;
  t_sanitized.clear();
  platform::append_valid_utf8(bytes, t_sanitized);
  return t_sanitized;
}

// One line as valid UTF-8: in place when valid, else a copy in `scratch`. Decoding a line on
// its own gives the same text as decoding the whole file (LF is never part of an invalid
// sequence).
std::string_view valid_line(std::string_view line, std::string& scratch) {
  if (platform::is_valid_utf8(line)) return line;
  scratch.clear();
  platform::append_valid_utf8(line, scratch);
  return scratch;
}

// The text a search runs over. When the matcher has needles free of U+FFFD, the raw bytes are
// searched and only candidate lines are made valid (a needle found in a repaired line is in
// the raw line too); likewise when matches begin outside ASCII (a line of ASCII bytes only is
// valid as it is and cannot match). Otherwise the whole file is made valid first.
struct SearchText {
  std::string_view buf;
  bool lines_need_check = false;
};

SearchText search_text(const RegexLineMatcher::Impl& m, std::string_view bytes) {
  if (m.needles_survive_repair || m.non_ascii_led) return SearchText{non_null(bytes), true};
  return SearchText{valid_text(bytes), false};
}

std::string_view checked_line(const SearchText& t, size_t start, size_t end, std::string& scratch) {
  const std::string_view line = line_text(t.buf, start, end);
  return t.lines_need_check ? valid_line(line, scratch) : line;
}

// Matches in one candidate line (valid UTF-8).
uint64_t count_in_line(const RegexLineMatcher::Impl& m, std::string_view line) {
  if (m.skip_leading_ascii) {
    const char* first = platform::find_non_ascii(line.data(), line.data() + line.size());
    if (first == nullptr) return 0;
    line.remove_prefix(static_cast<size_t>(first - line.data()));
  }
  return m.regex.count(line);
}

thread_local std::string t_context_line;

// The cropped lines from `count` lines before the matching line [start, end) (number
// `line_number`, whose cropped text is `cropped`) to `count` lines after it.
std::vector<ContextLine> context_window(const SearchText& t, size_t start, size_t end,
                                        uint64_t line_number, uint64_t count,
                                        const std::string& cropped) {
  std::vector<ContextLine> lines;
  if (count == 0) return lines;
  const std::string_view buf = t.buf;
  // Step back at most `count` lines, then list forward.
  size_t first = start;
  uint64_t before = 0;
  while (before < count && first > 0) {
    first = line_start_at(buf, 0, first - 1);  // first - 1 is the LF ending the previous line
    ++before;
  }
  lines.reserve(before + 1 + std::min<uint64_t>(count, 8));
  uint64_t number = line_number - before;
  for (size_t cur = first; cur < start;) {
    const size_t cur_end = line_end_at(buf, cur);
    lines.push_back(ContextLine{number++, crop(checked_line(t, cur, cur_end, t_context_line))});
    cur = cur_end + 1;
  }
  lines.push_back(ContextLine{number++, cropped});
  size_t next = end + 1;
  for (uint64_t i = 0; i < count && next < buf.size(); ++i) {
    const size_t next_end = line_end_at(buf, next);
    lines.push_back(ContextLine{number++, crop(checked_line(t, next, next_end, t_context_line))});
    next = next_end + 1;
  }
  return lines;
}

// How a tree's matches can begin: `ascii` when some match can begin with an ASCII character,
// `nullable` when the tree can match the empty string (assertions taken as empty, so both
// answers may be true where the pattern never really does so: safe for skipping ASCII).
struct Lead {
  bool ascii = false;
  bool nullable = false;
};

Lead lead_of(const rx::Node& node) {
  return std::visit(
      [](const auto& n) -> Lead {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, rx::EmptyNode> || std::is_same_v<T, rx::AssertNode>) {
          return Lead{false, true};
        } else if constexpr (std::is_same_v<T, rx::LiteralNode>) {
          return Lead{n.c < 0x80, false};
        } else if constexpr (std::is_same_v<T, rx::ClassNode>) {
          return Lead{!n.set.empty() && n.set.front().lo < 0x80, false};  // sorted ranges
        } else if constexpr (std::is_same_v<T, rx::RepeatNode>) {
          if (n.max == 0) return Lead{false, true};
          const Lead sub = lead_of(*n.sub);
          return Lead{sub.ascii, sub.nullable || n.min == 0};
        } else if constexpr (std::is_same_v<T, rx::ConcatNode>) {
          Lead out{false, true};
          for (const rx::NodePtr& sub : n.subs) {
            const Lead l = lead_of(*sub);
            out.ascii = out.ascii || l.ascii;
            if (!l.nullable) {
              out.nullable = false;
              break;
            }
          }
          return out;
        } else {
          static_assert(std::is_same_v<T, rx::AlternateNode>);
          Lead out{false, false};
          for (const rx::NodePtr& sub : n.subs) {
            const Lead l = lead_of(*sub);
            out.ascii = out.ascii || l.ascii;
            out.nullable = out.nullable || l.nullable;
          }
          return out;
        }
      },
      node.v);
}

constexpr std::array<std::string_view, 10> kEmptySpanProbes = {
    "", "a", "abc", " a ", "_", "0", "\xC3\xA9", "foo", "fn main", "struct Foo"};

}  // namespace

Result<RegexLineMatcher> RegexLineMatcher::create(std::string_view pattern, bool case_sensitive) {
  Result<CompiledRegex> compiled = CompiledRegex::create(pattern, case_sensitive);
  if (!compiled.ok()) return Error{compiled.error()};
  const CompiledRegex& regex = compiled.value();

  for (std::string_view probe : kEmptySpanProbes) {
    for (size_t pos = 0; pos <= probe.size(); pos = next_char_boundary(probe, pos)) {
      std::optional<RegexSpan> m = regex.find(probe, pos);
      if (m && m->start == m->end) return Error{std::string(kEmptySpanMessage)};
      if (pos == probe.size()) break;
    }
  }

  auto impl = std::make_shared<Impl>();
  const rx::Node& root = *regex.impl().root;
  rx::Prefilter prefilter = rx::extract_prefilter(root);
  impl->fold = prefilter.ascii_fold;
  for (std::string& needle : prefilter.needles) {
    impl->needles.emplace_back(std::move(needle), prefilter.ascii_fold);
  }
  impl->needles_survive_repair =
      !impl->needles.empty() &&
      std::none_of(impl->needles.begin(), impl->needles.end(), [](const rx::NeedleFinder& n) {
        // Any byte of U+FFFD's encoding (EF BF BD): an occurrence in a repaired line that
        // overlaps an inserted U+FFFD would not be in the raw line.
        return n.text().find_first_of("\xEF\xBF\xBD") != std::string::npos;
      });
  if (impl->needles.empty() && !rx::can_match_empty(root)) {
    std::string relaxed = rx::to_re2_relaxed(root);
    CompiledRe2 built = compile_re2(relaxed);
    if (built.re) {
      impl->relaxed = std::move(relaxed);
      if (built.expensive) impl->shared_relaxed = std::move(built.re);
    }
  }
  if (impl->needles.empty()) {
    const Lead lead = lead_of(root);
    impl->non_ascii_led = !lead.ascii && !lead.nullable;
    const rx::AssertionUse use = rx::assertion_use(root);
    impl->skip_leading_ascii = impl->non_ascii_led && !use.unicode_word && !use.ascii_word &&
                               !use.special_word && !use.line && !use.crlf_line && !use.text;
  }
  impl->whole_buffer_count = impl->needles.empty() && !impl->non_ascii_led && regex.uses_re2() &&
                             !rx::can_match_empty(root) && rx::matches_stay_in_lines(root);
  impl->regex = std::move(compiled).value();
  RegexLineMatcher m;
  m.impl_ = std::move(impl);
  return m;
}

uint64_t RegexLineMatcher::count_line(std::string_view line) const {
  return impl_->regex.count(line);
}

FileSearchOutcome search_regex_file_snippets(const CandidateFile& candidate, std::string_view bytes,
                                             const RegexLineMatcher& matcher,
                                             uint64_t context_lines) {
  const RegexLineMatcher::Impl& m = matcher.impl();
  const SearchText text = search_text(m, bytes);
  uint64_t count = 0;
  uint64_t first_line = 0;
  std::vector<SnippetMatch> snippets;
  size_t numbered_pos = 0;  // a line start whose number is known
  uint64_t numbered_line = 1;
  for_each_candidate_line(m, text.buf, [&](size_t start, size_t end) {
    const std::string_view line = checked_line(text, start, end, t_line);
    const uint64_t c = count_in_line(m, line);
    if (c == 0) return true;
    count += c;
    // Past the third snippet only the count is needed: lines are no longer numbered.
    if (snippets.size() == kMaxSnippetsPerFile) return true;
    numbered_line +=
        platform::count_byte(text.buf.data() + numbered_pos, text.buf.data() + start, '\n');
    numbered_pos = start;
    if (snippets.empty()) {
      first_line = numbered_line;
      snippets.reserve(kMaxSnippetsPerFile);
    }
    SnippetMatch s;
    s.path = candidate.rel_path;
    s.line = numbered_line;
    s.snippet = crop(line);
    s.context = context_window(text, start, end, numbered_line, context_lines, s.snippet);
    snippets.push_back(std::move(s));
    return true;
  });
  return searched_outcome(candidate, count, first_line, std::move(snippets));
}

namespace {

// One pass of RE2 over the whole (repaired) buffer; only for matchers whose matches never
// reach a line end and are never empty, so the buffer's matches are its lines' matches.
FileSearchOutcome count_whole_buffer(const CandidateFile& candidate, std::string_view bytes,
                                     const RE2& re) {
  const std::string_view text = valid_text(bytes);
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece hit;
  uint64_t count = 0;
  uint64_t first_line = 0;
  size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &hit, 1)) {
    const size_t start = static_cast<size_t>(hit.data() - text.data());
    if (count == 0) first_line = 1 + platform::count_byte(text.data(), text.data() + start, '\n');
    ++count;
    pos = start + std::max<size_t>(hit.size(), 1);
  }
  return searched_outcome(candidate, count, first_line);
}

}  // namespace

FileSearchOutcome search_regex_file_count_only(const CandidateFile& candidate,
                                               std::string_view bytes,
                                               const RegexLineMatcher& matcher) {
  const RegexLineMatcher::Impl& m = matcher.impl();
  if (m.whole_buffer_count) {
    if (const RE2* re = exact_re2(m.regex.impl())) return count_whole_buffer(candidate, bytes, *re);
  }
  const SearchText text = search_text(m, bytes);
  uint64_t count = 0;
  uint64_t first_line = 0;
  for_each_candidate_line(m, text.buf, [&](size_t start, size_t end) {
    const uint64_t c = count_in_line(m, checked_line(text, start, end, t_line));
    if (c > 0) {
      if (count == 0) {
        first_line = 1 + platform::count_byte(text.buf.data(), text.buf.data() + start, '\n');
      }
      count += c;
    }
    return true;
  });
  return searched_outcome(candidate, count, first_line);
}

}  // namespace kelvane
