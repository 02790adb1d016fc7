/*
 * Turns pattern text into a tree of nodes in which flags, case folding, dots and class set
 * operations are already resolved to plain code point sets and assertions. parse() decodes the
 * UTF-8 first, then a Parser moves one cursor over the code points, keeping open groups and
 * brackets on its own stacks instead of recursing. Malformed syntax ends the walk by exception,
 * while semantic errors and excess nesting are only recorded and are reported once the whole
 * pattern has been read. Every finished piece carries its depth and estimated compiled size
 * upward, and run() tests both at the root. The functions after the parser walk a finished tree
 * recursively to test for empty matches, copy it or sum up its assertions.
 */
#include "platform/regex_syntax.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "platform/regex_unicode.h"
#include "platform/unicode.h"

namespace kelvane::platform::regex {
namespace {

// Error descriptions (one line each).
constexpr const char* kErrNotUtf8 = "pattern is not valid UTF-8";
constexpr const char* kErrGroupUnclosed = "unclosed group";
constexpr const char* kErrGroupUnopened = "unopened group: closing parenthesis without a group";
constexpr const char* kErrClassUnclosed = "unclosed character class";
constexpr const char* kErrRepetitionMissing = "repetition operator missing expression";
constexpr const char* kErrCountUnclosed = "unclosed counted repetition";
constexpr const char* kErrDecimalEmpty = "decimal literal empty in counted repetition";
constexpr const char* kErrDecimalInvalid = "decimal literal invalid: number out of range";
constexpr const char* kErrCountInvalid = "invalid counted repetition: minimum above maximum";
constexpr const char* kErrRangeInvalid = "invalid character class range: start above end";
constexpr const char* kErrRangeLiteral = "invalid range boundary, must be a literal";
constexpr const char* kErrClassEscape = "invalid escape sequence in character class";
constexpr const char* kErrEscapeUnrecognized = "unrecognized escape sequence";
constexpr const char* kErrBackreference = "backreferences are not supported";
constexpr const char* kErrEscapeEof = "incomplete escape sequence, reached end of pattern";
constexpr const char* kErrHexDigit = "invalid hexadecimal digit";
constexpr const char* kErrHexEmpty = "hexadecimal literal empty";
constexpr const char* kErrHexInvalid = "hexadecimal literal is not a Unicode scalar value";
constexpr const char* kErrUnicodeClass = "invalid Unicode character class";
constexpr const char* kErrSpecialEof =
    "special word boundary or repetition not closed before the end of the pattern";
constexpr const char* kErrSpecialUnclosed = "special word boundary assertion is unclosed";
constexpr const char* kErrSpecialUnknown = "unrecognized special word boundary assertion";
constexpr const char* kErrFlagUnknown = "unrecognized flag";
constexpr const char* kErrFlagDuplicate = "duplicate flag";
constexpr const char* kErrFlagRepeatedNegation = "flag negation operator repeated";
constexpr const char* kErrFlagDangling = "flag negation operator without a flag";
constexpr const char* kErrFlagEof = "expected flag but got end of pattern";
constexpr const char* kErrLookAround =
    "look-around, including look-ahead and look-behind, is not supported";
constexpr const char* kErrNameEmpty = "empty capture group name";
constexpr const char* kErrNameInvalid = "invalid capture group character";
constexpr const char* kErrNameEof = "unclosed capture group name";
constexpr const char* kErrNameDuplicate = "duplicate capture group name";
// The number is plain text, while the test in run() uses kMaxNesting, so the two have to be
// changed together.
constexpr const char* kErrNesting = "exceeds the nesting limit of 250";
constexpr const char* kErrInvalidUtf8 = "pattern can match invalid UTF-8";
constexpr const char* kErrUnicodeNotAllowed = "Unicode not allowed here";
// As with the nesting message, the figure is text only and has to follow kMaxCompiledSize.
constexpr const char* kErrTooLarge = "compiled regex exceeds size limit of 10485760 bytes";

// Flag values in force at the cursor. They are saved in a GroupFrame at an opening parenthesis and
// put back at the closing one, so `(?i)` inside a group ends with that group.
struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool R = false;
  bool U = false;
  bool u = true;
  bool x = false;
};

// One parsed element of a concatenation. `node` is null for a flag-set, which counts as an
// item for nesting purposes but matches nothing of its own.
struct Item {
  NodePtr node;
  // 0 for a leaf; each concatenation of two or more items, alternation, group, repetition or
  // bracket adds one.
  int depth = 0;
  size_t size = 0;  // estimated compiled size
};

// Flag-sets stay in this list although they match nothing, so that a repetition operator right
// after one finds no operand.
struct Concat {
  std::vector<Item> items;
};

// What the parser sets aside at an opening parenthesis: the unfinished concatenation, the finished
// branches and the flags of the enclosing level.
struct GroupFrame {
  Concat parent_concat;
  std::vector<Item> parent_branches;
  bool parent_has_alternation = false;
  bool capturing = false;
  // The flags outside the group, without those the group itself sets.
  Flags saved_flags;
};

// A parsed primitive: a single character, a class (set already resolved), an assertion, or
// nothing (after a deferred semantic error).
struct Primitive {
  enum Kind { kLiteral, kClass, kAssertion } kind = kLiteral;
  char32_t c = 0;
  bool byte_form = false;  // written as \xHH
  CodePointSet set;
  Assertion assertion = Assertion::kStartText;
};

// Union being built at one bracket level.
struct ClassUnion {
  // Ranges in the order they were read, possibly overlapping, until union_to_expr() canonicalizes
  // them.
  CodePointSet set;
  // Counts written items rather than ranges; two or more make the union one nesting level deeper.
  int items = 0;
  int max_depth = 0;
};

struct ClassExpr {  // a finished operand
  CodePointSet set;
  int depth = 0;
};

enum class ClassOp { kIntersection, kDifference, kSymmetricDifference };

// An entry of class_stack_: either an open bracket or a set operator waiting for its right
// operand. An operator entry sits directly above the entry of its own bracket, and a bracket has
// at most one, because push_class_op() resolves a waiting operator before it pushes the next.
struct ClassState {
  bool is_op = false;
  // Open state: the parent union and this bracket's negation.
  ClassUnion parent;
  bool negated = false;
  // Op state.
  ClassOp op = ClassOp::kIntersection;
  ClassExpr lhs;
};

// Anything beyond the limit is kept as kMaxNesting + 1, which still compares as too deep while
// further additions cannot grow without bound.
int clamp_depth(int d) { return std::min(d, kMaxNesting + 1); }

// Strict decoder: truncated, overlong, surrogate and out-of-range sequences all return false,
// possibly leaving earlier characters in `out`. For E2 82 AC the lead byte gives 2, the next byte
// 0x82 and the last 0x20AC.
bool decode_utf8(std::string_view s, std::vector<char32_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Has to come before the loop, which reads the continuation bytes without a bounds check.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Two-byte overlongs are already excluded because C0 and C1 are not accepted as lead bytes.
    // Longer ones are not: E0 80 80 decodes to 0 and is refused here.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    out.push_back(c);
    i += len;
  }
  return true;
}

bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires is_hex(c); any character that is not a digit or a-f is treated as A-F.
uint32_t hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Besides the usual operators this covers '#', which starts a verbose-mode comment, and '&', '-'
// and '~', which form the class operators when doubled.
bool is_meta_character(char32_t c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '#':
    case '&':
    case '-':
    case '~':
      return true;
    default:
      return false;
  }
}

// Accepts ASCII punctuation, space and control characters. Letters and digits are left out because
// an escape gives them a meaning or an error, and '<' and '>' because `\<` and `\>` are word
// assertions.
bool is_escapeable_character(char32_t c) {
  if (is_meta_character(c)) return true;
  if (c >= 0x80) return false;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
  if (c == '<' || c == '>') return false;
  return true;
}

// Forwards its argument, so a temporary holding child pointers or a large set is moved into the
// node rather than copied.
NodePtr make_node(auto&& alternative) {
  auto n = std::make_unique<Node>();
  n->v = std::forward<decltype(alternative)>(alternative);
  return n;
}

// Carries a string constant from the point of failure to the handler in parse_all(), and never
// leaves the parser.
struct SyntaxError {
  const char* message;
};

// Good for one pattern: the cursor is never reset and run() moves the tree out, so parse() builds
// a new object each time.
class Parser {
 public:
  Parser(std::vector<char32_t> chars, const ParseOptions& options) : p_(std::move(chars)) {
    flags_.i = options.case_insensitive;
  }

  // The order of the tests decides which error is reported: syntax first, then nesting, then the
  // first deferred message, then size. A pattern with both an unknown Unicode class and an
  // unclosed group is therefore reported as having an unclosed group.
  ParseResult run() {
    ParseResult result;
    std::optional<Item> root;
    if (const char* err = parse_all(root)) {
      result.error = err;
      return result;
    }
    // parse_all() has filled `root` whenever it returns null, so it can be dereferenced here.
    if (too_deep_ || root->depth > kMaxNesting) {
      result.error = kErrNesting;
      return result;
    }
    if (!deferred_.empty()) {
      result.error = deferred_;
      return result;
    }
    // Stored before the test, so a pattern refused for its size still reports the estimate.
    result.estimated_size = root->size;
    if (result.estimated_size > kMaxCompiledSize) {
      result.error = kErrTooLarge;
      return result;
    }
    result.root = std::move(root->node);
    return result;
  }

 private:
  // --- Cursor --------------------------------------------------------------------------

  bool eof() const { return pos_ >= p_.size(); }
  // Requires !eof(); there is no bounds check. Callers test eof() or the result of bump() first.
  char32_t ch() const { return p_[pos_]; }
  // The result tells whether a character is available after the step, not whether the cursor
  // moved. At the end the cursor stays where it is and the result is false.
  bool bump() {
    if (pos_ < p_.size()) ++pos_;
    return !eof();
  }
  // Consumes all of `s` or nothing. The subtraction cannot wrap because pos_ never passes
  // p_.size().
  bool bump_if(std::u32string_view s) {
    if (p_.size() - pos_ < s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k) {
      if (p_[pos_ + k] != s[k]) return false;
    }
    pos_ += s.size();
    return true;
  }
  // Looks at the raw next character even in verbose mode, so the two halves of `&&` have to be
  // adjacent.
  std::optional<char32_t> peek() const {
    if (pos_ + 1 < p_.size()) return p_[pos_ + 1];
    return std::nullopt;
  }
  // The next character after the current one, skipping verbose-mode white space (and the
  // first '#' of a comment); inside a comment any other non-space character stops the scan.
  std::optional<char32_t> peek_space() const {
    if (!flags_.x) return peek();
    if (eof()) return std::nullopt;
    size_t start = pos_ + 1;
    bool in_comment = false;
    for (size_t k = start; k < p_.size(); ++k) {
      char32_t c = p_[k];
      if (is_white_space_char(c)) continue;
      if (!in_comment && c == '#') {
        in_comment = true;
        continue;
      }
      start = k;
      break;
    }
    if (start < p_.size()) return p_[start];
    return std::nullopt;
  }
  // Does nothing outside verbose mode. A comment runs through its LF or to the end of the pattern,
  // and the outer loop then goes on with whatever space or comment follows.
  void bump_space() {
    if (!flags_.x) return;
    while (!eof()) {
      if (is_white_space_char(ch())) {
        bump();
      } else if (ch() == '#') {
        bump();
        while (!eof()) {
          // Read before the step, because after bump() the cursor may be at the end, where ch()
          // must not be called.
          char32_t c = ch();
          bump();
          if (c == '\n') break;
        }
      } else {
        break;
      }
    }
  }
  // False when the end is reached by the step itself or by the space skipped after it. Outside
  // verbose mode it equals bump().
  bool bump_and_bump_space() {
    if (!bump()) return false;
    bump_space();
    return !eof();
  }

  // Keeps the first message and lets parsing go on, so a later syntax error can still take
  // precedence. Callers carry on with an empty node or set in place of the refused piece.
  void defer(const char* message) {
    if (deferred_.empty()) deferred_ = message;
  }

  // --- Top level -----------------------------------------------------------------------

  const char* parse_all(std::optional<Item>& root) {
    // Every syntax error thrown below ends up here as a returned message; null means success.
    try {
      while (true) {
        // Skipping before each element lets verbose patterns put space ahead of an operator: in `a
        // +` under x, the plus still repeats the `a`.
        bump_space();
        if (eof()) break;
        switch (ch()) {
          case '(':
            push_group();
            break;
          case ')':
            pop_group();
            break;
          case '|':
            push_alternate();
            break;
          case '[': {
            ClassExpr cls = parse_set_class();
            // The class is a leaf of the tree but keeps the depth of its brackets, so `[[[a]]]`
            // counts as three levels.
            push_item(make_node(ClassNode{std::move(cls.set)}), cls.depth);
            break;
          }
          case '?':
            parse_uncounted_repetition(0, 1);
            break;
          case '*':
            parse_uncounted_repetition(0, kUnbounded);
            break;
          case '+':
            parse_uncounted_repetition(1, kUnbounded);
            break;
          case '{':
            parse_counted_repetition();
            break;
          // A lone ']' or '}' also arrives here and is read as a literal; '{' does not, since
          // outside a class it always starts a counted repetition.
          default:
            push_primitive(parse_primitive());
            break;
        }
      }
      // With frames left, concat_ holds only the innermost group's content, so no root may be
      // built from it.
      if (!groups_.empty()) throw SyntaxError{kErrGroupUnclosed};
      root = finish_alternation(std::move(branches_), has_alternation_, std::move(concat_));
    } catch (const SyntaxError& e) {
      return e.message;
    }
    return nullptr;
  }

  // Being noreturn, it lets callers leave out a value or a return after it, as the flag switch in
  // parse_flags() does for `index` and `target`.
  [[noreturn]] void fail(const char* message) { throw SyntaxError{message}; }

  // Adds a leaf; its size is estimated from the node itself.
  void push_item(NodePtr node, int depth) {
    // Measured before the node is moved away. Only leaves take this overload.
    size_t size = estimate(*node);
    push_item(std::move(node), depth, size);
  }

  // For groups and repetitions, whose size is worked out from their operand. A capture in
  // particular leaves no trace in the tree that estimate() could count.
  void push_item(NodePtr node, int depth, size_t size) {
    Item item{std::move(node), clamp_depth(depth), size};
    cap(item);
    concat_.items.push_back(std::move(item));
  }

  // Replaces a node nested beyond the limit by an empty node: the pattern is refused anyway,
  // and this keeps the tree shallow.
  void cap(Item& item) {
    if (item.depth > kMaxNesting) {
      too_deep_ = true;
      if (item.node) item.node = make_node(EmptyNode{});
    }
  }

