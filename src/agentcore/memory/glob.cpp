// Globs compile to a small automaton that runs over the path once, carrying
// the set of states it may be in (as a Pike VM does for regular
// expressions). Stars and alternatives therefore never backtrack: a pattern
// such as "*a*a*a*a*b" costs the same per character as "*b".

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agentcore/memory/memory.hpp"
#include "files/files.hpp"

namespace agentcore::memory {

std::string CleanPath(std::string_view path) { return files::CleanPath(path); }

namespace {

// Code points of a text; a byte that starts no valid UTF-8 sequence becomes
// a value of its own above the Unicode range, so it still compares exactly.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t r = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000 + b);
      ++i;
    } else {
      out.push_back(r);
      i += n;
    }
  }
  return out;
}

struct Range {
  char32_t lo, hi;
};

struct Inst {
  enum class Op : std::uint8_t { kRune, kAnyInElement, kAny, kClass, kSplit, kJump, kFail, kMatch };
  Op op;
  char32_t rune = 0;
  int x = 0;  // split: first branch; jump: target; class: index
  int y = 0;  // split: second branch
};

struct Class {
  std::vector<Range> ranges;
  bool negated = false;
  bool Has(char32_t r) const {
    bool in = std::any_of(ranges.begin(), ranges.end(), [&](const Range& g) { return r >= g.lo && r <= g.hi; });
    return in != negated;
  }
};

constexpr int kMaxBraceDepth = 16;

struct Program {
  std::vector<Inst> code;
  std::vector<Class> classes;
};

class Compiler {
 public:
  explicit Compiler(std::vector<char32_t> p) : p_(std::move(p)) {}

  std::optional<Program> Compile() {
    if (!Sequence(false)) return std::nullopt;
    if (pos_ != p_.size()) return std::nullopt;  // a stray '}'
    Emit(Inst::Op::kMatch);
    return std::move(prog_);
  }

 private:
  int Emit(Inst::Op op, char32_t rune = 0, int x = 0) {
    prog_.code.push_back({.op = op, .rune = rune, .x = x});
    return static_cast<int>(prog_.code.size()) - 1;
  }
  int Here() const { return static_cast<int>(prog_.code.size()); }
  Inst& At(int pc) { return prog_.code[static_cast<std::size_t>(pc)]; }

  // A loop over one instruction that consumes: "zero or more of `op`".
  void Repeat(Inst::Op op) {
    const int split = Emit(Inst::Op::kSplit);
    Emit(op);
    Emit(Inst::Op::kJump, 0, split);
    At(split).x = split + 1;
    At(split).y = Here();
  }

  bool AtElementStart() const {
    if (pos_ == 0) return true;
    const char32_t prev = p_[pos_ - 1];
    return prev == '/' || (depth_ > 0 && (prev == '{' || prev == ','));
  }
  bool AtElementEnd(std::size_t at) const {
    if (at == p_.size()) return true;
    const char32_t c = p_[at];
    return c == '/' || (depth_ > 0 && (c == '}' || c == ','));
  }

  // "**" standing as a whole element.
  void DoubleStar(int seq_start) {
    const bool slash_after = pos_ + 2 < p_.size() && p_[pos_ + 2] == '/';
    const bool slash_before = Here() > seq_start && plain_slash_ == Here() - 1;
    if (slash_after) {
      // "**/": nothing, or any run ending in '/'.
      pos_ += 3;
      const int split = Emit(Inst::Op::kSplit);
      Repeat(Inst::Op::kAny);
      Emit(Inst::Op::kRune, '/');
      At(split).x = split + 1;
      At(split).y = Here();
    } else if (slash_before) {
      // "/**" closing the pattern or an alternative: nothing, or '/' and
      // any run, so "src/**" also matches "src".
      pos_ += 2;
      prog_.code.pop_back();
      const int split = Emit(Inst::Op::kSplit);
      Emit(Inst::Op::kRune, '/');
      Repeat(Inst::Op::kAny);
      At(split).x = split + 1;
      At(split).y = Here();
    } else {
      pos_ += 2;
      Repeat(Inst::Op::kAny);
    }
  }

