#pragma once
// The market proxy's candle: one one-minute candle as it goes into the
// candle store and comes out of it, and the live candles of higher
// timeframes that the stitcher builds. Prices and volumes stay the decimal
// text the data source delivered.

#include <cstdint>
#include <string>

#include "global/rec.hpp"

namespace market_proxy {

struct Candle {
  std::string Symbol;
  std::int64_t OpenTime = 0;  ///< Unix seconds, UTC
  std::string Open;
  std::string High;
  std::string Low;
  std::string Close;
  std::string Volume;
  /// The final state of its period; never set on rows read from the store.
  bool IsClosed = false;
  static void Describe(rec::Record<Candle>& r);
  friend bool operator==(const Candle&, const Candle&) = default;
};

}  // namespace market_proxy
