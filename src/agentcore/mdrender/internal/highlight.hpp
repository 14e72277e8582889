#pragma once
// The syntax highlighter behind the code blocks of agent messages: a
// registry of regex lexers (names, aliases, file names), a token taxonomy in
// the usual highlighter shape ("Keyword.Declaration", "Literal.String.Double",
// ...) and the table that turns token categories into highlight.js class
// names, which the web client's themes style.
//
// Every rule is an RE2 pattern matched at the current position, so a match
// costs time linear in what it reads; rules that would need a far-away
// terminator (strings, block comments, regex literals) are written as states
// instead, so a failed match never rereads the rest of the code. Together
// this keeps tokenising linear in the code's size whatever the input.
//
// Built once (`Highlighter::Default()`), read-only afterwards, safe to use
// from any number of threads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mdrender::internal {

// The token categories, as the highlighter's taxonomy names them.
#define MDRENDER_CATEGORIES(X)                                  \
  X(Text, "Text")                                               \
  X(Whitespace, "Text.Whitespace")                              \
  X(Error, "Error")                                             \
  X(Other, "Other")                                             \
  X(Keyword, "Keyword")                                         \
  X(KeywordConstant, "Keyword.Constant")                        \
  X(KeywordDeclaration, "Keyword.Declaration")                  \
  X(KeywordNamespace, "Keyword.Namespace")                      \
  X(KeywordPseudo, "Keyword.Pseudo")                            \
  X(KeywordReserved, "Keyword.Reserved")                        \
  X(KeywordType, "Keyword.Type")                                \
  X(Name, "Name")                                               \
  X(NameAttribute, "Name.Attribute")                            \
  X(NameBuiltin, "Name.Builtin")                                \
  X(NameBuiltinPseudo, "Name.Builtin.Pseudo")                   \
  X(NameClass, "Name.Class")                                    \
  X(NameConstant, "Name.Constant")                              \
  X(NameDecorator, "Name.Decorator")                            \
  X(NameEntity, "Name.Entity")                                  \
  X(NameException, "Name.Exception")                            \
  X(NameFunction, "Name.Function")                              \
  X(NameFunctionMagic, "Name.Function.Magic")                   \
  X(NameLabel, "Name.Label")                                    \
  X(NameNamespace, "Name.Namespace")                            \
  X(NameOther, "Name.Other")                                    \
  X(NameProperty, "Name.Property")                              \
  X(NameTag, "Name.Tag")                                        \
  X(NameVariable, "Name.Variable")                              \
  X(NameVariableClass, "Name.Variable.Class")                   \
  X(NameVariableGlobal, "Name.Variable.Global")                 \
  X(NameVariableInstance, "Name.Variable.Instance")             \
  X(NameVariableMagic, "Name.Variable.Magic")                   \
  X(Literal, "Literal")                                         \
  X(LiteralDate, "Literal.Date")                                \
  X(String, "Literal.String")                                   \
  X(StringAffix, "Literal.String.Affix")                        \
  X(StringBacktick, "Literal.String.Backtick")                  \
  X(StringChar, "Literal.String.Char")                          \
  X(StringDelimiter, "Literal.String.Delimiter")                \
  X(StringDoc, "Literal.String.Doc")                            \
  X(StringDouble, "Literal.String.Double")                      \
  X(StringEscape, "Literal.String.Escape")                      \
  X(StringHeredoc, "Literal.String.Heredoc")                    \
  X(StringInterpol, "Literal.String.Interpol")                  \
  X(StringOther, "Literal.String.Other")                        \
  X(StringRegex, "Literal.String.Regex")                        \
  X(StringSingle, "Literal.String.Single")                      \
  X(StringSymbol, "Literal.String.Symbol")                      \
  X(Number, "Literal.Number")                                   \
  X(NumberBin, "Literal.Number.Bin")                            \
  X(NumberFloat, "Literal.Number.Float")                        \
  X(NumberHex, "Literal.Number.Hex")                            \
  X(NumberInteger, "Literal.Number.Integer")                    \
  X(NumberOct, "Literal.Number.Oct")                            \
  X(Operator, "Operator")                                       \
  X(OperatorWord, "Operator.Word")                              \
  X(Punctuation, "Punctuation")                                 \
  X(Comment, "Comment")                                         \
  X(CommentHashbang, "Comment.Hashbang")                        \
  X(CommentMultiline, "Comment.Multiline")                      \
  X(CommentPreproc, "Comment.Preproc")                          \
  X(CommentSingle, "Comment.Single")                            \
  X(CommentSpecial, "Comment.Special")                          \
  X(Generic, "Generic")                                         \
  X(GenericDeleted, "Generic.Deleted")                          \
  X(GenericEmph, "Generic.Emph")                                \
  X(GenericHeading, "Generic.Heading")                          \
  X(GenericInserted, "Generic.Inserted")                        \
  X(GenericOutput, "Generic.Output")                            \
  X(GenericPrompt, "Generic.Prompt")                            \
  X(GenericStrong, "Generic.Strong")                            \
  X(GenericSubheading, "Generic.Subheading")

