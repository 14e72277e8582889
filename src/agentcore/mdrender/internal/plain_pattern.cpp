#include "agentcore/mdrender/internal/plain_pattern.hpp"

#include <cctype>

namespace mdrender::internal {
namespace {

using Set = std::bitset<128>;

Set Range(int lo, int hi) {
  Set s;
  for (int c = lo; c <= hi; ++c) s.set(static_cast<std::size_t>(c));
  return s;
}
Set Digits() { return Range('0', '9'); }
Set Letters() { return Range('A', 'Z') | Range('a', 'z'); }
Set WordSet() { return Digits() | Letters() | Range('_', '_'); }
// RE2's \s: tab, line feed, form feed, carriage return and space.
Set SpaceSet() {
  Set s;
  for (char c : std::string_view("\t\n\f\r ")) s.set(static_cast<unsigned char>(c));
  return s;
}

bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && (std::isalnum(u) != 0 || c == '_');
}

// A class as read from the pattern: its ASCII members, and whether it may
// also match a code point above ASCII (negations, \pL, \S, a case-folded
// k or s that folds to the Kelvin or long s sign).
struct Class {
  Set set;
  bool wide = false;
};

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  struct Item {
    int kind;  // 0 class, 1 line start, 2 word boundary, 3 open, 4 close
    Class cls;
    int min = 1, max = 1, group = 0;
  };

  bool Parse(std::vector<std::vector<Item>>& choices, int& groups) {
    // Leading flags only: (?i), (?m), (?s) and their combinations.
    while (p_.substr(i_).starts_with("(?")) {
      std::size_t j = i_ + 2;
      bool ci = ci_, multi = multi_, dot_nl = dot_nl_;
      while (j < p_.size() && std::isalpha(static_cast<unsigned char>(p_[j]))) {
        if (p_[j] == 'i') ci = true;
        else if (p_[j] == 'm') multi = true;
        else if (p_[j] == 's') dot_nl = true;
        else return false;
        ++j;
      }
      if (j >= p_.size() || p_[j] != ')') break;  // a group, not flags
      ci_ = ci;
      multi_ = multi;
      dot_nl_ = dot_nl;
      i_ = j + 1;
    }
    for (;;) {
      std::vector<Item> seq;
      if (!Sequence(seq, false)) return false;
      choices.push_back(std::move(seq));
      if (i_ == p_.size()) break;
      if (p_[i_] != '|') return false;
      ++i_;
    }
    groups = groups_;
    return true;
  }

 private:
  bool More() const { return i_ < p_.size(); }

  // Items up to '|', ')' or the end.
  bool Sequence(std::vector<Item>& seq, bool in_group) {
    while (More() && p_[i_] != '|' && p_[i_] != ')') {
      const char c = p_[i_];
      if (c == '(') {
        if (in_group) return false;
        ++i_;
        if (More() && p_[i_] == '?') return false;  // non-capturing groups and inline flags
        const int g = ++groups_;
        seq.push_back({3, {}, 0, 0, g});
        if (!Sequence(seq, true)) return false;
        if (!More() || p_[i_] != ')') return false;  // an alternation inside
        ++i_;
        seq.push_back({4, {}, 0, 0, g});
        if (More() && std::string_view("*+?{").find(p_[i_]) != std::string_view::npos) return false;
        continue;
      }
      if (c == '^') {
        if (!multi_) return false;
        ++i_;
        seq.push_back({1, {}, 0, 0, 0});
        if (More() && std::string_view("*+?{").find(p_[i_]) != std::string_view::npos) return false;
        continue;
      }
      if (c == '\\' && i_ + 1 < p_.size() && p_[i_ + 1] == 'b') {
        i_ += 2;
        seq.push_back({2, {}, 0, 0, 0});
        if (More() && std::string_view("*+?{").find(p_[i_]) != std::string_view::npos) return false;
        continue;
      }
      Item item{0, {}, 1, 1, 0};
      if (!Atom(item.cls)) return false;
      if (!Quantifier(item.min, item.max)) return false;
      seq.push_back(item);
    }
    return true;
  }

  bool Atom(Class& out) {
    const auto c = static_cast<unsigned char>(p_[i_]);
    if (c >= 0x80) return false;
    if (c == '[') {
      ++i_;
      return Bracket(out);
    }
    if (c == '.') {
      ++i_;
      out.set = ~Set();
      if (!dot_nl_) out.set.reset('\n');
      out.wide = true;
      return true;
    }
    if (c == '\\') {
      ++i_;
      return Escape(out, false);
    }
    if (std::string_view("*+?{}$").find(static_cast<char>(c)) != std::string_view::npos) return false;
    ++i_;
    out.set.set(c);
    Fold(out);
    return true;
  }

