#include "global/sign.hpp"

#include <charconv>
#include <cstdint>

#include "crypto/digest.hpp"

namespace global {

std::string SignHMAC(std::string_view secret, std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  return crypto::HmacSha256Hex(secret, {a, b, c, d});
}

bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window, const Time& now) {
  // Base 10 with an optional sign, nothing else (as strconv.ParseInt).
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return false;
  const std::int64_t seconds =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);

  // Sub saturates, so timestamps far from now cannot wrap into the window.
  std::chrono::nanoseconds diff = now.Sub(Time::FromUnix(seconds));
  if (diff == std::chrono::nanoseconds::min()) return false;
  if (diff < std::chrono::nanoseconds::zero()) diff = -diff;
  return diff <= window;
}

bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window) {
  return IsTimestampValid(text, window, Time::Now());
}

}  // namespace global
