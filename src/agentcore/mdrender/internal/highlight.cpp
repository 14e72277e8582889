#include "agentcore/mdrender/internal/highlight.hpp"

#include <re2/re2.h>

#include "agentcore/mdrender/internal/plain_pattern.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace mdrender::internal {

// ---- categories and classes ----

namespace {

constexpr std::array kCategoryNames = {
#define MDRENDER_NAME(id, name) std::string_view(name),
    MDRENDER_CATEGORIES(MDRENDER_NAME)
#undef MDRENDER_NAME
};

constexpr ClassRule kClassRules[] = {
    {"Keyword", "hljs-keyword"},
    {"Keyword.Declaration", "hljs-keyword"},
    {"Keyword.Namespace", "hljs-keyword"},
    {"Keyword.Pseudo", "hljs-keyword"},
    {"Keyword.Reserved", "hljs-keyword"},
    {"Keyword.Constant", "hljs-literal"},
    {"Name.Constant", "hljs-literal"},
    {"Keyword.Type", "hljs-type"},
    {"Name.Attribute", "hljs-attr"},
    {"Name.Class", "hljs-title"},
    {"Name.Function", "hljs-title"},
    {"Name.Function.Magic", "hljs-title"},
    {"Name.Decorator", "hljs-meta"},
    {"Name.Tag", "hljs-name"},
    {"Name.Builtin", "hljs-built_in"},
    {"Name.Builtin.Pseudo", "hljs-built_in"},
    {"Name.Variable", "hljs-variable"},
    {"Name.Variable.Class", "hljs-variable"},
    {"Name.Variable.Global", "hljs-variable"},
    {"Name.Variable.Instance", "hljs-variable"},
    {"Operator", "hljs-operator"},
    {"Operator.Word", "hljs-operator"},
    {"Operator.Reserved", "hljs-operator"},
    {"Punctuation", "hljs-punctuation"},
    {"Generic.Deleted", "hljs-deletion"},
    {"Generic.Emph", "hljs-emphasis"},
    {"Generic.Heading", "hljs-section"},
    {"Generic.Subheading", "hljs-section"},
    {"Generic.Inserted", "hljs-addition"},
    {"Generic.Strong", "hljs-strong"},
    {"Literal.String", "hljs-string", true},
    {"Literal.Number", "hljs-number", true},
    {"Comment", "hljs-comment", true},
};

const std::array<std::string_view, kCategoryNames.size()>& ClassByCategory() {
  static const auto table = [] {
    std::array<std::string_view, kCategoryNames.size()> t{};
    for (std::size_t i = 0; i < kCategoryNames.size(); ++i) t[i] = ClassForName(kCategoryNames[i]);
    return t;
  }();
  return table;
}

}  // namespace

std::string_view CategoryName(Cat cat) { return kCategoryNames[static_cast<std::size_t>(cat)]; }

std::span<const ClassRule> ClassRules() { return kClassRules; }

std::string_view ClassForName(std::string_view category) {
  for (const auto& r : kClassRules) {
    if (!r.subtree && r.category == category) return r.css_class;
  }
  for (const auto& r : kClassRules) {
    if (r.subtree && (category == r.category ||
                      (category.size() > r.category.size() && category.starts_with(r.category) &&
                       category[r.category.size()] == '.'))) {
      return r.css_class;
    }
  }
  return {};
}

std::string_view ClassFor(Cat cat) { return ClassByCategory()[static_cast<std::size_t>(cat)]; }

// ---- escaping ----

namespace {

// The length of the valid UTF-8 sequence at `s[i]` and its code point, or 0.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Code points an HTML parser replaces with U+FFFD in text and attribute
// values: controls other than tab, line feed and form feed, C1 controls and
// noncharacters.
bool ParserReplaces(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Bytes AppendEscaped writes as they are without looking further.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (unsigned char c : {'&', '\'', '<', '>', '"'}) t[c] = false;
  for (unsigned char c : {'\t', '\n', '\f'}) t[c] = true;
  return t;
}();

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view rep;
    std::size_t skip = 1;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\t':
      case '\n':
      case '\f':
        continue;
      case '\r':
        // A parser reads CR LF and a lone CR as one line feed.
        rep = (i + 1 < text.size() && text[i + 1] == '\n') ? std::string_view() : std::string_view("\n");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          rep = kReplacement;
        } else if (c < 0x80) {
          continue;
        } else {
          char32_t cp = 0;
          const std::size_t n = DecodeUtf8(text, i, cp);
          if (n != 0 && !ParserReplaces(cp)) {
            i += n - 1;
            continue;
          }
          rep = kReplacement;
          skip = n == 0 ? 1 : n;
        }
    }
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + skip;
    i += skip - 1;
  }
  out.append(text.substr(start));
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  AppendEscaped(out, text);
  return out;
}

// ---- lexer definitions ----

namespace {

using C = Cat;

// One rule of a state as written below: a pattern and either one category for
// the whole match or one per capture group; `next` is "" (stay), "#pop",
// "#pop2", or a state name to push (several separated by blanks). A rule with
// an empty pattern and `include` set takes over that state's rules.
struct RuleDef {
  std::string_view re;
  std::vector<Cat> cats;
  std::string_view next;
  std::string_view include;
};

RuleDef R(std::string_view re, Cat cat, std::string_view next = {}) { return {re, {cat}, next, {}}; }
RuleDef G(std::string_view re, std::initializer_list<Cat> cats, std::string_view next = {}) {
  return {re, std::vector<Cat>(cats), next, {}};
}
RuleDef Include(std::string_view state) { return {{}, {}, {}, state}; }
// Matches nothing and moves to `next`: the state's way out when no other
// rule applies.
RuleDef Default(std::string_view next) { return {"", {C::kText}, next, {}}; }

struct StateDef {
  std::string_view name;
  std::vector<RuleDef> rules;
};

// A hand-written tokeniser for a lexer whose rules need to look ahead
// further than a rule can without rereading.
using CustomFn = void (*)(std::string_view code, Tokens& out);

}  // namespace

struct Lexer::Def {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::vector<std::string_view> filenames;
  std::vector<StateDef> states;  // the first is the initial state
  CustomFn custom = nullptr;
};

struct Lexer::State {
  struct Rule {
    std::unique_ptr<RE2> re;
    // The same pattern matched without RE2 where it is plain; RE2 answers
    // when it is unsure.
    std::optional<PlainPattern> plain;
    std::vector<Cat> cats;
    int groups = 0;
    std::vector<int> push;  // states to push, in order
    int pop = 0;
    // The bytes any match starts with; an empty match is possible when
    // `may_be_empty` (then the rule is tried everywhere).
    std::bitset<256> first;
    bool may_be_empty = true;
    // A rule that is only a list of words followed by a word boundary
    // ("(?:if|else)\b", maybe case-insensitive) is a set lookup of the word
    // at the position instead of an RE2 call.
    bool is_words = false;
    bool words_ci = false;
    bool words_leading_boundary = false;
    std::vector<std::string> words;  // sorted
  };
  std::string name;
  std::vector<Rule> rules;
  // For each byte, the rules that may match at it, in their order: those
  // whose first bytes hold it and those that may match empty. Rules of
  // byte b are candidates[first_of[b]] up to candidates[first_of[b + 1]].
  std::array<std::uint32_t, 257> first_of{};
  std::vector<std::uint16_t> candidates;
};

namespace {

// Adds a token, merging it into the previous one of the same category.
void Emit(Tokens& out, Cat cat, std::string_view text) {
  if (text.empty()) return;
  if (cat == Cat::kError) out.had_error = true;
  if (!out.tokens.empty() && out.tokens.back().cat == cat &&
      out.tokens.back().text.data() + out.tokens.back().text.size() == text.data()) {
    auto& last = out.tokens.back();
    last.text = std::string_view(last.text.data(), last.text.size() + text.size());
    return;
  }
  out.tokens.push_back({cat, text});
}

std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// A byte of a word as RE2's \b sees it (ASCII only).
bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Glob match of a file-name pattern with * and ? (the patterns are ours).
bool GlobMatch(std::string_view pat, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}


// The bytes a match of a rule can start with, read from the pattern's text
// for the forms the lexers here use (literals, classes, escapes, groups,
// alternations, quantifiers, flags, zero-width assertions). Each RE2 call
// has a fixed cost, so skipping the rules that cannot match at a byte is
// most of the speed of tokenising. Unknown syntax gives no answer, and the
// caller falls back to RE2's own first-byte range.
class FirstBytes {
 public:
  using Set = std::bitset<256>;
  struct Result {
    Set first;
    bool may_be_empty = false;
  };

  static std::optional<Result> Of(std::string_view pattern) {
    FirstBytes f(pattern);
    auto r = f.Alternation();
    if (!r || f.pos_ != pattern.size()) return std::nullopt;
    return r;
  }

 private:
  explicit FirstBytes(std::string_view p) : p_(p) {}

  static Set Range(int lo, int hi) {
    Set s;
    for (int c = lo; c <= hi; ++c) s.set(static_cast<std::size_t>(c));
    return s;
  }
  static Set Word() { return Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | Range('_', '_'); }
  static Set Space() {
    Set s;
    for (char c : std::string_view(" \t\n\v\f\r")) s.set(static_cast<unsigned char>(c));
    return s;
  }
  static Set NonAscii() { return Range(0x80, 0xFF); }

