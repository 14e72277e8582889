#pragma once
// One candle as venues deliver it and plugins return it.

#include <cstdint>
#include <string>

#include "global/rec.hpp"

namespace plugin_common::trading {

/// A candle. Prices and volume are decimal text exactly as the venue wrote
/// them; nothing here parses them.
struct OHLCVRecord {
  std::int64_t OpenTime = 0;  // seconds since 1970-01-01 UTC
  std::string Open;
  std::string High;
  std::string Low;
  std::string Close;
  std::string Volume;
  bool IsClosed = false;  // the period is over

  friend bool operator==(const OHLCVRecord&, const OHLCVRecord&) = default;
  static void Describe(rec::Record<OHLCVRecord>& r);
};

}  // namespace plugin_common::trading
