#pragma once
// Keeps the newest version of the still-open candle of a live stream and
// hands each period's last version to a callback once, as the final candle:
// when a candle of another period arrives or when the clock passes the
// period's close. Late updates of a period already handed out are dropped.
//
//   OHLCVDebouncer d(*TimeframeFromString("1m"), [](const OHLCVRecord& c) { publish(c); });
//   d.Update(candle);                       // from the stream
//   d.CheckAndEmitFinal(now - 500ms);       // from a timer
//   d.Flush();                              // when the stream ends
//
// Thread-safe. The callback runs under the debouncer's lock: it must not
// call back into the same debouncer.

#include <functional>
#include <optional>
#include <shared_mutex>

#include "global/time.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace datasrc::helpers {

using plugin_common::trading::OHLCVRecord;
using plugin_common::trading::Timeframe;

class OHLCVDebouncer {
 public:
  OHLCVDebouncer(Timeframe timeframe, std::function<void(const OHLCVRecord&)> on_final_candle)
      : timeframe_(std::move(timeframe)), on_final_candle_(std::move(on_final_candle)) {}

  /// True when `candle` is now the held candle; false when its period was
  /// already handed out.
  bool Update(const OHLCVRecord& candle);
  /// Hands out the held candle when its period has closed by `now`.
  bool CheckAndEmitFinal(const global::Time& now);
  std::optional<OHLCVRecord> GetLatest() const;
  /// Hands out the held candle (when a callback is set) and clears it.
  void Flush();

 private:
  global::Time PeriodOf(const OHLCVRecord& c) const;
  void EmitLocked();

  const Timeframe timeframe_;
  const std::function<void(const OHLCVRecord&)> on_final_candle_;
  mutable std::shared_mutex mu_;
  std::optional<OHLCVRecord> latest_;
  global::Time current_open_;
  global::Time last_emitted_;
};

}  // namespace datasrc::helpers