  // Compiles up to the pattern's end or a '}' (or, inside braces, a ','),
  // which is left unread.
  bool Sequence(bool in_braces) {
    const int seq_start = Here();
    while (pos_ < p_.size()) {
      const char32_t c = p_[pos_];
      if (c == '}' || (in_braces && c == ',')) return true;
      if (c == '*' && pos_ + 1 < p_.size() && p_[pos_ + 1] == '*' && AtElementStart() && AtElementEnd(pos_ + 2)) {
        DoubleStar(seq_start);
        continue;
      }
      switch (c) {
        case '*':
          // Inside an element a second star adds nothing.
          while (pos_ < p_.size() && p_[pos_] == '*') ++pos_;
          Repeat(Inst::Op::kAnyInElement);
          break;
        case '?':
          ++pos_;
          Emit(Inst::Op::kAnyInElement);
          break;
        case '[':
          if (!ClassAt()) return false;
          break;
        case '{':
          if (!Braces()) return false;
          break;
        case '\\':
          if (pos_ + 1 >= p_.size()) return false;
          Emit(Inst::Op::kRune, p_[pos_ + 1]);
          pos_ += 2;
          break;
        default:
          if (c == '/') plain_slash_ = Here();
          Emit(Inst::Op::kRune, c);
          ++pos_;
      }
    }
    return true;
  }

  // {a,b,c}: a chain of splits, one per alternative; the last split's
  // second branch fails, every alternative jumps to the common end.
  bool Braces() {
    if (++depth_ > kMaxBraceDepth) return false;
    ++pos_;
    std::vector<int> splits, jumps;
    for (;;) {
      const int split = Emit(Inst::Op::kSplit);
      At(split).x = split + 1;
      splits.push_back(split);
      if (!Sequence(true)) return false;
      if (pos_ >= p_.size()) return false;  // unclosed
      jumps.push_back(Emit(Inst::Op::kJump));
      const char32_t c = p_[pos_++];
      if (c == '}') break;
    }
    const int fail = Emit(Inst::Op::kFail);
    for (std::size_t k = 0; k < splits.size(); ++k) {
      At(splits[k]).y = k + 1 < splits.size() ? splits[k + 1] : fail;
    }
    const int end = Here();
    for (int j : jumps) At(j).x = end;
    --depth_;
    return true;
  }

  // [abc], [a-z], [!a-z] or [^a-z]; a ']' first in the class is a member;
  // '\' escapes. Never matches '/'.
  bool ClassAt() {
    std::size_t i = pos_ + 1;
    Class cls;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
      cls.negated = true;
      ++i;
    }
    bool first = true;
    for (;;) {
      if (i >= p_.size()) return false;
      char32_t lo = p_[i];
      if (lo == ']' && !first) break;
      first = false;
      if (lo == '\\') {
        if (++i >= p_.size()) return false;
        lo = p_[i];
      }
      ++i;
      char32_t hi = lo;
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        ++i;
        hi = p_[i];
        if (hi == '\\') {
          if (++i >= p_.size()) return false;
          hi = p_[i];
        }
        ++i;
        if (hi < lo) return false;
      }
      cls.ranges.push_back({lo, hi});
    }
    pos_ = i + 1;
    prog_.classes.push_back(std::move(cls));
    Emit(Inst::Op::kClass, 0, static_cast<int>(prog_.classes.size()) - 1);
    return true;
  }

  std::vector<char32_t> p_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int plain_slash_ = -1;  // where the last separator written in the pattern was emitted
  Program prog_;
};

// Runs the program over the whole text, carrying every live state at once.
bool Run(const Program& prog, const std::vector<char32_t>& text) {
  const auto& code = prog.code;
  std::vector<int> cur, next, stack;
  std::vector<std::uint32_t> seen(code.size(), 0);
  std::uint32_t gen = 0;
  auto add = [&](std::vector<int>& list, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const int pc = stack.back();
      stack.pop_back();
      auto& mark = seen[static_cast<std::size_t>(pc)];
      if (mark == gen) continue;
      mark = gen;
      const Inst& in = code[static_cast<std::size_t>(pc)];
      if (in.op == Inst::Op::kSplit) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      } else if (in.op == Inst::Op::kJump) {
        stack.push_back(in.x);
      } else {
        list.push_back(pc);
      }
    }
  };
  ++gen;
  add(cur, 0);
  for (char32_t r : text) {
    ++gen;
    next.clear();
    for (int pc : cur) {
      const Inst& in = code[static_cast<std::size_t>(pc)];
      bool step = false;
      switch (in.op) {
        case Inst::Op::kRune: step = r == in.rune; break;
        case Inst::Op::kAnyInElement: step = r != '/'; break;
        case Inst::Op::kAny: step = true; break;
        case Inst::Op::kClass: step = r != '/' && prog.classes[static_cast<std::size_t>(in.x)].Has(r); break;
        default: break;
      }
      if (step) add(next, pc + 1);
    }
    cur.swap(next);
    if (cur.empty()) return false;
  }
  return std::any_of(cur.begin(), cur.end(),
                     [&](int pc) { return code[static_cast<std::size_t>(pc)].op == Inst::Op::kMatch; });
}

}  // namespace

