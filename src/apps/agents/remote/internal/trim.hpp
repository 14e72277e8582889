#pragma once
// Command output as the remote package reads it: without surrounding
// white space.

#include <string>
#include <string_view>

namespace agents::remote::internal {

inline std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace agents::remote::internal
