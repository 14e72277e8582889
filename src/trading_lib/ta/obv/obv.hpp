#pragma once
// On-balance volume: a running total that adds the volume of candles closing
// higher and subtracts that of candles closing lower.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::obv {

class OBV {
 public:
  using Option = std::function<void(OBV&)>;

  std::shared_ptr<ValueSeries> Series;

  /// A copy of the running total after the candle at offset; sNaN (total
  /// unchanged) while fewer than offset + 2 candles. Call exactly once per
  /// new candle.
  num::Num Calc(const CandleSeries& input, std::int64_t offset);

 private:
  num::Num cum_ = num::Zero();
};

OBV NewOBV(std::initializer_list<OBV::Option> options = {});
OBV::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::obv
