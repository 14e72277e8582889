#pragma once
// Rolling volume-weighted average price over the last Length candles.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"
#include "trading_lib/ta/sum/sum.hpp"

namespace ta::vwap {

class VWAP {
 public:
  using Option = std::function<void(VWAP&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// sum(typical x Vol) / sum(Vol) over the last Length candles passed, with
  /// typical = ((High + Low) + Close) / 3; sNaN until Length candles were
  /// passed or when the volume sum is 0. Call exactly once per new candle.
  num::Num Calc(const CandleSeries& input, std::int64_t offset);

 private:
  friend VWAP NewVWAP(std::int64_t, std::initializer_list<Option>);

  std::shared_ptr<ValueSeries> typ_vol_, vol_;
  sum::Sum typ_sum_, vol_sum_;
};

VWAP NewVWAP(std::int64_t length, std::initializer_list<VWAP::Option> options = {});
VWAP::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::vwap
