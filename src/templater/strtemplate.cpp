#include "templater/strtemplate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/hex.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace templater {

using global::Error;
using global::Errorf;
using global::FmtArg;
using global::FormatFloatV;
using global::Quote;
using global::Result;
using global::Sprintf;

namespace {

using json = nlohmann::json;

constexpr std::string_view kName = "stringTemplate";

// Failures travel as exceptions inside this file only; StringTemplate turns
// them into errors.
struct ParseError {
  std::size_t pos;
  std::string msg;
};
struct ExecError {
  std::size_t pos;
  std::string context;
  std::string msg;
};
// An error of an invoked template, already in its final form.
struct FinalError {
  std::string text;
};
struct BreakSignal {};
struct ContinueSignal {};

// ---- lexing ----

// clang-format off
enum class Tk {
  kField, kDot, kVar, kIdent, kString, kNumber, kBool, kNil,
  kLParen, kRParen, kPipe, kDeclare, kAssign, kComma,
};
// clang-format on

struct Token {
  Tk kind;
  std::string text;                // identifier, variable name ("$x"), decoded string, number text
  std::vector<std::string> chain;  // field names after a field or variable
  std::size_t pos = 0, end = 0;
  bool space_before = false;
};

// One piece of the template: literal text or the tokens of one action.
struct Item {
  bool action = false;
  std::string text;
  std::vector<Token> tokens;
  std::size_t pos = 0;
  bool comment = false;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Item> Run() {
    std::vector<Item> items;
    std::size_t i = 0;
    bool trim_next = false;
    while (i <= src_.size()) {
      const std::size_t open = src_.find("{{", i);
      std::string_view text = src_.substr(i, (open == std::string_view::npos ? src_.size() : open) - i);
      if (trim_next) text = TrimLeft(text);
      std::size_t content = 0;
      if (open != std::string_view::npos) {
        content = open + 2;
        if (content + 1 < src_.size() && src_[content] == '-' && IsSpace(src_[content + 1])) {
          text = TrimRight(text);
          content += 1;
        }
      }
      if (!text.empty()) items.push_back(Item{false, std::string(text), {}, i});
      if (open == std::string_view::npos) break;
      Item action{true, "", {}, open};
      i = LexAction(content, action.tokens, trim_next, action.comment);
      items.push_back(std::move(action));
    }
    return items;
  }

 private:
  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return s;
  }
  static std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  // Lexes tokens from `k` to the closing delimiter; returns the position after it.
  std::size_t LexAction(std::size_t k, std::vector<Token>& out, bool& trim_right, bool& comment) {
    bool space = false;
    bool first = true;
    for (;;) {
      const std::size_t before = k;
      while (k < src_.size() && IsSpace(src_[k])) ++k;
      space = k > before || (first && space);
      if (k >= src_.size()) throw ParseError{src_.size(), "unclosed action"};
      if (src_.compare(k, 2, "}}") == 0) {
        trim_right = false;
        return k + 2;
      }
      if (space && src_.compare(k, 3, "-}}") == 0) {
        trim_right = true;
        return k + 3;
      }
      if (first && src_.compare(k, 2, "/*") == 0) {
        const std::size_t close = src_.find("*/", k + 2);
        if (close == std::string_view::npos) throw ParseError{src_.size(), "unclosed comment"};
        k = close + 2;
        first = false;
        comment = true;
        continue;
      }
      first = false;
      Token t = LexToken(k);
      t.space_before = space;
      k = t.end;
      out.push_back(std::move(t));
    }
  }

  std::vector<std::string> Chain(std::size_t& k) {
    std::vector<std::string> chain;
    while (k + 1 < src_.size() && src_[k] == '.' && IsIdentStart(src_[k + 1])) {
      std::size_t e = k + 1;
      while (e < src_.size() && IsIdentChar(src_[e])) ++e;
      chain.emplace_back(src_.substr(k + 1, e - k - 1));
      k = e;
    }
    return chain;
  }

