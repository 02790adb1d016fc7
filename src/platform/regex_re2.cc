/*
 * Turns a parsed pattern tree into RE2 syntax and into literal needles that a plain byte search
 * can look for. Both jobs walk the tree by visiting its node variant: Translator appends pattern
 * text in exact or relaxed form, while PrefilterExtractor passes sets of texts upward from the
 * leaves. Each walk keeps one sticky flag, unsupported or folded, which has meaning once the walk
 * has ended. NeedleFinder is independent of the tree: it picks two rare bytes of a text at
 * construction, then uses them to find candidate positions that it compares in full. Its fold mode
 * expects lower-case text, the form extract_prefilter gives its needles when it sets ascii_fold.
 */
#include "platform/regex_re2.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/unicode.h"

namespace kelvane::platform::regex {
namespace {

// RE2 refuses a counted repetition above 1000, and nested counts whose running quotient
// (1000 divided by each count on the way down) reaches zero.
constexpr uint32_t kRe2MaxRepeat = 1000;

// A negated class that covers the whole code point range, so it can match no character. It stands
// in where a set is empty, because "[]" is not an empty class in RE2 syntax.
constexpr std::string_view kNoMatch = "[^\\x{0}-\\x{10FFFF}]";

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Everything but ASCII letters and digits is written as a hex escape, so no metacharacter needs
// its own rule: "." becomes \x{2E} and "-" becomes \x{2D}. The same spelling is valid inside and
// outside brackets, which lets append_class share it.
void append_char(std::string& out, char32_t c) {
  if (is_ascii_alnum(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
  out += buf;
}

// With drop_lf, a range that spans LF is split around it: \x{9}-\x{D} becomes \x{9} and
// \x{B}-\x{D}. A range that is LF alone disappears, and if nothing else is left the class turns
// into kNoMatch.
void append_class(std::string& out, const CodePointSet& set, bool drop_lf) {
  CodePointSet ranges;
  ranges.reserve(set.size() + 1);
  for (const CodePointRange& r : set) {
    if (drop_lf && r.lo <= U'\n' && U'\n' <= r.hi) {
      if (r.lo < U'\n') ranges.push_back({r.lo, U'\n' - 1});
      if (r.hi > U'\n') ranges.push_back({U'\n' + 1, r.hi});
    } else {
      ranges.push_back(r);
    }
  }
  if (ranges.empty()) {
    out += kNoMatch;
    return;
  }
  if (ranges.size() == 1 && ranges[0].lo == ranges[0].hi) {
    append_char(out, ranges[0].lo);
    return;
  }
  out.push_back('[');
  for (const CodePointRange& r : ranges) {
    append_char(out, r.lo);
    if (r.hi != r.lo) {
      out.push_back('-');
      append_char(out, r.hi);
    }
  }
  out.push_back(']');
}

// Start, end and half word assertions, for which the exact translation has no RE2 spelling. The
// plain boundaries and their negations are absent because they map to \b and \B.
bool is_special_word(Assertion a) {
  switch (a) {
    case Assertion::kWordStart:
    case Assertion::kWordEnd:
    case Assertion::kWordStartHalf:
    case Assertion::kWordEndHalf:
    case Assertion::kAsciiWordStart:
    case Assertion::kAsciiWordEnd:
    case Assertion::kAsciiWordStartHalf:
    case Assertion::kAsciiWordEndHalf:
      return true;
    default:
      return false;
  }
}

// Writes one tree as RE2 text. Every emit_node overload must leave a single atom, since a parent
// repeat appends its operator directly after the text; hence the "(?:...)" around concatenations,
// alternatives and repeats. The budget is what remains of kRe2MaxRepeat after dividing by the
// counts of the enclosing repeats.
class Translator {
 public:
  explicit Translator(bool relaxed) : relaxed_(relaxed) {}

  bool unsupported() const { return unsupported_; }

  // Appends an atom: text that a quantifier may follow.
  void emit(const Node& node, uint32_t budget, std::string& out) {
    std::visit([&](const auto& n) { emit_node(n, budget, out); }, node.v);
  }

 private:
  void emit_node(const EmptyNode&, uint32_t, std::string& out) { out += "(?:)"; }

  void emit_node(const LiteralNode& n, uint32_t, std::string& out) {
    // Relaxed output must not consume LF. The literal becomes an atom that fails instead of
    // vanishing, so a concatenation that needs the LF fails as a whole while other alternatives
    // can still match.
    if (relaxed_ && n.c == U'\n') {
      out += kNoMatch;
    } else {
      append_char(out, n.c);
    }
  }

  void emit_node(const ClassNode& n, uint32_t, std::string& out) {
    append_class(out, n.set, relaxed_);
  }

  void emit_node(const AssertNode& n, uint32_t, std::string& out) {
    // The relaxed form may accept more than the pattern but must not lose a match within a line.
    // Text anchors therefore widen to line anchors, the end anchor also passes over CRs before the
    // line end, and the assertions without a simple equivalent become empty.
    if (relaxed_) {
      switch (n.kind) {
        case Assertion::kStartText:
        case Assertion::kStartLine:
          out += "(?m:^)";
          return;
        case Assertion::kEndText:
        case Assertion::kEndLine:
          out += "(?:\\x{D}*(?m:$))";
          return;
        default:  // word assertions and CRLF anchors are dropped
          out += "(?:)";
          return;
      }
    }
    switch (n.kind) {
      case Assertion::kStartText:
        out += "\\A";
        return;
      case Assertion::kEndText:
        out += "\\z";
        return;
      // CRLF anchors come out the same as the LF ones, and Unicode and ASCII boundaries share \b,
      // which RE2 evaluates on ASCII words. The distinction is lost in the text; pattern_traits
      // reports it through crlf_anchor and unicode_word_boundary.
      case Assertion::kStartLine:
      case Assertion::kStartLineCrlf:
        out += "(?m:^)";
        return;
      case Assertion::kEndLine:
      case Assertion::kEndLineCrlf:
        out += "(?m:$)";
        return;
      case Assertion::kWordBoundary:
      case Assertion::kAsciiWordBoundary:
        out += "\\b";
        return;
      case Assertion::kNotWordBoundary:
      case Assertion::kAsciiNotWordBoundary:
        out += "\\B";
        return;
      default:
        // The walk continues with an empty atom, so the text produced is incomplete in meaning.
        // to_re2_exact checks the flag afterwards and discards the whole string. Relaxed mode
        // returns before this switch and so does not set it.
        unsupported_ = true;
        out += "(?:)";
        return;
    }
  }

  void emit_node(const ConcatNode& n, uint32_t budget, std::string& out) {
    out += "(?:";
    for (const NodePtr& sub : n.subs) emit(*sub, budget, out);
    out += ")";
  }

  void emit_node(const AlternateNode& n, uint32_t budget, std::string& out) {
    out += "(?:";
    for (size_t i = 0; i < n.subs.size(); ++i) {
      if (i > 0) out += "|";
      emit(*n.subs[i], budget, out);
    }
    out += ")";
  }

  // Tries the cheapest spelling first: nothing for a zero maximum, the bare atom for exactly one,
  // then *, + or ?, then a counted repeat, and finally written-out copies. A zero maximum skips
  // the operand altogether, so an unsupported assertion inside it does not reject the pattern.
  void emit_node(const RepeatNode& n, uint32_t budget, std::string& out) {
    const char* lazy = n.greedy ? "" : "?";
    const uint32_t min = n.min;
    const uint32_t max = n.max;
    if (max == 0) {
      out += "(?:)";
      return;
    }
    const bool unbounded = max == kUnbounded;
    if (min == 1 && max == 1) {
      emit(*n.sub, budget, out);
      return;
    }
    if ((min == 0 && (unbounded || max == 1)) || (min == 1 && unbounded)) {
      std::string sub;
      emit(*n.sub, budget, sub);
      // The group keeps the operator apart from one added by an outer repeat. Without it, an
      // optional x* would read as "x*?", which is a lazy star and not an optional group.
      out += "(?:";
      out += sub;
      out += min == 0 ? (unbounded ? "*" : "?") : "+";
      out += lazy;
      out += ")";
      return;
    }
    // Not zero here: a zero maximum and an unbounded repeat from zero have both returned above, so
    // the division below is defined.
    const uint32_t count = unbounded ? min : max;
    // The inner text gets the divided budget. For (x{10}){200} the outer count leaves 1000 / 200 =
    // 5, and inside 5 / 10 is 0, so the inner repeat is written as ten copies while the outer one
    // keeps its {200}.
    if (count <= kRe2MaxRepeat && budget / count > 0) {
      std::string sub;
      emit(*n.sub, budget / count, sub);
      out += "(?:";
      out += sub;
      out += "{" + std::to_string(min);
      if (unbounded) {
        out += ",";
      } else if (max != min) {
        out += "," + std::to_string(max);
      }
      out += "}";
      out += lazy;
      out += ")";
      return;
    }
    // Expand into copies in the dialect's shapes: x{n,} is n-1 copies then x+, x{n,m} is n
    // copies then m-n optional copies nested inside each other.
    std::string sub;
    // The full budget is passed on because the copies add no counted repeat around the operand.
    // The price is text size, which grows with the count and multiplies when expansions nest.
    emit(*n.sub, budget, sub);
    out += "(?:";
    // An unbounded repeat that gets here has a minimum of at least 2, so the subtraction cannot
    // wrap. The last required copy carries the plus: x{3,} becomes xx(?:x+).
    const uint32_t fixed = unbounded ? min - 1 : min;
    out.reserve(out.size() + static_cast<size_t>(fixed) * sub.size());
    for (uint32_t i = 0; i < fixed; ++i) out += sub;
    if (unbounded) {
      out += "(?:" + sub + "+" + lazy + ")";
    } else {
      const uint32_t optional = max - min;
      // Opens all the optional groups first and closes them afterwards, so a later copy can match
      // just when the one before it did. x{1,3} gives x(?:x(?:x)?)?, and each closing step carries
      // the lazy mark if there is one.
      for (uint32_t i = 0; i < optional; ++i) {
        out += "(?:";
        out += sub;
      }
      for (uint32_t i = 0; i < optional; ++i) {
        out += ")?";
        out += lazy;
      }
    }
    out += ")";
  }

  bool relaxed_;
  bool unsupported_ = false;
};

// Sets flags for the assertion kinds found anywhere in the tree and never clears one. It also
// enters repeats with a zero maximum, so a trait may be reported for an assertion that the
// translation leaves out.
void collect_traits(const Node& node, PatternTraits& t) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, AssertNode>) {
          if (n.kind == Assertion::kWordBoundary || n.kind == Assertion::kNotWordBoundary) {
            t.unicode_word_boundary = true;
          } else if (n.kind == Assertion::kStartLineCrlf || n.kind == Assertion::kEndLineCrlf) {
            t.crlf_anchor = true;
          } else if (is_special_word(n.kind)) {
            t.special_word_boundary = true;
          }
        } else if constexpr (std::is_same_v<T, RepeatNode>) {
          collect_traits(*n.sub, t);
        } else if constexpr (std::is_same_v<T, ConcatNode> || std::is_same_v<T, AlternateNode>) {
          for (const NodePtr& sub : n.subs) collect_traits(*sub, t);
        }
      },
      node.v);
}