  // Joins the items of one branch. A flag-set counts toward the depth but adds no node: `(?s)a`
  // has two items and so depth 1, yet the result is the bare literal.
  Item finish_concat(Concat concat) {
    int max_depth = 0;
    size_t size = 0;
    std::vector<NodePtr> nodes;
    for (Item& it : concat.items) {
      max_depth = std::max(max_depth, it.depth);
      if (it.node) {
        nodes.push_back(std::move(it.node));
        size = sat_add(size, it.size);
      }
    }
    Item out;
    out.depth = clamp_depth(max_depth + (concat.items.size() >= 2 ? 1 : 0));
    out.size = size;
    if (nodes.empty()) {
      out.size = kEmptySize;
      out.node = make_node(EmptyNode{});
    } else if (nodes.size() == 1) {
      out.node = std::move(nodes[0]);
    } else {
      // Reached only with two or more nodes, so the parser never builds a ConcatNode with fewer
      // children.
      out.node = make_node(ConcatNode{std::move(nodes)});
    }
    cap(out);
    return out;
  }

  // `last` is the branch after the final '|', or the whole content when there was none, in which
  // case it is returned without an AlternateNode around it.
  Item finish_alternation(std::vector<Item> branches, bool has_alternation, Concat last) {
    Item tail = finish_concat(std::move(last));
    if (!has_alternation) return tail;
    branches.push_back(std::move(tail));
    int max_depth = 0;
    size_t size = 0;
    std::vector<NodePtr> nodes;
    for (Item& b : branches) {
      max_depth = std::max(max_depth, b.depth);
      size = sat_add(size, b.size);
      nodes.push_back(std::move(b.node));
    }
    // Branches of an alternation cost about twice as much as the same pieces in sequence.
    size = sat_add(sat_mul(size, 2), sat_mul(8, nodes.size()));
    // For `a|b` each literal costs 32; the sum 64 is doubled and 8 is added per branch, which
    // gives 144 at depth 1.
    Item out{make_node(AlternateNode{std::move(nodes)}), clamp_depth(max_depth + 1), size};
    cap(out);
    return out;
  }

  // Closes the current branch even when nothing was read, so `|a` gets an empty first branch.
  void push_alternate() {
    branches_.push_back(finish_concat(std::move(concat_)));
    concat_ = Concat{};
    has_alternation_ = true;
    bump();
  }

  // --- Groups and flags ----------------------------------------------------------------

  bool is_lookaround_prefix() {
    return bump_if(U"?=") || bump_if(U"?!") || bump_if(U"?<=") || bump_if(U"?<!");
  }

  // Handles three forms: a capture, named or not; `(?flags)`, which changes the flags of the
  // enclosing level and opens nothing; and `(?flags:`, which opens a group without a capture.
  void push_group() {
    bump();  // '('
    bump_space();
    // Has to be tested before the names, because `?<=` and `?<!` also begin with `?<`.
    if (is_lookaround_prefix()) fail(kErrLookAround);
    Flags group_flags = flags_;
    bool capturing = true;
    if (bump_if(U"?P<") || bump_if(U"?<")) {
      parse_capture_name();
    } else if (bump_if(U"?")) {
      if (eof()) fail(kErrGroupUnclosed);
      // Flags are read into a copy, since only the form ending in ')' may change the current
      // level.
      Flags updated = flags_;
      bool any = parse_flags(updated);
      char32_t end = ch();
      bump();
      if (end == ')') {
        // `(?)` names no flag and is reported as a '?' without an operand.
        if (!any) fail(kErrRepetitionMissing);
        // Holds for the rest of the enclosing group, including its later branches, until
        // pop_group() restores the saved flags.
        flags_ = updated;
        // The null node marks a flag-set: it makes `a(?i)*` an error instead of letting the star
        // reach back to the `a`.
        concat_.items.push_back(Item{nullptr, 0});
        return;
      }
      group_flags = updated;
      capturing = false;
    }
    GroupFrame frame;
    frame.capturing = capturing;
    frame.parent_concat = std::move(concat_);
    frame.parent_branches = std::move(branches_);
    frame.parent_has_alternation = has_alternation_;
    // Has to be taken before flags_ receives the group's own flags below.
    frame.saved_flags = flags_;
    groups_.push_back(std::move(frame));
    concat_ = Concat{};
    branches_.clear();
    has_alternation_ = false;
    flags_ = group_flags;
  }

  // Undoes push_group(). The inner alternation is finished first, because restoring the frame
  // overwrites the members it is built from.
  void pop_group() {
    if (groups_.empty()) fail(kErrGroupUnopened);
    bump();  // ')'
    Item inner = finish_alternation(std::move(branches_), has_alternation_, std::move(concat_));
    GroupFrame frame = std::move(groups_.back());
    groups_.pop_back();
    concat_ = std::move(frame.parent_concat);
    branches_ = std::move(frame.parent_branches);
    has_alternation_ = frame.parent_has_alternation;
    flags_ = frame.saved_flags;
    // A capturing group costs its two slot-saving states.
    size_t size = frame.capturing ? sat_add(inner.size, kCaptureSize) : inner.size;
    // A group has no node of its own; only the added depth and, for a capture, the added size
    // record that it was there.
    push_item(std::move(inner.node), inner.depth + 1, size);
  }

  // Reads from just after '<' through '>'. The name is checked but not stored in the tree; it is
  // kept in names_ to detect duplicates.
  void parse_capture_name() {
    if (eof()) fail(kErrNameEof);
    size_t start = pos_;
    while (true) {
      char32_t c = ch();
      if (c == '>') break;
      // The first character has to be a letter or '_'. Later ones may also be digits, '.', '[' or
      // ']', so `a.b[0]` is a valid name and `0a` is not.
      bool ok = pos_ == start
                    ? (c == '_' || is_alphabetic(c))
                    : (c == '_' || c == '.' || c == '[' || c == ']' || is_alphanumeric(c));
      if (!ok) fail(kErrNameInvalid);
      if (!bump()) break;
    }
    size_t end = pos_;
    if (eof()) fail(kErrNameEof);
    bump();  // '>'
    if (end == start) fail(kErrNameEmpty);
    std::u32string name(p_.begin() + static_cast<std::ptrdiff_t>(start),
                        p_.begin() + static_cast<std::ptrdiff_t>(end));
    // names_ covers the whole pattern, so the same name in two branches of an alternation is
    // refused too.
    if (!names_.insert(std::move(name)).second) fail(kErrNameDuplicate);
  }

  // Reads a flag list up to ':' or ')' (left current). Returns whether any letter was given.
  bool parse_flags(Flags& f) {
    // One slot per letter for the whole list, on both sides of the '-', so `(?i-i)` is a
    // duplicate.
    bool seen[7] = {};
    bool negation_seen = false;
    bool negate = false;
    bool last_was_negation = false;
    bool any = false;
    // Relies on the cursor not being at the end: push_group() checks that before the call, and the
    // bump() at the foot of the loop checks it for each further round.
    while (ch() != ':' && ch() != ')') {
      if (ch() == '-') {
        if (negation_seen) fail(kErrFlagRepeatedNegation);
        negation_seen = true;
        // Stays set to the end of the list: `i-sx` turns i on and both s and x off.
        negate = true;
        last_was_negation = true;
        any = true;
      } else {
        last_was_negation = false;
        int index;
        bool* target;
        switch (ch()) {
          case 'i':
            index = 0;
            target = &f.i;
            break;
          case 'm':
            index = 1;
            target = &f.m;
            break;
          case 's':
            index = 2;
            target = &f.s;
            break;
          case 'R':
            index = 3;
            target = &f.R;
            break;
          case 'U':
            index = 4;
            target = &f.U;
            break;
          case 'u':
            index = 5;
            target = &f.u;
            break;
          case 'x':
            index = 6;
            target = &f.x;
            break;
          default:
            fail(kErrFlagUnknown);
        }
        if (seen[index]) fail(kErrFlagDuplicate);
        seen[index] = true;
        *target = !negate;
        any = true;
      }
      if (!bump()) fail(kErrFlagEof);
    }
    // Catches a '-' with no letter after it, as in `(?i-)` or `(?-:a)`.
    if (last_was_negation) fail(kErrFlagDangling);
    return any;
  }