  Token LexToken(std::size_t k) {
    Token t;
    t.pos = k;
    const char c = src_[k];
    auto single = [&](Tk kind, std::size_t len) {
      t.kind = kind;
      t.text = std::string(src_.substr(k, len));
      t.end = k + len;
      return t;
    };
    if (c == '(') return single(Tk::kLParen, 1);
    if (c == ')') return single(Tk::kRParen, 1);
    if (c == '|') return single(Tk::kPipe, 1);
    if (c == ',') return single(Tk::kComma, 1);
    if (c == '=') return single(Tk::kAssign, 1);
    if (c == ':' && src_.compare(k, 2, ":=") == 0) return single(Tk::kDeclare, 2);
    if (c == '"') return LexQuoted(k);
    if (c == '`') {
      const std::size_t close = src_.find('`', k + 1);
      if (close == std::string_view::npos) throw ParseError{k, "unterminated raw quoted string"};
      t.kind = Tk::kString;
      t.text = std::string(src_.substr(k + 1, close - k - 1));
      t.end = close + 1;
      return t;
    }
    if (c == '.' && k + 1 < src_.size() && IsIdentStart(src_[k + 1])) {
      std::size_t e = k;
      t.kind = Tk::kField;
      t.chain = Chain(e);
      t.end = e;
      return t;
    }
    if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && k + 1 < src_.size() && IsDigit(src_[k + 1]))) {
      std::size_t e = k + 1;
      while (e < src_.size() &&
             (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '.' || src_[e] == '_' ||
              ((src_[e] == '-' || src_[e] == '+') && (src_[e - 1] == 'e' || src_[e - 1] == 'E')))) {
        ++e;
      }
      return single(Tk::kNumber, e - k);
    }
    if (c == '.') return single(Tk::kDot, 1);
    if (c == '$') {
      std::size_t e = k + 1;
      while (e < src_.size() && IsIdentChar(src_[e])) ++e;
      t.kind = Tk::kVar;
      t.text = std::string(src_.substr(k, e - k));
      t.chain = Chain(e);
      t.end = e;
      return t;
    }
    if (IsIdentStart(c)) {
      std::size_t e = k;
      while (e < src_.size() && IsIdentChar(src_[e])) ++e;
      Token id = single(Tk::kIdent, e - k);
      if (id.text == "true" || id.text == "false") id.kind = Tk::kBool;
      if (id.text == "nil") id.kind = Tk::kNil;
      return id;
    }
    throw ParseError{k, Sprintf("bad character U+%04X '%c'", static_cast<unsigned char>(c), c)};
  }

  Token LexQuoted(std::size_t k) {
    Token t;
    t.kind = Tk::kString;
    t.pos = k;
    std::size_t e = k + 1;
    for (;;) {
      if (e >= src_.size() || src_[e] == '\n') throw ParseError{k, "unterminated quoted string"};
      const char c = src_[e];
      if (c == '"') break;
      if (c != '\\') {
        t.text += c;
        ++e;
        continue;
      }
      if (e + 1 >= src_.size()) throw ParseError{k, "unterminated quoted string"};
      const char esc = src_[e + 1];
      e += 2;
      switch (esc) {
        case 'n':
          t.text += '\n';
          break;
        case 't':
          t.text += '\t';
          break;
        case 'r':
          t.text += '\r';
          break;
        case 'a':
          t.text += '\a';
          break;
        case 'b':
          t.text += '\b';
          break;
        case 'f':
          t.text += '\f';
          break;
        case 'v':
          t.text += '\v';
          break;
        case '\\':
          t.text += '\\';
          break;
        case '"':
          t.text += '"';
          break;
        case '\'':
          t.text += '\'';
          break;
        case 'x': {
          const unsigned byte = HexDigits(e, 2, k);
          e += 2;
          t.text += static_cast<char>(byte);
          break;
        }
        case 'u': {
          const unsigned cp = HexDigits(e, 4, k);
          e += 4;
          // A surrogate half is no character and has no UTF-8 form.
          if (cp >= 0xD800 && cp <= 0xDFFF) throw ParseError{k, "invalid syntax"};
          if (cp < 0x80) {
            t.text += static_cast<char>(cp);
          } else if (cp < 0x800) {
            t.text += static_cast<char>(0xC0 | (cp >> 6));
            t.text += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            t.text += static_cast<char>(0xE0 | (cp >> 12));
            t.text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            t.text += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          throw ParseError{k, "invalid syntax"};
      }
    }
    t.end = e + 1;
    return t;
  }

  // The value of exactly `n` hex digits at `at`; anything else there (a
  // sign, a blank, the closing quote, the end of the text) is a syntax error
  // of the string starting at `quote`.
  unsigned HexDigits(std::size_t at, std::size_t n, std::size_t quote) const {
    if (at + n > src_.size()) throw ParseError{quote, "invalid syntax"};
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      const int d = crypto::HexDigitValue(src_[i]);
      if (d < 0) throw ParseError{quote, "invalid syntax"};
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::string_view src_;
};

// ---- the tree ----

struct Pipe;

struct Arg {
  enum class Kind { kDot, kField, kVar, kString, kNumber, kBool, kNil, kFunc, kPipe } kind;
  std::string name;                // variable or function name
  std::vector<std::string> chain;  // fields read after the value
  json literal;
  std::shared_ptr<Pipe> pipe;
  std::size_t pos = 0, end = 0;
};

struct Cmd {
  std::vector<Arg> args;
  std::size_t pos = 0, end = 0;
};

struct Pipe {
  std::vector<std::string> decls;
  bool declare = false;  // := rather than =
  std::vector<Cmd> cmds;
  std::size_t pos = 0;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kBreak, kContinue, kTemplate } kind;
  std::string text;  // literal text; the invoked name of {{template}}
  Pipe pipe;
  std::vector<Node> list, else_list;
  std::size_t pos = 0;
  bool has_pipe = false;  // {{template "name" pipeline}}
};

const std::set<std::string, std::less<>> kFunctions = {"and", "or", "not", "eq",    "ne",    "lt",     "le",
                                                       "gt",  "ge", "len", "index", "print", "printf", "println"};

class Parser {
 public:
  Parser(std::string_view src, std::vector<Item> items, const TemplateFuncMap* funcs = nullptr,
         bool allow_template = false)
      : src_(src), items_(std::move(items)), funcs_(funcs), allow_template_(allow_template) {}

  std::vector<Node> Run() {
    vars_.push_back("$");
    Terminator term;
    std::vector<Node> list = ParseList(term);
    if (term.kind != Terminator::kEOF) {
      throw ParseError{term.pos, term.kind == Terminator::kEnd ? "unexpected {{end}}" : "unexpected {{else}}"};
    }
    return list;
  }

 private:
  struct Terminator {
    enum Kind { kEOF, kEnd, kElse } kind = kEOF;
    std::vector<Token> rest;  // tokens after "else"
    std::size_t pos = 0;
  };

  using Span = std::pair<const Token*, const Token*>;

  std::vector<Node> ParseList(Terminator& term) {
    std::vector<Node> list;
    while (next_ < items_.size()) {
      const Item& item = items_[next_++];
      if (!item.action) {
        list.push_back(Node{Node::Kind::kText, item.text, {}, {}, {}, item.pos});
        continue;
      }
      if (item.tokens.empty()) {
        if (item.comment) continue;
        throw ParseError{item.pos, "missing value for command"};
      }
      const Token& head = item.tokens.front();
      const Span rest{item.tokens.data() + 1, item.tokens.data() + item.tokens.size()};
      if (head.kind == Tk::kIdent) {
        if (head.text == "end") {
          if (rest.first != rest.second)
            throw ParseError{rest.first->pos, "unexpected " + Describe(*rest.first) + " in end"};
          term = {Terminator::kEnd, {}, head.pos};
          return list;
        }
        if (head.text == "else") {
          term = {Terminator::kElse, std::vector<Token>(rest.first, rest.second), head.pos};
          return list;
        }
        if (head.text == "if" || head.text == "with" || head.text == "range") {
          list.push_back(ParseControl(head, rest));
          continue;
        }
        if (head.text == "break" || head.text == "continue") {
          if (range_depth_ == 0) throw ParseError{head.pos, "{{" + head.text + "}} outside {{range}}"};
          if (rest.first != rest.second)
            throw ParseError{head.pos, "unexpected " + Describe(*rest.first) + " in " + head.text};
          list.push_back(
              Node{head.text == "break" ? Node::Kind::kBreak : Node::Kind::kContinue, "", {}, {}, {}, head.pos});
          continue;
        }
        if (head.text == "template" && allow_template_) {
          list.push_back(ParseTemplate(head, rest));
          continue;
        }
        if (head.text == "define" || head.text == "template" || head.text == "block") {
          throw ParseError{head.pos, "{{" + head.text + "}} is not supported"};
        }
      }
      Node n{Node::Kind::kAction,
             "",
             ParsePipe({item.tokens.data(), item.tokens.data() + item.tokens.size()}, "command", false),
             {},
             {},
             item.pos};
      list.push_back(std::move(n));
    }
    term = {Terminator::kEOF, {}, src_.size()};
    return list;
  }

  // {{template "name"}} or {{template "name" pipeline}}.
  Node ParseTemplate(const Token& head, Span rest) {
    if (rest.first == rest.second || rest.first->kind != Tk::kString) {
      const Token& at = rest.first == rest.second ? head : *rest.first;
      throw ParseError{at.pos, "unexpected " + (rest.first == rest.second ? std::string("end of action")
                                                                         : Describe(at)) + " in template clause"};
    }
    // Positioned at the name, as errors about the invocation point there.
    Node n{Node::Kind::kTemplate, rest.first->text, {}, {}, {}, rest.first->pos};
    ++rest.first;
    if (rest.first != rest.second) {
      n.pipe = ParsePipe(rest, "template clause", false);
      n.has_pipe = true;
    }
    return n;
  }

  bool IsFunction(std::string_view name) const {
    return kFunctions.contains(name) || (funcs_ != nullptr && funcs_->contains(name));
  }

  // Templates come from users; bound the nesting so that parsing and
  // execution cannot exhaust the stack.
  struct DepthGuard {
    DepthGuard(int& depth, std::size_t pos) : depth_(depth) {
      if (++depth_ > kMaxDepth) throw ParseError{pos, "max expression depth exceeded"};
    }
    ~DepthGuard() { --depth_; }
    int& depth_;
  };
  static constexpr int kMaxDepth = 200;

  Node ParseControl(const Token& head, Span rest) {
    DepthGuard guard(depth_, head.pos);
    const Node::Kind kind = head.text == "if"     ? Node::Kind::kIf
                            : head.text == "with" ? Node::Kind::kWith
                                                  : Node::Kind::kRange;
    const std::size_t scope = vars_.size();
    Node n{kind, "", ParsePipe(rest, head.text, kind == Node::Kind::kRange), {}, {}, head.pos};
    if (kind == Node::Kind::kRange) ++range_depth_;
    Terminator term;
    n.list = ParseList(term);
    if (kind == Node::Kind::kRange) --range_depth_;
    if (term.kind == Terminator::kEOF) throw ParseError{src_.size(), "unexpected EOF"};
    if (term.kind == Terminator::kElse) {
      if (!term.rest.empty()) {
        // "else if" / "else with": a nested control that shares our {{end}}.
        const Token& inner = term.rest.front();
        if (inner.kind != Tk::kIdent || (inner.text != "if" && inner.text != "with") || kind == Node::Kind::kRange ||
            inner.text != head.text) {
          throw ParseError{inner.pos, "unexpected " + Describe(inner) + " in else"};
        }
        const std::vector<Token> tokens = std::move(term.rest);
        n.else_list.push_back(ParseControl(inner, {tokens.data() + 1, tokens.data() + tokens.size()}));
      } else {
        Terminator end;
        n.else_list = ParseList(end);
        if (end.kind == Terminator::kEOF) throw ParseError{src_.size(), "unexpected EOF"};
        if (end.kind == Terminator::kElse) throw ParseError{end.pos, "expected end; found {{else}}"};
      }
    }
    vars_.resize(scope);
    return n;
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tk::kString:
        return "quoted string";
      case Tk::kNumber:
        return "number";
      case Tk::kLParen:
        return "\"(\"";
      case Tk::kRParen:
        return "\")\"";
      case Tk::kPipe:
        return "\"|\"";
      case Tk::kComma:
        return "\",\"";
      case Tk::kDeclare:
        return "\":=\"";
      case Tk::kAssign:
        return "\"=\"";
      default:
        return "<" + std::string(t.text.empty() ? "." : t.text) + ">";
    }
  }

  Pipe ParsePipe(Span s, std::string_view context, bool two_vars) {
    Pipe p;
    p.pos = s.first != s.second ? s.first->pos : 0;
    const std::ptrdiff_t n = s.second - s.first;
    auto is_plain_var = [](const Token& t) { return t.kind == Tk::kVar && t.chain.empty(); };
    if (n >= 2 && is_plain_var(s.first[0]) && (s.first[1].kind == Tk::kDeclare || s.first[1].kind == Tk::kAssign)) {
      p.decls = {s.first[0].text};
      p.declare = s.first[1].kind == Tk::kDeclare;
      s.first += 2;
    } else if (two_vars && n >= 4 && is_plain_var(s.first[0]) && s.first[1].kind == Tk::kComma &&
               is_plain_var(s.first[2]) && (s.first[3].kind == Tk::kDeclare || s.first[3].kind == Tk::kAssign)) {
      p.decls = {s.first[0].text, s.first[2].text};
      p.declare = s.first[3].kind == Tk::kDeclare;
      s.first += 4;
    }
    if (!p.declare) {
      for (const auto& d : p.decls) CheckVar(d, p.pos);
    }
    if (s.first == s.second) throw ParseError{p.pos, "missing value for " + std::string(context)};
    while (s.first != s.second) {
      Cmd c;
      c.pos = s.first->pos;
      while (s.first != s.second && s.first->kind != Tk::kPipe) c.args.push_back(ParseOperand(s));
      if (c.args.empty()) throw ParseError{c.pos, "missing value for command"};
      c.end = c.args.back().end;
      p.cmds.push_back(std::move(c));
      if (s.first != s.second) {
        ++s.first;  // "|"
        if (s.first == s.second) throw ParseError{(s.first - 1)->pos, "missing value for command"};
      }
    }
    // Declared names become visible after the pipeline.
    if (p.declare) vars_.insert(vars_.end(), p.decls.begin(), p.decls.end());
    return p;
  }

  void CheckVar(const std::string& name, std::size_t pos) const {
    if (std::find(vars_.begin(), vars_.end(), name) == vars_.end()) {
      throw ParseError{pos, "undefined variable " + Quote(name)};
    }
  }

  Arg ParseOperand(Span& s) {
    const Token& t = *s.first++;
    Arg a{};
    a.pos = t.pos;
    a.end = t.end;
    switch (t.kind) {
      case Tk::kField:
        a.kind = Arg::Kind::kField;
        a.chain = t.chain;
        return a;
      case Tk::kDot:
        a.kind = Arg::Kind::kDot;
        break;
      case Tk::kVar:
        CheckVar(t.text, t.pos);
        a.kind = Arg::Kind::kVar;
        a.name = t.text;
        a.chain = t.chain;
        return a;
      case Tk::kString:
        a.kind = Arg::Kind::kString;
        a.literal = t.text;
        return a;
      case Tk::kNumber:
        a.kind = Arg::Kind::kNumber;
        a.literal = ParseNumber(t);
        return a;
      case Tk::kBool:
        a.kind = Arg::Kind::kBool;
        a.literal = t.text == "true";
        return a;
      case Tk::kNil:
        a.kind = Arg::Kind::kNil;
        return a;
      case Tk::kIdent:
        if (!IsFunction(t.text)) throw ParseError{t.pos, "function " + Quote(t.text) + " not defined"};
        a.kind = Arg::Kind::kFunc;
        a.name = t.text;
        return a;
      case Tk::kLParen: {
        DepthGuard guard(depth_, t.pos);
        const Token* close = s.first;
        int depth = 1;
        for (; close != s.second; ++close) {
          if (close->kind == Tk::kLParen) ++depth;
          if (close->kind == Tk::kRParen && --depth == 0) break;
        }
        if (close == s.second) throw ParseError{t.pos, "unclosed left paren"};
        a.kind = Arg::Kind::kPipe;
        a.pipe = std::make_shared<Pipe>(ParsePipe({s.first, close}, "parenthesized pipeline", false));
        s.first = close + 1;
        a.end = close->end;
        // "(...).field"
        if (s.first != s.second && s.first->kind == Tk::kField && !s.first->space_before) {
          a.chain = s.first->chain;
          a.end = s.first->end;
          ++s.first;
        }
        return a;
      }
      default:
        throw ParseError{t.pos, "unexpected " + Describe(t) + " in operand"};
    }
    // A dot may be followed by nothing else.
    return a;
  }

  static json ParseNumber(const Token& t) {
    const std::string& s = t.text;
    try {
      std::size_t used = 0;
      const bool is_float = s.find_first_of(".eE") != std::string::npos && s.find("0x") == std::string::npos;
      if (!is_float) {
        const long long v = std::stoll(s, &used, 0);
        if (used == s.size()) return static_cast<std::int64_t>(v);
      } else {
        const double v = std::stod(s, &used);
        if (used == s.size()) return v;
      }
    } catch (const std::exception&) {
    }
    throw ParseError{t.pos, "bad number syntax: " + Quote(s)};
  }

  std::string_view src_;
  std::vector<Item> items_;
  const TemplateFuncMap* funcs_ = nullptr;
  bool allow_template_ = false;
  std::size_t next_ = 0;
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
};

