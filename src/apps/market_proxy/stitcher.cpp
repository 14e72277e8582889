#include "apps/market_proxy/stitcher.hpp"

#include "apps/market_proxy/bucket.hpp"
#include "apps/market_proxy/internal/log.hpp"
#include "apps/market_proxy/storage.hpp"

namespace market_proxy {

namespace {

// Prices and volumes come from outside; refuse absurd exponents.
constexpr decimal::ParseOptions kParse{.max_exponent = 10'000};

std::optional<decimal::Decimal> ParseDecimal(const std::string& text) {
  auto d = decimal::Parse(text, kParse);
  if (!d.ok()) return std::nullopt;
  return *d;
}

}  // namespace

CandleStitcher::CandleStitcher(Timeframe tf) : tf_(std::move(tf)) {
  time_frame_ = tf_.ToMinutes();
  minute_mode_ = time_frame_ == 1 || CheckBucketTimeframe(tf_);
}

std::int64_t CandleStitcher::BucketOf(std::int64_t open_time) const {
  if (minute_mode_) return open_time;
  return BucketStart(tf_, open_time).value_or(open_time);
}

void CandleStitcher::WarnOnce(std::string_view field, const Candle& c, const std::string& text) {
  if (warned_) return;
  warned_ = true;
  log_.Warnf("Ignoring %s %q of %s at %d in the %s candle from %d: not a decimal number", field, text, c.Symbol,
             c.OpenTime, tf_.String(), cur_.OpenTime);
}

void CandleStitcher::Start(const Candle& c, std::int64_t bucket) {
  cur_ = c;
  cur_.OpenTime = bucket;
  cur_.IsClosed = false;
  in_candle_ = true;
  warned_ = false;
  last_minute_ = c.OpenTime;
  volume_before_last_ = decimal::Decimal();
  // A value that does not parse leaves the running value at zero (volume)
  // or empty (prices) until a parsable one arrives.
  auto h = ParseDecimal(c.High);
  auto l = ParseDecimal(c.Low);
  auto v = ParseDecimal(c.Volume);
  high_ = h.value_or(decimal::Decimal());
  low_ = l.value_or(decimal::Decimal());
  last_volume_ = v.value_or(decimal::Decimal());
  if (!h) WarnOnce("high", c, c.High);
  if (!l) WarnOnce("low", c, c.Low);
  if (!v) {
    WarnOnce("volume", c, c.Volume);
    cur_.Volume = "0";
  }
  has_high_ = h.has_value();
  has_low_ = l.has_value();
}

void CandleStitcher::Update(const Candle& c) {
  if (auto h = ParseDecimal(c.High)) {
    if (!has_high_ || decimal::Decimal::Compare(*h, high_) > 0) {
      high_ = *h;
      cur_.High = c.High;
      has_high_ = true;
    }
  } else {
    WarnOnce("high", c, c.High);
  }
  if (auto l = ParseDecimal(c.Low)) {
    if (!has_low_ || decimal::Decimal::Compare(*l, low_) < 0) {
      low_ = *l;
      cur_.Low = c.Low;
      has_low_ = true;
    }
  } else {
    WarnOnce("low", c, c.Low);
  }
  cur_.Close = c.Close;
  if (auto v = ParseDecimal(c.Volume)) {
    // A newer state of the minute appended last replaces its volume.
    if (c.OpenTime != last_minute_) volume_before_last_ = decimal::Decimal::AddExact(volume_before_last_, last_volume_);
    last_volume_ = *v;
    cur_.Volume = decimal::Decimal::AddExact(volume_before_last_, last_volume_).PlainString(false);
  } else {
    WarnOnce("volume", c, c.Volume);
    if (c.OpenTime != last_minute_) {
      volume_before_last_ = decimal::Decimal::AddExact(volume_before_last_, last_volume_);
      last_volume_ = decimal::Decimal();
    }
  }
  last_minute_ = c.OpenTime;
}

std::pair<Candle, bool> CandleStitcher::Append(const Candle& c) {
  if (minute_mode_) return {c, c.IsClosed};
  const std::int64_t b = BucketOf(c.OpenTime);
  if (!in_candle_) {
    Start(c, b);
    return {cur_, false};
  }
  if (b == cur_.OpenTime) {
    Update(c);
    return {cur_, false};
  }
  Candle done = cur_;
  done.IsClosed = true;
  Start(c, b);
  return {done, true};
}

void WarmUpStitcher(CandleStitcher& stitcher, Storage& store, const std::string& symbol,
                    std::int64_t trigger_open_time, const Timeframe& tf) {
  const std::int64_t b = stitcher.BucketOf(trigger_open_time);
  if (b == trigger_open_time) return;
  auto rows = store.GetCandles(symbol, global::Time::FromUnix(b), global::Time::FromUnix(trigger_open_time), "asc", 0);
  const logging::Logger& log = Log();
  if (!rows.ok()) {
    log.Warnf("Failed to warm up stitcher for %s %s: %v", symbol, tf.String(), rows.error());
    return;
  }
  for (const Candle& c : *rows) (void)stitcher.Append(c);
  if (!rows->empty()) {
    log.Debugf("Warmed up stitcher for %s %s with %d candles from %s", symbol, tf.String(), rows->size(),
               global::Time::FromUnix(b).UTC().Format("15:04:05"));
  }
}

}  // namespace market_proxy