  Set Fold(Set s) const {
    if (!ci_) return s;
    for (int c = 'a'; c <= 'z'; ++c) {
      if (s.test(static_cast<std::size_t>(c)) || s.test(static_cast<std::size_t>(c - 32))) {
        s.set(static_cast<std::size_t>(c));
        s.set(static_cast<std::size_t>(c - 32));
      }
    }
    // Case folding reaches non-ASCII letters too (K and the Kelvin sign).
    if ((s & (Range('A', 'Z') | Range('a', 'z'))).any()) s |= NonAscii();
    return s;
  }

  bool More() const { return pos_ < p_.size(); }
  char Peek() const { return p_[pos_]; }

  // An escape after the backslash, as a set; nullopt for zero-width ones.
  std::optional<Set> Escape(bool& zero_width, bool& bad) {
    zero_width = false;
    if (!More()) {
      bad = true;
      return std::nullopt;
    }
    const char c = p_[pos_++];
    switch (c) {
      case 'd': return Range('0', '9');
      case 'D': return ~Range('0', '9');
      case 's': return Space();
      case 'S': return ~Space();
      case 'w': return Word();
      case 'W': return ~Word();
      case 'n': return Set().set('\n');
      case 't': return Set().set('\t');
      case 'r': return Set().set('\r');
      case 'f': return Set().set('\f');
      case 'v': return Set().set('\v');
      case 'b': case 'B': case 'A': case 'z':
        zero_width = true;
        return std::nullopt;
      case 'p': case 'P':
        // Unicode classes: any ASCII letter or digit, or any non-ASCII byte.
        if (More() && Peek() == '{') {
          const auto close = p_.find('}', pos_);
          if (close == std::string_view::npos) {
            bad = true;
            return std::nullopt;
          }
          pos_ = close + 1;
        } else if (More()) {
          ++pos_;
        }
        return c == 'P' ? ~Set() : (Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | NonAscii());
      case 'x':
        bad = true;  // not used by the lexers
        return std::nullopt;
      default:
        if (std::isalnum(static_cast<unsigned char>(c))) {
          bad = true;
          return std::nullopt;
        }
        return Set().set(static_cast<unsigned char>(c));
    }
  }

  std::optional<Set> Class() {
    // After '['.
    bool negate = false;
    if (More() && Peek() == '^') {
      negate = true;
      ++pos_;
    }
    Set s;
    bool first = true;
    while (More() && (Peek() != ']' || first)) {
      first = false;
      int lo;
      if (Peek() == '\\') {
        ++pos_;
        bool zw = false, bad = false;
        auto e = Escape(zw, bad);
        if (bad || zw) return std::nullopt;
        if (e->count() != 1) {
          s |= *e;
          continue;
        }
        lo = static_cast<int>(e->_Find_first());
      } else if (Peek() == '[') {
        return std::nullopt;  // [:class:] is not used
      } else {
        lo = static_cast<unsigned char>(p_[pos_++]);
      }
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        int hi;
        if (Peek() == '\\') {
          ++pos_;
          bool zw = false, bad = false;
          auto e = Escape(zw, bad);
          if (bad || zw || e->count() != 1) return std::nullopt;
          hi = static_cast<int>(e->_Find_first());
        } else {
          hi = static_cast<unsigned char>(p_[pos_++]);
        }
        if (hi < lo) return std::nullopt;
        s |= Range(lo, hi);
      } else {
        s.set(static_cast<std::size_t>(lo));
      }
    }
    if (!More()) return std::nullopt;
    ++pos_;  // ']'
    if (negate) return ~s;
    if ((s & NonAscii()).any()) s |= NonAscii();
    return Fold(s);
  }

  // One atom with its quantifier.
  std::optional<Result> Atom() {
    Result r;
    const char c = Peek();
    if (c == '(') {
      ++pos_;
      if (More() && Peek() == '?') {
        ++pos_;
        // Flags, alone "(?i)" or on a group "(?i:...)"; "(?:".
        bool ci = ci_;
        while (More() && std::isalpha(static_cast<unsigned char>(Peek()))) {
          if (Peek() == 'i') ci = true;
          ++pos_;
        }
        if (More() && Peek() == ')') {
          ++pos_;
          ci_ = ci;
          r.may_be_empty = true;
          return r;
        }
        if (!More() || Peek() != ':') return std::nullopt;
        ++pos_;
        const bool saved = ci_;
        ci_ = ci;
        auto inner = Alternation();
        ci_ = saved;
        if (!inner || !More() || Peek() != ')') return std::nullopt;
        ++pos_;
        r = *inner;
      } else {
        auto inner = Alternation();
        if (!inner || !More() || Peek() != ')') return std::nullopt;
        ++pos_;
        r = *inner;
      }
    } else if (c == '[') {
      ++pos_;
      auto s = Class();
      if (!s) return std::nullopt;
      r.first = *s;
    } else if (c == '\\') {
      ++pos_;
      bool zw = false, bad = false;
      auto e = Escape(zw, bad);
      if (bad) return std::nullopt;
      if (zw) {
        r.may_be_empty = true;
        return r;
      }
      r.first = Fold(*e);
    } else if (c == '^' || c == '$') {
      ++pos_;
      r.may_be_empty = true;
      return r;
    } else if (c == '.') {
      ++pos_;
      r.first = ~Set().set('\n');
    } else if (c == '*' || c == '+' || c == '?' || c == '{' || c == '|' || c == ')') {
      return std::nullopt;
    } else {
      ++pos_;
      r.first = Fold(Set().set(static_cast<unsigned char>(c)));
    }
    // The quantifier, and a lazy or possessive mark after it.
    if (More()) {
      const char q = Peek();
      if (q == '*' || q == '?') {
        ++pos_;
        r.may_be_empty = true;
      } else if (q == '+') {
        ++pos_;
      } else if (q == '{') {
        const auto close = p_.find('}', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        const auto body = p_.substr(pos_ + 1, close - pos_ - 1);
        if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) return std::nullopt;
        if (body[0] == '0' && (body.size() == 1 || !std::isdigit(static_cast<unsigned char>(body[1])))) {
          r.may_be_empty = true;
        }
        pos_ = close + 1;
      }
      if (More() && Peek() == '?') ++pos_;
    }
    return r;
  }

  std::optional<Result> Sequence() {
    Result r;
    r.may_be_empty = true;
    while (More() && Peek() != '|' && Peek() != ')') {
      auto a = Atom();
      if (!a) return std::nullopt;
      if (r.may_be_empty) {
        r.first |= a->first;
        r.may_be_empty = a->may_be_empty;
      }
    }
    return r;
  }

  std::optional<Result> Alternation() {
    auto r = Sequence();
    if (!r) return std::nullopt;
    while (More() && Peek() == '|') {
      ++pos_;
      auto next = Sequence();
      if (!next) return std::nullopt;
      r->first |= next->first;
      r->may_be_empty = r->may_be_empty || next->may_be_empty;
    }
    return r;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  bool ci_ = false;
};

}  // namespace

