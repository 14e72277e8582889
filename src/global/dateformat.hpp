#pragma once
// Date patterns as users type them ("DD.MM.YYYY HH:mm", "iso") turned into
// layouts for Time::Format.

#include <string>
#include <string_view>

namespace global {

/// The Time::Format layout for a user's date pattern. The names "iso",
/// "iso8601", "rfc3339", "datetime", "time" and "short" (any case) give fixed
/// layouts; otherwise tokens such as dddd, MMM, YYYY, HH, hh, mm, ss, AMPM and
/// Z are replaced (longest first, case-sensitive) and other bytes are copied.
std::string HumanDateFormatToLayout(std::string_view pattern);

}  // namespace global