// ---- values ----

// A value refers to JSON that lives as long as it does: a node of the data
// (or of a literal of the tree), which outlive the execution, or a value a
// function made, which the pointer owns. A node inside a made value shares
// its ownership. Reading a field or an element copies nothing. An empty
// pointer is "no value" (a missing key); a JSON null is a nil value.
using Value = std::shared_ptr<const json>;

// A value the execution made.
Value Own(json j) { return std::make_shared<const json>(std::move(j)); }
// A node of JSON that outlives the execution.
Value Ref(const json& j) { return Value(Value(), &j); }
// A node inside `parent`, kept alive with it.
Value Sub(const Value& parent, const json& node) { return Value(parent, &node); }

const json kNil = nullptr;

std::string TypeOf(const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
      return "int";
    case json::value_t::number_unsigned:
      return "uint";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    default:
      return "interface {}";
  }
}

void PrintJSON(std::string& out, const json& j, bool top) {
  switch (j.type()) {
    case json::value_t::null:
      out += top ? "<no value>" : "<nil>";
      break;
    case json::value_t::string:
      out += j.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      out += FormatFloatV(j.get<double>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        PrintJSON(out, e, false);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // nlohmann keeps object keys sorted
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        PrintJSON(out, v, false);
      }
      out += ']';
      break;
    }
    default:
      out += "<nil>";
      break;
  }
}

