#pragma once
// Stochastic oscillator: %K is where the close sits in the range of the last
// Length candles passed to Calc, %D the simple mean of the last DLen %K.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::stochastic {

struct Values {
  num::Num K;
  /// Absent (nullptr) when no K output is attached.
  num::Num D;
};

class Stochastic {
 public:
  using Option = std::function<void(Stochastic&)>;

  std::int64_t Length = 0;
  std::int64_t DLen = 0;
  std::shared_ptr<ValueSeries> K, D;

  /// %K and %D for the candle at offset. An offset beyond the oldest candle
  /// reads a zero candle (its prices count as NaN), so results are NaN.
  Values Calc(const CandleSeries& input, std::int64_t offset);

 private:
  friend Stochastic NewStochastic(std::int64_t, std::int64_t, std::initializer_list<Option>);

  std::shared_ptr<ValueSeries> highs_, lows_;
  ma::MA dma_;
};

Stochastic NewStochastic(std::int64_t length, std::int64_t d_len,
                         std::initializer_list<Stochastic::Option> options = {});
Stochastic::Option WithValueSeries(std::shared_ptr<ValueSeries> k, std::shared_ptr<ValueSeries> d);

}  // namespace ta::stochastic
