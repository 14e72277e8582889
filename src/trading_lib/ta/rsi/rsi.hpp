#pragma once
// Relative strength index with Wilder smoothing of gains and losses.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::rsi {

class RSI {
 public:
  using Option = std::function<void(RSI&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// RSI of the newest input value (no offset). sNaN until Length changes
  /// were seen (the first value comes at the (Length + 1)-th input); 100 when
  /// there were no losses, 0 when there were no gains.
  num::Num Calc(const ValueSeries& input);

 private:
  friend RSI NewRSI(std::int64_t, std::initializer_list<Option>);

  rma::RMA rma_up_, rma_down_;
  std::shared_ptr<ValueSeries> up_, down_;
};

RSI NewRSI(std::int64_t length, std::initializer_list<RSI::Option> options = {});
RSI::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::rsi
