#pragma once
// Window arithmetic shared by the indicators: the same operations as the num
// helpers, on the values a series holds, without copying references or
// making a cell for each intermediate result.

#include <cstdint>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta {

/// The values of `input` at the indices first, first +- 1, ..., last (as in
/// Get) added in that order to 0: exactly what folding num::Add over them
/// from num::Zero() gives, each step rounded the same way.
num::Decimal SumOf(const ValueSeries& input, std::int64_t first, std::int64_t last);

/// The value at index i (as in Get); a missing element reads as sNaN.
num::Decimal ValueAt(const ValueSeries& input, std::int64_t i);

}  // namespace ta