std::string_view internal::Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

namespace {

using internal::Trim;

// The program of a pattern; none for a blank, overlong or malformed one.
std::optional<Program> CompileGlob(std::string_view pattern) {
  pattern = Trim(pattern);
  if (pattern.empty() || pattern.size() > kMaxGlobBytes) return std::nullopt;
  return Compiler(Runes(CleanPath(pattern))).Compile();
}

bool RunOnPath(const Program& prog, std::string_view path) {
  return path.size() <= kMaxEntryBytes && Run(prog, Runes(CleanPath(path)));
}

// Whether cleaning leaves the (non-empty) text as it is: no empty, "." or
// ".." element and no trailing slash, "/" itself being clean.
bool IsClean(std::string_view p) {
  if (p == "/") return true;
  std::size_t i = p.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

// What every path the pattern matches starts with, read off the pattern
// without compiling it: its plain ASCII characters before the first special
// one, since they compile to single-character steps at the start of the
// program. A separator ending that run is left off, because "src/**" also
// matches "src". Empty (no constraint) when the pattern is not already
// clean, as cleaning may move its characters.
std::string_view LiteralHead(std::string_view trimmed) {
  if (!IsClean(trimmed)) return {};
  std::size_t n = 0;
  while (n < trimmed.size()) {
    const auto c = static_cast<unsigned char>(trimmed[n]);
    if (c >= 0x80 || c == '*' || c == '?' || c == '[' || c == '{' || c == '}' || c == '\\') break;
    ++n;
  }
  if (n > 0 && trimmed[n - 1] == '/') --n;
  return trimmed.substr(0, n);
}

bool StartsWith(const std::vector<char32_t>& runes, std::string_view ascii) {
  if (runes.size() < ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (runes[i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

}  // namespace

internal::PreparedPaths internal::PreparePaths(const std::vector<std::string>& paths) {
  PreparedPaths out;
  out.runes.reserve(paths.size());
  for (const auto& p : paths) {
    // An overlong path matches no pattern.
    if (p.size() <= kMaxEntryBytes) out.runes.push_back(Runes(CleanPath(p)));
  }
  return out;
}

bool internal::GlobMatchAnyPrepared(std::string_view pattern, const PreparedPaths& paths) {
  if (paths.runes.empty()) return false;
  const std::string_view trimmed = Trim(pattern);
  if (trimmed.empty() || trimmed.size() > kMaxGlobBytes) return false;
  // Most patterns of a corpus name other trees than a turn's paths; those
  // are turned away before anything is compiled.
  const std::string_view head = LiteralHead(trimmed);
  std::vector<const std::vector<char32_t>*> candidates;
  for (const auto& r : paths.runes) {
    if (StartsWith(r, head)) candidates.push_back(&r);
  }
  if (candidates.empty()) return false;
  const auto prog = Compiler(Runes(CleanPath(trimmed))).Compile();
  if (!prog) return false;
  return std::any_of(candidates.begin(), candidates.end(), [&](const auto* r) { return Run(*prog, *r); });
}

// A pattern compiled once, with the plain head that turns most paths away
// before the automaton runs.
struct internal::GlobProgram {
  std::string head;
  Program prog;
};

std::shared_ptr<const internal::GlobProgram> internal::CompileGlobProgram(std::string_view pattern) {
  const std::string_view trimmed = Trim(pattern);
  if (trimmed.empty() || trimmed.size() > kMaxGlobBytes) return nullptr;
  auto prog = Compiler(Runes(CleanPath(trimmed))).Compile();
  if (!prog) return nullptr;
  return std::make_shared<const GlobProgram>(GlobProgram{.head = std::string(LiteralHead(trimmed)),
                                                         .prog = std::move(*prog)});
}

bool internal::GlobProgramMatchesAny(const GlobProgram& g, const PreparedPaths& paths) {
  return std::any_of(paths.runes.begin(), paths.runes.end(),
                     [&](const std::vector<char32_t>& r) { return StartsWith(r, g.head) && Run(g.prog, r); });
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  if (path.size() > kMaxEntryBytes) return false;
  const auto prog = CompileGlob(pattern);
  return prog && RunOnPath(*prog, path);
}

bool GlobMatchAny(std::string_view pattern, const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  return internal::GlobMatchAnyPrepared(pattern, internal::PreparePaths(paths));
}

}  // namespace agentcore::memory