// ---- Prefilter extraction ----

// What is known about the texts a node matches: with `exact`, the node matches exactly one of
// `texts`; otherwise every match contains one of `texts` (nothing is known when `texts` is
// empty or holds the empty text).
struct LiteralInfo {
  bool exact = false;
  std::vector<std::string> texts;
};

// Limit on the texts one class may contribute, counted after case pairs have merged. It keeps the
// products built in concatenations small.
constexpr size_t kMaxClassAlternatives = 8;

// A needle list can filter just when every text in it is non-empty: an empty text occurs in any
// input, so one such entry would make the filter pass everything.
bool usable(const std::vector<std::string>& texts) {
  if (texts.empty() || texts.size() > kMaxPrefilterNeedles) return false;
  return std::none_of(texts.begin(), texts.end(), [](const std::string& s) { return s.empty(); });
}

// Higher is better: a longer shortest text, then fewer texts.
std::pair<size_t, size_t> quality(const std::vector<std::string>& texts) {
  if (!usable(texts)) return {0, 0};
  size_t shortest = SIZE_MAX;
  for (const std::string& s : texts) shortest = std::min(shortest, s.size());
  return {shortest, kMaxPrefilterNeedles + 1 - texts.size()};
}

// Ties keep the earlier candidate. An unusable list scores {0, 0} and a usable one at least 1 in
// the first place, so an unusable candidate never displaces anything.
void keep_better(std::vector<std::string>& best, const std::vector<std::string>& candidate) {
  if (quality(candidate) > quality(best)) best = candidate;
}

