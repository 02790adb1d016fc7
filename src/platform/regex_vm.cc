/*
 * Compiles a syntax tree into a flat instruction list and runs it by stepping a prioritised list
 * of threads over the text, one character at a time. Program::compile emits the code and then
 * derives from it the set of bytes a match can begin with, which find uses to jump ahead while no
 * thread is alive. Order in a thread list is priority, so leftmost-first results depend on the
 * order in which targets are followed and threads are added. Working lists are kept per thread and
 * reused between calls, while the compiled program is only read. find_all and count_all share one
 * loop that calls find repeatedly and steps past repeated empty matches.
 */
#include "platform/regex_vm.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/regex_unicode.h"

namespace kelvane::platform::regex {
namespace {

// Decoded value of a byte that does not start a well-formed UTF-8 sequence: matches nothing.
constexpr char32_t kInvalidChar = 0x110000;
// "No character": outside the text.
constexpr char32_t kNoChar = 0xFFFFFFFF;

enum class Op : uint8_t { kChar, kClass, kSplit, kJmp, kAssert, kMatch };

// Success falls through to the next index for kChar, kClass and kAssert, so only splits and jumps
// store targets.
struct Inst {
  Op op = Op::kMatch;
  Assertion assertion = Assertion::kStartText;
  uint32_t a = 0;  // kChar: code point; kClass: class index; kSplit/kJmp: preferred target
  uint32_t b = 0;  // kSplit: other target
};

// Splits membership at 128: below it a two-word bitmap answers, above it the range list is
// searched. For 'a' (97) the test reads word 1, bit 33. `ranges` holds nothing below 128, so the
// bitmap must be filled for ASCII members.
struct CompiledClass {
  std::array<uint64_t, 2> ascii{};
  CodePointSet ranges;
  bool contains(char32_t c) const {
    if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
    return set_contains(ranges, c);
  }
};

// Requires i < n. Malformed input gives kInvalidChar with length 1, so a caller that advances by
// `len` makes progress on any bytes.
inline void decode_at(const unsigned char* s, size_t n, size_t i, char32_t& c, size_t& len) {
  unsigned char b = s[i];
  if (b < 0x80) {
    c = b;
    len = 1;
    return;
  }
  size_t need;
  char32_t v;
  char32_t min;
  // Leads C0 and C1 are left out because they could only encode values below 0x80, which have a
  // one-byte form.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    v = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    v = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    v = b & 0x07;
    min = 0x10000;
  } else {
    c = kInvalidChar;
    len = 1;
    return;
  }
  // A sequence cut off by the end of the text counts as one invalid byte, which keeps the loop
  // below from reading past n.
  if (i + need > n) {
    c = kInvalidChar;
    len = 1;
    return;
  }
  for (size_t k = 1; k < need; ++k) {
    unsigned char cb = s[i + k];
    if ((cb & 0xC0) != 0x80) {
      c = kInvalidChar;
      len = 1;
      return;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (cb & 0x3F);
  }
  // Catches what the lead byte alone cannot: overlong forms (E0 80 80 gives 0, below 0x800),
  // surrogates (ED A0 80 gives 0xD800) and values above 0x10FFFF.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    c = kInvalidChar;
    len = 1;
    return;
  }
  c = v;
  len = need;
}

// The character that ends at position i (i > 0).
char32_t decode_before(const unsigned char* s, size_t n, size_t i) {
  // Steps back over at most three continuation bytes to a possible lead. For C3 A9 with i = 2,
  // `back` becomes 2 and decoding at 0 yields a two-byte character.
  size_t back = 1;
  while (back < 4 && back < i && (s[i - back] & 0xC0) == 0x80) ++back;
  for (size_t b = back; b >= 1; --b) {
    char32_t c;
    size_t len;
    decode_at(s, n, i - b, c, len);
    // The length must reach exactly to i. If i lies inside a longer character, the decoded length
    // exceeds b and the result is kInvalidChar.
    if (len == b) return c;
  }
  return kInvalidChar;
}

bool ascii_word(char32_t c) {
  return c < 128 &&
         ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
}

// The range check keeps kInvalidChar and kNoChar, both above 0x10FFFF, out of the property lookup.
bool unicode_word(char32_t c) { return c <= 0x10FFFF && is_unicode_word_char(c); }

// What the assertions can see at one position.
struct Context {
  const unsigned char* s = nullptr;
  size_t n = 0;
  size_t pos = 0;
  char32_t prev = kNoChar;
  char32_t next = kNoChar;
};

// Line and text anchors look at raw bytes, which works because '\n' and '\r' are single bytes in
// UTF-8. Word assertions use the decoded neighbours in the context.
bool check_assertion(Assertion kind, const Context& x) {
  const size_t p = x.pos;
  switch (kind) {
    case Assertion::kStartText:
      return p == 0;
    case Assertion::kEndText:
      return p == x.n;
    case Assertion::kStartLine:
      return p == 0 || x.s[p - 1] == '\n';
    case Assertion::kEndLine:
      return p == x.n || x.s[p] == '\n';
    case Assertion::kStartLineCrlf:
      // The gap inside "\r\n" is not a line start. In "a\r\nb" position 2 fails and position 3
      // holds.
      return p == 0 || x.s[p - 1] == '\n' || (x.s[p - 1] == '\r' && (p == x.n || x.s[p] != '\n'));
    case Assertion::kEndLineCrlf:
      // Mirror of the case above: in "a\r\nb" the line ends at position 1, before '\r', and not
      // again at position 2.
      return p == x.n || x.s[p] == '\r' || (x.s[p] == '\n' && (p == 0 || x.s[p - 1] != '\r'));
    default:
      break;
  }
  // Depends on the enum order: the ASCII word kinds must all come from kAsciiWordBoundary onwards,
  // after the Unicode ones.
  bool ascii = kind >= Assertion::kAsciiWordBoundary;
  // A missing neighbour counts as a non-word character, so a word at the edge of the text still
  // has a boundary there.
  bool before = x.prev != kNoChar && (ascii ? ascii_word(x.prev) : unicode_word(x.prev));
  bool after = x.next != kNoChar && (ascii ? ascii_word(x.next) : unicode_word(x.next));
  switch (kind) {
    case Assertion::kWordBoundary:
    case Assertion::kAsciiWordBoundary:
      return before != after;
    case Assertion::kNotWordBoundary:
    case Assertion::kAsciiNotWordBoundary:
      return before == after;
    case Assertion::kWordStart:
    case Assertion::kAsciiWordStart:
      return !before && after;
    case Assertion::kWordEnd:
    case Assertion::kAsciiWordEnd:
      return before && !after;
    case Assertion::kWordStartHalf:
    case Assertion::kAsciiWordStartHalf:
      return !before;
    case Assertion::kWordEndHalf:
    case Assertion::kAsciiWordEndHalf:
      return !after;
    default:
      return false;
  }
}

// Visited set and thread list in one: insertion order is thread priority.
struct SparseSet {
  std::vector<uint32_t> dense;
  std::vector<uint32_t> sparse;
  std::vector<size_t> starts;  // per pc: start of the thread's match
  uint32_t size = 0;

