#pragma once
// The two Base64 forms this package reads and writes, over byte vectors: the
// standard alphabet with padding (sealed values, legacy values) and the
// unpadded, strictly canonical form of age headers. Both are codec's Base64.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace enc::internal {

/// Standard Base64 with '=' padding.
std::string Base64Encode(std::span<const std::uint8_t> data);

/// Decodes standard Base64 with padding. Line breaks ("\r", "\n") are
/// skipped; anything else outside the alphabet, wrong padding or a missing
/// final quantum fails with "illegal base64 data at input byte N".
global::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

/// Unpadded standard Base64 (age's header encoding).
std::string Base64RawEncode(std::span<const std::uint8_t> data);

/// Decodes unpadded standard Base64 and insists on the canonical form: no
/// padding, no line breaks, unused trailing bits zero.
global::Result<std::vector<std::uint8_t>> Base64RawDecodeStrict(std::string_view text);

}  // namespace enc::internal