  // --- Repetition ----------------------------------------------------------------------

  Item pop_operand() {
    // An operator takes only the last item, so `ab*` repeats the `b`. There is none to take at the
    // start of the pattern, after '(' or '|', or after a flag-set.
    if (concat_.items.empty() || !concat_.items.back().node) fail(kErrRepetitionMissing);
    Item item = std::move(concat_.items.back());
    concat_.items.pop_back();
    return item;
  }

  // Builds the repetition, or something simpler where the counts allow it. The U flag swaps the
  // two forms, making `a+` lazy and `a+?` greedy.
  void push_repeat(Item operand, uint32_t min, uint32_t max, bool greedy) {
    if (flags_.U) greedy = !greedy;
    // The written operator counts as a level even where it collapses below to its operand or to an
    // empty node.
    int depth = operand.depth + 1;
    // An operand that only matches the empty string gains nothing from more than one
    // iteration: cap the counts (this keeps `\b{1000000}` small).
    if (operand.node && matches_only_empty(*operand.node)) {
      min = std::min<uint32_t>(min, 1);
      max = std::min<uint32_t>(max, 1);
    }
    // `x{0}` can only match the empty string, so the operand is dropped.
    if (min == 0 && max == 0) {
      push_item(make_node(EmptyNode{}), depth);
      return;
    }
    // Exactly one iteration leaves nothing to choose, so greediness no longer matters and the
    // operand stands for itself.
    if (min == 1 && max == 1) {
      push_item(std::move(operand.node), depth, operand.size);
      return;
    }
    RepeatNode rep;
    rep.sub = std::move(operand.node);
    rep.min = min;
    rep.max = max;
    rep.greedy = greedy;
    push_item(make_node(std::move(rep)), depth, repeat_size(operand.size, min, max));
  }

  // True when every match of `node` is empty (assertions and empty pieces only).
  static bool matches_only_empty(const Node& node) {
    struct Visitor {
      bool operator()(const EmptyNode&) const { return true; }
      bool operator()(const LiteralNode&) const { return false; }
      bool operator()(const ClassNode&) const { return false; }
      bool operator()(const AssertNode&) const { return true; }
      bool operator()(const RepeatNode& n) const {
        return n.max == 0 || matches_only_empty(*n.sub);
      }
      bool operator()(const ConcatNode& n) const {
        for (const NodePtr& s : n.subs) {
          if (!matches_only_empty(*s)) return false;
        }
        return true;
      }
      bool operator()(const AlternateNode& n) const {
        for (const NodePtr& s : n.subs) {
          if (!matches_only_empty(*s)) return false;
        }
        return true;
      }
    };
    return std::visit(Visitor{}, node.v);
  }

  // Also reads the optional '?' that makes the operator lazy.
  void parse_uncounted_repetition(uint32_t min, uint32_t max) {
    Item operand = pop_operand();
    bool greedy = true;
    // A plain bump(), so the '?' has to follow directly: under x, `a+ ?` is an optional `a+`, not
    // a lazy one. The bump() result guards the ch() call at the end of the pattern.
    if (bump() && ch() == '?') {
      greedy = false;
      bump();
    }
    push_repeat(std::move(operand), min, max, greedy);
  }

  // White space around the number is skipped even outside verbose mode, so `a{ 2 , 3 }` is
  // accepted. The cursor may be at the end on return; the caller checks.
  uint32_t parse_decimal() {
    while (!eof() && is_white_space_char(ch())) bump();
    uint64_t value = 0;
    bool any = false, overflow = false;
    while (!eof() && ch() >= '0' && ch() <= '9') {
      any = true;
      // `value` is at most UINT32_MAX before this step, so the product fits in 64 bits however
      // many digits follow.
      value = value * 10 + (ch() - '0');
      if (value > UINT32_MAX) {
        overflow = true;
        // Clamping keeps the arithmetic bounded, while `overflow` remembers that the number has to
        // be refused after its last digit.
        value = UINT32_MAX;
      }
      bump_and_bump_space();
    }
    while (!eof() && is_white_space_char(ch())) bump_and_bump_space();
    if (!any) fail(kErrDecimalEmpty);
    if (overflow) fail(kErrDecimalInvalid);
    return static_cast<uint32_t>(value);
  }

  // `{3}` gives min and max 3, `{2,}` gives 2 and no upper bound, `{2,4}` gives both. The operand
  // is taken first, so a missing one is reported ahead of a malformed count.
  void parse_counted_repetition() {
    Item operand = pop_operand();
    if (!bump_and_bump_space()) fail(kErrCountUnclosed);
    uint32_t min = parse_decimal();
    uint32_t max = min;
    if (eof()) fail(kErrCountUnclosed);
    if (ch() == ',') {
      if (!bump_and_bump_space()) fail(kErrCountUnclosed);
      if (ch() != '}') {
        max = parse_decimal();
      } else {
        max = kUnbounded;
      }
    }
    if (eof() || ch() != '}') fail(kErrCountUnclosed);
    bool greedy = true;
    // Unlike the uncounted operators this skips verbose space first, so under x `a{2} ?` is lazy.
    if (bump_and_bump_space() && ch() == '?') {
      greedy = false;
      bump();
    }
    if (max != kUnbounded && min > max) fail(kErrCountInvalid);
    // A{n,} with n = 4294967295 is still "at least n", distinct from the unbounded marker.
    push_repeat(std::move(operand), min, max, greedy);
  }

  // --- Primitives ----------------------------------------------------------------------

  Primitive parse_primitive() {
    // Reads one element that is neither a bracket class, a group nor an operator. The flags at
    // this moment decide what '.', '^' and '$' become, so the tree needs no flags of its own.
    Primitive prim;
    switch (ch()) {
      case '\\':
        return parse_escape();
      case '.':
        bump();
        prim.kind = Primitive::kClass;
        // Without u a dot would stand for any byte, which the error text rules out, so the set
        // stays empty. Otherwise s takes precedence over R: the dot covers everything, or all but
        // LF and CR, or all but LF.
        if (!flags_.u) {
          defer(kErrInvalidUtf8);
        } else if (flags_.s) {
          prim.set = {{0, kMaxScalar}};
          canonicalize(prim.set);
        } else if (flags_.R) {
          prim.set = set_complement({{'\n', '\n'}, {'\r', '\r'}});
        } else {
          prim.set = set_complement({{'\n', '\n'}});
        }
        return prim;
      case '^':
        bump();
        prim.kind = Primitive::kAssertion;
        // Without m this is the same assertion as `\A`. R only makes a difference together with m.
        prim.assertion = !flags_.m  ? Assertion::kStartText
                         : flags_.R ? Assertion::kStartLineCrlf
                                    : Assertion::kStartLine;
        return prim;
      case '$':
        bump();
        prim.kind = Primitive::kAssertion;
        // Without m this is the same assertion as `\z`.
        prim.assertion = !flags_.m  ? Assertion::kEndText
                         : flags_.R ? Assertion::kEndLineCrlf
                                    : Assertion::kEndLine;
        return prim;
      default:
        prim.c = ch();
        bump();
        return prim;
    }
  }

