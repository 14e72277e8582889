#pragma once
// Live candles of a higher timeframe stitched from the one-minute stream,
// on the same UTC buckets as the store's aggregation (apps/market_proxy/
// bucket.hpp), so a live candle opens where the history candle of the same
// timeframe opens.
//
// High and low move by exact decimal comparison; the volume is the exact
// decimal sum of the bucket's minutes, each minute counted once with its
// latest state. A price or volume that does not parse never stops the
// stream: the bucket keeps the value it had and one warning is logged per
// bucket.
//
// Used by one task at a time; not thread-safe.

#include <cstdint>
#include <string>
#include <utility>

#include "apps/market_proxy/internal/log.hpp"
#include "apps/market_proxy/types/candle.hpp"
#include "decimal/decimal.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"
#include "apps/market_proxy/bucket.hpp"

namespace market_proxy {

class Storage;

class CandleStitcher {
 public:
  /// A stitcher for `tf`; a one-minute timeframe makes a stitcher in
  /// minute mode, which returns every candle unchanged.
  explicit CandleStitcher(Timeframe tf);

  /// Merges one one-minute candle. Returns the candle to deliver and
  /// whether it completes its bucket: the bucket in progress while the
  /// candle belongs to it, else the finished bucket marked closed (the new
  /// bucket's first state follows with the next candle).
  std::pair<Candle, bool> Append(const Candle& c);

  /// The bucket start of a minute by this stitcher's rule (Unix seconds).
  std::int64_t BucketOf(std::int64_t open_time) const;

  std::int64_t TimeFrame() const { return time_frame_; }
  bool IsMinuteMode() const { return minute_mode_; }
  bool InCandle() const { return in_candle_; }
  const Candle& CurCandle() const { return cur_; }

 private:
  void Start(const Candle& c, std::int64_t bucket);
  void Update(const Candle& c);
  void WarnOnce(std::string_view field, const Candle& c, const std::string& text);

  Timeframe tf_;
  std::int64_t time_frame_ = 0;
  bool minute_mode_ = false;
  Candle cur_;
  bool in_candle_ = false;
  // Exact running values of the bucket in progress.
  decimal::Decimal high_, low_;
  decimal::Decimal volume_before_last_;  // sum of the minutes before the last one
  decimal::Decimal last_volume_;         // the last minute's latest volume
  std::int64_t last_minute_ = 0;
  bool has_high_ = false, has_low_ = false;
  bool warned_ = false;
  logging::Logger log_{market_proxy::Log()};
};

/// Replays the stored minutes of `symbol` from the bucket start of
/// `trigger_open_time` up to it (both inclusive) into `stitcher`, so the
/// first live candle covers its whole bucket. Nothing is read when the
/// trigger opens its bucket; a read error is logged at warn level and the
/// stitcher starts empty.
void WarmUpStitcher(CandleStitcher& stitcher, Storage& store, const std::string& symbol,
                    std::int64_t trigger_open_time, const Timeframe& tf);

}  // namespace market_proxy