  void resize(size_t n) {
    if (sparse.size() < n) {
      dense.resize(n);
      sparse.resize(n);
      starts.resize(n);
    }
  }
  // Entries in `sparse` may be stale from an earlier position or another program. Checking the
  // index against `size` and reading `dense` back rejects them, so clearing the set is just size =
  // 0.
  bool contains(uint32_t pc) const {
    uint32_t i = sparse[pc];
    return i < size && dense[i] == pc;
  }
  // The caller must have checked contains(pc) first; a duplicate would break the bound of one slot
  // per instruction.
  void insert(uint32_t pc) {
    sparse[pc] = size;
    dense[size++] = pc;
  }
};

// Grows to the largest program run on this thread and keeps its capacity, so later searches need
// no new allocation here.
struct Scratch {
  SparseSet a, b;
  std::vector<uint32_t> stack;
};

thread_local Scratch tls_scratch;
thread_local uint64_t tls_steps = 0;

}  // namespace

struct Program::Impl {
  std::vector<Inst> insts;
  std::vector<CompiledClass> classes;
  // Bytes that can begin a match when no thread is alive; all true when the empty string or
  // an assertion-only path can match.
  std::array<bool, 256> first_bytes{};
  // While this is false, `first_bytes` is not consulted and a search is tried at successive
  // characters.
  bool has_first_bytes = false;
};

namespace {

// Emits code in execution order and patches forward targets once the code they skip has been
// emitted. Instructions are addressed by index because push_back can move the vector.
class Compiler {
 public:
  explicit Compiler(Program::Impl& impl) : impl_(impl) {}

  void compile_root(const Node& root) {
    compile(root);
    emit({Op::kMatch});
  }