void Print(std::string& out, const Value& v) {
  if (!v) {
    out += "<no value>";
    return;
  }
  PrintJSON(out, *v, true);
}

std::string ToText(const Value& v) {
  std::string s;
  Print(s, v);
  return s;
}

bool IsTrue(const Value& v) {
  if (!v) return false;
  const json& j = *v;
  switch (j.type()) {
    case json::value_t::boolean:
      return j.get<bool>();
    case json::value_t::number_integer:
      return j.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return j.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return j.get<double>() != 0;
    case json::value_t::string:
      return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !j.empty();
    default:
      return false;
  }
}

// ---- functions ----

enum class Kind { kInvalid, kBool, kNumber, kString, kOther };

Kind KindOf(const Value& v) {
  if (!v || v->is_null()) return Kind::kInvalid;
  if (v->is_boolean()) return Kind::kBool;
  if (v->is_number()) return Kind::kNumber;
  if (v->is_string()) return Kind::kString;
  return Kind::kOther;
}

// Integers compare exactly; a float on either side compares as float.
int CompareNumbers(const json& a, const json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    const auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Mixed signedness: an unsigned above INT64_MAX is bigger than any signed.
  if (a.is_number_unsigned() && a.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 1;
  if (b.is_number_unsigned() && b.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  const auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool Eq(const Value& a, const Value& b) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  if (ka == Kind::kOther || kb == Kind::kOther) throw std::runtime_error("non-comparable types");
  if (ka != kb) {
    if (ka != Kind::kInvalid && kb != Kind::kInvalid) throw std::runtime_error("incompatible types for comparison");
    return false;
  }
  switch (ka) {
    case Kind::kInvalid:
      return true;
    case Kind::kNumber:
      return CompareNumbers(*a, *b) == 0;
    default:
      return *a == *b;
  }
}

bool Less(const Value& a, const Value& b) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  if (ka == Kind::kInvalid || ka == Kind::kOther || kb == Kind::kInvalid || kb == Kind::kOther) {
    throw std::runtime_error("invalid type for comparison");
  }
  if (ka != kb) throw std::runtime_error("incompatible types for comparison");
  switch (ka) {
    case Kind::kNumber:
      return CompareNumbers(*a, *b) < 0;
    case Kind::kString:
      return a->get_ref<const std::string&>() < b->get_ref<const std::string&>();
    default:
      throw std::runtime_error("invalid type for comparison");
  }
}

// The widest width and the longest precision a printf verb of a template
// may ask for. The formatter pads and rounds to whatever a verb says, so
// "%2000000000d" would allocate two gigabytes; templates come from outside.
constexpr std::size_t kMaxVerbNumber = 1000;

// Fails the call when a verb of `format` has a width or precision above
// kMaxVerbNumber. A verb the formatter does not know prints a %!x(...) mark
// in the output, which costs no more than the verb; an oversized number is
// refused instead, as clamping it would print something other than what the
// template says. Reads verbs as the formatter does: '%', flags, width,
// '.' and precision, the verb letter.
void CheckVerbNumbers(std::string_view format) {
  auto number = [&](std::size_t& i, const char* what) {
    const std::size_t start = i;
    while (i < format.size() && IsDigit(format[i])) ++i;
    const std::string_view digits = format.substr(start, i - start);
    std::size_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::size_t>(c - '0');
      if (value > kMaxVerbNumber) {
        throw std::runtime_error(Sprintf("%s %s is more than %d", what, digits, kMaxVerbNumber));
      }
    }
  };
  for (std::size_t i = 0; i < format.size();) {
    if (format[i++] != '%') continue;
    while (i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos) ++i;
    number(i, "width");
    if (i < format.size() && format[i] == '.') number(++i, "precision");
    ++i;  // the verb, '%' included
  }
}

