#pragma once
// Blank and trimmed texts, as the agents app's sources read them: white
// space is the ASCII blanks " \t\r\n\v\f".

#include <string>
#include <string_view>

namespace agents::internal {

inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

/// Whether `s` holds only white space (or nothing).
inline bool Blank(std::string_view s) { return s.find_first_not_of(kBlanks) == std::string_view::npos; }

/// `s` without leading and trailing white space.
inline std::string_view TrimView(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

inline std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

}  // namespace agents::internal