// Sorting comes first because std::unique removes just adjacent duplicates. The original order of
// the texts is lost, which is harmless as they are treated as a set.
void dedupe(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Computes LiteralInfo bottom-up. folded_ stays set even if the class that raised it is later
// discarded; this is sound, because comparing without ASCII case can add candidates but cannot
// lose a real one.
class PrefilterExtractor {
 public:
  bool folded() const { return folded_; }

  LiteralInfo info(const Node& node) {
    return std::visit([&](const auto& n) { return info_of(n); }, node.v);
  }

 private:
  static LiteralInfo exact_of(std::vector<std::string> texts) {
    return LiteralInfo{true, std::move(texts)};
  }

  LiteralInfo info_of(const EmptyNode&) { return exact_of({""}); }
  // An assertion consumes nothing, so it counts as the empty text and its neighbours still join:
  // foo\bbar yields "foobar". Ignoring its condition can only let more text through the filter.
  LiteralInfo info_of(const AssertNode&) { return exact_of({""}); }

  LiteralInfo info_of(const LiteralNode& n) {
    std::string s;
    append_utf8(n.c, s);
    return exact_of({std::move(s)});
  }

  LiteralInfo info_of(const ClassNode& n) {
    size_t members = 0;
    for (const CodePointRange& r : n.set) {
      members += static_cast<size_t>(r.hi - r.lo) + 1;
      // Stops before a large class is enumerated. The bound is twice the limit because both cases
      // of a letter collapse into one text: [A-Ha-h] has 16 members but 8 texts, whereas [0-9]
      // passes here and is refused below with 10.
      if (members > 2 * kMaxClassAlternatives) return {};
    }
    if (members == 0) return {};
    auto contains = [&](char32_t c) {
      return std::any_of(n.set.begin(), n.set.end(),
                         [c](const CodePointRange& r) { return r.lo <= c && c <= r.hi; });
    };
    std::vector<std::string> texts;
    for (const CodePointRange& r : n.set) {
      for (char32_t c = r.lo; c <= r.hi; ++c) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        // XOR with 0x20 flips the case of an ASCII letter. A letter whose other case is missing
        // from the class keeps its own spelling, and a non-ASCII member such as U+017F becomes its
        // UTF-8 bytes.
        if ((upper || lower) && contains(c ^ 0x20)) {
          // Both ASCII cases: one folded letter covers them.
          folded_ = true;
          texts.emplace_back(1, static_cast<char>(c | 0x20));
        } else {
          std::string s;
          append_utf8(c, s);
          texts.push_back(std::move(s));
        }
      }
    }
    dedupe(texts);
    if (texts.size() > kMaxClassAlternatives) return {};
    return exact_of(std::move(texts));
  }

  LiteralInfo info_of(const RepeatNode& n) {
    if (n.max == 0) return exact_of({""});
    // With zero repetitions allowed, a match need not contain the operand, so nothing is known.
    // From one repetition up at least one copy is present: (ab){2,} keeps "ab" as a contained text
    // but is no longer exact.
    if (n.min == 0) return {};
    LiteralInfo sub = info(*n.sub);
    if (n.min == 1 && n.max == 1) return sub;
    sub.exact = false;
    return sub;
  }

  // Grows run, the texts possible for the current stretch of adjacent exact children, and
  // remembers in best the strongest stretch finished so far. a[bc]d multiplies out to "abd" and
  // "acd" and stays exact; foo.*ba ends the run at the star and prefers "foo" over "ba".
  LiteralInfo info_of(const ConcatNode& n) {
    std::vector<std::string> run{""};
    std::vector<std::string> best;
    bool all_exact = true;
    for (const NodePtr& child : n.subs) {
      LiteralInfo ci = info(*child);
      if (ci.exact) {
        if (run.size() * ci.texts.size() <= kMaxPrefilterNeedles) {
          std::vector<std::string> product;
          product.reserve(run.size() * ci.texts.size());
          for (const std::string& a : run) {
            for (const std::string& b : ci.texts) product.push_back(a + b);
          }
          dedupe(product);
          run = std::move(product);
        } else {
          // The product would exceed the needle limit, so the run ends here and a new one starts
          // with this child's texts. Each stretch still occurs in every match, but the result no
          // longer describes the whole text.
          all_exact = false;
          keep_better(best, run);
          run = std::move(ci.texts);
        }
      } else {
        all_exact = false;
        keep_better(best, run);
        keep_better(best, ci.texts);
        // Unknown text may lie on either side of what this child guarantees, so nothing before it
        // can be joined to what follows.
        run = {""};
      }
    }
    if (all_exact) return exact_of(std::move(run));
    // The last run has not been compared yet, as the loop does that just when a run is
    // interrupted.
    keep_better(best, run);
    return LiteralInfo{false, std::move(best)};
  }

  LiteralInfo info_of(const AlternateNode& n) {
    std::vector<LiteralInfo> infos;
    infos.reserve(n.subs.size());
    bool all_exact = true;
    size_t total = 0;
    for (const NodePtr& child : n.subs) {
      infos.push_back(info(*child));
      all_exact = all_exact && infos.back().exact;
      total += infos.back().texts.size();
    }
    if (total > kMaxPrefilterNeedles) return {};
    std::vector<std::string> all;
    for (LiteralInfo& i : infos) {
      // One branch without usable texts spoils the whole list, since a match through it might
      // contain none of the needles. When all branches are exact an empty text is allowed, because
      // a surrounding concatenation can absorb it: x(a|)y gives "xay" and "xy".
      if (!all_exact && !usable(i.texts)) return {};
      for (std::string& s : i.texts) all.push_back(std::move(s));
    }
    dedupe(all);
    return LiteralInfo{all_exact, std::move(all)};
  }

  bool folded_ = false;
};

