#pragma once
// Random values from the operating system's cryptographic random source, for
// tokens, keys, nonces and IDs. All functions are safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace global {

/// The alphabet GenerateRandomString uses when none is given: a-z, A-Z, 0-9.
inline constexpr std::string_view kDefaultRandomCharset =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/// `n` random bytes, or the random source's error.
Result<std::vector<std::uint8_t>> GenerateRandomBytes(std::size_t n);

/// The lower-case hexadecimal text of `n` random bytes (2n characters).
Result<std::string> GenerateRandomHexE(std::size_t n);

/// As GenerateRandomHexE, but a failing random source ends the process with
/// "failed to generate random bytes: " and the error's text. Only for values
/// without which start-up cannot continue.
std::string GenerateRandomHex(std::size_t n);

/// A random text of `length` characters drawn uniformly from `charset` (the
/// default alphabet when absent). The alphabet is indexed by bytes; bytes
/// that would bias the draw are drawn again. Fails with "charset cannot be
/// empty", "charset too large (max 256 characters)", "length cannot be
/// negative" or the random source's error.
Result<std::string> GenerateRandomString(int length, std::optional<std::string_view> charset = std::nullopt);

}  // namespace global