  // A literal outside a class, with the current case rule applied.
  void push_primitive(Primitive prim) {
    switch (prim.kind) {
      case Primitive::kAssertion:
        push_item(make_node(AssertNode{prim.assertion}), 0);
        return;
      case Primitive::kClass:
        push_item(make_node(ClassNode{std::move(prim.set)}), 0);
        return;
      case Primitive::kLiteral:
        break;
    }
    char32_t c = prim.c;
    // With u off, `\xFF` stands for a byte and is refused, while `\x{FF}` is a code point and
    // passes.
    if (!flags_.u && prim.byte_form && c >= 0x80) {
      defer(kErrInvalidUtf8);
      push_item(make_node(EmptyNode{}), 0);
      return;
    }
    // With u off only ASCII letters are folded; a non-ASCII character stays a plain literal even
    // under i.
    if (flags_.i && (flags_.u || c < 0x80)) {
      CodePointSet set{{c, c}};
      if (flags_.u) {
        close_over_simple_case(set);
      } else {
        close_over_ascii_case(set);
      }
      // Folding produced more than the character itself, so a class is needed: `k` also takes in
      // `K`. A character without case partners, such as `1`, goes on to become a literal.
      if (set.size() > 1 || set[0].lo != set[0].hi) {
        push_item(make_node(ClassNode{std::move(set)}), 0);
        return;
      }
    }
    push_item(make_node(LiteralNode{c}), 0);
  }

  Primitive parse_escape() {
    bump();  // '\'
    if (eof()) fail(kErrEscapeEof);
    char32_t c = ch();
    Primitive prim;
    if (c >= '0' && c <= '9') fail(kErrBackreference);
    // The letter is left current on purpose: parse_hex() reads the number of digits from it, and
    // parse_unicode_class() below reads its negation from it.
    if (c == 'x' || c == 'u' || c == 'U') {
      prim.c = parse_hex(prim.byte_form);
      return prim;
    }
    if (c == 'p' || c == 'P') {
      prim.kind = Primitive::kClass;
      prim.set = parse_unicode_class();
      return prim;
    }
    if (c == 'd' || c == 's' || c == 'w' || c == 'D' || c == 'S' || c == 'W') {
      bump();
      prim.kind = Primitive::kClass;
      prim.set = perl_class(c);
      return prim;
    }
    // From here on the cursor is past the escaped character, so every return below needs no
    // further step.
    bump();
    if (is_meta_character(c) || is_escapeable_character(c)) {
      prim.c = c;
      return prim;
    }
    switch (c) {
      case 'a':
        prim.c = 0x07;
        return prim;
      case 'f':
        prim.c = 0x0C;
        return prim;
      case 't':
        prim.c = '\t';
        return prim;
      case 'n':
        prim.c = '\n';
        return prim;
      case 'r':
        prim.c = '\r';
        return prim;
      case 'v':
        prim.c = 0x0B;
        return prim;
      default:
        break;
    }
    prim.kind = Primitive::kAssertion;
    const bool u = flags_.u;
    switch (c) {
      case 'A':
        prim.assertion = Assertion::kStartText;
        return prim;
      case 'z':
        prim.assertion = Assertion::kEndText;
        return prim;
      case 'B':
        prim.assertion = u ? Assertion::kNotWordBoundary : Assertion::kAsciiNotWordBoundary;
        return prim;
      case '<':
        prim.assertion = u ? Assertion::kWordStart : Assertion::kAsciiWordStart;
        return prim;
      case '>':
        prim.assertion = u ? Assertion::kWordEnd : Assertion::kAsciiWordEnd;
        return prim;
      case 'b':
        prim.assertion = u ? Assertion::kWordBoundary : Assertion::kAsciiWordBoundary;
        // `\b{` may open a named boundary or a count such as `\b{2}`. In the second case nothing
        // is consumed and the main loop reads the braces as a repetition.
        if (!eof() && ch() == '{') {
          if (auto special = maybe_parse_special_word_boundary()) prim.assertion = *special;
        }
        return prim;
      default:
        fail(kErrEscapeUnrecognized);
    }
  }

  // Called with '{' current. The first character after it decides: a letter or '-' commits to a
  // name, so a wrong name or a missing '}' is an error from then on.
  std::optional<Assertion> maybe_parse_special_word_boundary() {
    auto valid = [](char32_t c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    };
    size_t start = pos_;
    if (!bump_and_bump_space()) fail(kErrSpecialEof);
    if (!valid(ch())) {
      // Back to the '{', undoing any verbose space skipped as well.
      pos_ = start;
      return std::nullopt;
    }
    std::u32string name;
    while (!eof() && valid(ch())) {
      name.push_back(ch());
      // The result can be ignored because the loop tests eof() again. Under x, space inside the
      // name is dropped.
      bump_and_bump_space();
    }
    if (eof() || ch() != '}') fail(kErrSpecialUnclosed);
    bump();
    const bool u = flags_.u;
    if (name == U"start") return u ? Assertion::kWordStart : Assertion::kAsciiWordStart;
    if (name == U"end") return u ? Assertion::kWordEnd : Assertion::kAsciiWordEnd;
    if (name == U"start-half") {
      return u ? Assertion::kWordStartHalf : Assertion::kAsciiWordStartHalf;
    }
    if (name == U"end-half") return u ? Assertion::kWordEndHalf : Assertion::kAsciiWordEndHalf;
    fail(kErrSpecialUnknown);
  }

  // Reads two, four or eight digits after x, u or U, or any number of digits in braces. For `\x41`
  // the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
  char32_t parse_hex(bool& byte_form) {
    char32_t kind = ch();
    int digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
    if (!bump_and_bump_space()) fail(kErrEscapeEof);
    uint64_t value = 0;
    if (ch() == '{') {
      bool any = false;
      while (bump_and_bump_space() && ch() != '}') {
        if (!is_hex(ch())) fail(kErrHexDigit);
        any = true;
        // The clamp stops a long digit string from wrapping round to a valid value; the clamped
        // number is above kMaxScalar and is refused at the end.
        value = std::min<uint64_t>(value * 16 + hex_value(ch()), 0xFFFFFFFFull);
      }
      if (eof()) fail(kErrEscapeEof);
      bump_and_bump_space();
      if (!any) fail(kErrHexEmpty);
    } else {
      for (int k = 0; k < digits; ++k) {
        // The first digit is already current, so the cursor moves only before the later ones.
        if (k > 0 && !bump_and_bump_space()) fail(kErrEscapeEof);
        if (!is_hex(ch())) fail(kErrHexDigit);
        value = value * 16 + hex_value(ch());
      }
      bump_and_bump_space();
      byte_form = kind == 'x';
    }
    if (value > kMaxScalar || (value >= 0xD800 && value <= 0xDFFF)) fail(kErrHexInvalid);
    return static_cast<char32_t>(value);
  }

  // Applies the case rule then the negation to a resolved class item (folding first is what
  // makes `(?i)\P{Ll}` exclude every cased letter).
  void fold_and_negate(CodePointSet& set, bool negated) {
    if (flags_.i) {
      if (flags_.u) {
        close_over_simple_case(set);
      } else {
        close_over_ascii_case(set);
      }
    }
    if (negated) set = set_complement(set);
  }