  // After a backslash; `in_class` refuses what a class cannot hold.
  bool Escape(Class& out, bool in_class) {
    if (!More()) return false;
    const char c = p_[i_++];
    switch (c) {
      case 'd': out.set |= Digits(); return true;
      case 'D': out.set |= ~Digits(); out.wide = true; return true;
      case 's': out.set |= SpaceSet(); return true;
      case 'S': out.set |= ~SpaceSet(); out.wide = true; return true;
      case 'w': out.set |= WordSet(); return true;
      case 'W': out.set |= ~WordSet(); out.wide = true; return true;
      case 'n': out.set.set('\n'); return true;
      case 't': out.set.set('\t'); return true;
      case 'r': out.set.set('\r'); return true;
      case 'f': out.set.set('\f'); return true;
      case 'v': out.set.set('\v'); return true;
      case 'p':
      case 'P': {
        std::string_view name;
        if (More() && p_[i_] == '{') {
          const auto close = p_.find('}', i_);
          if (close == std::string_view::npos) return false;
          name = p_.substr(i_ + 1, close - i_ - 1);
          i_ = close + 1;
        } else if (More()) {
          name = p_.substr(i_++, 1);
        }
        Set s;
        if (name == "L") s = Letters();
        else if (name == "N") s = Digits();
        else return false;
        out.set |= c == 'P' ? ~s : s;
        out.wide = true;
        return true;
      }
      default:
        if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return false;
        out.set.set(static_cast<unsigned char>(c));
        if (!in_class) Fold(out);
        return true;
    }
  }

  // One member of a bracket that can end a range: a literal or a
  // one-character escape; false for a class escape.
  bool Single(int& ch, bool& is_class, Class& cls) {
    is_class = false;
    const auto c = static_cast<unsigned char>(p_[i_]);
    if (c >= 0x80) return false;
    if (c == '\\') {
      ++i_;
      Class e;
      if (!Escape(e, true)) return false;
      if (e.wide || e.set.count() != 1) {
        is_class = true;
        cls.set |= e.set;
        cls.wide = cls.wide || e.wide;
        return true;
      }
      ch = static_cast<int>(e.set._Find_first());
      return true;
    }
    if (c == '[' && i_ + 1 < p_.size() && p_[i_ + 1] == ':') return false;
    ++i_;
    ch = c;
    return true;
  }

  bool Bracket(Class& out) {
    bool negate = false;
    if (More() && p_[i_] == '^') {
      negate = true;
      ++i_;
    }
    Class cls;
    bool first = true;
    while (More() && (p_[i_] != ']' || first)) {
      first = false;
      int lo = 0;
      bool is_class = false;
      if (!Single(lo, is_class, cls)) return false;
      if (is_class) continue;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        int hi = 0;
        Class unused;
        if (!Single(hi, is_class, unused) || is_class || hi < lo) return false;
        cls.set |= Range(lo, hi);
      } else {
        cls.set.set(static_cast<std::size_t>(lo));
      }
    }
    if (!More()) return false;
    ++i_;  // ']'
    Fold(cls);
    if (negate) {
      cls.set = ~cls.set;
      cls.wide = true;
    }
    out = cls;
    return true;
  }

  void Fold(Class& cls) const {
    if (!ci_) return;
    for (int c = 'a'; c <= 'z'; ++c) {
      const auto lower = static_cast<std::size_t>(c), upper = static_cast<std::size_t>(c - 32);
      if (cls.set.test(lower) || cls.set.test(upper)) {
        cls.set.set(lower);
        cls.set.set(upper);
        if (c == 'k' || c == 's') cls.wide = true;
      }
    }
  }

  bool Quantifier(int& min, int& max) {
    min = max = 1;
    if (!More()) return true;
    const char c = p_[i_];
    if (c == '*') {
      min = 0;
      max = -1;
      ++i_;
    } else if (c == '+') {
      max = -1;
      ++i_;
    } else if (c == '?') {
      min = 0;
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      auto number = [&](int& v) {
        const std::size_t from = j;
        v = 0;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) && j - from < 4) {
          v = v * 10 + (p_[j] - '0');
          ++j;
        }
        return j > from;
      };
      if (!number(min)) return false;
      if (j < p_.size() && p_[j] == '}') {
        max = min;
      } else if (j < p_.size() && p_[j] == ',') {
        ++j;
        if (j < p_.size() && p_[j] == '}') {
          max = -1;
        } else if (!number(max) || max < min) {
          return false;
        }
      } else {
        return false;
      }
      if (j >= p_.size() || p_[j] != '}') return false;
      i_ = j + 1;
    } else {
      return true;
    }
    // Lazy counts could end more than one way.
    return !(More() && (p_[i_] == '?' || p_[i_] == '+'));
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool ci_ = false, multi_ = false, dot_nl_ = false;
  int groups_ = 0;
};

}  // namespace