// printf's arguments keep their types so the verbs behave as in messages.
std::string Printf(const std::vector<Value>& args) {
  if (!args[0] || !args[0]->is_string()) {
    throw std::runtime_error("wrong type for value; expected string; got " +
                             (args[0] ? TypeOf(*args[0]) : std::string("interface {}")));
  }
  CheckVerbNumbers(args[0]->get_ref<const std::string&>());
  struct Slot {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    bool b = false;
    std::string s;
    std::vector<std::string> list;
    std::map<std::string, std::string> map;
    std::optional<std::string> nil;  // an empty optional prints <nil>
  };
  std::vector<Slot> slots(args.size() - 1);
  std::vector<FmtArg> fmt_args;
  fmt_args.reserve(slots.size());
  for (std::size_t i = 1; i < args.size(); ++i) {
    Slot& slot = slots[i - 1];
    const Value& v = args[i];
    if (!v || v->is_null()) {
      fmt_args.emplace_back(slot.nil);
    } else if (v->is_boolean()) {
      slot.b = v->get<bool>();
      fmt_args.emplace_back(slot.b);
    } else if (v->is_number_integer() && !v->is_number_unsigned()) {
      slot.i = v->get<std::int64_t>();
      fmt_args.emplace_back(slot.i);
    } else if (v->is_number_unsigned()) {
      slot.u = v->get<std::uint64_t>();
      fmt_args.emplace_back(slot.u);
    } else if (v->is_number_float()) {
      slot.d = v->get<double>();
      fmt_args.emplace_back(slot.d);
    } else if (v->is_string()) {
      slot.s = v->get<std::string>();
      fmt_args.emplace_back(slot.s);
    } else if (v->is_array()) {
      for (const auto& e : *v) PrintJSON(slot.list.emplace_back(), e, false);
      fmt_args.emplace_back(slot.list);
    } else {
      for (const auto& [k, e] : v->items()) PrintJSON(slot.map[k], e, false);
      fmt_args.emplace_back(slot.map);
    }
  }
  return global::internal::FormatArgs(args[0]->get_ref<const std::string&>(), fmt_args, nullptr);
}

// fmt.Sprint: a blank between operands when neither is a string.
std::string PrintFn(const std::vector<Value>& args, bool ln) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i] && args[i]->is_string();
    const bool prev_string = i > 0 && args[i - 1] && args[i - 1]->is_string();
    if (i > 0 && (ln || (!is_string && !prev_string))) out += ' ';
    if (!args[i] || args[i]->is_null()) {
      out += "<nil>";
    } else {
      PrintJSON(out, *args[i], false);
    }
  }
  if (ln) out += '\n';
  return out;
}

Value Index(const std::vector<Value>& args) {
  Value item = args[0];
  if (!item || item->is_null()) throw std::runtime_error("index of untyped nil");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& idx = args[i];
    if (item && item->is_array()) {
      if (!idx || !idx->is_number_integer()) {
        throw std::runtime_error("cannot index slice/array with type " + (idx ? TypeOf(*idx) : "nil"));
      }
      const std::int64_t n = idx->get<std::int64_t>();
      if (n < 0 || static_cast<std::size_t>(n) >= item->size()) {
        throw std::runtime_error("index out of range: " + std::to_string(n));
      }
      item = Sub(item, (*item)[static_cast<std::size_t>(n)]);
    } else if (item && item->is_object()) {
      if (!idx || !idx->is_string()) {
        throw std::runtime_error("value has type " + (idx ? TypeOf(*idx) : "nil") + "; should be string");
      }
      auto it = item->find(idx->get_ref<const std::string&>());
      if (it == item->end()) return nullptr;
      item = Sub(item, *it);
    } else {
      throw std::runtime_error("can't index item of type " + (item ? TypeOf(*item) : "nil"));
    }
  }
  return item;
}

// ---- execution ----

int LineOf(std::string_view src, std::size_t pos);
int ColumnOf(std::string_view src, std::size_t pos);

struct Parsed {
  std::string src;
  std::vector<Node> tree;
};

// What one execution has spent of its limits, and its output; invoked
// templates write into the same.
struct RunState {
  Limits limits;
  std::uint64_t steps = 0;
  std::string out;
  int nesting = 0;  // if, with, range and {{template}} entered and not left
};

// Ups the nesting of a run while one body executes.
struct Nest {
  explicit Nest(RunState& run) : run_(run) { ++run_.nesting; }
  ~Nest() { --run_.nesting; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  RunState& run_;
};

// An execution that went beyond its limits.
struct BudgetError {
  std::string msg;
};

// What an execution may reach beyond its own template.
struct Env {
  const TemplateFuncMap* funcs = nullptr;
  const std::map<std::string, Parsed, std::less<>>* templates = nullptr;
  int depth = 0;  // nesting of {{template}} calls
  bool escape_html = false;  // actions print HTML-escaped
};

// In an HTML set an action prints its value escaped, unless the value's
// last step is the function "unescaped": {{.CSP | unescaped}}.
bool EndsUnescaped(const Pipe& p) {
  if (p.cmds.empty()) return false;
  const Cmd& last = p.cmds.back();
  return !last.args.empty() && last.args.front().kind == Arg::Kind::kFunc && last.args.front().name == kUnescaped;
}

void AppendHTMLEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += ch;
    }
  }
}