 private:
  // Index the next emitted instruction will get, hence also the exit target of code just finished.
  uint32_t pc() const { return static_cast<uint32_t>(impl_.insts.size()); }
  uint32_t emit(Inst inst) {
    impl_.insts.push_back(inst);
    return pc() - 1;
  }
  uint32_t emit_split() { return emit({Op::kSplit}); }
  // Points a split's preferred/other targets at `enter` and `exit` in the order the
  // quantifier's greediness asks for.
  void patch_split(uint32_t split, uint32_t enter, uint32_t exit, bool greedy) {
    impl_.insts[split].a = greedy ? enter : exit;
    impl_.insts[split].b = greedy ? exit : enter;
  }

  // Keyed by the address of the set, so a class inside a repeat that is compiled several times is
  // stored once. The tree must stay in place while compiling.
  uint32_t class_index(const CodePointSet& set) {
    auto it = class_ids_.find(&set);
    if (it != class_ids_.end()) return it->second;
    CompiledClass cc;
    for (const CodePointRange& r : set) {
      for (char32_t c = r.lo; c <= r.hi && c < 128; ++c)
        cc.ascii[c >> 6] |= uint64_t{1} << (c & 63);
      // A range crossing 128 is split: 0x41-0xFF sets bits 0x41-0x7F and stores 0x80-0xFF.
      if (r.hi >= 128) cc.ranges.push_back({std::max<char32_t>(r.lo, 128), r.hi});
    }
    uint32_t id = static_cast<uint32_t>(impl_.classes.size());
    impl_.classes.push_back(std::move(cc));
    class_ids_.emplace(&set, id);
    return id;
  }

  void compile(const Node& node) {
    std::visit([this](const auto& n) { this->compile_node(n); }, node.v);
  }

  void compile_node(const EmptyNode&) {}
  void compile_node(const LiteralNode& n) { emit({Op::kChar, Assertion::kStartText, n.c, 0}); }
  void compile_node(const ClassNode& n) {
    emit({Op::kClass, Assertion::kStartText, class_index(n.set), 0});
  }
  void compile_node(const AssertNode& n) { emit({Op::kAssert, n.kind, 0, 0}); }
  void compile_node(const ConcatNode& n) {
    for (const NodePtr& s : n.subs) compile(*s);
  }
  // Earlier branches are the preferred targets. For a|b: 0 split(1, 3), 1 'a', 2 jmp 4, 3 'b', and
  // 4 is whatever follows.
  void compile_node(const AlternateNode& n) {
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < n.subs.size(); ++i) {
      uint32_t split = emit_split();
      impl_.insts[split].a = pc();
      compile(*n.subs[i]);
      jumps.push_back(emit({Op::kJmp}));
      impl_.insts[split].b = pc();
    }
    if (!n.subs.empty()) compile(*n.subs.back());
    for (uint32_t j : jumps) impl_.insts[j].a = pc();
  }

  // x+ : x, then a choice back to the start of x or out.
  void compile_plus(const Node& sub, bool greedy) {
    uint32_t start = pc();
    compile(sub);
    uint32_t split = emit_split();
    patch_split(split, start, pc(), greedy);
  }

  void compile_node(const RepeatNode& n) {
    const Node& sub = *n.sub;
    if (n.max == kUnbounded) {
      if (n.min == 0) {
        // A body that can match empty would jump back to a split already visited at this position,
        // and its thread would be dropped, losing its priority. With the choice after the body, an
        // empty pass reaches the exit in its proper turn: (?:|a)* on "a" then prefers the empty
        // match.
        if (!can_match_empty(sub)) {
          // C: choice (x then back to C, exit).
          uint32_t split = emit_split();
          compile(sub);
          emit({Op::kJmp, Assertion::kStartText, split, 0});
          patch_split(split, split + 1, pc(), n.greedy);
        } else {
          // (?:x+)?
          uint32_t split = emit_split();
          compile_plus(sub, n.greedy);
          patch_split(split, split + 1, pc(), n.greedy);
        }
        return;
      }
      // x{3,} becomes x x x+, the last copy being the one that loops.
      for (uint32_t k = 1; k < n.min; ++k) compile(sub);
      compile_plus(sub, n.greedy);
      return;
    }
    for (uint32_t k = 0; k < n.min; ++k) compile(sub);
    if (n.max == n.min) return;
    std::vector<uint32_t> splits;
    // Optional copies share one exit. a{2,4} gives 'a' 'a' split(3, 6) 'a' split(5, 6) 'a', with 6
    // as the end.
    for (uint32_t k = n.min; k < n.max; ++k) {
      splits.push_back(emit_split());
      compile(sub);
    }
    uint32_t end = pc();
    for (uint32_t s : splits) patch_split(s, s + 1, end, n.greedy);
  }

  Program::Impl& impl_;
  std::unordered_map<const CodePointSet*, uint32_t> class_ids_;
};

// Lead bytes grow with the code point, so the two ends bound the range: U+00E9 to U+0416 marks C3
// to D0.
void lead_bytes_of_range(char32_t lo, char32_t hi, std::array<bool, 256>& out) {
  auto lead = [](char32_t c) -> unsigned {
    if (c < 0x80) return c;
    if (c < 0x800) return 0xC0 | (c >> 6);
    if (c < 0x10000) return 0xE0 | (c >> 12);
    return 0xF0 | (c >> 18);
  };
  for (unsigned b = lead(lo); b <= lead(hi) && b < 256; ++b) out[b] = true;
}

// Computes the bytes that can start a match from the program's start, treating every
// assertion as satisfiable. Gives up (no prefilter) when a match can be empty.
void compute_first_bytes(Program::Impl& impl) {
  std::vector<bool> seen(impl.insts.size());
  std::vector<uint32_t> stack{0};
  // Collected locally so that the early return at kMatch leaves the program without a prefilter
  // instead of with a partial one.
  std::array<bool, 256> bytes{};
  while (!stack.empty()) {
    uint32_t pc = stack.back();
    stack.pop_back();
    if (pc >= impl.insts.size() || seen[pc]) continue;
    seen[pc] = true;
    const Inst& in = impl.insts[pc];
    switch (in.op) {
      case Op::kMatch:
        return;
      case Op::kJmp:
        stack.push_back(in.a);
        break;
      case Op::kSplit:
        stack.push_back(in.a);
        stack.push_back(in.b);
        break;
      // Passing through assertions can only add bytes. An extra byte costs a wasted attempt,
      // whereas a missing one would lose matches.
      case Op::kAssert:
        stack.push_back(pc + 1);
        break;
      case Op::kChar:
        lead_bytes_of_range(in.a, in.a, bytes);
        break;
      case Op::kClass: {
        const CompiledClass& cc = impl.classes[in.a];
        for (unsigned c = 0; c < 128; ++c) {
          if ((cc.ascii[c >> 6] >> (c & 63)) & 1) bytes[c] = true;
        }
        for (const CodePointRange& r : cc.ranges) lead_bytes_of_range(r.lo, r.hi, bytes);
        break;
      }
    }
  }
  impl.first_bytes = bytes;
  impl.has_first_bytes = true;
}

}  // namespace