// The longest text held by every needle (scanning one needle is cheaper than several).
std::string longest_common_piece(const std::vector<std::string>& needles) {
  const std::string& first = needles.front();
  // Bounds the work: the loops try every start and length of the first needle and search all the
  // others for each.
  if (first.size() > 256) return {};
  std::string best;
  for (size_t i = 0; i < first.size(); ++i) {
    // Lengths run downward and stop at the best so far, so the first hit for a start is its
    // longest, and an equally long later piece does not replace an earlier one.
    for (size_t len = first.size() - i; len > best.size(); --len) {
      const std::string_view piece(first.data() + i, len);
      const bool everywhere =
          std::all_of(needles.begin() + 1, needles.end(),
                      [&](const std::string& n) { return n.find(piece) != std::string::npos; });
      if (everywhere) {
        best.assign(piece);
        break;
      }
    }
  }
  return best;
}

}  // namespace

PatternTraits pattern_traits(const Node& root) {
  PatternTraits t;
  collect_traits(root, t);
  return t;
}

// Returns nullopt when the tree holds a reachable start, end or half word assertion, which the
// translation cannot express.
std::optional<std::string> to_re2_exact(const Node& root) {
  Translator tr(/*relaxed=*/false);
  std::string out;
  tr.emit(root, kRe2MaxRepeat, out);
  if (tr.unsupported()) return std::nullopt;
  return out;
}

