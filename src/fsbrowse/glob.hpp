#pragma once
// Globs over "/"-separated paths, as .gitignore files write them: "*" and
// "?" never cross a "/", brackets give a character class ("[a-z]",
// "[!x]"), braces give alternatives ("*.{js,ts}"), a backslash quotes the
// next character, and "**" as a whole element spans any number of
// elements, none included. Matching simulates the pattern as an automaton,
// so its cost is linear in the path for any pattern; a malformed pattern
// (open bracket or brace, trailing backslash) matches nothing.
//
// `Syntax::kPath` reads a pattern the way a single path match does (the
// agent's file search): no braces, "**" is a plain star, a class is negated
// by "^" only, and the pattern must match the whole path. `Syntax::kText`
// reads a pattern over plain text (a title): "/" is an ordinary character
// that "*", "?" and classes match like any other, "**" is a plain star,
// braces and both negations ("!", "^") are kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fsbrowse {

class Glob {
 public:
  /// Alternatives produced by braces are capped; a pattern with more is
  /// treated as malformed.
  static constexpr std::size_t kMaxAlternatives = 256;

  enum class Syntax : std::uint8_t { kIgnoreFile, kPath, kText };

  Glob() = default;
  explicit Glob(std::string_view pattern, Syntax syntax = Syntax::kIgnoreFile);
  bool Valid() const { return valid_; }
  bool Match(std::string_view path) const;

 private:
  enum class Op : std::uint8_t { kLit, kAny, kClass, kStar, kStarStarSlash, kStarStarIn, kSlashStarStar, kSlashStarStarIn, kAll };
  struct Token {
    Op op;
    char ch = 0;
    bool negate = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  using Program = std::vector<Token>;
  /// The longest run of literal characters a program needs: a path that
  /// does not contain it cannot match (a cheap test before the automaton).
  static std::string RequiredLiteral(const Program& p);
  bool Compile(std::string_view alt, Program& out) const;
  /// `sep`: the character no wildcard crosses, or -1 for none.
  static bool Run(const Program& p, std::string_view path, int sep);

  bool valid_ = false;
  Syntax syntax_ = Syntax::kIgnoreFile;
  std::vector<Program> programs_;
  std::vector<std::string> required_;  // parallel to programs_
  // Fast forms of the common shapes.
  enum class Shape : std::uint8_t { kGeneral, kExact, kSuffix, kPrefix } shape_ = Shape::kGeneral;
  std::string fixed_;
};

}  // namespace fsbrowse