Program::Program(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares Impl, and destroying the unique_ptr needs the
// complete type.
Program::~Program() = default;

std::shared_ptr<const Program> Program::compile(const Node& root) {
  auto impl = std::make_unique<Impl>();
  Compiler(*impl).compile_root(root);
  // Must follow code generation, since it walks the patched split and jump targets.
  compute_first_bytes(*impl);
  return std::make_shared<const Program>(std::move(impl));
}

std::optional<Span> Program::find(std::string_view text, size_t start) const {
  const Impl& impl = *impl_;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // start == n is allowed, so an empty match at the end of the text can be found.
  if (start > n) return std::nullopt;
  Scratch& scratch = tls_scratch;
  const size_t ninst = impl.insts.size();
  scratch.a.resize(ninst);
  scratch.b.resize(ninst);
  SparseSet* clist = &scratch.a;
  SparseSet* nlist = &scratch.b;
  clist->size = 0;
  nlist->size = 0;
  std::vector<uint32_t>& stack = scratch.stack;
  uint64_t steps = 0;

  // Follows the empty-width edges from `pc0` at the position described by `ctx`, adding
  // the reached states to `list` in priority order.
  auto add_thread = [&](SparseSet& list, uint32_t pc0, size_t thread_start, const Context& ctx) {
    stack.clear();
    stack.push_back(pc0);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      while (true) {
        ++steps;
        // The first arrival has the higher priority and keeps the slot. This also ends empty loops
        // and limits the work per position to the size of the program.
        if (list.contains(pc)) break;
        list.insert(pc);
        list.starts[pc] = thread_start;
        const Inst& in = impl.insts[pc];
        if (in.op == Op::kJmp) {
          pc = in.a;
        } else if (in.op == Op::kSplit) {
          // The other target waits on the stack until everything reachable from the preferred one
          // has been added, which makes insertion order equal priority.
          stack.push_back(in.b);
          pc = in.a;
        } else if (in.op == Op::kAssert) {
          if (!check_assertion(in.assertion, ctx)) break;
          ++pc;
        } else {
          break;
        }
      }
    }
  };

  bool matched = false;
  Span match;
  size_t pos = start;
  Context ctx{s, n, pos, pos > 0 ? decode_before(s, n, pos) : kNoChar, kNoChar};
  char32_t c = kNoChar;
  size_t len = 0;
  if (pos < n) decode_at(s, n, pos, c, len);
  ctx.next = c;

  while (true) {
    if (!matched) {
      if (clist->size == 0 && impl.has_first_bytes) {
        // No live thread: jump to the next byte that can begin a match.
        size_t p = pos;
        while (p < n && !impl.first_bytes[s[p]]) ++p;
        // Without a byte that can begin a match and without live threads, nothing can match any
        // more.
        if (p >= n) break;
        if (p != pos) {
          pos = p;
          ctx.pos = pos;
          // The jump lands on a lead byte, as continuation bytes are not in the table. Both
          // neighbours must be decoded anew for the assertions at this position.
          ctx.prev = decode_before(s, n, pos);
          decode_at(s, n, pos, c, len);
          ctx.next = c;
        }
      }
      // A new attempt joins behind the live threads, so earlier starts win. It stops once a match
      // is held, because later starts could not beat it.
      add_thread(*clist, 0, pos, ctx);
    }
    // Reached only with a match in hand, since the call above inserts at least instruction 0.
    if (clist->size == 0) break;
    // Context of the position after the current character.
    Context next_ctx{s, n, pos + len, c, kNoChar};
    char32_t c2 = kNoChar;
    size_t len2 = 0;
    if (pos < n && pos + len < n) {
      decode_at(s, n, pos + len, c2, len2);
      next_ctx.next = c2;
    }
    for (uint32_t i = 0; i < clist->size; ++i) {
      uint32_t pc = clist->dense[i];
      const Inst& in = impl.insts[pc];
      ++steps;
      if (in.op == Op::kMatch) {
        matched = true;
        match = Span{clist->starts[pc], pos};
        // Threads ahead of this one are already in `nlist` and may replace the match later. For a+
        // on "aab" the span grows from 0-1 to 0-2.
        break;  // lower-priority threads are cut off
      }
      // At the end of the text no character is left to consume, but the rest of the list is still
      // scanned for kMatch.
      if (pos >= n) continue;
      bool ok = in.op == Op::kChar    ? c == in.a
                : in.op == Op::kClass ? impl.classes[in.a].contains(c)
                                      : false;
      // Empty-width edges are followed with the context after the character, because that is where
      // the assertions reached next apply.
      if (ok) add_thread(*nlist, pc + 1, clist->starts[pc], next_ctx);
    }
    if (pos >= n) break;
    std::swap(clist, nlist);
    nlist->size = 0;
    pos += len;
    ctx = next_ctx;
    c = c2;
    len = len2;
  }
  tls_steps += steps;
  if (!matched) return std::nullopt;
  return match;
}

uint64_t vm_step_count() { return tls_steps; }

namespace {

// Calls `report` for each successive non-overlapping match, skipping an empty match that
// ends where the previous match ended.
template <class F>
void for_each_match(const Program& program, std::string_view text, F&& report) {
  size_t p = 0;
  std::optional<size_t> last_end;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (true) {
    std::optional<Span> m = program.find(text, p);
    if (!m) break;
    // Here p equals the previous end. For a* on "baac" the reports are 0-0, 1-3 and 4-4; the empty
    // match at 3 is skipped because 1-3 ended there.
    if (m->start == m->end && last_end && *last_end == m->end) {
      if (p >= text.size()) break;
      char32_t c;
      size_t len;
      decode_at(s, text.size(), p, c, len);
      p += len;
      // This second result needs no check: it starts beyond the previous end.
      m = program.find(text, p);
      if (!m) break;
    }
    report(*m);
    p = m->end;
    last_end = m->end;
  }
}

}  // namespace

std::vector<Span> find_all(const Program& program, std::string_view text) {
  std::vector<Span> out;
  for_each_match(program, text, [&](const Span& s) { out.push_back(s); });
  return out;
}

size_t count_all(const Program& program, std::string_view text) {
  size_t n = 0;
  for_each_match(program, text, [&](const Span&) { ++n; });
  return n;
}

}  // namespace kelvane::platform::regex
