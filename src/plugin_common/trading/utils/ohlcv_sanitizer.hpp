#pragma once
// Turns successive candle batches of one market into a clean ascending
// stream: each batch is sorted by open time, repeated open times and candles
// delivered by earlier batches are dropped, and the gap between the newest
// delivered candle and the first new one is filled with flat candles.
//
// A sanitizer keeps history and no lock: one caller at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "global/error.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace plugin_common::trading::utils {

/// Volume of a flat candle that fills a gap.
inline constexpr const char* kFlatVolume = "0.00000000";
/// The most flat candles one gap is filled with (347 days of one-minute
/// candles). A longer gap is left open: one far-off open time must not make
/// a batch of millions of candles.
inline constexpr std::int64_t kMaxFillCandles = 500'000;

class OHLCVSanitizer {
 public:
  explicit OHLCVSanitizer(Timeframe timeframe);

  /// Sorts `batch` in place by open time and returns the candles not seen
  /// before, ascending, preceded by flat candles (open, high, low and close
  /// at the newest delivered candle's close, volume kFlatVolume, not closed)
  /// for every step missing between the newest delivered candle and the
  /// first new one. Gaps inside the batch are not filled, nor is anything
  /// before the oldest delivered candle, nor a gap of more than
  /// kMaxFillCandles steps. A timeframe of zero length has no step and fills
  /// nothing. Prices are not read: see ValidateBatch.
  /// The error is always empty today; callers still check it.
  global::Result<std::vector<OHLCVRecord>> SanitizeBatch(std::vector<OHLCVRecord>& batch);

  /// A copy of the newest delivered candle; none before the first batch.
  std::optional<OHLCVRecord> GetLastCandle() const { return last_; }
  /// A copy of the oldest delivered candle; none before the first batch.
  std::optional<OHLCVRecord> GetFirstCandle() const { return first_; }

  /// Forgets the history.
  void Reset();
  /// Replaces the timeframe and forgets the history.
  void SetTimeframe(Timeframe timeframe);

  /// The fill step in seconds (0 when the timeframe has no length).
  std::int64_t StepSeconds() const { return step_seconds_; }

 private:
  Timeframe timeframe_;
  std::int64_t step_seconds_ = 0;
  std::optional<OHLCVRecord> last_;
  std::optional<OHLCVRecord> first_;
  bool initialized_ = false;
};

/// A sanitizer for `timeframe` with no history.
inline OHLCVSanitizer NewOHLCVSanitizer(Timeframe timeframe) { return OHLCVSanitizer(std::move(timeframe)); }

/// The first invalid candle as "invalid record at index %d: %w"; nothing when
/// every candle passes (an empty list passes). A candle is valid when its
/// open time is positive, its four prices read as finite numbers, high is
/// neither below low nor below open or close, low is not above open or
/// close, and its volume reads as a finite number.
global::Error ValidateBatch(const std::vector<OHLCVRecord>& batch);

namespace internal {
/// The number at the start of `text` as strtod reads it (leading blanks,
/// sign, decimal or hexadecimal digits, NaN and Inf in any case; the rest
/// is ignored), or "failed to parse float: %s".
global::Result<double> ParseFloat(const std::string& text);
/// The checks of one candle, without the index.
global::Error ValidateRecord(const OHLCVRecord& record);
}  // namespace internal

}  // namespace plugin_common::trading::utils
