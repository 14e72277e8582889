#pragma once
// The byte source behind global/random.hpp, replaceable in tests so that the
// drawing algorithms can be shown what they do with given bytes.

#include <cstdint>
#include <functional>
#include <span>

#include "global/error.hpp"

namespace global::internal {

/// Fills the span completely or returns an error.
using RandomSource = std::function<Error(std::span<std::uint8_t>)>;

/// Fills `out` from the current source (the OS source unless replaced).
Error ReadRandom(std::span<std::uint8_t> out);

/// Replaces the source process-wide and returns the previous one; an empty
/// function restores the OS source. Not for concurrent use with the random
/// functions.
RandomSource ExchangeRandomSource(RandomSource source);

}  // namespace global::internal