// Invocations can recurse; bound them so that a template calling itself
// ends with an error instead of exhausting the stack.
constexpr int kMaxTemplateDepth = 100;
// One template nests at most 200 controls deep, but each invocation may
// start another 200 inside them: bound the nesting of the whole run, so
// that its stack stays well within the smallest thread stack we run on.
constexpr int kMaxNesting = 1000;

std::string ExecErrorText(std::string_view name, std::string_view src, const ExecError& e) {
  return Sprintf("template: %s:%d:%d: executing %q at <%s>: %s", name, LineOf(src, e.pos), ColumnOf(src, e.pos),
                 name, e.context, e.msg);
}

class Exec {
 public:
  Exec(std::string_view src, const json& data, RunState& run, std::string_view name = kName, Env env = {})
      : src_(src), name_(name), env_(env), run_(run) {
    vars_.emplace_back("$", Ref(data));
  }

  void Walk(const std::vector<Node>& list) {
    const Value root = vars_.front().second;  // vars_ grows while walking
    Walk(list, root);
  }

 private:
  void Walk(const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) WalkNode(n, dot);
  }

  void Step() {
    if (++run_.steps > run_.limits.max_steps) {
      throw BudgetError{Sprintf("execution took more than %d steps", run_.limits.max_steps)};
    }
  }

  void Emit(std::string_view text) {
    run_.out += text;
    CheckOutput();
  }

  void CheckOutput() const {
    if (run_.out.size() > run_.limits.max_output_bytes) {
      throw BudgetError{Sprintf("output larger than %d bytes", run_.limits.max_output_bytes)};
    }
  }

  void WalkNode(const Node& n, const Value& dot) {
    Step();
    switch (n.kind) {
      case Node::Kind::kText:
        Emit(n.text);
        break;
      case Node::Kind::kAction: {
        const Value v = EvalPipe(dot, n.pipe);
        if (n.pipe.decls.empty()) {
          if (env_.escape_html && !EndsUnescaped(n.pipe)) {
            std::string text;
            Print(text, v);
            AppendHTMLEscaped(run_.out, text);
          } else {
            Print(run_.out, v);
          }
          CheckOutput();
        }
        break;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        const Nest nest(run_);
        const std::size_t scope = vars_.size();
        const Value v = EvalPipe(dot, n.pipe);
        if (IsTrue(v)) {
          Walk(n.list, n.kind == Node::Kind::kWith ? v : dot);
        } else {
          Walk(n.else_list, dot);
        }
        vars_.resize(scope);
        break;
      }
      case Node::Kind::kRange: {
        const Nest nest(run_);
        WalkRange(n, dot);
        break;
      }
      case Node::Kind::kTemplate:
        WalkTemplate(n, dot);
        break;
      case Node::Kind::kBreak:
        throw BreakSignal{};
      case Node::Kind::kContinue:
        throw ContinueSignal{};
    }
  }

  void WalkTemplate(const Node& n, const Value& dot) {
    std::string here = "{{template " + Quote(n.text);
    if (n.has_pipe) here += " " + std::string(src_.substr(n.pipe.pos, n.pipe.cmds.back().end - n.pipe.pos));
    here += "}}";
    const Parsed* target = nullptr;
    if (env_.templates != nullptr) {
      auto it = env_.templates->find(n.text);
      if (it != env_.templates->end()) target = &it->second;
    }
    if (target == nullptr) throw ExecError{n.pos, here, "template " + Quote(n.text) + " not defined"};
    if (env_.depth + 1 > kMaxTemplateDepth) {
      throw ExecError{n.pos, here, Sprintf("exceeded maximum template depth (%d)", kMaxTemplateDepth)};
    }
    if (run_.nesting + 1 > kMaxNesting) {
      throw ExecError{n.pos, here, Sprintf("exceeded maximum nesting depth (%d)", kMaxNesting)};
    }
    const Nest nest(run_);
    Value v;
    if (n.has_pipe) {
      const std::size_t scope = vars_.size();
      v = EvalPipe(dot, n.pipe);
      vars_.resize(scope);
    }
    Env inner = env_;
    ++inner.depth;
    // `v` outlives the invoked execution, which reads it without a copy.
    Exec sub(target->src, v ? *v : kNil, run_, n.text, inner);
    try {
      sub.Walk(target->tree);
    } catch (const ExecError& e) {
      throw FinalError{ExecErrorText(n.text, target->src, e)};
    }
  }

  void WalkRange(const Node& n, const Value& dot) {
    const std::size_t scope = vars_.size();
    // The range's own declarations are bound per element below, not to the value.
    const Value v = EvalCmds(dot, n.pipe);
    const std::vector<std::string>& decls = n.pipe.decls;
    auto one = [&](const Value& key, const Value& elem) {
      Step();
      const std::size_t inner = vars_.size();
      if (decls.size() == 1) Bind(decls[0], elem, n.pipe.declare);
      if (decls.size() == 2) {
        Bind(decls[0], key, n.pipe.declare);
        Bind(decls[1], elem, n.pipe.declare);
      }
      try {
        Walk(n.list, elem);
      } catch (const ContinueSignal&) {
      }
      vars_.resize(inner);
    };
    bool ran = false;
    try {
      if (v && v->is_array()) {
        for (std::size_t i = 0; i < v->size(); ++i) {
          ran = true;
          one(decls.size() == 2 ? Own(json(static_cast<std::int64_t>(i))) : nullptr, Sub(v, (*v)[i]));
        }
      } else if (v && v->is_object()) {
        for (auto it = v->begin(); it != v->end(); ++it) {
          ran = true;
          one(decls.size() == 2 ? Own(json(it.key())) : nullptr, Sub(v, it.value()));
        }
      } else if (v && !v->is_null()) {
        throw ExecError{n.pipe.pos, Context(n.pipe.pos, n.pipe.cmds.back().end),
                        "range can't iterate over " + ToText(v)};
      }
    } catch (const BreakSignal&) {
    }
    if (!ran) Walk(n.else_list, dot);
    vars_.resize(scope);
  }

  void Bind(const std::string& name, Value v, bool declare) {
    if (!declare) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == name) {
          it->second = std::move(v);
          return;
        }
      }
    }
    vars_.emplace_back(name, std::move(v));
  }

  // The value of the pipeline's commands, its declarations left unbound.
  Value EvalCmds(const Value& dot, const Pipe& p) {
    Value v;
    bool has_final = false;
    for (const Cmd& c : p.cmds) {
      v = EvalCmd(dot, c, has_final ? &v : nullptr);
      has_final = true;
    }
    // A JSON null out of a pipeline is nil, which prints as no value.
    if (v && v->is_null()) v.reset();
    return v;
  }

  Value EvalPipe(const Value& dot, const Pipe& p) {
    Value v = EvalCmds(dot, p);
    for (const auto& d : p.decls) Bind(d, v, p.declare);
    return v;
  }

  std::string Context(std::size_t pos, std::size_t end) const {
    std::string text(src_.substr(pos, end - pos));
    if (text.size() > 20) text = text.substr(0, 20) + "...";
    return text;
  }

  Value EvalCmd(const Value& dot, const Cmd& c, const Value* final) {
    const Arg& first = c.args.front();
    const bool has_args = c.args.size() > 1 || final != nullptr;
    switch (first.kind) {
      case Arg::Kind::kFunc:
        return Call(dot, c, final);
      case Arg::Kind::kField:
      case Arg::Kind::kVar:
      case Arg::Kind::kPipe:
      case Arg::Kind::kDot:
        if (has_args) {
          if (first.kind == Arg::Kind::kField) {
            throw ExecError{first.pos, Context(first.pos, first.end),
                            first.chain.back() + " is not a method but has arguments"};
          }
          throw ExecError{first.pos, Context(first.pos, first.end),
                          "can't give argument to non-function " + Context(first.pos, first.end)};
        }
        return EvalArg(dot, first);
      case Arg::Kind::kNil:
        throw ExecError{first.pos, Context(first.pos, first.end), "nil is not a command"};
      default:
        if (has_args) {
          throw ExecError{first.pos, Context(first.pos, first.end),
                          "can't give argument to non-function " + Context(first.pos, first.end)};
        }
        return EvalArg(dot, first);
    }
  }

  Value EvalArg(const Value& dot, const Arg& a) {
    switch (a.kind) {
      case Arg::Kind::kDot:
        return dot;
      case Arg::Kind::kField:
        return Fields(dot, a);
      case Arg::Kind::kVar: {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.name) return Fields(it->second, a);
        }
        throw ExecError{a.pos, Context(a.pos, a.end), "undefined variable: " + a.name};
      }
      case Arg::Kind::kPipe: {
        const std::size_t scope = vars_.size();
        Value v = EvalPipe(dot, *a.pipe);
        vars_.resize(scope);
        return Fields(v, a);
      }
      case Arg::Kind::kString:
      case Arg::Kind::kNumber:
      case Arg::Kind::kBool:
        return Ref(a.literal);
      case Arg::Kind::kNil:
        return Ref(kNil);
      case Arg::Kind::kFunc: {
        Cmd c;
        c.args.push_back(a);
        c.pos = a.pos;
        c.end = a.end;
        return Call(dot, c, nullptr);
      }
    }
    return nullptr;
  }

  // Reads the field chain of `a` starting at `v`; the result refers into `v`.
  Value Fields(const Value& v, const Arg& a) {
    if (!v) return nullptr;  // a missing key stays missing
    const json* at = v.get();
    for (const std::string& name : a.chain) {
      if (at->is_null()) {
        throw ExecError{a.pos, Context(a.pos, a.end), "nil pointer evaluating interface {}." + name};
      }
      if (!at->is_object()) {
        throw ExecError{a.pos, Context(a.pos, a.end), "can't evaluate field " + name + " in type " + TypeOf(*at)};
      }
      auto it = at->find(name);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    return Sub(v, *at);
  }

  // The value a function made. A text is bounded like the output: a
  // template could otherwise double a text in a variable until memory runs
  // out.
  Value Made(json j, const Cmd& c) const {
    if (j.is_string() && j.get_ref<const std::string&>().size() > run_.limits.max_output_bytes) {
      throw CallError(c, Sprintf("result larger than %d bytes", run_.limits.max_output_bytes));
    }
    return Own(std::move(j));
  }

  ExecError CallError(const Cmd& c, const std::string& msg) const {
    return ExecError{c.pos, Context(c.pos, c.end), "error calling " + c.args.front().name + ": " + msg};
  }

  Value Call(const Value& dot, const Cmd& c, const Value* final) {
    const std::string& name = c.args.front().name;
    const std::size_t nargs = c.args.size() - 1 + (final ? 1 : 0);
    auto want = [&](std::size_t n, bool at_least) {
      if (at_least ? nargs < n : nargs != n) {
        const Arg& fn = c.args.front();
        throw ExecError{
            fn.pos, Context(fn.pos, fn.end),
            Sprintf("wrong number of args for %s: want %s%d got %d", name, at_least ? "at least " : "", n, nargs)};
      }
    };
    // and/or evaluate their operands only as far as needed.
    if (name == "and" || name == "or") {
      want(1, true);
      Value v;
      for (std::size_t i = 0; i < nargs; ++i) {
        v = i + 1 < c.args.size() ? EvalArg(dot, c.args[i + 1]) : *final;
        if (IsTrue(v) != (name == "and")) return v;
      }
      return v;
    }
    std::vector<Value> args;
    for (std::size_t i = 1; i < c.args.size(); ++i) args.push_back(EvalArg(dot, c.args[i]));
    if (final) args.push_back(*final);
    if (env_.funcs != nullptr) {
      if (auto it = env_.funcs->find(name); it != env_.funcs->end()) {
        std::vector<json> plain;
        plain.reserve(args.size());
        for (const auto& a : args) plain.push_back(a ? *a : kNil);
        // The function is the caller's code: what it throws, and a result
        // nested too deep to print without exhausting the stack, fail this
        // call like an error it returned.
        auto call = [&]() -> global::Result<json> {
          try {
            return it->second(plain);
          } catch (const std::exception& e) {
            return Error::New(e.what());
          }
        };
        global::Result<json> r = call();
        if (!r.ok()) throw CallError(c, r.error().Text());
        if (auto err = ::json::CheckDepth(*r); err) throw CallError(c, err.Text());
        return Made(std::move(r).value(), c);
      }
    }
    try {
      if (name == "not") {
        want(1, false);
        return Own(json(!IsTrue(args[0])));
      }
      if (name == "len") {
        want(1, false);
        const Value& v = args[0];
        if (!v || v->is_null()) throw std::runtime_error("len of untyped nil");
        if (v->is_string()) return Own(json(static_cast<std::int64_t>(v->get_ref<const std::string&>().size())));
        if (v->is_array() || v->is_object()) return Own(json(static_cast<std::int64_t>(v->size())));
        throw std::runtime_error("len of type " + TypeOf(*v));
      }
      if (name == "index") {
        want(1, true);
        return Index(args);
      }
      if (name == "printf") {
        want(1, true);
        return Made(json(Printf(args)), c);
      }
      if (name == "print" || name == "println") return Made(json(PrintFn(args, name == "println")), c);
      if (name == "eq" || name == "ne") {
        want(1, true);
        if (args.size() < 2) throw std::runtime_error("missing argument for comparison");
        if (name == "ne") {
          want(2, false);
          return Own(json(!Eq(args[0], args[1])));
        }
        for (std::size_t i = 1; i < args.size(); ++i) {
          if (Eq(args[0], args[i])) return Own(json(true));
        }
        return Own(json(false));
      }
      want(2, false);
      if (name == "lt") return Own(json(Less(args[0], args[1])));
      if (name == "le") return Own(json(Less(args[0], args[1]) || Eq(args[0], args[1])));
      if (name == "gt") return Own(json(!Less(args[0], args[1]) && !Eq(args[0], args[1])));
      if (name == "ge") return Own(json(!Less(args[0], args[1])));
    } catch (const std::runtime_error& e) {
      throw CallError(c, e.what());
    }
    throw ExecError{c.pos, Context(c.pos, c.end), "function " + Quote(name) + " not defined"};
  }

  std::string_view src_;
  std::string_view name_;
  Env env_;
  RunState& run_;
  std::vector<std::pair<std::string, Value>> vars_;
};

