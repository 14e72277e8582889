#include "global/semver.hpp"

#include <charconv>

#include "global/format.hpp"

namespace global {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Dot-separated identifiers of letters, digits and "-", none empty.
bool SplitIdentifiers(std::string_view s, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int CompareIdentifier(const std::string& a, const std::string& b) {
  bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) {
    // Equal-length digit strings order like numbers; longer ones are bigger
    // once leading zeros are gone (identifiers have none).
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<Semver> ParseSemver(std::string_view text) {
  auto bad = [&] { return Errorf("invalid semantic version %q", std::string(text)); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Semver v;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> ids;
    if (!SplitIdentifiers(s.substr(plus + 1), ids)) return bad();
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    if (!SplitIdentifiers(s.substr(dash + 1), v.pre)) return bad();
    for (const auto& id : v.pre) {
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return bad();
    }
    s = s.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t n = 0, start = 0;
  for (;;) {
    if (n == 3) return bad();
    auto dot = s.find('.', start);
    auto p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!ParseNumber(p, *parts[n])) return bad();
    ++n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

int CompareSemver(const Semver& a, const Semver& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = CompareIdentifier(a.pre[i], b.pre[i])) return c;
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace global