// Needs no failure result, as relaxed mode has an output for every node. A hit is weaker evidence
// than one from the exact form, because dropped or widened assertions may let through text the
// pattern rejects.
std::string to_re2_relaxed(const Node& root) {
  Translator tr(/*relaxed=*/true);
  std::string out;
  tr.emit(root, kRe2MaxRepeat, out);
  return out;
}

// A conservative test on the leaves: true when none can consume CR or LF and the tree has no
// assertion. An assertion gives false although it consumes nothing, as its outcome depends on the
// text around the match.
bool matches_stay_in_lines(const Node& root) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        auto holds_line_end = [](const CodePointSet& set) {
          return std::any_of(set.begin(), set.end(), [](const CodePointRange& r) {
            return (r.lo <= U'\n' && U'\n' <= r.hi) || (r.lo <= U'\r' && U'\r' <= r.hi);
          });
        };
        if constexpr (std::is_same_v<T, AssertNode>) {
          return false;
        } else if constexpr (std::is_same_v<T, LiteralNode>) {
          return n.c != U'\n' && n.c != U'\r';
        } else if constexpr (std::is_same_v<T, ClassNode>) {
          return !holds_line_end(n.set);
        } else if constexpr (std::is_same_v<T, RepeatNode>) {
          return matches_stay_in_lines(*n.sub);
        } else if constexpr (std::is_same_v<T, ConcatNode> || std::is_same_v<T, AlternateNode>) {
          return std::all_of(n.subs.begin(), n.subs.end(),
                             [](const NodePtr& s) { return matches_stay_in_lines(*s); });
        } else {
          return true;
        }
      },
      root.v);
}

