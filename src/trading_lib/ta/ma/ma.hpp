#pragma once
// Simple moving average.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"
#include "trading_lib/ta/window.hpp"

namespace ta::ma {

class MA {
 public:
  using Option = std::function<void(MA&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// Sum of the Length values at offset .. offset + Length - 1 (oldest first)
  /// divided by Length; sNaN while fewer than offset + Length values. The
  /// result is appended to Series when attached.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);

 private:
  // Length as a decimal, made again only when Length changes.
  num::Decimal len_;
  std::int64_t len_of_ = 0;
  SlidingSum sum_;
};

MA NewMA(std::int64_t length, std::initializer_list<MA::Option> options = {});
MA::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::ma
