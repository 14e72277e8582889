#pragma once
// Most lexer rules are plain patterns: a choice of sequences of character
// classes and literals with counts, some in capture groups, with line-start
// and word-boundary assertions ("\s+", "[\pL_][\pL\pN_]*", "<<=|>>=|<<",
// "(?m)^([ \t]*)(''')"). Where each count can only end one way (what may
// follow a repeated class never belongs to it), such a pattern has at most
// one match at a position and it is found by one scan, without the fixed
// cost of an RE2 call. Only ASCII is read: at a byte of 0x80 or above the
// answer is kUnsure and the caller asks RE2.
//
//   auto p = PlainPattern::Compile(R"([\pL_][\pL\pN_]*)");   // nullopt: not plain
//   re2::StringPiece groups[1];
//   if (p->Match(code, pos, groups, 1) == PlainPattern::kMatch) ...

#include <re2/stringpiece.h>

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace mdrender::internal {

class PlainPattern {
 public:
  enum Outcome { kNoMatch, kMatch, kUnsure };

  /// The pattern as a plain one, or nullopt when it uses anything else (or
  /// a count could end more than one way).
  static std::optional<PlainPattern> Compile(std::string_view pattern);

  /// Capturing groups, numbered as RE2 numbers them.
  int Groups() const { return groups_; }

  /// Matches anchored at `pos` of `text` (the text before `pos` is context
  /// for ^ and \b). On kMatch, groups[0] is the match and groups[1..n-1]
  /// the capture groups (null when their branch was not taken), as RE2's
  /// Match with ANCHOR_START fills them.
  Outcome Match(std::string_view text, std::size_t pos, re2::StringPiece* groups, int n) const;

 private:
  using Set = std::bitset<128>;
  enum class Kind { kClass, kLineStart, kWordBoundary, kOpen, kClose };
  struct Item {
    Kind kind = Kind::kClass;
    Set set;       // the ASCII bytes the class takes
    bool wide = false;  // it may also take a code point above ASCII
    int min = 1;
    int max = 1;  // -1: no limit
    int group = 0;  // for kOpen and kClose
  };
  using Sequence = std::vector<Item>;

  static bool Deterministic(const Sequence& seq);
  Outcome MatchSequence(const Sequence& seq, std::string_view text, std::size_t pos, re2::StringPiece* groups,
                        int n, std::size_t& end) const;

  std::vector<Sequence> choices_;
  int groups_ = 0;
};

}  // namespace mdrender::internal