enum class Cat : std::uint8_t {
#define MDRENDER_ENUM(id, name) k##id,
  MDRENDER_CATEGORIES(MDRENDER_ENUM)
#undef MDRENDER_ENUM
};

/// "Keyword.Declaration" for Cat::kKeywordDeclaration.
std::string_view CategoryName(Cat cat);

/// One row of the category-to-class table: `category` itself, and with
/// `subtree` every category below it ("Literal.String" covers
/// "Literal.String.Double").
struct ClassRule {
  std::string_view category;
  std::string_view css_class;
  bool subtree = false;
};

/// The table, exact rows first.
std::span<const ClassRule> ClassRules();

/// The class of a category name by the table, or "" when it has none.
std::string_view ClassForName(std::string_view category);

/// The class of a category (precomputed from the table).
std::string_view ClassFor(Cat cat);

struct Token {
  Cat cat;
  std::string_view text;
};

struct Tokens {
  /// Adjacent tokens of one category merged; views into the code.
  std::vector<Token> tokens;
  /// Some byte matched no rule (it is kept as an Error token).
  bool had_error = false;
};

class Lexer;

/// The lexers by name, alias and file name, and the highlighting of a code
/// block.
class Highlighter {
 public:
  struct Result {
    std::string html;
    std::string label;
  };

  /// The registry with this program's lexers, built on first use.
  static const Highlighter& Default();

  ~Highlighter();

  /// The lexer for `language` (compared without regard to case) by its
  /// name, an alias, a file-name pattern it matches ("main.go",
  /// "Dockerfile") or an extension ("py" as "*.py"); null when none.
  const Lexer* Lookup(std::string_view language) const;

  /// The first of the fallback lexers that tokenises `code` without error
  /// and gives it at least one token with a class; null when none does.
  const Lexer* Detect(std::string_view code) const;

  /// The lexers tried by Detect, in order.
  std::span<const Lexer* const> Fallbacks() const { return fallbacks_; }

  /// Highlighted HTML of `code` and its label: `language` is the fence's
  /// language, lower case, possibly empty.
  Result Highlight(std::string_view code, std::string_view language) const;

 private:
  Highlighter();
  std::vector<std::unique_ptr<Lexer>> lexers_;
  std::vector<const Lexer*> fallbacks_;
};

class Lexer {
 public:
  struct Def;
  explicit Lexer(const Def& def);
  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  std::string_view Name() const { return name_; }
  /// How many of its rules are word lists looked up without RE2.
  int WordRules() const { return word_rules_; }
  /// How many of its rules are plain patterns matched without RE2 (see
  /// plain_pattern.hpp).
  int PlainRules() const { return plain_rules_; }
  /// The patterns of its rules that RE2 or the plain matcher reads (word
  /// lists left out), state by state.
  std::vector<std::string> Patterns() const;
  bool Matches(std::string_view language) const;
  /// Tokenises from the initial state.
  Tokens Tokenise(std::string_view code) const;

 private:
  struct State;
  std::string name_;
  int word_rules_ = 0;
  int plain_rules_ = 0;
  std::vector<std::string> aliases_;
  std::vector<std::string> filenames_;
  std::vector<State> states_;
  void (*custom_)(std::string_view code, Tokens& out) = nullptr;
};

/// HTML escaping of text and attribute values: & < > " ' become &amp; &lt;
/// &gt; &#34; &#39;. What an HTML parser would change anyway is written as
/// it would read it (CR LF and CR as LF; other controls, C1 controls,
/// noncharacters and invalid UTF-8 as U+FFFD), so escaped text parses back
/// to exactly itself.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

}  // namespace mdrender::internal