  CodePointSet parse_unicode_class() {
    // Has to be read before the cursor leaves the p or P.
    bool negated = ch() == 'P';
    if (!bump_and_bump_space()) fail(kErrEscapeEof);
    std::string text;
    bool one_letter = false;
    if (ch() == '{') {
      while (bump_and_bump_space() && ch() != '}') append_utf8(ch(), text);
      if (eof()) fail(kErrEscapeEof);
      bump();
    } else {
      if (ch() == '\\') fail(kErrUnicodeClass);
      append_utf8(ch(), text);
      one_letter = true;
      bump_and_bump_space();
    }
    // Tested only after the name has been consumed, so that parsing can continue behind it.
    if (!flags_.u) {
      defer(kErrUnicodeNotAllowed);
      return {};
    }
    CodePointSet set;
    bool query_negated = false;
    std::string error;
    if (!resolve_unicode_class(text, one_letter, set, query_negated, error)) {
      // The same first-message-wins rule as defer(), written out because this text is a
      // std::string, not a constant.
      if (deferred_.empty()) deferred_ = error;
      return {};
    }
    // A negation by P and one reported by resolve_unicode_class() cancel each other out.
    fold_and_negate(set, negated != query_negated);
    return set;
  }

  CodePointSet perl_class(char32_t c) {
    bool negated = c == 'D' || c == 'S' || c == 'W';
    // The offset of 32 maps D, S and W to d, s and w, for example 0x44 to 0x64.
    char32_t base = negated ? c + ('a' - 'A') : c;
    CodePointSet set;
    if (flags_.u) {
      set = base == 'd'   ? unicode_digit_set()
            : base == 's' ? unicode_space_set()
                          : unicode_word_set();
      if (negated) set = set_complement(set);
      return set;
    }
    // Without u the complement of an ASCII set would take in non-ASCII bytes, so only the positive
    // forms are allowed.
    if (negated) {
      defer(kErrInvalidUtf8);
      return {};
    }
    if (base == 'd') {
      set = {{'0', '9'}};
    } else if (base == 's') {
      set = {{'\t', '\r'}, {' ', ' '}};
    } else {
      set = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    }
    return set;
  }

  // --- Classes -------------------------------------------------------------------------

  static void add_item(ClassUnion& u, CodePointSet set, int depth) {
    // Appended unsorted; the whole union is put in order once, when it becomes an operand.
    u.set.insert(u.set.end(), set.begin(), set.end());
    u.items++;
    u.max_depth = std::max(u.max_depth, depth);
  }

  // The union as an operand: folded under `i` (before any set operation or negation).
  ClassExpr union_to_expr(ClassUnion u) {
    ClassExpr e;
    canonicalize(u.set);
    // Each operand is folded before the operators see it. In `(?i)[a-z&&K]` the left side gains
    // the capitals and the right side gains `k`, so both letters survive; folding only the result
    // would leave nothing to fold.
    fold_and_negate(u.set, false);
    e.set = std::move(u.set);
    e.depth = clamp_depth(u.items >= 2 ? u.max_depth + 1 : u.max_depth);
    return e;
  }

  ClassExpr apply_op(ClassOp op, ClassExpr lhs, ClassExpr rhs) {
    ClassExpr e;
    switch (op) {
      case ClassOp::kIntersection:
        e.set = set_intersection(lhs.set, rhs.set);
        break;
      case ClassOp::kDifference:
        e.set = set_difference(lhs.set, rhs.set);
        break;
      case ClassOp::kSymmetricDifference:
        e.set = set_symmetric_difference(lhs.set, rhs.set);
        break;
    }
    e.depth = clamp_depth(std::max(lhs.depth, rhs.depth) + 1);
    // Only the flag is needed here: nested brackets resolve to one flat set, so there is no deep
    // tree to cut back as in cap().
    if (e.depth > kMaxNesting) too_deep_ = true;
    return e;
  }

  // Applies the operator waiting in the current bracket, if there is one, with `rhs` as its right
  // side. One step is enough, as no bracket has two waiting.
  ClassExpr pop_class_op(ClassExpr rhs) {
    if (class_stack_.empty() || !class_stack_.back().is_op) return rhs;
    ClassState st = std::move(class_stack_.back());
    class_stack_.pop_back();
    return apply_op(st.op, std::move(st.lhs), std::move(rhs));
  }

  // Operators have equal precedence and group from the left, and neighbouring items bind tighter.
  // In `[a-z--m&&m-p]` the difference is taken first, leaving a-l and n-z, and the intersection
  // then gives n-p.
  ClassUnion push_class_op(ClassOp op, ClassUnion u) {
    ClassExpr lhs = pop_class_op(union_to_expr(std::move(u)));
    ClassState st;
    st.is_op = true;
    st.op = op;
    st.lhs = std::move(lhs);
    class_stack_.push_back(std::move(st));
    // The right operand starts from an empty union.
    return ClassUnion{};
  }

  ClassUnion push_class_open(ClassUnion parent) {
    // At '['.
    if (!bump_and_bump_space()) fail(kErrClassUnclosed);
    bool negated = false;
    if (ch() == '^') {
      negated = true;
      if (!bump_and_bump_space()) fail(kErrClassUnclosed);
    }
    ClassUnion u;
    // Dashes right after the opening are literals, so `[--a]` does not begin with a difference
    // operator.
    while (ch() == '-') {
      add_class_literal(u, '-', false);
      if (!bump_and_bump_space()) fail(kErrClassUnclosed);
    }
    // A ']' in first place is a literal too, so `[]a]` holds two characters and `[]` alone is
    // unclosed. After a leading dash it closes the class.
    if (u.items == 0 && ch() == ']') {
      add_class_literal(u, ']', false);
      if (!bump_and_bump_space()) fail(kErrClassUnclosed);
    }
    ClassState st;
    // The enclosing union waits on the stack until pop_class() adds this bracket's result to it.
    st.parent = std::move(parent);
    st.negated = negated;
    class_stack_.push_back(std::move(st));
    return u;
  }

  // Checks a class literal under `u` off (only ASCII is allowed in classes).
  bool class_literal_ok(char32_t c, bool byte_form) {
    if (flags_.u || c < 0x80) return true;
    defer(byte_form ? kErrInvalidUtf8 : kErrUnicodeNotAllowed);
    return false;
  }

  void add_class_literal(ClassUnion& u, char32_t c, bool byte_form) {
    if (class_literal_ok(c, byte_form)) {
      add_item(u, {{c, c}}, 0);
    } else {
      // A refused literal still counts as an item, so the depth comes out as written.
      add_item(u, {}, 0);
    }
  }

  // Finishes the bracket at ']': returns the finished class when it was the outermost one.
  std::optional<ClassExpr> pop_class(ClassUnion& u) {
    // Takes any waiting operator off the stack first; only then is the top entry the one for this
    // bracket.
    ClassExpr inner = pop_class_op(union_to_expr(std::move(u)));
    ClassState st = std::move(class_stack_.back());
    class_stack_.pop_back();
    bump();  // ']'
    // The negation covers the whole expression: `[^a-z&&b]` is everything except `b`.
    if (st.negated) inner.set = set_complement(inner.set);
    // With u off this refuses `[^a]`, whose complement reaches beyond ASCII.
    if (!flags_.u && !set_is_ascii(inner.set)) {
      defer(kErrInvalidUtf8);
      inner.set.clear();
    }
    inner.depth = clamp_depth(inner.depth + 1);
    if (inner.depth > kMaxNesting) too_deep_ = true;
    // An empty stack means the outermost bracket was closed. Otherwise the parent union becomes
    // current again and takes the result as one item.
    if (class_stack_.empty()) return inner;
    u = std::move(st.parent);
    add_item(u, std::move(inner.set), inner.depth);
    return std::nullopt;
  }

