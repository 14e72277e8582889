#pragma once
// Exponential moving average: seeded with the mean of the first full window,
// then alpha x value + (1 - alpha) x previous, alpha = Smoothing / (Length + 1).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::ema {

class EMA {
 public:
  using Option = std::function<void(EMA&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;
  /// Numerator of alpha; options may change it before alpha is fixed.
  num::Num Smoothing = num::FromInt(2);

  /// sNaN while fewer than offset + Length values; the seed (window sum taken
  /// newest first, divided by Length) at the first call that finds enough
  /// values; the recursive step afterwards. Call exactly once per new value.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);

 private:
  friend EMA NewEMA(std::int64_t, std::initializer_list<Option>);

  num::Num len_;
  num::Num alpha_;
  num::Num one_minus_alpha_;
  decimal::LinearStep step_;  // alpha x value + (1 - alpha) x previous
  num::Decimal prev_;  // the last result's value, 0 before the first
  bool seeded_ = false;
};

/// Applies the options first, then fixes alpha from Smoothing.
EMA NewEMA(std::int64_t length, std::initializer_list<EMA::Option> options = {});
EMA::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::ema
