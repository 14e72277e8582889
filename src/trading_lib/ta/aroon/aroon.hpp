#pragma once
// Aroon up and down: how recently the window's highest high and lowest low
// occurred, 100 for the newest candle down to 100 / Length for the oldest.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::aroon {

struct Values {
  num::Num Up, Down;
};

class Aroon {
 public:
  using Option = std::function<void(Aroon&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> UpperSeries, LowerSeries;

  /// Over the Length newest candles (no offset); among equal extremes the
  /// oldest counts. sNaN while fewer than Length candles.
  Values Calc(const CandleSeries& input);
};

Aroon NewAroon(std::int64_t length, std::initializer_list<Aroon::Option> options = {});
Aroon::Option WithValueSeries(std::shared_ptr<ValueSeries> up, std::shared_ptr<ValueSeries> down);

}  // namespace ta::aroon
