#pragma once
// Reading the numeric IDs of the app's route paths.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/ctx.hpp"

namespace plugin_repo {

/// The path parameter `name` as an unsigned 64-bit decimal; none when it
/// is empty, not all digits or too large.
inline std::optional<std::uint64_t> PathID(web::Ctx& c, std::string_view name) {
  const std::string_view raw = c.Param(name);
  if (raw.empty() || raw.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace plugin_repo