// Runs `tree` and gives its output, or the error of the execution named
// `name`.
Result<std::string> Execute(std::string_view name, std::string_view src, const std::vector<Node>& tree,
                            const json& data, const Limits& limits, Env env) {
  RunState run{.limits = limits};
  try {
    Exec(src, data, run, name, env).Walk(tree);
  } catch (const ExecError& e) {
    return Error::New(ExecErrorText(name, src, e));
  } catch (const FinalError& e) {
    return Error::New(e.text);
  } catch (const BudgetError& e) {
    return Error::New(Sprintf("template: %s: %s", name, e.msg));
  }
  return std::move(run.out);
}

int LineOf(std::string_view src, std::size_t pos) {
  return 1 + static_cast<int>(
                 std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(std::min(pos, src.size())), '\n'));
}

int ColumnOf(std::string_view src, std::size_t pos) {
  const std::size_t nl = src.substr(0, pos).rfind('\n');
  return static_cast<int>(nl == std::string_view::npos ? pos : pos - nl - 1);
}

// Templates come from outside: whatever the engine did not foresee (memory
// running out, a library failure) is still an error of this template, never
// an exception that leaves the package and ends the process.
Error Unexpected(std::string_view name, const std::exception& e) {
  return Error::New(Sprintf("template: %s: %s", name, e.what()));
}

}  // namespace