Lexer::Lexer(const Def& def) : name_(def.name) {
  for (auto a : def.aliases) aliases_.emplace_back(a);
  for (auto f : def.filenames) filenames_.emplace_back(Lower(f));
  custom_ = def.custom;
  // State names to indices first, so rules can push states defined later.
  for (const auto& s : def.states) {
    states_.emplace_back();
    states_.back().name = std::string(s.name);
  }
  auto index_of = [&](std::string_view name) {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      if (states_[i].name == name) return static_cast<int>(i);
    }
    throw std::logic_error("mdrender: lexer " + name_ + " has no state " + std::string(name));
  };
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(false);
  // Expands includes (depth-first, as written).
  std::function<void(const StateDef&, State&, int)> add = [&](const StateDef& sd, State& st, int depth) {
    if (depth > 8) throw std::logic_error("mdrender: include loop in lexer " + name_);
    for (const auto& rd : sd.rules) {
      if (!rd.include.empty()) {
        const auto& inc = def.states[static_cast<std::size_t>(index_of(rd.include))];
        add(inc, st, depth + 1);
        continue;
      }
      State::Rule rule;
      rule.re = std::make_unique<RE2>(rd.re, opts);
      if (!rule.re->ok()) {
        throw std::logic_error("mdrender: lexer " + name_ + " rule " + std::string(rd.re) + ": " +
                               rule.re->error());
      }
      rule.groups = rule.re->NumberOfCapturingGroups();
      rule.plain = PlainPattern::Compile(rd.re);
      if (rule.plain && rule.plain->Groups() != rule.groups) rule.plain.reset();
      if (rule.plain) ++plain_rules_;
      rule.cats = rd.cats;
      if (rule.cats.size() > 1 && static_cast<int>(rule.cats.size()) != rule.groups) {
        throw std::logic_error("mdrender: lexer " + name_ + " rule " + std::string(rd.re) +
                               ": categories do not match its groups");
      }
      // Pops first, then pushes, as the words of `next` say.
      std::string_view next = rd.next;
      while (!next.empty()) {
        const auto sp = next.find(' ');
        const auto word = next.substr(0, sp);
        if (word == "#pop") {
          rule.pop += 1;
        } else if (word == "#pop2") {
          rule.pop += 2;
        } else {
          rule.push.push_back(index_of(word));
        }
        next = sp == std::string_view::npos ? std::string_view() : next.substr(sp + 1);
      }
      if (auto fb = FirstBytes::Of(rd.re); fb && !fb->may_be_empty) {
        rule.may_be_empty = false;
        rule.first = fb->first;
      } else if (std::string lo, hi; rule.re->PossibleMatchRange(&lo, &hi, 1) && !lo.empty()) {
        rule.may_be_empty = false;
        const int from = static_cast<unsigned char>(lo[0]);
        const int to = hi.empty() ? 255 : static_cast<unsigned char>(hi[0]);
        for (int c = from; c <= to; ++c) rule.first.set(static_cast<std::size_t>(c));
      }
      static const RE2 kWordList(R"(((?:\(\?i\))?)((?:\\b)?)\(\?:([A-Za-z0-9_|]+)\)\\b)");
      std::string ci, leading, list;
      if (rule.cats.size() == 1 && RE2::FullMatch(rd.re, kWordList, &ci, &leading, &list)) {
        rule.is_words = true;
        ++word_rules_;
        rule.words_ci = !ci.empty();
        rule.words_leading_boundary = !leading.empty();
        for (std::string_view rest = list; !rest.empty();) {
          const auto bar = rest.find('|');
          std::string w(rest.substr(0, bar));
          if (rule.words_ci) w = Lower(w);
          rule.words.push_back(std::move(w));
          rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        std::sort(rule.words.begin(), rule.words.end());
      }
      st.rules.push_back(std::move(rule));
    }
  };
  for (std::size_t i = 0; i < def.states.size(); ++i) add(def.states[i], states_[i], 0);
  for (auto& st : states_) {
    if (st.rules.size() > 0xFFFF) throw std::logic_error("mdrender: lexer " + name_ + " has too many rules");
    for (std::size_t b = 0; b < 256; ++b) {
      st.first_of[b] = static_cast<std::uint32_t>(st.candidates.size());
      for (std::size_t ri = 0; ri < st.rules.size(); ++ri) {
        if (st.rules[ri].may_be_empty || st.rules[ri].first.test(b)) {
          st.candidates.push_back(static_cast<std::uint16_t>(ri));
        }
      }
    }
    st.first_of[256] = static_cast<std::uint32_t>(st.candidates.size());
  }
}

Lexer::~Lexer() = default;

std::vector<std::string> Lexer::Patterns() const {
  std::vector<std::string> out;
  for (const auto& st : states_) {
    for (const auto& rule : st.rules) {
      if (!rule.is_words) out.push_back(rule.re->pattern());
    }
  }
  return out;
}

bool Lexer::Matches(std::string_view language) const {
  const std::string lang = Lower(language);
  if (lang == Lower(name_)) return true;
  for (const auto& a : aliases_) {
    if (lang == a) return true;
  }
  for (const auto& f : filenames_) {
    if (GlobMatch(f, lang) || GlobMatch(f, "x." + lang)) return true;
  }
  return false;
}

