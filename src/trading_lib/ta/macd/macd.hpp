#pragma once
// MACD: fast EMA minus slow EMA, a signal line smoothed Wilder-style
// (alpha = 1 / SignalLen, seeded with the mean of the first SignalLen line
// values that are not NaN), and their difference.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/ema/ema.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::macd {

struct Values {
  num::Num Line, Signal, Hist;
};

class MACD {
 public:
  using Option = std::function<void(MACD&)>;

  std::int64_t FastLen = 0, SlowLen = 0, SignalLen = 0;
  std::shared_ptr<ValueSeries> Line, Signal, Hist;

  /// Line, signal and histogram at offset; each is appended to its output.
  Values Calc(const ValueSeries& input, std::int64_t offset);

 private:
  friend MACD NewMACD(std::int64_t, std::int64_t, std::int64_t, std::initializer_list<Option>);

  ema::EMA fast_, slow_;
  rma::RMA signal_;
};

MACD NewMACD(std::int64_t fast_len, std::int64_t slow_len, std::int64_t signal_len,
             std::initializer_list<MACD::Option> options = {});
MACD::Option WithValueSeries(std::shared_ptr<ValueSeries> line, std::shared_ptr<ValueSeries> signal,
                             std::shared_ptr<ValueSeries> hist);

}  // namespace ta::macd