Result<std::string> StringTemplate(std::string_view tmpl, const nlohmann::json& data, const Limits& limits) {
  // Execution prints the data recursively; the cap bounds that.
  if (auto err = ::json::CheckDepth(data); err) return Errorf("template: %s: %w", kName, err);
  std::vector<Node> tree;
  try {
    tree = Parser(tmpl, Lexer(tmpl).Run()).Run();
  } catch (const ParseError& e) {
    return Error::New(Sprintf("template: %s:%d: %s", kName, LineOf(tmpl, e.pos), e.msg));
  } catch (const std::exception& e) {
    return Unexpected(kName, e);
  }
  try {
    return Execute(kName, tmpl, tree, data, limits, {});
  } catch (const std::exception& e) {
    return Unexpected(kName, e);
  }
}

// ---- template sets ----

struct TemplateSet::Impl {
  std::string set_name;
  TemplateFuncMap funcs;
  Limits limits;
  bool escape_html = false;
  std::map<std::string, Parsed, std::less<>> templates;
};

TemplateSet::TemplateSet(std::string set_name, TemplateFuncMap funcs, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->set_name = std::move(set_name);
  impl_->funcs = std::move(funcs);
  impl_->limits = limits;
}

TemplateSet TemplateSet::HTML(std::string set_name, TemplateFuncMap funcs, Limits limits) {
  funcs.insert_or_assign(std::string(kUnescaped), [](const std::vector<nlohmann::json>& args) -> Result<nlohmann::json> {
    if (args.size() != 1) return Error::New("wrong number of args for unescaped: want 1");
    return args.front();
  });
  TemplateSet set(std::move(set_name), std::move(funcs), limits);
  set.impl_->escape_html = true;
  return set;
}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

Error TemplateSet::Parse(std::string name, std::string_view text) {
  Parsed p;
  p.src = std::string(text);
  try {
    p.tree = Parser(p.src, Lexer(p.src).Run(), &impl_->funcs, true).Run();
  } catch (const ParseError& e) {
    return Error::New(Sprintf("template: %s:%d: %s", name, LineOf(p.src, e.pos), e.msg));
  } catch (const std::exception& e) {
    return Unexpected(name, e);
  }
  impl_->templates.insert_or_assign(std::move(name), std::move(p));
  return {};
}

bool TemplateSet::Has(std::string_view name) const { return impl_->templates.contains(name); }

Result<std::string> TemplateSet::Execute(std::string_view name, const nlohmann::json& data) const {
  auto it = impl_->templates.find(name);
  if (it == impl_->templates.end()) {
    return Error::New(Sprintf("template: no template %q associated with template %q", std::string(name),
                              impl_->set_name));
  }
  if (auto err = ::json::CheckDepth(data); err) return Errorf("template: %s: %w", it->first, err);
  const Parsed& p = it->second;
  try {
    return templater::Execute(it->first, p.src, p.tree, data, impl_->limits,
                              Env{&impl_->funcs, &impl_->templates, 0, impl_->escape_html});
  } catch (const std::exception& e) {
    return Unexpected(it->first, e);
  }
}

}  // namespace templater
