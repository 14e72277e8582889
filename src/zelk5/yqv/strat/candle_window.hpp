#pragma once
// The strategy's bounded store of the latest closed candles: only what the
// range derivation reads back (open time, high and low), held by value in a
// ring of fixed slots. A new candle overwrites the oldest slot in place, so
// keeping tens of thousands of candles makes no allocation per candle and
// never releases values in bulk.
//
// Indexed backwards from the newest as the indicator series are: Get(0) is
// the newest, Get(Length() - 1) the oldest. Not thread-safe; the strategy's
// lock guards it.

#include <cstdint>
#include <vector>

#include "decimal/decimal.hpp"
#include "global/time.hpp"

namespace zelk5::yqv::strat {

/// One kept candle. Prices are finite (the engine skips the others).
struct StoredCandle {
  ::global::Time OpenTime;
  decimal::Decimal High;
  decimal::Decimal Low;
};

class CandleWindow {
 public:
  /// A window of `capacity` candles; 0 or below keeps none.
  explicit CandleWindow(std::int64_t capacity)
      : slots_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {}

  /// Appends a candle as the newest; the oldest drops out when full.
  void Add(const ::global::Time& open_time, const decimal::Decimal& high, const decimal::Decimal& low) {
    if (slots_.empty()) return;
    StoredCandle& s = slots_[next_];
    s.OpenTime = open_time;
    s.High = high;
    s.Low = low;
    next_ = next_ + 1 == slots_.size() ? 0 : next_ + 1;
    if (length_ < slots_.size()) ++length_;
  }

  std::int64_t Length() const { return static_cast<std::int64_t>(length_); }
  std::int64_t Capacity() const { return static_cast<std::int64_t>(slots_.size()); }

  /// The candle i places back from the newest; i must lie in [0, Length()).
  const StoredCandle& Get(std::int64_t i) const {
    const auto back = static_cast<std::size_t>(i) + 1;
    return slots_[next_ >= back ? next_ - back : next_ + slots_.size() - back];
  }

 private:
  std::vector<StoredCandle> slots_;
  std::size_t next_ = 0;    // the slot the next candle goes to
  std::size_t length_ = 0;  // candles held
};

}  // namespace zelk5::yqv::strat
