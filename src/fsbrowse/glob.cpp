#include "fsbrowse/glob.hpp"

namespace fsbrowse {
namespace {

// Expands the outermost braces one at a time; false when they do not
// balance or the alternatives exceed the cap.
bool ExpandBraces(const std::string& p, std::vector<std::string>& out, std::size_t cap) {
  std::size_t open = std::string::npos;
  int depth = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {  // braces inside a class are plain characters
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return false;
      i = j;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}') {
      if (depth == 0) return false;
      if (--depth == 0) {
        std::vector<std::string> choices;
        std::string cur;
        int d = 0;
        for (std::size_t k = open + 1; k < i; ++k) {
          char ch = p[k];
          if (ch == '\\' && k + 1 < i) {
            cur += ch;
            cur += p[++k];
            continue;
          }
          if (ch == '{') ++d;
          if (ch == '}') --d;
          if (ch == ',' && d == 0) {
            choices.push_back(std::move(cur));
            cur.clear();
          } else {
            cur += ch;
          }
        }
        choices.push_back(std::move(cur));
        const std::string head = p.substr(0, open), tail = p.substr(i + 1);
        for (const auto& choice : choices) {
          if (out.size() >= cap) return false;
          if (!ExpandBraces(head + choice + tail, out, cap)) return false;
        }
        return true;
      }
    }
  }
  if (depth != 0) return false;
  if (out.size() >= cap) return false;
  out.push_back(p);
  return true;
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\{") != std::string_view::npos; }

}  // namespace

Glob::Glob(std::string_view pattern, Syntax syntax) : syntax_(syntax) {
  std::string p(pattern);
  const bool path_syntax = syntax == Syntax::kPath;
  const bool text = syntax == Syntax::kText;
  if (p.find_first_of("{}") == std::string::npos && !path_syntax) {
    if (!HasMeta(p)) {
      shape_ = Shape::kExact;
      fixed_ = p;
      valid_ = true;
      return;
    }
    if (p.size() > 1 && p[0] == '*' && !HasMeta(p.substr(1)) && (text || p.find('/') == std::string::npos)) {
      shape_ = Shape::kSuffix;
      fixed_ = p.substr(1);
      valid_ = true;
      return;
    }
    if (p.size() > 1 && p.back() == '*' && !HasMeta(p.substr(0, p.size() - 1)) &&
        (text || p.find('/') == std::string::npos)) {
      shape_ = Shape::kPrefix;
      fixed_ = p.substr(0, p.size() - 1);
      valid_ = true;
      return;
    }
  }
  std::vector<std::string> alts;
  if (path_syntax) {
    alts.push_back(p);
  } else if (!ExpandBraces(p, alts, kMaxAlternatives)) {
    return;
  }
  for (const auto& a : alts) {
    Program prog;
    if (!Compile(a, prog)) return;
    required_.push_back(RequiredLiteral(prog));
    programs_.push_back(std::move(prog));
  }
  valid_ = true;
}

std::string Glob::RequiredLiteral(const Program& p) {
  std::string best, cur;
  for (const Token& t : p) {
    if (t.op == Op::kLit) {
      cur += t.ch;
      continue;
    }
    if (cur.size() > best.size()) best = cur;
    cur.clear();
  }
  return cur.size() > best.size() ? cur : best;
}

bool Glob::Compile(std::string_view a, Program& out) const {
  // Text has no elements: "**" is a plain star there, as in a path match.
  const bool path_syntax = syntax_ == Syntax::kPath;
  const bool elements = syntax_ == Syntax::kIgnoreFile;
  if (a == "**" && elements) {
    out.push_back({Op::kAll});
    return true;
  }
  std::size_t i = 0;
  auto at_elem_start = [&](std::size_t k) { return k == 0 || a[k - 1] == '/'; };
  while (i < a.size()) {
    char c = a[i];
    if (elements && c == '*' && i + 1 < a.size() && a[i + 1] == '*' && at_elem_start(i) &&
        (i + 2 == a.size() || a[i + 2] == '/')) {
      if (i + 2 == a.size()) {
        // "x/**": the "/" already emitted becomes "/**" (zero or more elements).
        if (!out.empty() && out.back().op == Op::kLit && out.back().ch == '/') out.pop_back();
        out.push_back({Op::kSlashStarStar});
        out.push_back({Op::kSlashStarStarIn});
        i += 2;
      } else {
        out.push_back({Op::kStarStarSlash});
        out.push_back({Op::kStarStarIn});
        i += 3;
      }
      continue;
    }
    if (c == '*') {
      while (i < a.size() && a[i] == '*') ++i;  // "a**b" is a plain star
      out.push_back({Op::kStar});
      continue;
    }
    if (c == '?') {
      out.push_back({Op::kAny});
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= a.size()) return false;
      out.push_back({Op::kLit, a[i + 1]});
      i += 2;
      continue;
    }
    if (c == '[') {
      Token t{Op::kClass};
      std::size_t j = i + 1;
      if (j < a.size() && (a[j] == '^' || (a[j] == '!' && !path_syntax))) {
        t.negate = true;
        ++j;
      }
      if (path_syntax && j < a.size() && a[j] == ']') return false;  // an empty class
      bool first = true;
      while (j < a.size() && (a[j] != ']' || first)) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(a[j]);
        if (a[j] == '\\') {
          if (j + 1 >= a.size()) return false;
          lo = static_cast<unsigned char>(a[++j]);
        }
        ++j;
        unsigned char hi = lo;
        if (j + 1 < a.size() && a[j] == '-' && a[j + 1] != ']') {
          hi = static_cast<unsigned char>(a[j + 1]);
          if (a[j + 1] == '\\') {
            if (j + 2 >= a.size()) return false;
            hi = static_cast<unsigned char>(a[j + 2]);
            ++j;
          }
          j += 2;
          if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (j >= a.size()) return false;  // no closing bracket
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    out.push_back({Op::kLit, c});
    ++i;
  }
  return true;
}

// States are token positions; position n accepts. Epsilon moves only go
// forward, so one ascending pass closes a set. Programs of up to 63 tokens
// (all real ones) keep their state set in one machine word.
bool Glob::Run(const Program& p, std::string_view path, int sep) {
  const std::size_t n = p.size();
  auto step_token = [&](std::size_t i, char ch, auto&& set_next) {
    const Token& t = p[i];
    const unsigned char uc = static_cast<unsigned char>(ch);
    const bool is_sep = sep >= 0 && uc == static_cast<unsigned char>(sep);
    switch (t.op) {
      case Op::kLit:
        if (ch == t.ch) set_next(i + 1);
        break;
      case Op::kAny:
        if (!is_sep) set_next(i + 1);
        break;
      case Op::kClass: {
        if (is_sep) break;
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (uc >= lo && uc <= hi);
        if (in != t.negate) set_next(i + 1);
        break;
      }
      case Op::kStar:
        if (!is_sep) set_next(i);
        break;
      case Op::kAll:
        set_next(i);
        break;
      case Op::kStarStarSlash:  // entering one or more "elem/" runs
        if (ch != '/') set_next(i + 1);
        break;
      case Op::kStarStarIn:
        set_next(i);
        if (ch == '/') set_next(i + 1);
        break;
      case Op::kSlashStarStar:
        if (ch == '/') set_next(i + 1);
        break;
      case Op::kSlashStarStarIn:
        set_next(i);
        break;
    }
  };
  auto epsilon = [&](std::size_t i) -> std::size_t {  // 0: none, else the target
    switch (p[i].op) {
      case Op::kStar:
      case Op::kAll:
      case Op::kSlashStarStarIn:
        return i + 1;
      case Op::kStarStarSlash:
      case Op::kSlashStarStar:
        return i + 2;
      default:
        return 0;
    }
  };
  if (n < 64) {
    auto close = [&](std::uint64_t s) {
      for (std::size_t i = 0; i < n; ++i) {
        if ((s >> i) & 1) {
          if (std::size_t to = epsilon(i)) s |= std::uint64_t{1} << to;
        }
      }
      return s;
    };
    std::uint64_t cur = close(1);
    for (char ch : path) {
      std::uint64_t next = 0;
      for (std::uint64_t rest = cur & ~(std::uint64_t{1} << n); rest != 0; rest &= rest - 1) {
        const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(rest));
        step_token(i, ch, [&](std::size_t to) { next |= std::uint64_t{1} << to; });
      }
      if (next == 0) return false;
      cur = close(next);
    }
    return (cur >> n) & 1;
  }
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  auto close = [&](std::vector<char>& s) {
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i]) {
        if (std::size_t to = epsilon(i)) s[to] = 1;
      }
    }
  };
  cur[0] = 1;
  close(cur);
  for (char ch : path) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (cur[i]) step_token(i, ch, [&](std::size_t to) { next[to] = 1; });
    }
    for (std::size_t i = 0; i <= n; ++i) any = any || next[i];
    if (!any) return false;
    close(next);
    cur.swap(next);
  }
  return cur[n] != 0;
}

bool Glob::Match(std::string_view path) const {
  if (!valid_) return false;
  const bool text = syntax_ == Syntax::kText;
  switch (shape_) {
    case Shape::kExact:
      return path == fixed_;
    case Shape::kSuffix:
      return path.size() >= fixed_.size() && path.ends_with(fixed_) &&
             (text || path.substr(0, path.size() - fixed_.size()).find('/') == std::string_view::npos);
    case Shape::kPrefix:
      return path.starts_with(fixed_) && (text || path.find('/', fixed_.size()) == std::string_view::npos);
    case Shape::kGeneral:
      break;
  }
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    if (!required_[i].empty() && path.find(required_[i]) == std::string_view::npos) continue;
    if (Run(programs_[i], path, text ? -1 : '/')) return true;
  }
  return false;
}

}  // namespace fsbrowse
