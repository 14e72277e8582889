#pragma once
// Average true range: Wilder's average of the true range.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/market/candle.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::atr {

/// The largest of c.High - c.Low, |c.High - p.Close| and |c.Low - p.Close|.
num::Num TrueRange(const market::Candle& c, const market::Candle& p);

class ATR {
 public:
  using Option = std::function<void(ATR&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// ATR at offset of a candle series: sNaN while fewer than offset + 2
  /// candles (nothing is recorded then); the first value comes at the
  /// (Length + 1)-th candle. Call exactly once per new candle.
  num::Num Calc(const CandleSeries& input, std::int64_t offset);

 private:
  friend ATR NewATR(std::int64_t, std::initializer_list<Option>);

  rma::RMA rma_;
  std::shared_ptr<ValueSeries> tr_;
};

ATR NewATR(std::int64_t length, std::initializer_list<ATR::Option> options = {});
ATR::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::atr
