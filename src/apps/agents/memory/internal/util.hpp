#pragma once
// Small text helpers the memory's source files share.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace agents::internal {

inline constexpr std::string_view kBlank = " \t\r\n\v\f";

/// `s` without leading and trailing characters of `chars`.
inline std::string_view TrimView(std::string_view s, std::string_view chars = kBlank) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

inline std::string Trimmed(std::string_view s) { return std::string(TrimView(s)); }

/// Trimmed and lower-cased (ASCII).
inline std::string TrimmedLower(std::string_view s) {
  std::string out = Trimmed(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

}  // namespace agents::internal