Tokens Lexer::Tokenise(std::string_view code) const {
  Tokens out;
  out.tokens.reserve(code.size() / 4 + 1);
  if (custom_ != nullptr) {
    custom_(code, out);
    return out;
  }
  constexpr std::size_t kMaxStack = 32;
  constexpr int kMaxGroups = 10;
  std::vector<int> stack{0};
  re2::StringPiece text(code.data(), code.size());
  re2::StringPiece groups[kMaxGroups + 1];
  // Rules that matched empty at `pos` and pushed (state, rule): none fires
  // twice there, so no cycle of empty moves can spin (empty pops only
  // shorten the stack).
  std::vector<std::pair<int, int>> empty_here;
  std::size_t pos = 0;
  while (pos < code.size()) {
    const int si = stack.back();
    const State& st = states_[static_cast<std::size_t>(si)];
    const auto byte = static_cast<unsigned char>(code[pos]);
    bool matched = false;
    for (std::uint32_t ci = st.first_of[byte]; ci < st.first_of[byte + 1]; ++ci) {
      const std::size_t ri = st.candidates[ci];
      const auto& rule = st.rules[ri];
      const int ng = std::min(rule.groups, kMaxGroups);
      if (rule.is_words) {
        if (rule.words_leading_boundary && pos > 0 && IsWordByte(code[pos - 1])) continue;
        // No listed word is longer than 32 bytes, so the scan stops at 33:
        // a long identifier is not read to its end by every word rule tried.
        std::size_t end = pos;
        while (end < code.size() && end - pos <= 32 && IsWordByte(code[end])) ++end;
        const auto word = code.substr(pos, end - pos);
        if (word.empty() || word.size() > 32) continue;
        char buf[32];
        std::string_view key = word;
        if (rule.words_ci) {
          for (std::size_t i = 0; i < word.size(); ++i) {
            buf[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
          }
          key = std::string_view(buf, word.size());
        }
        if (!std::binary_search(rule.words.begin(), rule.words.end(), key, std::less<>())) continue;
        groups[0] = re2::StringPiece(word.data(), word.size());
      } else {
        const auto plain = rule.plain ? rule.plain->Match(code, pos, groups, ng + 1) : PlainPattern::kUnsure;
        if (plain == PlainPattern::kNoMatch) continue;
        if (plain == PlainPattern::kUnsure &&
            !rule.re->Match(text, pos, code.size(), RE2::ANCHOR_START, groups, ng + 1)) {
          continue;
        }
      }
      const std::size_t len = groups[0].size();
      if (len == 0) {
        if (rule.push.empty() && (rule.pop == 0 || stack.size() == 1)) continue;
        if (!rule.push.empty()) {
          const std::pair<int, int> key{si, static_cast<int>(ri)};
          if (std::find(empty_here.begin(), empty_here.end(), key) != empty_here.end()) continue;
          empty_here.push_back(key);
        }
      } else {
        empty_here.clear();
        if (rule.cats.size() == 1) {
          Emit(out, rule.cats[0], code.substr(pos, len));
        } else {
          std::size_t at = pos;
          for (int g = 1; g <= ng; ++g) {
            if (groups[g].data() == nullptr || groups[g].empty()) continue;
            const auto gpos = static_cast<std::size_t>(groups[g].data() - code.data());
            if (gpos < at) continue;  // nested group already written
            Emit(out, C::kText, code.substr(at, gpos - at));
            Emit(out, rule.cats[static_cast<std::size_t>(g - 1)], code.substr(gpos, groups[g].size()));
            at = gpos + groups[g].size();
          }
          Emit(out, C::kText, code.substr(at, pos + len - at));
        }
        pos += len;
      }
      for (int p = 0; p < rule.pop && stack.size() > 1; ++p) stack.pop_back();
      for (int s : rule.push) {
        if (stack.size() < kMaxStack) stack.push_back(s);
      }
      matched = true;
      break;
    }
    if (matched) continue;
    empty_here.clear();
    if (code[pos] == '\n') {
      // A line break no rule takes ends whatever construct was open.
      stack.assign(1, 0);
      Emit(out, C::kWhitespace, code.substr(pos, 1));
      ++pos;
      continue;
    }
    const std::size_t n = std::min(Utf8Length(byte), code.size() - pos);
    Emit(out, C::kError, code.substr(pos, n));
    out.had_error = true;
    pos += n;
  }
  return out;
}

// ---- the lexers ----

namespace {

// Identifier characters as the languages below read them (Unicode letters).
#define ID_START "[\\pL_]"
#define ID_CHAR "[\\pL\\pN_]"

Lexer::Def GoDef() {
  return {
      .name = "go",
      .aliases = {"golang"},
      .filenames = {"*.go"},
      .states =
          {
              {"root",
               {
                   R(R"(\s+)", C::kWhitespace),
                   G(R"((\\)(\n))", {C::kText, C::kWhitespace}),
                   R(R"(//[^\n]*)", C::kCommentSingle),
                   R(R"(/\*)", C::kCommentMultiline, "comment"),
                   R(R"((?:import|package)\b)", C::kKeywordNamespace),
                   R(R"((?:var|func|struct|map|chan|type|interface|const)\b)", C::kKeywordDeclaration),
                   R(R"((?:break|default|select|case|defer|go|else|goto|switch|fallthrough|if|range|continue|for|)"
                     R"(return)\b)",
                     C::kKeyword),
                   R(R"((?:true|false|iota|nil)\b)", C::kKeywordConstant),
                   G(R"((uint|uint8|uint16|uint32|uint64|int|int8|int16|int32|int64|float|float32|float64|)"
                     R"(complex64|complex128|byte|rune|string|bool|error|uintptr|any|comparable|print|println|)"
                     R"(panic|recover|close|complex|real|imag|len|cap|append|copy|delete|new|make)\b(\())",
                     {C::kNameBuiltin, C::kPunctuation}),
                   R(R"((?:uint|uint8|uint16|uint32|uint64|int|int8|int16|int32|int64|float|float32|float64|)"
                     R"(complex64|complex128|byte|rune|string|bool|error|uintptr|any|comparable)\b)",
                     C::kKeywordType),
                   R(R"(\d+i|\d+\.\d*(?:[Ee][-+]\d+)?i|\.\d+(?:[Ee][-+]\d+)?i|\d+[Ee][-+]\d+i)", C::kNumber),
                   R(R"(\d+(?:\.\d+[eE][+\-]?\d+|\.\d*|[eE][+\-]?\d+)|\.\d+(?:[eE][+\-]?\d+)?)", C::kNumberFloat),
                   R(R"(0[0-7]+)", C::kNumberOct),
                   R(R"(0[xX][0-9a-fA-F]+)", C::kNumberHex),
                   R(R"(0|[1-9][0-9]*)", C::kNumberInteger),
                   R(R"('(?:\\['"\\abfnrtv]|\\x[0-9a-fA-F]{2}|\\[0-7]{1,3}|\\u[0-9a-fA-F]{4}|\\U[0-9a-fA-F]{8}|)"
                     R"([^\\])')",
                     C::kStringChar),
                   R(R"(`)", C::kString, "raw"),
                   R(R"(")", C::kString, "string"),
                   R(R"(<<=|>>=|<<|>>|<=|>=|&\^=|&\^|\+=|-=|\*=|/=|%=|&=|\|=|&&|\|\||<-|\+\+|--|==|!=|:=|)"
                     R"(\.\.\.|[+\-*/%&]|~|\|)",
                     C::kOperator),
                   R(R"([|^<>=!()\[\]{}.,;:])", C::kPunctuation),
                   R(ID_START ID_CHAR "*", C::kNameOther),
               }},
              {"comment", {R(R"([^*]+)", C::kCommentMultiline), R(R"(\*/)", C::kCommentMultiline, "#pop"),
                           R(R"(\*)", C::kCommentMultiline)}},
              {"raw", {R(R"([^`]+)", C::kString), R(R"(`)", C::kString, "#pop")}},
              {"string", {R(R"(\\\\|\\(?s:.))", C::kString), R(R"([^"\\]+)", C::kString),
                          R(R"(")", C::kString, "#pop")}},
          },
  };
}

// The rules JavaScript and TypeScript share; TypeScript puts its own first.
std::vector<RuleDef> JsRootRules() {
  return {
      R(R"(\A#! ?/[^\n]*)", C::kCommentHashbang),
      R(R"((?m)^)", C::kText, "slashstartsregex"),
      Include("commentsandwhitespace"),
      R(R"(0[bB][01]+n?)", C::kNumberBin),
      R(R"(0[oO]?[0-7]+n?)", C::kNumberOct),
      R(R"(0[xX][0-9a-fA-F]+n?)", C::kNumberHex),
      R(R"([0-9]+n)", C::kNumberInteger),
      R(R"((?:\.[0-9]+|[0-9]+\.[0-9]*|[0-9]+)(?:[eE][-+]?[0-9]+)?)", C::kNumberFloat),
      R(R"(\.\.\.|=>)", C::kPunctuation),
      R(R"(\+\+|--|~|\?\?=?|\?|:|(?:<<|>>>?|==?|!=?|(?:\*\*|\|\||&&|[-<>+*%&|^/]))=?)", C::kOperator,
        "slashstartsregex"),
      G(R"((\\)(\n))", {C::kOperator, C::kWhitespace}),
      R(R"([{(\[;,])", C::kPunctuation, "slashstartsregex"),
      R(R"([})\].])", C::kPunctuation),
      R(R"((?:typeof|instanceof|in|void|delete|new)\b)", C::kOperatorWord, "slashstartsregex"),
      R(R"(\b(?:constructor|from|as)\b)", C::kKeywordReserved),
      R(R"((?:for|in|while|do|break|return|continue|switch|case|default|if|else|throw|try|catch|finally|)"
        R"(yield|await|async|this|of|static|export|import|debugger|extends|super)\b)",
        C::kKeyword, "slashstartsregex"),
      R(R"((?:var|let|const|with|function|class)\b)", C::kKeywordDeclaration, "slashstartsregex"),
      R(R"((?:abstract|boolean|byte|char|double|enum|final|float|goto|implements|int|interface|long|native|)"
        R"(package|private|protected|public|short|synchronized|throws|transient|volatile)\b)",
        C::kKeywordReserved),
      R(R"((?:true|false|null|NaN|Infinity|undefined)\b)", C::kKeywordConstant),
      R(R"((?:Array|Boolean|Date|BigInt|Function|Math|ArrayBuffer|Number|Object|RegExp|String|Promise|Proxy|)"
        R"(decodeURI|decodeURIComponent|encodeURI|encodeURIComponent|eval|isFinite|isNaN|parseFloat|parseInt|)"
        R"(DataView|document|window|globalThis|global|Symbol|Intl|WeakSet|WeakMap|Set|Map|Reflect|JSON|Atomics|)"
        R"(Int(?:8|16|32)Array|BigInt64Array|Float32Array|Float64Array|Uint8ClampedArray|Uint(?:8|16|32)Array|)"
        R"(BigUint64Array)\b)",
        C::kNameBuiltin),
      R(R"((?:Eval|Internal|Range|Reference|Syntax|Type|URI)?Error\b)", C::kNameException),
      R(R"([\pL$_][\pL\pN$_]*)", C::kNameOther),
      R(R"(")", C::kStringDouble, "dq"),
      R(R"(')", C::kStringSingle, "sq"),
      R(R"(`)", C::kStringBacktick, "interp"),
  };
}

std::vector<StateDef> JsStates(std::vector<RuleDef> root) {
  return {
      {"root", std::move(root)},
      {"commentsandwhitespace",
       {R(R"(\s+)", C::kWhitespace), R(R"(<!--)", C::kComment), R(R"(//[^\n]*)", C::kCommentSingle),
        R(R"(/\*)", C::kCommentMultiline, "comment")}},
      {"slashstartsregex",
       {Include("commentsandwhitespace"),
        R(R"(/(?:\\.|[^\[/\\\n]|\[(?:\\.|[^\]\\\n])*\])+/[gimuysd]*)", C::kStringRegex, "#pop"),
        // A slash that does not start a valid regex literal: the rest of
        // the line is not read as code (one failed attempt per line).
        R(R"(/)", C::kError, "#pop badregex"), Default("#pop")}},
      {"badregex", {R(R"(\n)", C::kWhitespace, "#pop"), R(R"([^\n]+)", C::kError)}},
      {"comment",
       {R(R"([^*]+)", C::kCommentMultiline), R(R"(\*/)", C::kCommentMultiline, "#pop"),
        R(R"(\*)", C::kCommentMultiline)}},
      {"dq", {R(R"(\\(?s:.))", C::kStringDouble), R(R"([^"\\]+)", C::kStringDouble),
              R(R"(")", C::kStringDouble, "#pop")}},
      {"sq", {R(R"(\\(?s:.))", C::kStringSingle), R(R"([^'\\]+)", C::kStringSingle),
              R(R"(')", C::kStringSingle, "#pop")}},
      {"interp",
       {R(R"(`)", C::kStringBacktick, "#pop"), R(R"(\\(?s:.))", C::kStringBacktick),
        R(R"(\$\{)", C::kStringInterpol, "interp_inside"), R(R"(\$)", C::kStringBacktick),
        R(R"([^`\\$]+)", C::kStringBacktick)}},
      {"interp_inside", {R(R"(\})", C::kStringInterpol, "#pop"), Include("root")}},
  };
}

Lexer::Def JavaScriptDef() {
  return {
      .name = "javascript",
      .aliases = {"js", "node", "mjs", "cjs", "jsx"},
      .filenames = {"*.js", "*.jsm", "*.mjs", "*.cjs", "*.jsx"},
      .states = JsStates(JsRootRules()),
  };
}

Lexer::Def TypeScriptDef() {
  std::vector<RuleDef> root = {
      R(R"((?:abstract|implements|private|protected|public|readonly)\b)", C::kKeyword, "slashstartsregex"),
      R(R"((?:enum|interface|override)\b)", C::kKeywordDeclaration, "slashstartsregex"),
      R(R"(\b(?:declare|type)\b)", C::kKeywordReserved),
      R(R"(\b(?:string|boolean|number)\b)", C::kKeywordType),
      G(R"(\b(module)(\s*)([\w?.$]+)(\s*))", {C::kKeywordReserved, C::kWhitespace, C::kNameOther, C::kWhitespace},
        "slashstartsregex"),
      // Bounded so that a long dotted chain without a colon is not reread
      // from every position.
      G(R"(([\w?.$]{1,64})(\s*)(:)(\s*)([\w?.$]+))",
        {C::kNameOther, C::kWhitespace, C::kOperator, C::kWhitespace, C::kKeywordType}),
      R(R"(@[\pL$_][\pL\pN$_]*)", C::kKeywordDeclaration),
  };
  for (auto& r : JsRootRules()) root.push_back(std::move(r));
  return {
      .name = "typescript",
      .aliases = {"ts", "mts", "cts"},
      .filenames = {"*.ts", "*.mts", "*.cts"},
      .states = JsStates(std::move(root)),
  };
}

Lexer::Def PythonDef() {
  auto string_state = [](std::string_view quote, Cat cat, bool escapes, bool fstring) {
    std::vector<RuleDef> rules;
    rules.push_back(R(quote, cat, "#pop"));
    if (escapes) {
      rules.push_back(R(R"(\\(?:[\\abfnrtv"']|\n|N\{[^}\n]*\}|u[a-fA-F0-9]{4}|U[a-fA-F0-9]{8}|x[a-fA-F0-9]{2}|)"
                        R"([0-7]{1,3}))",
                        C::kStringEscape));
    }
    rules.push_back(R(R"(\\(?s:.)?)", cat));
    if (fstring) {
      rules.push_back(R(R"(\{\{|\}\})", cat));
      rules.push_back(R(R"(\{)", C::kStringInterpol, "fexpr"));
    } else {
      rules.push_back(R(R"(%(?:\(\w+\))?[-#0 +]*(?:[0-9]+|[*])?(?:\.(?:[0-9]+|[*]))?[hlL]?[E-GXc-giorsaux%])",
                        C::kStringInterpol));
      rules.push_back(R(R"(\{[^{}\s'"]*\})", C::kStringInterpol));
    }
    const bool triple = quote.size() == 3;
    rules.push_back(R(triple ? R"([^\\'"%{}]+)" : (quote == "\"" ? R"([^\\"%{}\n]+)" : R"([^\\'%{}\n]+)"), cat));
    rules.push_back(R(triple ? R"(['"%{}])" : R"(['"%{}])", cat));
    return rules;
  };
  // The four quotes, each plain and as an f-string; raw strings keep their
  // backslashes as text.
  std::vector<StateDef> states = {
      {"root",
       {
           R(R"(\n)", C::kWhitespace),
           G(R"((?m)^([ \t]*)([rRuUbB]{0,2})("""))", {C::kWhitespace, C::kStringAffix, C::kStringDoc}, "tdoc"),
           G(R"((?m)^([ \t]*)([rRuUbB]{0,2})('''))", {C::kWhitespace, C::kStringAffix, C::kStringDoc}, "tsdoc"),
           R(R"(\A#![^\n]+)", C::kCommentHashbang),
           R(R"(#[^\n]*)", C::kCommentSingle),
           R(R"(\\\n|\\)", C::kText),
           Include("keywords"),
           G(R"((def)((?:\s|\\\s)+))", {C::kKeyword, C::kText}, "funcname"),
           G(R"((class)((?:\s|\\\s)+))", {C::kKeyword, C::kText}, "classname"),
           G(R"((from)((?:\s|\\\s)+))", {C::kKeywordNamespace, C::kText}, "fromimport"),
           G(R"((import)((?:\s|\\\s)+))", {C::kKeywordNamespace, C::kText}, "import"),
           Include("expr"),
       }},
      {"expr",
       {
           Include("strings"),
           R(R"([^\S\n]+)", C::kText),
           R(R"((?:\d(?:_?\d)*\.(?:\d(?:_?\d)*)?|(?:\d(?:_?\d)*)?\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?)",
             C::kNumberFloat),
           R(R"(\d(?:_?\d)*[eE][+-]?\d(?:_?\d)*j?)", C::kNumberFloat),
           R(R"(0[oO](?:_?[0-7])+)", C::kNumberOct),
           R(R"(0[bB](?:_?[01])+)", C::kNumberBin),
           R(R"(0[xX](?:_?[a-fA-F0-9])+)", C::kNumberHex),
           R(R"(\d(?:_?\d)*)", C::kNumberInteger),
           R(R"(!=|==|<<|>>|:=|[-~+/*%=<>&^|.])", C::kOperator),
           R(R"([\]{}:(),;\[])", C::kPunctuation),
           R(R"((?:in|is|and|or|not)\b)", C::kOperatorWord),
           R(R"((?:async for|await|else|for|if|lambda|yield from|yield)\b)", C::kKeyword),
           R(R"((?:True|False|None)\b)", C::kKeywordConstant),
           R(R"((?:__import__|abs|all|any|bin|bool|bytearray|breakpoint|bytes|chr|classmethod|compile|complex|)"
             R"(delattr|dict|dir|divmod|enumerate|eval|filter|float|format|frozenset|getattr|globals|hasattr|hash|)"
             R"(hex|id|input|int|isinstance|issubclass|iter|len|list|locals|map|max|memoryview|min|next|object|oct|)"
             R"(open|ord|pow|print|property|range|repr|reversed|round|set|setattr|slice|sorted|staticmethod|str|sum|)"
             R"(super|tuple|type|vars|zip)\b)",
             C::kNameBuiltin),
           R(R"((?:self|Ellipsis|NotImplemented|cls)\b)", C::kNameBuiltinPseudo),
           R(R"(__[a-z]+__\b)", C::kNameFunctionMagic),
           R(R"(@[\pL_][\pL\pN_.]*)", C::kNameDecorator),
           R(R"(@)", C::kOperator),
           R(ID_START ID_CHAR "*", C::kName),
       }},
      {"keywords",
       {R(R"((?:assert|async|await|break|continue|del|elif|else|except|finally|for|global|if|lambda|pass|raise|)"
          R"(nonlocal|return|try|while|yield from|yield|as|with)\b)",
          C::kKeyword),
        R(R"((?:True|False|None)\b)", C::kKeywordConstant)}},
      {"funcname", {R(ID_START ID_CHAR "*", C::kNameFunction, "#pop"), Default("#pop")}},
      {"classname", {R(ID_START ID_CHAR "*", C::kNameClass, "#pop"), Default("#pop")}},
      {"fromimport",
       {G(R"((\s+)(import)\b)", {C::kText, C::kKeywordNamespace}, "#pop"), R(R"(\.)", C::kNameNamespace),
        R(R"(None\b)", C::kKeywordConstant, "#pop"), R(ID_START ID_CHAR "*", C::kNameNamespace), Default("#pop")}},
      {"import",
       {G(R"(([ \t]*)(as)([ \t]*))", {C::kText, C::kKeyword, C::kText}), R(R"(\.)", C::kNameNamespace),
        R(ID_START ID_CHAR "*", C::kNameNamespace), G(R"(([ \t]*)(,)([ \t]*))", {C::kText, C::kOperator, C::kText}),
        Default("#pop")}},
      {"fexpr",
       {R(R"((?:=\s*)?(?:![sraf])?\})", C::kStringInterpol, "#pop"),
        R(R"((?:=\s*)?(?:![sraf])?:)", C::kStringInterpol, "#pop"), R(R"(\s+)", C::kWhitespace), Include("expr")}},
      {"tdoc", {R(R"(""")", C::kStringDoc, "#pop"), R(R"([^"]+)", C::kStringDoc), R(R"(")", C::kStringDoc)}},
      {"tsdoc", {R(R"(''')", C::kStringDoc, "#pop"), R(R"([^']+)", C::kStringDoc), R(R"(')", C::kStringDoc)}},
  };
  // Each string state with the opener that enters it (affix, then quote),
  // tried in this order.
  struct Q {
    const char* name;
    const char* opener;
    const char* quote;
    Cat cat;
    bool escapes, fstring;
  };
  static constexpr Q kStrings[] = {
      {"rftdq", R"((?i)(rf|fr)("""))", "\"\"\"", C::kStringDouble, false, true},
      {"rftsq", R"((?i)(rf|fr)('''))", "'''", C::kStringSingle, false, true},
      {"rfdq", R"((?i)(rf|fr)("))", "\"", C::kStringDouble, false, true},
      {"rfsq", R"((?i)(rf|fr)('))", "'", C::kStringSingle, false, true},
      {"ftdq", R"(([fF])("""))", "\"\"\"", C::kStringDouble, true, true},
      {"ftsq", R"(([fF])('''))", "'''", C::kStringSingle, true, true},
      {"fdq", R"(([fF])("))", "\"", C::kStringDouble, true, true},
      {"fsq", R"(([fF])('))", "'", C::kStringSingle, true, true},
      {"rtdq", R"((?i)(rb|br|r)("""))", "\"\"\"", C::kStringDouble, false, false},
      {"rtsq", R"((?i)(rb|br|r)('''))", "'''", C::kStringSingle, false, false},
      {"rdq", R"((?i)(rb|br|r)("))", "\"", C::kStringDouble, false, false},
      {"rsq", R"((?i)(rb|br|r)('))", "'", C::kStringSingle, false, false},
      {"tdq", R"(([uUbB]?)("""))", "\"\"\"", C::kStringDouble, true, false},
      {"tsq", R"(([uUbB]?)('''))", "'''", C::kStringSingle, true, false},
      {"dq", R"(([uUbB]?)("))", "\"", C::kStringDouble, true, false},
      {"sq", R"(([uUbB]?)('))", "'", C::kStringSingle, true, false},
  };
  StateDef openers{"strings", {}};
  for (const Q& q : kStrings) {
    openers.rules.push_back(G(q.opener, {C::kStringAffix, q.cat}, q.name));
    states.push_back({q.name, string_state(q.quote, q.cat, q.escapes, q.fstring)});
  }
  states.push_back(std::move(openers));
  return {
      .name = "python",
      .aliases = {"py", "python3", "py3", "sage"},
      .filenames = {"*.py", "*.pyw", "*.pyi", "SConstruct", "SConscript", "*.bzl", "BUCK", "BUILD", "WORKSPACE"},
      .states = std::move(states),
  };
}