// UTF-8 is required because the translator writes code points as \x{...}. Leftmost-first matching,
// not longest, preserves the order of alternatives and the lazy marks. With logging off, a failed
// compile shows just in the RE2 object's own status. The memory limit is 64 MiB.
RE2::Options re2_options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_case_sensitive(true);
  o.set_never_capture(true);
  o.set_log_errors(false);
  o.set_longest_match(false);
  o.set_max_mem(int64_t{64} << 20);
  return o;
}

// An empty needle list in the result means no literal could be derived, so it says nothing about
// where matches may be. Exact or not makes no difference here: either way each match contains one
// of the texts.
Prefilter extract_prefilter(const Node& root) {
  PrefilterExtractor ex;
  LiteralInfo info = ex.info(root);
  Prefilter p;
  if (!usable(info.texts)) return p;
  p.needles = std::move(info.texts);
  p.ascii_fold = ex.folded();
  // Some needles may still hold capitals from literals or single-case classes, while a folded
  // comparison lowers just the buffer side. After lowering, two needles can become equal, hence
  // the second dedupe.
  if (p.ascii_fold) {
    for (std::string& s : p.needles) {
      for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
      }
    }
    dedupe(p.needles);
  }
  if (p.needles.size() > 1) {
    // Alternatives such as "pm_resume" and "pm_re\u017Fume" share a long piece: searching
    // that piece alone is cheaper than searching each alternative.
    size_t shortest = SIZE_MAX;
    for (const std::string& n : p.needles) shortest = std::min(shortest, n.size());
    std::string common = longest_common_piece(p.needles);
    // The shared piece must have at least 3 bytes and half the length of the shortest needle, or
    // it would be too weak a filter. In the example above "pm_re" has 5 bytes and the shortest
    // needle 9, and 10 >= 9 accepts it.
    if (common.size() >= 3 && 2 * common.size() >= shortest) p.needles = {std::move(common)};
  }
  return p;
}

