#pragma once
// Comparison of secrets (MACs, tokens, codes) whose timing must not tell an
// attacker how many leading bytes were right.

#include <string_view>

namespace crypto {

/// True when `a` and `b` hold the same bytes. The time taken depends only on
/// the lengths: bytes are compared without an early exit, and texts of
/// different lengths are unequal at once (a length is no secret here).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto
