#include "db/internal/mask.hpp"

#include <cctype>

namespace db::internal {

std::string MaskPassword(std::string_view dsn) {
  std::string s(dsn);
  // key=value pairs
  std::string lower = s;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kKey = "password=";
  for (std::size_t pos = lower.find(kKey); pos != std::string::npos; pos = lower.find(kKey, pos)) {
    std::size_t start = pos + kKey.size();
    std::size_t end = start;
    while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
    s.replace(start, end - start, "****");
    lower.replace(start, end - start, "****");
    pos = start + 4;
  }
  // URL user information
  auto scheme = s.find("://");
  if (scheme != std::string::npos) {
    std::size_t auth = scheme + 3;
    std::size_t at = s.find('@', auth);
    std::size_t slash = s.find('/', auth);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      std::size_t colon = s.find(':', auth);
      if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "****");
    }
  }
  return s;
}

}  // namespace db::internal