namespace {

// Byte frequency ranks in source trees (0 rarest, 255 most common), used to pick the byte of a
// needle that is searched for first.
constexpr std::array<uint8_t, 256> kByteRank = {
    174, 156, 155, 157, 143, 141, 140, 148, 154, 221, 245, 103, 145, 126, 96,  142,  //
    137, 90,  43,  67,  114, 124, 98,  95,  115, 54,  37,  131, 129, 70,  101, 134,  //
    255, 165, 224, 203, 161, 164, 179, 196, 230, 231, 235, 170, 236, 212, 208, 218,  //
    216, 206, 198, 192, 183, 193, 185, 175, 181, 188, 205, 211, 184, 195, 191, 159,  //
    171, 222, 200, 229, 207, 237, 204, 201, 189, 227, 166, 190, 223, 209, 228, 225,  //
    220, 168, 226, 241, 232, 202, 194, 176, 197, 182, 163, 173, 178, 172, 158, 252,  //
    162, 246, 213, 244, 243, 254, 239, 219, 234, 249, 169, 217, 242, 233, 251, 247,  //
    240, 177, 248, 250, 253, 238, 214, 199, 210, 215, 180, 187, 167, 186, 160, 92,   //
    149, 74,  144, 136, 107, 127, 59,  26,  21,  135, 9,   132, 55,  118, 61,  68,   //
    146, 7,   109, 111, 152, 104, 35,  87,  39,  81,  27,  41,  110, 56,  40,  57,   //
    147, 22,  29,  20,  83,  24,  17,  8,   25,  139, 10,  11,  44,  85,  77,  62,   //
    5,   52,  36,  63,  91,  1,   78,  30,  128, 69,  60,  99,  97,  13,  84,  93,   //
    138, 48,  151, 133, 117, 2,   82,  64,  42,  86,  12,  45,  75,  31,  34,  71,   //
    123, 49,  72,  14,  80,  4,   65,  33,  18,  3,   15,  0,   94,  16,  23,  108,  //
    130, 88,  153, 102, 50,  32,  38,  112, 113, 120, 66,  47,  58,  28,  73,  125,  //
    105, 119, 46,  100, 106, 76,  6,   53,  121, 79,  89,  51,  116, 19,  122, 150,  //
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower is rarer. A folded letter stands for both cases: as common as the commoner one.
int anchor_score(char c, bool fold) {
  int score = kByteRank[static_cast<unsigned char>(c)];
  if (fold && is_ascii_letter(c)) {
    // The extra 8 makes a folded letter lose against an unfolded byte of similar rank. The sum can
    // pass 255, so the score is an int.
    score = std::max<int>(score, kByteRank[static_cast<unsigned char>(c ^ 0x20)]) + 8;
  }
  return score;
}

}  // namespace

// Finds the rarest byte, then the rarest at any other position; equal scores go to the earlier
// one. The second may lie before the first. A one-byte text uses the same position for both.
NeedleFinder::NeedleFinder(std::string text, bool fold) : text_(std::move(text)), fold_(fold) {
  int best = INT32_MAX;
  for (size_t i = 0; i < text_.size(); ++i) {
    const int score = anchor_score(text_[i], fold_);
    if (score < best) {
      best = score;
      first_ = i;
    }
  }
  second_ = first_;
  best = INT32_MAX;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (i == first_) continue;
    const int score = anchor_score(text_[i], fold_);
    if (score < best) {
      best = score;
      second_ = i;
    }
  }
}

// Reads text_.size() bytes from p, so the caller must keep p at or before the last possible start.
// In fold mode just the buffer byte is lowered; a capital in text_ could not match.
bool NeedleFinder::matches_at(const char* p) const {
  if (!fold_) return std::memcmp(p, text_.data(), text_.size()) == 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (ascii_lower(p[i]) != text_[i]) return false;
  }
  return true;
}

size_t NeedleFinder::find(std::string_view buf, size_t from) const {
  const size_t len = text_.size();
  // The length test comes first because the subtraction after it would wrap on a buffer shorter
  // than the needle.
  if (buf.size() < len || from > buf.size() - len) return std::string_view::npos;
  const char* base = buf.data();
  // Candidate starts are [from, size - len]; both anchor bytes must be in place. The pair
  // search reads at most up to the last candidate's anchors, all inside the buffer.
  const char* end = base + (buf.size() - len) + 1;
  const unsigned char a = static_cast<unsigned char>(text_[first_]);
  const unsigned char b = static_cast<unsigned char>(text_[second_]);
  // The case bit is limited to letters, since 0x20 also separates unrelated bytes such as "[" and
  // "{".
  const unsigned char fold_a = fold_ && is_ascii_letter(static_cast<char>(a)) ? 0x20 : 0;
  const unsigned char fold_b = fold_ && is_ascii_letter(static_cast<char>(b)) ? 0x20 : 0;
  const BytePair pair{first_, a, fold_a, second_, b, fold_b};
  const char* p = base + from;
  while (p < end) {
    const PairWindow window = find_byte_pair_window(p, end, pair);
    uint64_t mask = window.mask;
    // An empty mask ends the whole search, so the loop relies on the helper to step over stretches
    // without candidates itself.
    if (mask == 0) break;
    while (mask != 0) {
      // Bit i stands for the start at window.base + i. Taking the lowest bit first makes the
      // result the leftmost match in the window, and the mask is non-zero here, as the bit count
      // requires.
      const char* start = window.base + __builtin_ctzll(mask);
      if (matches_at(start)) return static_cast<size_t>(start - base);
      // Clears the lowest set bit, the candidate that just failed: binary 1010 becomes 1000.
      mask &= mask - 1;
    }
    p = window.next;
  }
  return std::string_view::npos;
}

}  // namespace kelvane::platform::regex
