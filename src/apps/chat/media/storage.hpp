#pragma once
// The storage page's reading of the stores' time texts.

#include <optional>
#include <string_view>

#include "global/time.hpp"

namespace chat {

/// A time as a store writes it: "date time[.frac]+hh:mm", the same with "T",
/// "date time[.frac]" (UTC), "date time[.frac]+hh", or RFC 3339; surrounding
/// white space is ignored. Nothing for an empty or unreadable text.
std::optional<global::Time> ParseDBTimestamp(std::string_view text);

}  // namespace chat
