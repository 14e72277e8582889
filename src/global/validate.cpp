#include "global/validate.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "crypto/hex.hpp"

namespace global {

namespace {

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool ParseNumber(std::string_view s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

bool IsNumberKind(rec::Kind k) {
  return k == rec::Kind::kInt || k == rec::Kind::kUint || k == rec::Kind::kFloat || k == rec::Kind::kDuration;
}

// The length-or-value that min/max/gte/gt/lte/lt/len/eq/ne compare.
bool Measure(const rec::TypeInfo* t, const void* v, double& out) {
  if (IsNumberKind(t->kind) && t->as_number) {
    out = t->as_number(v);
    return true;
  }
  if (t->kind == rec::Kind::kString) {
    out = static_cast<double>(RuneCount(*t->as_string(v)));
    return true;
  }
  if ((t->kind == rec::Kind::kList || t->kind == rec::Kind::kMap) && t->size) {
    out = static_cast<double>(t->size(v));
    return true;
  }
  return false;
}

const std::string* Text(const rec::TypeInfo* t, const void* v) {
  return t->kind == rec::Kind::kString ? t->as_string(v) : nullptr;
}

bool IsURL(std::string_view s, bool http_only) {
  // scheme ":" rest, scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
  }
  std::string_view rest = s.substr(colon + 1);
  if (!http_only) return !rest.empty();
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https") return false;
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    auto c = host.rfind(':');
    if (c != std::string_view::npos) host = host.substr(0, c);
  }
  return !host.empty();
}

const RE2& EmailRe() {
  static const RE2 re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return re;
}

const RE2& UUIDRe() {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto dot = s.find('.', i);
    if (dot == std::string_view::npos) dot = s.size();
    auto p = s.substr(i, dot - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = dot + 1;
    if (dot == s.size()) break;
  }
  return parts == 4;
}

bool IsIPv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  static const RE2 re(R"(^[0-9a-fA-F:.]+$)");
  if (!RE2::FullMatch(std::string(s), re)) return false;
  int groups = 0;
  bool compressed = s.find("::") != std::string_view::npos;
  if (compressed && s.find("::", s.find("::") + 1) != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = s.find(':', i);
    if (c == std::string_view::npos) c = s.size();
    auto g = s.substr(i, c - i);
    if (!g.empty()) {
      if (g.find('.') != std::string_view::npos) {
        if (c != s.size() || !IsIPv4(g)) return false;
        groups += 2;
      } else {
        if (g.size() > 4) return false;
        ++groups;
      }
    }
    i = c + 1;
  }
  return compressed ? groups < 8 : groups == 8;
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    auto j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The six custom rules.
bool UsernameRule(std::string_view s) {
  static const RE2 re(R"(^[a-zA-Z][a-zA-Z0-9\._-]{4,}$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool PasswordRule(std::string_view s) {
  if (s.size() < 6 || s.size() > 256) return false;
  static constexpr std::string_view kSpecial = "*.!@#$%^&(){}[]:\";'<>,?/~_+-=|\\";
  bool digit = false, lower = false, upper = false, special = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (kSpecial.find(c) != std::string_view::npos) special = true;
  }
  return int(digit) + int(lower) + int(upper) + int(special) >= 3;
}

bool AlphaNumExtraRule(std::string_view s) {
  static const RE2 re(R"(^[a-zA-Z0-9_\-\.]*$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool PluginIdRule(std::string_view s) {
  if (s.size() < 3 || s.size() > 256) return false;
  static const RE2 re(R"(^[a-z0-9_-]{3,}$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool HostnameLabelRule(std::string_view s) {
  static const RE2 re(R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool SemverRule(std::string_view s) { return IsLenientSemver(s); }

bool Numeric(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) digits = true;
    else if (s[i] == '.' && !dot) dot = true;
    else return false;
  }
  return digits;
}

}  // namespace

bool IsLenientSemver(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return false;
  auto e = text.find_last_not_of(" \t\r\n\v\f");
  std::string_view s = text.substr(b, e - b + 1);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  if (s.empty()) return false;
  auto plus = s.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) return false;
  }
  auto dash = s.find('-');
  std::string_view pre;
  if (dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return false;
  }
  auto ident_ok = [](std::string_view ids, bool numeric_no_zero) {
    std::size_t i = 0;
    while (i <= ids.size()) {
      auto d = ids.find('.', i);
      if (d == std::string_view::npos) d = ids.size();
      auto id = ids.substr(i, d - i);
      if (id.empty()) return false;
      bool all_digits = true;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
      }
      if (numeric_no_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
      i = d + 1;
      if (d == ids.size()) break;
    }
    return true;
  };
  if (!pre.empty() && !ident_ok(pre, true)) return false;
  if (!build.empty() && !ident_ok(build, false)) return false;
  // major[.minor[.patch]]
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto d = s.find('.', i);
    if (d == std::string_view::npos) d = s.size();
    auto p = s.substr(i, d - i);
    if (p.empty()) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    if (p.size() > 1 && p[0] == '0') return false;
    ++parts;
    i = d + 1;
    if (d == s.size()) break;
  }
  return parts >= 1 && parts <= 3;
}

