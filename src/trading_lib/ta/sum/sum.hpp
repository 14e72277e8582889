#pragma once
// Rolling sum of the last Length values.

#include <cstdint>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"
#include "trading_lib/ta/window.hpp"

namespace ta::sum {

class Sum {
 public:
  std::int64_t Length = 0;
  /// Output; never attached by the indicators that use a Sum.
  std::shared_ptr<ValueSeries> Series;

  /// The sum of the Length values at offset .. offset + Length - 1, added from
  /// the oldest to the newest; sNaN while fewer than offset + Length values.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);

 private:
  SlidingSum sum_;
};

Sum NewSum(std::int64_t length);

}  // namespace ta::sum