  // Tries to read `[:name:]` at a '['. Whatever does not fit rewinds to the '[', which is then
  // opened as a nested class, so `[[:foo:]]` is a set of the characters ':', 'f' and 'o'.
  std::optional<CodePointSet> maybe_parse_ascii_class() {
    size_t start = pos_;
    auto back = [&] {
      pos_ = start;
      return std::nullopt;
    };
    if (!bump() || ch() != ':') return back();
    if (!bump()) return back();
    bool negated = false;
    if (ch() == '^') {
      negated = true;
      if (!bump()) return back();
    }
    size_t name_start = pos_;
    // bump() returning false ends the loop before ch() could be read past the end.
    while (ch() != ':' && bump()) {
    }
    if (eof()) return back();
    std::u32string name(p_.begin() + static_cast<std::ptrdiff_t>(name_start),
                        p_.begin() + static_cast<std::ptrdiff_t>(pos_));
    if (!bump_if(U":]")) return back();
    CodePointSet set;
    if (name == U"alnum") {
      set = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
    } else if (name == U"alpha") {
      set = {{'A', 'Z'}, {'a', 'z'}};
    } else if (name == U"ascii") {
      set = {{0, 0x7F}};
    } else if (name == U"blank") {
      set = {{'\t', '\t'}, {' ', ' '}};
    } else if (name == U"cntrl") {
      set = {{0, 0x1F}, {0x7F, 0x7F}};
    } else if (name == U"digit") {
      set = {{'0', '9'}};
    } else if (name == U"graph") {
      set = {{0x21, 0x7E}};
    } else if (name == U"lower") {
      set = {{'a', 'z'}};
    } else if (name == U"print") {
      set = {{0x20, 0x7E}};
    } else if (name == U"punct") {
      set = {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}};
    } else if (name == U"space") {
      set = {{'\t', '\r'}, {' ', ' '}};
    } else if (name == U"upper") {
      set = {{'A', 'Z'}};
    } else if (name == U"word") {
      set = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    } else if (name == U"xdigit") {
      set = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
    } else {
      return back();
    }
    fold_and_negate(set, negated);
    // With u off a negated name such as `[:^alpha:]` would include non-ASCII characters.
    if (!flags_.u && !set_is_ascii(set)) {
      defer(kErrInvalidUtf8);
      set.clear();
    }
    return set;
  }

  // One class item that may start a range: a literal, an escape, or a class escape.
  Primitive parse_set_class_item() {
    // Uses the same escapes as outside a class, so an assertion such as `\b` can come back and has
    // to be refused by the caller.
    if (ch() == '\\') return parse_escape();
    Primitive prim;
    prim.c = ch();
    bump();
    return prim;
  }

  void add_class_primitive(ClassUnion& u, Primitive prim) {
    switch (prim.kind) {
      case Primitive::kLiteral:
        add_class_literal(u, prim.c, prim.byte_form);
        return;
      case Primitive::kClass:
        add_item(u, std::move(prim.set), 0);
        return;
      case Primitive::kAssertion:
        fail(kErrClassEscape);
    }
  }

  void parse_set_class_range(ClassUnion& u) {
    // Reads a single item or a range `a-z`. Which one it is only shows after the first item.
    Primitive first = parse_set_class_item();
    bump_space();
    if (eof()) fail(kErrClassUnclosed);
    // A '-' before ']' is a literal, as in `[a-]`, and a '-' before another '-' starts a
    // difference, as in `[a--b]`. In both cases it stays current for the main class loop.
    if (ch() != '-' || peek_space() == U']' || peek_space() == U'-') {
      add_class_primitive(u, std::move(first));
      return;
    }
    if (!bump_and_bump_space()) fail(kErrClassUnclosed);
    Primitive second = parse_set_class_item();
    // The kinds are checked only after both ends are read. `[\d-z]` fails here because a class
    // cannot bound a range.
    if (first.kind != Primitive::kLiteral) {
      fail(first.kind == Primitive::kAssertion ? kErrClassEscape : kErrRangeLiteral);
    }
    if (second.kind != Primitive::kLiteral) {
      fail(second.kind == Primitive::kAssertion ? kErrClassEscape : kErrRangeLiteral);
    }
    if (first.c > second.c) fail(kErrRangeInvalid);
    bool ok = class_literal_ok(first.c, first.byte_form);
    // The call stands before `&& ok` so that the second end is checked even when the first was
    // refused.
    ok = class_literal_ok(second.c, second.byte_form) && ok;
    if (ok) {
      add_item(u, {{first.c, second.c}}, 0);
    } else {
      add_item(u, {}, 0);
    }
  }

  // Handles nested brackets in one loop: `u` is always the union of the innermost open bracket,
  // and everything outside it is on class_stack_.
  ClassExpr parse_set_class() {
    ClassUnion u = push_class_open(ClassUnion{});
    while (true) {
      bump_space();
      if (eof()) fail(kErrClassUnclosed);
      char32_t c = ch();
      if (c == '[') {
        // The outermost '[' was consumed above, so names are recognised only inside a bracket;
        // `[:alpha:]` on its own is an ordinary class of those characters.
        if (auto ascii = maybe_parse_ascii_class()) {
          add_item(u, std::move(*ascii), 0);
          continue;
        }
        u = push_class_open(std::move(u));
      } else if (c == ']') {
        if (auto done = pop_class(u)) return std::move(*done);
      } else if (c == '&' && peek() == U'&') {
        // Steps over both characters without skipping space; the top of the loop does that.
        pos_ += 2;
        u = push_class_op(ClassOp::kIntersection, std::move(u));
      } else if (c == '-' && peek() == U'-') {
        pos_ += 2;
        u = push_class_op(ClassOp::kDifference, std::move(u));
      } else if (c == '~' && peek() == U'~') {
        pos_ += 2;
        u = push_class_op(ClassOp::kSymmetricDifference, std::move(u));
      } else {
        parse_set_class_range(u);
      }
    }
  }

  // --- Size accounting -----------------------------------------------------------------

  static size_t sat_add(size_t a, size_t b) {
    // `r < a` detects wraparound of size_t; any sum above the cap is cut to it as well.
    size_t r = a + b;
    return r < a || r > kSizeCap ? kSizeCap : r;
  }
  static size_t sat_mul(size_t a, size_t b) {
    if (a == 0 || b == 0) return 0;
    // Compared by division, so the product is never formed when it would be too large. `b` is not
    // zero here.
    if (a > kSizeCap / b) return kSizeCap;
    return a * b;
  }

  static size_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

  // Bytes of a byte-level automaton for the class: small ASCII classes are cheap; each
  // non-ASCII range costs a UTF-8 sub-automaton, larger when it spans many lead bytes.
  static size_t class_cost(const CodePointSet& set) {
    // Splits each range where the UTF-8 length changes and prices the parts. For a-z plus U+00E9,
    // the ASCII part costs 64 + 8 and the single two-byte character 64, together 136.
    size_t ascii_ranges = 0, cost = 0;
    static constexpr char32_t kBounds[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    for (const CodePointRange& r : set) {
      char32_t lo = r.lo;
      for (char32_t bound : kBounds) {
        if (lo > r.hi) break;
        if (lo > bound) continue;
        char32_t hi = std::min(r.hi, bound);
        size_t len = utf8_len(lo);
        if (len == 1) {
          ++ascii_ranges;
        } else if ((lo >> 6) == (hi >> 6)) {
          // Both ends differ at most in their low six bits, so only the last byte of the encoding
          // varies.
          cost += 64;
        } else {
          cost += 32 * len + 64;
        }
        // Continues with the part of the range that needs a longer encoding.
        lo = hi + 1;
      }
    }
    if (ascii_ranges > 0) cost += 64 + 8 * ascii_ranges;
    // The minimum also gives a cost to an empty set, which `[a&&b]` produces.
    return std::max<size_t>(cost, 16);
  }

  // Copies of the operand: n for the required part, n + 1 when unbounded (the loop body),
  // and one guarded copy per optional repetition.
  static size_t repeat_size(size_t sub, uint32_t min, uint32_t max) {
    // Widened to size_t before adding one, so the largest 32-bit count cannot wrap to zero. `a+`
    // costs 32 * 2 + 40 = 104.
    if (max == kUnbounded) return sat_add(sat_mul(sub, size_t{min} + 1), 40);
    size_t fixed = sat_mul(sub, min);
    // Needs max >= min, which parse_counted_repetition() checks for bounded counts. `a{2,4}` costs
    // 64 for the fixed part, 2 * (32 + 40) = 144 for the optional part and 8 on top, 216 in all.
    size_t optional = sat_mul(sat_add(sub, 40), size_t{max} - min);
    return sat_add(sat_add(fixed, optional), 8);
  }

  // Size of a tree built without the parser's bookkeeping (leaves, mostly).
  static size_t estimate(const Node& node) {
    struct Visitor {
      size_t operator()(const EmptyNode&) const { return kEmptySize; }
      size_t operator()(const LiteralNode& n) const { return 32 * utf8_len(n.c); }
      size_t operator()(const ClassNode& n) const { return class_cost(n.set); }
      size_t operator()(const AssertNode&) const { return 8; }
      size_t operator()(const RepeatNode& n) const {
        return repeat_size(estimate(*n.sub), n.min, n.max);
      }
      size_t operator()(const ConcatNode& n) const {
        size_t total = 0;
        for (const NodePtr& s : n.subs) total = sat_add(total, estimate(*s));
        return total;
      }
      size_t operator()(const AlternateNode& n) const {
        size_t total = 0;
        for (const NodePtr& s : n.subs) total = sat_add(total, estimate(*s));
        // Has to match the formula in finish_alternation(), or the same pattern would be measured
        // in two ways.
        return sat_add(sat_mul(total, 2), 8 * n.subs.size());
      }
    };
    return std::visit(Visitor{}, node.v);
  }

  // Has to stay above kMaxCompiledSize; otherwise a saturated size would pass the limit in run().
  static constexpr size_t kSizeCap = size_t{1} << 40;
  static constexpr size_t kEmptySize = 8;
  static constexpr size_t kCaptureSize = 64;

  // Code points rather than bytes, so pos_ counts characters.
  std::vector<char32_t> p_;
  size_t pos_ = 0;
  Flags flags_;
  // concat_, branches_ and has_alternation_ describe the innermost open group; those of the outer
  // levels wait in groups_.
  Concat concat_;
  std::vector<Item> branches_;
  bool has_alternation_ = false;
  std::vector<GroupFrame> groups_;
  // Empty outside classes; pop_class() relies on this to recognise the outermost bracket.
  std::vector<ClassState> class_stack_;
  std::set<std::u32string> names_;
  // Empty means that no error is pending.
  std::string deferred_;
  bool too_deep_ = false;
};

}  // namespace

