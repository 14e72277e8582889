#pragma once
// The candle record that indicator series hold: prices and volume as shared
// decimals, open and close time, whether the candle is closed, and its index.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "global/error.hpp"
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

  /// JSON object in field order; decimals as strings in their general text
  /// form (absent ones as null), times in RFC 3339 with the fraction trimmed.
  std::string ToJSON() const;
  /// Reads the object written by ToJSON. Decimals may also be bare numbers;
  /// missing keys keep their zero value. Fails on a value of the wrong kind or
  /// a decimal or time that does not parse.
  static global::Result<Candle> FromJSON(const nlohmann::json& j);
};

}  // namespace market
