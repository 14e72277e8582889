#pragma once
// Small text helpers the chat app's filters and link parsing share.

#include <cctype>
#include <string>
#include <string_view>

namespace chat::internal {

/// `s` without leading and trailing white space.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace chat::internal