std::optional<PlainPattern> PlainPattern::Compile(std::string_view pattern) {
  std::vector<std::vector<Parser::Item>> parsed;
  int groups = 0;
  if (!Parser(pattern).Parse(parsed, groups)) return std::nullopt;
  PlainPattern out;
  out.groups_ = groups;
  for (const auto& seq : parsed) {
    Sequence s;
    for (const auto& it : seq) {
      Item item;
      item.kind = static_cast<Kind>(it.kind);
      item.set = it.cls.set;
      item.min = it.min;
      item.max = it.max;
      item.group = it.group;
      item.wide = it.cls.wide;
      s.push_back(item);
    }
    if (!Deterministic(s)) return std::nullopt;
    out.choices_.push_back(std::move(s));
  }
  return out;
}

// Each count of a class must end at the first byte it cannot take: nothing
// that may come next (up to the next item that must match at least once)
// belongs to the class, or a word boundary right after it cannot hold
// anywhere inside its run. Only ASCII needs checking: a wide class that
// meets a byte above ASCII gives up (kUnsure), and any other class stops
// there.
bool PlainPattern::Deterministic(const Sequence& seq) {
  const Set word = WordSet();
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const Item& it = seq[i];
    if (it.kind != Kind::kClass || it.min == it.max) continue;
    bool first_after = true;
    for (std::size_t j = i + 1; j < seq.size(); ++j) {
      const Item& next = seq[j];
      if (next.kind == Kind::kOpen || next.kind == Kind::kClose) continue;
      if (next.kind == Kind::kLineStart) return false;
      if (next.kind == Kind::kWordBoundary) {
        // Inside a run of word bytes (or of non-word bytes) there is no
        // boundary, so only the longest run can be followed by one.
        const bool words = (it.set & ~word).none();
        const bool others = (it.set & word).none();
        if (first_after && it.min >= 1 && (words || others)) break;
        return false;
      }
      first_after = false;
      if ((it.set & next.set).any()) return false;
      if (next.min >= 1) break;
    }
  }
  return true;
}

PlainPattern::Outcome PlainPattern::MatchSequence(const Sequence& seq, std::string_view text, std::size_t pos,
                                                  re2::StringPiece* groups, int n, std::size_t& end) const {
  std::size_t p = pos;
  std::size_t open[16] = {};
  for (const Item& it : seq) {
    switch (it.kind) {
      case Kind::kOpen:
        if (it.group < 16) open[it.group] = p;
        break;
      case Kind::kClose:
        if (it.group < n && it.group < 16) groups[it.group] = re2::StringPiece(text.data() + open[it.group], p - open[it.group]);
        break;
      case Kind::kLineStart:
        if (p != 0 && text[p - 1] != '\n') return kNoMatch;
        break;
      case Kind::kWordBoundary: {
        const bool before = p > 0 && IsWordByte(text[p - 1]);
        const bool after = p < text.size() && IsWordByte(text[p]);
        if (before == after) return kNoMatch;
        break;
      }
      case Kind::kClass: {
        int count = 0;
        while ((it.max < 0 || count < it.max) && p < text.size()) {
          const auto c = static_cast<unsigned char>(text[p]);
          if (c >= 0x80) {
            if (it.wide) return kUnsure;
            break;
          }
          if (!it.set[c]) break;
          ++p;
          ++count;
        }
        if (count < it.min) return kNoMatch;
        break;
      }
    }
  }
  end = p;
  return kMatch;
}

PlainPattern::Outcome PlainPattern::Match(std::string_view text, std::size_t pos, re2::StringPiece* groups,
                                          int n) const {
  for (const Sequence& seq : choices_) {
    for (int g = 0; g < n; ++g) groups[g] = re2::StringPiece();
    std::size_t end = pos;
    const Outcome o = MatchSequence(seq, text, pos, groups, n, end);
    if (o == kNoMatch) continue;
    if (o == kMatch && n > 0) groups[0] = re2::StringPiece(text.data() + pos, end - pos);
    return o;
  }
  for (int g = 0; g < n; ++g) groups[g] = re2::StringPiece();
  return kNoMatch;
}

}  // namespace mdrender::internal
