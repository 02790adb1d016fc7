// Front end of the regular-expression dialect: parses a pattern into a syntax tree whose
// character classes are resolved to sets of Unicode scalar values (case folding, negation,
// set operations, Perl and Unicode property classes already applied). Captures are dropped:
// only whole-match spans matter. The tree is the common input of the RE2 translation and of
// the exact matcher (regex_vm.h).
//
// Thread safety: parse() is a pure function; a parsed tree is immutable and may be read by
// any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvane::platform::regex {

// An inclusive range of Unicode scalar values.
struct CodePointRange {
  char32_t lo = 0;
  char32_t hi = 0;
  bool operator==(const CodePointRange&) const = default;
};

// Sorted, non-overlapping, non-adjacent ranges. Never holds a surrogate (U+D800-U+DFFF).
using CodePointSet = std::vector<CodePointRange>;

enum class Assertion : uint8_t {
  kStartText,      // \A, and ^ without m
  kEndText,        // \z, and $ without m
  kStartLine,      // ^ with m: at 0 or after LF
  kEndLine,        // $ with m: at the end or before LF
  kStartLineCrlf,  // ^ with m and R
  kEndLineCrlf,    // $ with m and R
  // Word assertions over Unicode \w (u on).
  kWordBoundary,
  kNotWordBoundary,
  kWordStart,      // \b{start}, \<
  kWordEnd,        // \b{end}, \>
  kWordStartHalf,  // \b{start-half}
  kWordEndHalf,    // \b{end-half}
  // The same over ASCII word bytes [0-9A-Za-z_] (u off).
  kAsciiWordBoundary,
  kAsciiNotWordBoundary,
  kAsciiWordStart,
  kAsciiWordEnd,
  kAsciiWordStartHalf,
  kAsciiWordEndHalf,
};

inline constexpr uint32_t kUnbounded = UINT32_MAX;

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct EmptyNode {};  // matches the empty string
struct LiteralNode {  // exactly this scalar value (no folding: folded literals become classes)
  char32_t c = 0;
};
struct ClassNode {  // any one scalar value of the set; an empty set never matches
  CodePointSet set;
};
struct AssertNode {
  Assertion kind = Assertion::kStartText;
};
// Repetition, shaped by the matchers exactly as the dialect describes (x{n,m} as n copies then
// nested optional copies; x* with an x that can match empty as (?:x+)?).
struct RepeatNode {
  NodePtr sub;
  uint32_t min = 0;
  uint32_t max = kUnbounded;
  bool greedy = true;
};
struct ConcatNode {
  std::vector<NodePtr> subs;
};
struct AlternateNode {  // earlier branches preferred (leftmost-first)
  std::vector<NodePtr> subs;
};

struct Node {
  std::variant<EmptyNode, LiteralNode, ClassNode, AssertNode, RepeatNode, ConcatNode, AlternateNode>
      v;
};

struct ParseOptions {
  bool case_insensitive = false;  // the i flag at the start; u is on, m s R U x are off
};

inline constexpr size_t kMaxCompiledSize = 10485760;  // bytes of the compiled automaton
inline constexpr int kMaxNesting = 250;

struct ParseResult {
  NodePtr root;               // null exactly when `error` is set
  std::string error;          // one-line description (without the "invalid regex: " prefix)
  size_t estimated_size = 0;  // our own accounting of the compiled size
  bool ok() const { return root != nullptr; }
};

// Parses `pattern` (valid UTF-8) with every rule of the dialect: syntax, flags, escapes,
// classes and set operations, Unicode properties, the nesting limit and the size limit.
ParseResult parse(std::string_view pattern, const ParseOptions& options);

// Structural helpers shared by the matchers.
// Whether `node` can match the empty string (assertions count as empty).
bool can_match_empty(const Node& node);
// A deep copy of `node`.
NodePtr clone(const Node& node);

// Which kinds of assertion a tree contains: lets a caller tell when an engine without
// Unicode word boundaries, the \b{start} family or CRLF line anchors must defer to the
// exact matcher. Pure; any thread.
struct AssertionUse {
  bool unicode_word = false;  // \b \B over Unicode \w
  bool ascii_word = false;    // \b \B with u off
  bool special_word = false;  // \b{start} \b{end} \b{start-half} \b{end-half} \< \> (either mode)
  bool line = false;          // ^ $ with m (LF only)
  bool crlf_line = false;     // ^ $ with m and R
  bool text = false;          // \A \z, ^ $ without m
};
AssertionUse assertion_use(const Node& node);

}  // namespace kelvane::platform::regex
