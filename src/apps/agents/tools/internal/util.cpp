#include "apps/agents/tools/internal/util.hpp"

#include <cctype>

namespace agents::tools::internal {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view CutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  // Step back over continuation bytes to the start of the cut character;
  // keep it only when it ends by `n`.
  std::size_t k = end;
  while (k > 0 && k > end - 4 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) --k;
  if (k > 0) {
    const unsigned char lead = static_cast<unsigned char>(s[k - 1]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (len > 1 && (k - 1) + len > end) end = k - 1;
  }
  return s.substr(0, end);
}

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace agents::tools::internal