const Validator& Validator::Shared() {
  static const Validator* v = [] {
    auto* val = new Validator();
    val->RegisterTextRule("username", UsernameRule);
    val->RegisterTextRule("password", PasswordRule);
    val->RegisterTextRule("alphaNumExtra", AlphaNumExtraRule);
    val->RegisterTextRule("pluginId", PluginIdRule);
    val->RegisterTextRule("hostnameLabel", HostnameLabelRule);
    val->RegisterTextRule("semver", SemverRule);
    return val;
  }();
  return *v;
}

Validator Validator::Standard() { return Validator(); }

void Validator::RegisterTextRule(std::string name, TextRule fn) { text_rules_[std::move(name)] = std::move(fn); }

std::vector<FieldFailure> Validator::Check(const rec::RecordInfo& info, const void* v) const {
  std::vector<FieldFailure> out;
  CheckRecord(info, v, info.name, out, 0);
  return out;
}

std::vector<FieldFailure> Validator::CheckValue(const rec::TypeInfo* type, const void* v, std::string_view rules) const {
  std::vector<FieldFailure> out;
  auto parsed = rec::internal::ParseRules(rules, "", "");
  CheckRules(type, v, parsed, 0, nullptr, nullptr, "", "", out, 0);
  if (out.empty()) {
    if (const rec::RecordInfo* ri = type->Record()) CheckRecord(*ri, v, ri->name, out, 0);
  }
  return out;
}

void Validator::CheckRecord(const rec::RecordInfo& info, const void* v, const std::string& ns,
                            std::vector<FieldFailure>& out, std::size_t depth) const {
  for (const auto& f : info.fields) {
    const void* fv = f.Ptr(v);
    std::string fns = ns.empty() ? f.name : ns + "." + f.name;
    bool skip = !f.parsed_rules.empty() && f.parsed_rules[0].name == "-";
    if (skip) continue;
    bool ok = CheckRules(f.type, fv, f.parsed_rules, 0, &info, v, fns, f.name, out, depth);
    if (!ok) continue;
    // Nested records are always checked, by value or when present.
    const rec::TypeInfo* t = f.type;
    const void* inner = fv;
    if (t->kind == rec::Kind::kOptional) {
      inner = t->opt_value(fv);
      t = t->elem;
    }
    if (inner != nullptr && t->kind == rec::Kind::kRecord) {
      if (depth >= json::kMaxDepth) {
        out.push_back({fns, f.name, "max_depth", ""});
        continue;
      }
      CheckRecord(*t->Record(), inner, fns, out, depth + 1);
    }
  }
}

bool Validator::CheckRules(const rec::TypeInfo* t, const void* v, const std::vector<rec::Rule>& rules,
                           std::size_t from, const rec::RecordInfo* parent, const void* parent_v,
                           const std::string& ns, const std::string& field, std::vector<FieldFailure>& out,
                           std::size_t depth) const {
  for (std::size_t i = from; i < rules.size(); ++i) {
    const rec::Rule& r = rules[i];
    if (r.name == "omitempty") {
      if (t->is_zero(v)) return true;
      continue;
    }
    if (r.name == "dive") {
      const rec::TypeInfo* et = t->elem;
      const void* base = v;
      if (t->kind == rec::Kind::kOptional) {
        base = t->opt_value(v);
        if (base == nullptr) return true;
        t = t->elem;
        et = t->elem;
      }
      if (!t->for_each || et == nullptr) {
        out.push_back({ns, field, "dive", ""});
        return false;
      }
      if (depth >= json::kMaxDepth) {
        out.push_back({ns, field, "max_depth", ""});
        return false;
      }
      bool all_ok = true;
      std::size_t idx = 0;
      t->for_each(base, [&](const void* ev) {
        std::string ef = field + "[" + std::to_string(idx) + "]";
        std::string ens = ns + "[" + std::to_string(idx) + "]";
        ++idx;
        if (!CheckRules(et, ev, rules, i + 1, parent, parent_v, ens, ef, out, depth + 1)) {
          all_ok = false;
          return;
        }
        if (et->kind == rec::Kind::kRecord) CheckRecord(*et->Record(), ev, ens, out, depth + 1);
      });
      return all_ok;
    }
    if (!RunRule(r, t, v, parent, parent_v)) {
      out.push_back({ns, field, r.name, r.param});
      return false;
    }
  }
  return true;
}