// Failures are returned in `error`, and `root` is filled only on success.
ParseResult parse(std::string_view pattern, const ParseOptions& options) {
  std::vector<char32_t> chars;
  // Each character takes at least one byte, so the decoder never has to reallocate.
  chars.reserve(pattern.size());
  if (!decode_utf8(pattern, chars)) {
    ParseResult r;
    r.error = kErrNotUtf8;
    return r;
  }
  Parser parser(std::move(chars), options);
  return parser.run();
}

// Tells whether some match may be empty, unlike matches_only_empty(), which asks it of every
// match. Assertions count as empty without asking whether they can hold, so `a|\b` gives true.
bool can_match_empty(const Node& node) {
  struct Visitor {
    bool operator()(const EmptyNode&) const { return true; }
    bool operator()(const LiteralNode&) const { return false; }
    bool operator()(const ClassNode&) const { return false; }
    bool operator()(const AssertNode&) const { return true; }
    bool operator()(const RepeatNode& n) const { return n.min == 0 || can_match_empty(*n.sub); }
    // All parts have to be able to match empty, whereas one branch is enough for an alternation.
    bool operator()(const ConcatNode& n) const {
      for (const NodePtr& s : n.subs) {
        if (!can_match_empty(*s)) return false;
      }
      return true;
    }
    bool operator()(const AlternateNode& n) const {
      for (const NodePtr& s : n.subs) {
        if (can_match_empty(*s)) return true;
      }
      return false;
    }
  };
  return std::visit(Visitor{}, node.v);
}

// Deep copy: child nodes and class sets are duplicated, so the two trees share nothing. The
// recursion goes as deep as the tree, which parse() keeps within the nesting limit.
NodePtr clone(const Node& node) {
  struct Visitor {
    NodePtr operator()(const EmptyNode&) const { return make_node(EmptyNode{}); }
    NodePtr operator()(const LiteralNode& n) const { return make_node(LiteralNode{n.c}); }
    NodePtr operator()(const ClassNode& n) const { return make_node(ClassNode{n.set}); }
    NodePtr operator()(const AssertNode& n) const { return make_node(AssertNode{n.kind}); }
    NodePtr operator()(const RepeatNode& n) const {
      RepeatNode r;
      r.sub = clone(*n.sub);
      r.min = n.min;
      r.max = n.max;
      r.greedy = n.greedy;
      return make_node(std::move(r));
    }
    NodePtr operator()(const ConcatNode& n) const {
      ConcatNode c;
      for (const NodePtr& s : n.subs) c.subs.push_back(clone(*s));
      return make_node(std::move(c));
    }
    NodePtr operator()(const AlternateNode& n) const {
      AlternateNode a;
      for (const NodePtr& s : n.subs) a.subs.push_back(clone(*s));
      return make_node(std::move(a));
    }
  };
  return std::visit(Visitor{}, node.v);
}

namespace {
// Only ever sets fields in `use`, so one object gathers the findings of all siblings. Empty,
// literal and class nodes match none of the tests and add nothing.
void collect_assertions(const Node& node, AssertionUse& use) {
  if (const auto* a = std::get_if<AssertNode>(&node.v)) {
    switch (a->kind) {
      case Assertion::kStartText:
      case Assertion::kEndText:
        use.text = true;
        break;
      case Assertion::kStartLine:
      case Assertion::kEndLine:
        use.line = true;
        break;
      case Assertion::kStartLineCrlf:
      case Assertion::kEndLineCrlf:
        use.crlf_line = true;
        break;
      case Assertion::kWordBoundary:
      case Assertion::kNotWordBoundary:
        use.unicode_word = true;
        break;
      case Assertion::kAsciiWordBoundary:
      case Assertion::kAsciiNotWordBoundary:
        use.ascii_word = true;
        break;
      // Takes the word start and end assertions with their half forms, Unicode and ASCII alike. An
      // assertion kind added later would land here too unless it gets its own case.
      default:
        use.special_word = true;
        break;
    }
  } else if (const auto* r = std::get_if<RepeatNode>(&node.v)) {
    // The operand is searched even when it may be repeated zero times.
    collect_assertions(*r->sub, use);
  } else if (const auto* c = std::get_if<ConcatNode>(&node.v)) {
    for (const NodePtr& s : c->subs) collect_assertions(*s, use);
  } else if (const auto* alt = std::get_if<AlternateNode>(&node.v)) {
    for (const NodePtr& s : alt->subs) collect_assertions(*s, use);
  }
}
}  // namespace

AssertionUse assertion_use(const Node& node) {
  AssertionUse use;
  collect_assertions(node, use);
  return use;
}

}  // namespace kelvane::platform::regex
