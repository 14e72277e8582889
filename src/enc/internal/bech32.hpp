#pragma once
// Bech32 (BIP 173) as the age format uses it: the original checksum constant
// and no cap on the total length (BIP 173 stops at 90 characters; age keys of
// other types are longer).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace enc::internal {

struct Bech32Data {
  std::string hrp;                  // as written (upper or lower case)
  std::vector<std::uint8_t> bytes;  // 8-bit data
};

/// Lower-case Bech32 of `hrp` (lower-cased) and `data`. Fails for an empty
/// or out-of-range human-readable part.
global::Result<std::string> Bech32Encode(std::string_view hrp, std::span<const std::uint8_t> data);

/// Decodes a Bech32 text in one case. Fails on mixed case, a missing
/// separator, characters outside the alphabet, padding bits that are not
/// zero, and a wrong checksum ("invalid checksum").
global::Result<Bech32Data> Bech32Decode(std::string_view text);

}  // namespace enc::internal
