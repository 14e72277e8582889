#pragma once
// Helpers for loosely typed parameter values, as plugin command parameters
// arrive after JSON decoding.

#include <string>
#include <string_view>
#include <vector>

#include "global/json.hpp"

namespace plugin_common::utils {

/// `s` without leading and trailing white space (ASCII blanks and the
/// Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
/// U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

/// The text elements of a JSON array, in order, trimmed, leaving out those
/// that are then empty and every element that is not text. Any other value
/// (null, a single text, an object, a number) gives an empty list.
std::vector<std::string> NormalizeStringsAny(const json::Value& v);

}  // namespace plugin_common::utils
