#pragma once
// The candle record that indicator series hold: prices and volume as shared
// decimals, open and close time, whether the candle is closed, and its index.

#include <cstdint>
#include <string>

#include "global/time.hpp"
#include "num/helpers.hpp"

namespace market {

struct Candle {
  num::Num Open;       // "open"
  num::Num High;       // "high"
  num::Num Low;        // "low"
  num::Num Close;      // "close"
  num::Num Vol;        // "vol"
  global::Time OpenTime;   // "openTime"
  global::Time CloseTime;  // "closeTime"
  bool IsClosed = false;   // "isClosed"
  std::int64_t Index = 0;  // "index"

  /// "{open high low close vol}" for diagnostics; absent prices print "<nil>".
  std::string String() const;
};

}  // namespace market