Lexer::Def SqlDef() {
  return {
      .name = "sql",
      .aliases = {},
      .filenames = {"*.sql"},
      .states =
          {
              {"root",
               {
                   R(R"(\s+)", C::kWhitespace),
                   R(R"(--[^\n]*\n?)", C::kCommentSingle),
                   R(R"(/\*)", C::kCommentMultiline, "comment"),
                   R(R"((?i)(?:ABORT|ABS|ABSOLUTE|ACCESS|ADD|ADMIN|AFTER|AGGREGATE|ALIAS|ALL|ALLOCATE|ALTER|)"
                     R"(ANALYSE|ANALYZE|AND|ANY|ARE|AS|ASC|ASSERTION|ASSIGNMENT|AT|ATOMIC|AUTHORIZATION|AVG|BACKWARD|)"
                     R"(BEFORE|BEGIN|BETWEEN|BOTH|BY|CACHE|CALL|CALLED|CASCADE|CASCADED|CASE|CAST|CATALOG|CHAIN|)"
                     R"(CHARACTER_LENGTH|CHAR_LENGTH|CHECK|CHECKPOINT|CLASS|CLOSE|CLUSTER|COALESCE|COLLATE|COLLATION|)"
                     R"(COLUMN|COMMENT|COMMIT|COMMITTED|CONNECT|CONNECTION|CONSTRAINT|CONSTRAINTS|CONSTRUCTOR|)"
                     R"(CONTAINS|CONTINUE|CONVERSION|CONVERT|COPY|COUNT|CREATE|CROSS|CUBE|CURRENT|CURRENT_DATE|)"
                     R"(CURRENT_ROLE|CURRENT_TIME|CURRENT_TIMESTAMP|CURRENT_USER|CURSOR|CYCLE|DATA|DATABASE|DAY|)"
                     R"(DEALLOCATE|DECLARE|DEFAULT|DEFAULTS|DEFERRABLE|DEFERRED|DEFINED|DEFINER|DELETE|DELIMITER|)"
                     R"(DESC|DESCRIBE|DISTINCT|DO|DOMAIN|DROP|DYNAMIC|EACH|ELSE|ELSIF|ENCODING|ENCRYPTED|END|ESCAPE|)"
                     R"(EVERY|EXCEPTION|EXCEPT|EXCLUDING|EXCLUSIVE|EXEC|EXECUTE|EXISTING|EXISTS|EXPLAIN|EXTERNAL|)"
                     R"(EXTRACT|FALSE|FETCH|FINAL|FIRST|FOR|FORCE|FOREIGN|FORWARD|FOUND|FREE|FREEZE|FROM|FULL|)"
                     R"(FUNCTION|GENERATED|GET|GLOBAL|GO|GOTO|GRANT|GRANTED|GROUP|GROUPING|HANDLER|HAVING|HOLD|HOST|)"
                     R"(IDENTITY|IF|IGNORE|ILIKE|IMMEDIATE|IMMUTABLE|IMPLICIT|IN|INCLUDING|INCREMENT|INDEX|INHERITS|)"
                     R"(INITIALLY|INNER|INOUT|INPUT|INSENSITIVE|INSERT|INSTEAD|INTERSECT|INTO|INVOKER|IS|ISNULL|)"
                     R"(ISOLATION|ITERATE|JOIN|KEY|LANGUAGE|LARGE|LAST|LATERAL|LEADING|LEFT|LENGTH|LESS|LEVEL|LIKE|)"
                     R"(LIMIT|LISTEN|LOAD|LOCAL|LOCALTIME|LOCALTIMESTAMP|LOCATION|LOCK|LOWER|MAP|MATCH|MAX|MAXVALUE|)"
                     R"(METHOD|MIN|MINUTE|MINVALUE|MOD|MODE|MODIFIES|MODIFY|MONTH|MOVE|NAMES|NATIONAL|NATURAL|NCHAR|)"
                     R"(NEW|NEXT|NO|NONE|NOT|NOTHING|NOTIFY|NOTNULL|NULL|NULLABLE|NULLIF|OBJECT|OF|OFF|OFFSET|OIDS|)"
                     R"(OLD|ON|ONLY|OPEN|OPERATION|OPERATOR|OPTION|OPTIONS|OR|ORDER|ORDINALITY|OUT|OUTER|OUTPUT|)"
                     R"(OVERLAPS|OVERLAY|OVERRIDING|OWNER|PAD|PARAMETER|PARAMETERS|PARTIAL|PERIOD|PLACING|POSITION|)"
                     R"(PRECISION|PREPARE|PRESERVE|PRIMARY|PRIOR|PRIVILEGES|PROCEDURAL|PROCEDURE|PUBLIC|READ|READS|)"
                     R"(RECHECK|RECURSIVE|REF|REFERENCES|REFERENCING|REINDEX|RELATIVE|RENAME|REPEATABLE|REPLACE|RESET|)"
                     R"(RESTART|RESTRICT|RESULT|RETURN|RETURNS|REVOKE|RIGHT|ROLE|ROLLBACK|ROLLUP|ROUTINE|ROW|ROWS|)"
                     R"(RULE|SCALE|SCHEMA|SCOPE|SCROLL|SEARCH|SECOND|SECURITY|SELECT|SELF|SENSITIVE|SERIALIZABLE|)"
                     R"(SESSION|SESSION_USER|SET|SETOF|SETS|SHARE|SHOW|SIMILAR|SIMPLE|SIZE|SOME|SOURCE|SPACE|SQL|)"
                     R"(STABLE|START|STATE|STATEMENT|STATIC|STATISTICS|STDIN|STDOUT|STORAGE|STRICT|STRUCTURE|)"
                     R"(SUBSTRING|SUM|SYMMETRIC|SYSID|SYSTEM|SYSTEM_USER|TABLE|TEMPLATE|TEMPORARY|TERMINATE|THAN|)"
                     R"(THEN|TIME|TIMESTAMP|TO|TOAST|TRAILING|TRANSACTION|TRANSFORM|TRANSLATE|TRANSLATION|TREAT|)"
                     R"(TRIGGER|TRIM|TRUE|TRUNCATE|TRUSTED|TYPE|UNCOMMITTED|UNDER|UNENCRYPTED|UNION|UNIQUE|UNKNOWN|)"
                     R"(UNLISTEN|UNNAMED|UNNEST|UNTIL|UPDATE|UPPER|USAGE|USER|USING|VACUUM|VALID|VALIDATOR|VALUES|)"
                     R"(VARIABLE|VERBOSE|VERSION|VIEW|VOLATILE|WHEN|WHENEVER|WHERE|WITH|WITHOUT|WORK|WRITE|YEAR|)"
                     R"(ZONE)\b)",
                     C::kKeyword),
                   R(R"((?i)(?:ARRAY|BIGINT|BINARY|BIT|BLOB|BOOLEAN|CHAR|CHARACTER|DATE|DEC|DECIMAL|FLOAT|INT|)"
                     R"(INTEGER|INTERVAL|NUMBER|NUMERIC|REAL|SERIAL|SMALLINT|VARCHAR|VARYING|INT8|SERIAL8|TEXT)\b)",
                     C::kNameBuiltin),
                   R(R"([+*/<>=~!@#%^&|`?-])", C::kOperator),
                   R(R"([0-9]+)", C::kNumberInteger),
                   R(R"(')", C::kStringSingle, "sq"),
                   R(R"(")", C::kStringSymbol, "dq"),
                   R(R"((?i)[a-z_][\w$]*)", C::kName),
                   R(R"([;:()\[\],.])", C::kPunctuation),
               }},
              {"comment",
               {R(R"(/\*)", C::kCommentMultiline, "comment"), R(R"(\*/)", C::kCommentMultiline, "#pop"),
                R(R"([^/*]+)", C::kCommentMultiline), R(R"([/*])", C::kCommentMultiline)}},
              {"sq", {R(R"('')", C::kStringSingle), R(R"([^']+)", C::kStringSingle),
                      R(R"(')", C::kStringSingle, "#pop")}},
              {"dq", {R(R"("")", C::kStringSymbol), R(R"([^"]+)", C::kStringSymbol),
                      R(R"(")", C::kStringSymbol, "#pop")}},
          },
  };
}

Lexer::Def BashDef() {
  return {
      .name = "bash",
      .aliases = {"sh", "ksh", "zsh", "shell"},
      .filenames = {"*.sh", "*.ksh", "*.bash", "*.ebuild", "*.eclass", "*.exheres-0", "*.exlib", "*.zsh",
                    ".bashrc", "bashrc", ".bash_*", "bash_*", "zshrc", ".zshrc", ".kshrc", "kshrc", "PKGBUILD"},
      .states =
          {
              {"root", {Include("basic"), R(R"(`)", C::kStringBacktick, "backticks"), Include("data"),
                        Include("interp")}},
              {"interp",
               {R(R"(\$\(\()", C::kKeyword, "math"), R(R"(\$\()", C::kKeyword, "paren"),
                R(R"(\$\{#?)", C::kStringInterpol, "curly"), R(R"(\$[a-zA-Z_]\w*)", C::kNameVariable),
                R(R"(\$(?:\d+|[#$?!_*@-]))", C::kNameVariable), R(R"(\$)", C::kText)}},
              {"basic",
               {
                   G(R"(\b(if|fi|else|while|in|do|done|for|then|return|function|case|select|continue|until|esac|)"
                     R"(elif)(\s*)\b)",
                     {C::kKeyword, C::kWhitespace}),
                   R(R"(\b(?:alias|bg|bind|break|builtin|caller|cd|command|compgen|complete|declare|dirs|disown|)"
                     R"(echo|enable|eval|exec|exit|export|false|fc|fg|getopts|hash|help|history|jobs|kill|let|)"
                     R"(local|logout|popd|printf|pushd|pwd|read|readonly|set|shift|shopt|source|suspend|test|time|)"
                     R"(times|trap|true|type|typeset|ulimit|umask|unalias|unset|wait)\b)",
                     C::kNameBuiltin),
                   R(R"(\A#![^\n]+\n)", C::kCommentHashbang),
                   R(R"(#[^\n]*\n)", C::kCommentSingle),
                   R(R"(\\(?s:.))", C::kStringEscape),
                   G(R"((\b\w+)(\s*)(\+?=))", {C::kNameVariable, C::kWhitespace, C::kOperator}),
                   R(R"([\[\]{}()=])", C::kOperator),
                   R(R"(<<<)", C::kOperator),
                   R(R"(&&|\|\|)", C::kOperator),
               }},
              {"data",
               {
                   R(R"(\$?"(?:\\(?s:.)|[^"\\$])*")", C::kStringDouble),
                   R(R"(")", C::kStringDouble, "string"),
                   R(R"(\$')", C::kStringSingle, "ansi"),
                   R(R"('[^']*')", C::kStringSingle),
                   R(R"([;&|])", C::kPunctuation),
                   R(R"(\s+)", C::kWhitespace),
                   R(R"(\d+\b)", C::kNumber),
                   R(R"([^=\s\[\]{}()$"'`\\<&|;]+)", C::kText),
                   R(R"(<)", C::kText),
               }},
              {"string",
               {R(R"(")", C::kStringDouble, "#pop"), R(R"((?:\\\\|\\[0-7]+|\\(?s:.)|[^"\\$])+)", C::kStringDouble),
                Include("interp")}},
              {"ansi", {R(R"(\\\\|\\[0-7]+|\\(?s:.))", C::kStringSingle), R(R"([^'\\]+)", C::kStringSingle),
                        R(R"(')", C::kStringSingle, "#pop")}},
              {"curly",
               {R(R"(\})", C::kStringInterpol, "#pop"), R(R"(:-)", C::kKeyword), R(R"(\w+)", C::kNameVariable),
                R(R"([^}:"'`$\\]+)", C::kPunctuation), R(R"(:)", C::kPunctuation), Include("root")}},
              {"paren", {R(R"(\))", C::kKeyword, "#pop"), Include("root")}},
              {"math",
               {R(R"(\)\))", C::kKeyword, "#pop"), R(R"([-+*/%^|&]|\*\*|\|\|)", C::kOperator),
                R(R"(\d+#\d+|\d+#|\d+)", C::kNumber), Include("root")}},
              {"backticks", {R(R"(`)", C::kStringBacktick, "#pop"), Include("root")}},
          },
  };
}

// JSON by hand: whether a string is an object key depends on the colon
// after it, which a rule cannot see without reading the string twice.
void TokeniseJson(std::string_view code, Tokens& out) {
  std::size_t i = 0;
  const std::size_t n = code.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto error = [&](std::size_t len) {
    Emit(out, C::kError, code.substr(i, len));
    out.had_error = true;
    i += len;
  };
  while (i < n) {
    const char c = code[i];
    if (is_space(c)) {
      std::size_t j = i;
      while (j < n && is_space(code[j])) ++j;
      Emit(out, C::kWhitespace, code.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n && code[j] != '\n') {
        if (code[j] == '\\' && j + 1 < n) {
          j += 2;
          continue;
        }
        if (code[j] == '"') {
          closed = true;
          ++j;
          break;
        }
        ++j;
      }
      if (!closed) {
        error(j - i);
        continue;
      }
      std::size_t k = j;
      while (k < n && is_space(code[k])) ++k;
      Emit(out, k < n && code[k] == ':' ? C::kNameTag : C::kStringDouble, code.substr(i, j - i));
      i = j;
    } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      bool is_float = false;
      while (j < n && (std::isdigit(static_cast<unsigned char>(code[j])) || code[j] == '-' || code[j] == '+' ||
                       code[j] == '.' || code[j] == 'e' || code[j] == 'E')) {
        if (code[j] == '.' || code[j] == 'e' || code[j] == 'E') is_float = true;
        ++j;
      }
      Emit(out, is_float ? C::kNumberFloat : C::kNumberInteger, code.substr(i, j - i));
      i = j;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      Emit(out, C::kPunctuation, code.substr(i, 1));
      ++i;
    } else if (code.substr(i).starts_with("true") || code.substr(i).starts_with("null")) {
      Emit(out, C::kKeywordConstant, code.substr(i, 4));
      i += 4;
    } else if (code.substr(i).starts_with("false")) {
      Emit(out, C::kKeywordConstant, code.substr(i, 5));
      i += 5;
    } else if (code.substr(i).starts_with("//")) {
      std::size_t j = code.find('\n', i);
      if (j == std::string_view::npos) j = n;
      Emit(out, C::kCommentSingle, code.substr(i, j - i));
      i = j;
    } else if (code.substr(i).starts_with("/*")) {
      std::size_t j = code.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      Emit(out, C::kCommentMultiline, code.substr(i, j - i));
      i = j;
    } else {
      error(std::min(Utf8Length(static_cast<unsigned char>(c)), n - i));
    }
  }
}

Lexer::Def JsonDef() {
  return {
      .name = "json",
      .aliases = {"json-object", "jsonc"},
      .filenames = {"*.json", "Pipfile.lock", "*.jsonc"},
      .custom = TokeniseJson,
  };
}

// YAML in the same shape the usual highlighter gives it: keys as tags,
// quoted scalars as strings, comments; plain scalars (numbers included) stay
// unclassed, since YAML reads them by context.
Lexer::Def YamlDef() {
  return {
      .name = "yaml",
      .aliases = {"yml"},
      .filenames = {"*.yaml", "*.yml"},
      .states =
          {
              {"root",
               {
                   R(R"([ \t]+)", C::kWhitespace),
                   R(R"(\n+)", C::kWhitespace),
                   R(R"(#[^\n]*)", C::kCommentSingle),
                   R(R"((?m)^(?:---|\.\.\.)(?:[ \t]|$))", C::kNameNamespace),
                   R(R"(%[^\n]*)", C::kNameTag),
                   R(R"((?m)-(?:[ \t]|$))", C::kPunctuation),
                   R(R"((?m)[?:](?:[ \t]|$))", C::kPunctuation),
                   R(R"(&[\w-]+)", C::kNameLabel),
                   R(R"(\*[\w-]+)", C::kNameVariable),
                   R(R"(![\w!/.:%-]*)", C::kKeywordType),
                   R(R"([\[\]{},])", C::kPunctuation),
                   G(R"(([|>][-+0-9]*)([ \t]*)(#[^\n]*)?)", {C::kPunctuation, C::kWhitespace, C::kCommentSingle},
                     "block"),
                   G(R"((?m)('(?:[^'\n]|'')*')([ \t]*)(:)([ \t]|$))",
                     {C::kNameTag, C::kWhitespace, C::kPunctuation, C::kWhitespace}),
                   G(R"((?m)("(?:[^"\\\n]|\\.)*")([ \t]*)(:)([ \t]|$))",
                     {C::kNameTag, C::kWhitespace, C::kPunctuation, C::kWhitespace}),
                   R(R"(')", C::kString, "sq"),
                   R(R"(")", C::kString, "dq"),
                   G(R"((?m)([^\s#:,\[\]{}'"!&*|>%@`][^\n:#,\[\]{}]*?)([ \t]*)(:)([ \t]|$))",
                     {C::kNameTag, C::kWhitespace, C::kPunctuation, C::kWhitespace}),
                   R(R"([^\s,\[\]{}](?:[^\n,\[\]{} \t]|[ \t]+[^\n#,\[\]{} \t])*)", C::kLiteral),
               }},
              {"sq", {R(R"('')", C::kString), R(R"([^']+)", C::kString), R(R"(')", C::kString, "#pop")}},
              {"dq", {R(R"(\\(?s:.))", C::kString), R(R"([^"\\]+)", C::kString), R(R"(")", C::kString, "#pop")}},
              {"block", {R(R"(\n(?:[ \t]+[^\n]*\n?|\n)*)", C::kLiteral, "#pop"), Default("#pop")}},
          },
  };
}

Lexer::Def HtmlDef() {
  return {
      .name = "html",
      .aliases = {"htm", "xhtml"},
      .filenames = {"*.html", "*.htm", "*.xhtml", "*.xslt"},
      .states =
          {
              {"root",
               {
                   R(R"([^<&]+)", C::kText),
                   R(R"(&[^\s;&<]*;)", C::kNameEntity),
                   R(R"(<!\[CDATA\[)", C::kCommentPreproc, "cdata"),
                   R(R"(<!--)", C::kCommentMultiline, "comment"),
                   R(R"(<\?)", C::kCommentPreproc, "pi"),
                   R(R"(<!)", C::kCommentPreproc, "decl"),
                   G(R"((?i)(<)(\s*)(script)(\s*))", {C::kPunctuation, C::kText, C::kNameTag, C::kText},
                     "script tag"),
                   G(R"((?i)(<)(\s*)(style)(\s*))", {C::kPunctuation, C::kText, C::kNameTag, C::kText},
                     "style tag"),
                   G(R"((<)(\s*)([\w:.-]+))", {C::kPunctuation, C::kText, C::kNameTag}, "tag"),
                   G(R"((<)(\s*)(/)(\s*)([\w:.-]+)(\s*)(>))",
                     {C::kPunctuation, C::kText, C::kPunctuation, C::kText, C::kNameTag, C::kText, C::kPunctuation}),
               }},
              {"tag",
               {
                   R(R"(\s+)", C::kText),
                   G(R"(([\w:-]+\s*)(=)(\s*))", {C::kNameAttribute, C::kOperator, C::kText}, "attr"),
                   R(R"([\w:-]+)", C::kNameAttribute),
                   G(R"((/?)(\s*)(>))", {C::kPunctuation, C::kText, C::kPunctuation}, "#pop"),
               }},
              {"attr",
               {R(R"(")", C::kString, "#pop attr_dq"), R(R"(')", C::kString, "#pop attr_sq"),
                R(R"([^\s>]+)", C::kString, "#pop")}},
              {"attr_dq", {R(R"([^"]+)", C::kString), R(R"(")", C::kString, "#pop")}},
              {"attr_sq", {R(R"([^']+)", C::kString), R(R"(')", C::kString, "#pop")}},
              {"comment",
               {R(R"(-->)", C::kCommentMultiline, "#pop"), R(R"([^-]+)", C::kCommentMultiline),
                R(R"(-)", C::kCommentMultiline)}},
              {"cdata",
               {R(R"(\]\]>)", C::kCommentPreproc, "#pop"), R(R"([^\]]+)", C::kCommentPreproc),
                R(R"(\])", C::kCommentPreproc)}},
              {"pi", {R(R"(\?>)", C::kCommentPreproc, "#pop"), R(R"([^?]+)", C::kCommentPreproc),
                      R(R"(\?)", C::kCommentPreproc)}},
              {"decl", {R(R"(>)", C::kCommentPreproc, "#pop"), R(R"([^>]+)", C::kCommentPreproc)}},
              // Script and style bodies are left as text up to their end tag.
              {"script",
               {G(R"((?i)(<)(\s*)(/)(\s*)(script)(\s*)(>))",
                  {C::kPunctuation, C::kText, C::kPunctuation, C::kText, C::kNameTag, C::kText, C::kPunctuation},
                  "#pop"),
                R(R"([^<]+)", C::kOther), R(R"(<)", C::kOther)}},
              {"style",
               {G(R"((?i)(<)(\s*)(/)(\s*)(style)(\s*)(>))",
                  {C::kPunctuation, C::kText, C::kPunctuation, C::kText, C::kNameTag, C::kText, C::kPunctuation},
                  "#pop"),
                R(R"([^<]+)", C::kOther), R(R"(<)", C::kOther)}},
          },
  };
}

// INI with sections, comments and key = value lines; a line of other text
// is not INI, so detection does not take every text for it.
Lexer::Def IniDef() {
  return {
      .name = "ini",
      .aliases = {"cfg", "dosini"},
      .filenames = {"*.ini", "*.cfg", "*.inf", ".editorconfig", "*.service", "*.socket", "*.device", "*.mount",
                    "*.automount", "*.swap", "*.target", "*.path", "*.timer", "*.slice", "*.scope"},
      .states =
          {
              {"root",
               {
                   R(R"(\s+)", C::kWhitespace),
                   R(R"([;#][^\n]*)", C::kCommentSingle),
                   G(R"((?m)(\[[^\n]*?\])([ \t]*)$)", {C::kKeyword, C::kWhitespace}),
                   G(R"(([^=:\n]*?)([ \t]*)([=:])([ \t]*)([^;#\n]*)(\\)(\s+))",
                     {C::kNameAttribute, C::kWhitespace, C::kOperator, C::kWhitespace, C::kString, C::kText,
                      C::kWhitespace},
                     "value"),
                   G(R"(([^=:\n]*?)([ \t]*)([=:])([ \t]*)([^ ;#\n]*(?: +[^ ;#\n]+)*))",
                     {C::kNameAttribute, C::kWhitespace, C::kOperator, C::kWhitespace, C::kString}),
                   R(R"([^\n]+)", C::kError),
               }},
              {"value",
               {R(R"(\s+)", C::kWhitespace),
                G(R"(([ \t]*)([^\n]*)(\\)([ \t]*))", {C::kWhitespace, C::kString, C::kText, C::kWhitespace}),
                R(R"([^\n]*)", C::kString, "#pop")}},
          },
  };
}

// Text that asks not to be highlighted ("text", "plain").
Lexer::Def PlainTextDef() {
  return {
      .name = "plaintext",
      .aliases = {"text", "txt", "plain", "no-highlight", "nohighlight"},
      .filenames = {"*.txt"},
      .states = {{"root", {R(R"((?s).+)", C::kText)}}},
  };
}

// Unified and context diffs, line by line.
Lexer::Def DiffDef() {
  return {
      .name = "diff",
      .aliases = {"udiff", "patch"},
      .filenames = {"*.diff", "*.patch"},
      .states =
          {
              {"root",
               {
                   G(R"((?m)^( [^\n]*)(\n|$))", {C::kText, C::kWhitespace}),
                   G(R"((?m)^(![^\n]*|---[^\n]*)(\n|$))", {C::kGenericStrong, C::kWhitespace}),
                   G(R"((?m)^((?:< |-)[^\n]*)(\n|$))", {C::kGenericDeleted, C::kWhitespace}),
                   G(R"((?m)^((?:> |\+)[^\n]*)(\n|$))", {C::kGenericInserted, C::kWhitespace}),
                   G(R"((?m)^(@[^\n]*|\d(?:,\d+)?[acd]\d+(?:,\d+)?)(\n|$))", {C::kGenericSubheading, C::kWhitespace}),
                   G(R"((?m)^((?:[Ii]ndex|diff)[^\n]*)(\n|$))", {C::kGenericHeading, C::kWhitespace}),
                   G(R"((?m)^(=[^\n]*)(\n|$))", {C::kGenericHeading, C::kWhitespace}),
                   G(R"(([^\n]*)(\n))", {C::kText, C::kWhitespace}),
                   R(R"([^\n]+)", C::kText),
               }},
          },
  };
}

}  // namespace

Highlighter::Highlighter() {
  // The fallbacks first and in their order; then the lexers that are only
  // asked for by name.
  for (auto def : {GoDef(), JavaScriptDef(), TypeScriptDef(), PythonDef(), SqlDef(), BashDef(), JsonDef(), YamlDef(),
                   HtmlDef(), IniDef()}) {
    lexers_.push_back(std::make_unique<Lexer>(def));
    fallbacks_.push_back(lexers_.back().get());
  }
  for (auto def : {PlainTextDef(), DiffDef()}) lexers_.push_back(std::make_unique<Lexer>(def));
}

Highlighter::~Highlighter() = default;

const Highlighter& Highlighter::Default() {
  static const Highlighter* h = new Highlighter();  // never destroyed: used until exit
  return *h;
}

const Lexer* Highlighter::Lookup(std::string_view language) const {
  if (language.empty()) return nullptr;
  for (const auto& l : lexers_) {
    if (l->Matches(language)) return l.get();
  }
  return nullptr;
}

const Lexer* Highlighter::Detect(std::string_view code) const {
  for (const Lexer* l : fallbacks_) {
    Tokens t = l->Tokenise(code);
    if (t.had_error) continue;
    for (const auto& tok : t.tokens) {
      if (!ClassFor(tok.cat).empty()) return l;
    }
  }
  return nullptr;
}

Highlighter::Result Highlighter::Highlight(std::string_view code, std::string_view language) const {
  Result r;
  const Lexer* lexer = Lookup(language);
  if (lexer == nullptr) lexer = Detect(code);
  if (lexer == nullptr) {
    r.html = Escape(code);
    return r;
  }
  r.label = std::string(language);
  Tokens t = lexer->Tokenise(code);
  r.html.reserve(code.size() * 2);
  for (const auto& tok : t.tokens) {
    const auto cls = ClassFor(tok.cat);
    if (cls.empty()) {
      AppendEscaped(r.html, tok.text);
      continue;
    }
    r.html.append("<span class=\"").append(cls).append("\">");
    AppendEscaped(r.html, tok.text);
    r.html.append("</span>");
  }
  return r;
}

}  // namespace mdrender::internal
