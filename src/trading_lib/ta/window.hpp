#pragma once
// Window arithmetic shared by the indicators: the same operations as the num
// helpers, on the values a series holds, without copying references or
// making a cell for each intermediate result.

#include <cstdint>
#include <optional>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta {

/// The values of `input` at the indices first, first +- 1, ..., last (as in
/// Get) added in that order to 0: exactly what folding num::Add over them
/// from num::Zero() gives, each step rounded the same way.
num::Decimal SumOf(const ValueSeries& input, std::int64_t first, std::int64_t last);

/// SumOf(input, offset + length - 1, offset) for an indicator that reads a
/// window sliding by one element between its calls: from a running total
/// (decimal::WindowSum) while that gives the same value, otherwise by
/// folding the window. Any other pattern of calls (another series, offset or
/// length, several elements added or none) starts the total over. One thread.
class SlidingSum {
 public:
  num::Decimal Of(const ValueSeries& input, std::int64_t offset, std::int64_t length);

 private:
  std::optional<decimal::WindowSum> total_;
  std::uint64_t series_ = 0;  // ValueSeries::Id of the input the total follows
  std::uint64_t added_ = 0;   // its Added() at the last call
  std::int64_t offset_ = 0;
};

}  // namespace ta