bool Validator::RunRule(const rec::Rule& r, const rec::TypeInfo* t, const void* v, const rec::RecordInfo* parent,
                        const void* parent_v) const {
  const std::string& n = r.name;
  if (n == "required") {
    if (t->kind == rec::Kind::kRecord) return true;
    return !t->is_zero(v);
  }
  if (n == "required_without" || n == "required_with") {
    if (parent == nullptr) return true;
    const rec::FieldInfo* other = parent->Find(r.param);
    if (other == nullptr) return false;
    bool other_empty = other->type->is_zero(other->Ptr(parent_v));
    bool need = n == "required_without" ? other_empty : !other_empty;
    if (!need) return true;
    return t->kind == rec::Kind::kRecord || !t->is_zero(v);
  }
  // Pointers are checked through to their value.
  if (t->kind == rec::Kind::kOptional) {
    const void* inner = t->opt_value(v);
    if (inner == nullptr) return false;
    return RunRule(r, t->elem, inner, parent, parent_v);
  }
  if (n == "min" || n == "max" || n == "gte" || n == "gt" || n == "lte" || n == "lt" || n == "len" ||
      ((n == "eq" || n == "ne") && t->kind != rec::Kind::kString)) {
    double have = 0, want = 0;
    if (!Measure(t, v, have) || !ParseNumber(r.param, want)) return false;
    if (n == "min" || n == "gte") return have >= want;
    if (n == "max" || n == "lte") return have <= want;
    if (n == "gt") return have > want;
    if (n == "lt") return have < want;
    if (n == "ne") return have != want;
    return have == want;  // len, eq
  }
  if (n == "oneof") {
    std::string value;
    if (const std::string* s = Text(t, v)) {
      value = *s;
    } else if (t->kind == rec::Kind::kInt || t->kind == rec::Kind::kUint) {
      value = Sprintf("%v", static_cast<std::int64_t>(t->as_number(v)));
    } else {
      return false;
    }
    for (auto w : Words(r.param)) {
      if (w == value) return true;
    }
    return false;
  }
  // Everything below applies to text; other kinds fail.
  const std::string* s = Text(t, v);
  if (s == nullptr) return false;
  std::string_view sv = *s;
  if (n == "eq") return sv == r.param;
  if (n == "ne") return sv != r.param;
  if (n == "url") return IsURL(sv, false);
  if (n == "http_url") return IsURL(sv, true);
  if (n == "email") return RE2::FullMatch(*s, EmailRe());
  if (n == "uuid") return RE2::FullMatch(*s, UUIDRe());
  if (n == "ip") return IsIPv4(sv) || IsIPv6(sv);
  if (n == "ipv4") return IsIPv4(sv);
  if (n == "ipv6") return IsIPv6(sv);
  if (n == "numeric") return Numeric(sv);
  if (n == "alpha" || n == "alphanum" || n == "hexadecimal" || n == "lowercase" || n == "uppercase") {
    if (sv.empty()) return n == "lowercase" || n == "uppercase" ? false : false;
    for (char c : sv) {
      auto uc = static_cast<unsigned char>(c);
      bool ok = n == "alpha"      ? std::isalpha(uc) != 0
                : n == "alphanum" ? std::isalnum(uc) != 0
                : n == "hexadecimal" ? crypto::HexDigitValue(c) >= 0
                : n == "lowercase" ? !std::isupper(uc)
                                   : !std::islower(uc);
      if (!ok) return false;
    }
    return true;
  }
  if (n == "contains") return sv.find(r.param) != std::string_view::npos;
  if (n == "excludes") return sv.find(r.param) == std::string_view::npos;
  if (n == "startswith") return sv.substr(0, r.param.size()) == r.param;
  if (n == "endswith") return sv.size() >= r.param.size() && sv.substr(sv.size() - r.param.size()) == r.param;
  auto it = text_rules_.find(n);
  if (it != text_rules_.end()) return it->second(sv);
  logging::Errorf("validator: unknown rule %q", n);
  return false;
}

std::vector<ValidationError> ToValidationErrors(const std::vector<FieldFailure>& failures) {
  std::vector<ValidationError> out;
  out.reserve(failures.size());
  for (const auto& f : failures) out.push_back({f.field, f.tag});
  return out;
}

Error FailuresError(const std::vector<FieldFailure>& failures) {
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += '\n';
    text += Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", f.ns, f.field, f.tag);
  }
  return Error::New(std::move(text));
}

}  // namespace global
