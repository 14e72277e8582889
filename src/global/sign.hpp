#pragma once
// Signatures of requests between programs: the HMAC over the request's parts
// and the check that its timestamp is recent.

#include <chrono>
#include <string>
#include <string_view>

#include "global/time.hpp"

namespace global {

/// Lower-case hexadecimal HMAC-SHA256 (64 characters) of a + b + c + d joined
/// without separator, keyed with the bytes of `secret`. The external API signs
/// timestamp, method, path and body in that order. Thread-safe.
std::string SignHMAC(std::string_view secret, std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d);

/// True when `text` is a base-10 signed 64-bit count of Unix seconds whose
/// distance from `now`, in either direction, is at most `window` (the
/// boundary counts). Any other text is simply invalid.
bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window, const Time& now);

/// As above against Time::Now().
bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window);

}  // namespace global
