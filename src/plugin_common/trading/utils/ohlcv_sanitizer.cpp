#include "plugin_common/trading/utils/ohlcv_sanitizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "global/format.hpp"

namespace plugin_common::trading::utils {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// Minutes to seconds, saturating; a length that is not positive gives 0
// (no step, nothing filled).
std::int64_t StepOf(const Timeframe& tf) {
  const std::int64_t minutes = tf.ToMinutes();
  if (minutes <= 0) return 0;
  if (minutes > kMaxInt64 / 60) return kMaxInt64;
  return minutes * 60;
}

OHLCVRecord FlatCandle(std::int64_t open_time, const std::string& close) {
  return OHLCVRecord{.OpenTime = open_time,
                     .Open = close,
                     .High = close,
                     .Low = close,
                     .Close = close,
                     .Volume = kFlatVolume,
                     .IsClosed = false};
}

}  // namespace

OHLCVSanitizer::OHLCVSanitizer(Timeframe timeframe)
    : timeframe_(std::move(timeframe)), step_seconds_(StepOf(timeframe_)) {}

void OHLCVSanitizer::Reset() {
  last_.reset();
  first_.reset();
  initialized_ = false;
}

void OHLCVSanitizer::SetTimeframe(Timeframe timeframe) {
  timeframe_ = std::move(timeframe);
  step_seconds_ = StepOf(timeframe_);
  Reset();
}

global::Result<std::vector<OHLCVRecord>> OHLCVSanitizer::SanitizeBatch(std::vector<OHLCVRecord>& batch) {
  if (batch.empty()) return std::move(batch);
  std::sort(batch.begin(), batch.end(),
            [](const OHLCVRecord& a, const OHLCVRecord& b) { return a.OpenTime < b.OpenTime; });

  std::vector<OHLCVRecord> out;
  out.reserve(batch.size());
  const std::int64_t step = step_seconds_;
  bool filled = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const OHLCVRecord& rec = batch[i];
    if (i > 0 && rec.OpenTime == batch[i - 1].OpenTime) continue;
    if (initialized_ && rec.OpenTime >= first_->OpenTime && rec.OpenTime <= last_->OpenTime) continue;
    if (!filled) {
      filled = true;
      // Only the gap after the newest delivered candle is filled, and only
      // when it is at most kMaxFillCandles steps long. A zero step ends at
      // once, and the next open time is never computed past the largest one.
      // The distance is taken unsigned: rec.OpenTime > last, so it fits.
      const bool fill =
          initialized_ && step > 0 && rec.OpenTime > last_->OpenTime &&
          (static_cast<std::uint64_t>(rec.OpenTime) - static_cast<std::uint64_t>(last_->OpenTime) - 1) /
                  static_cast<std::uint64_t>(step) <=
              static_cast<std::uint64_t>(kMaxFillCandles);
      if (fill) {
        const std::string& close = last_->Close;
        for (std::int64_t t = last_->OpenTime; t <= kMaxInt64 - step && t + step < rec.OpenTime;) {
          t += step;
          out.push_back(FlatCandle(t, close));
        }
      }
    }
    out.push_back(rec);
  }
  if (out.empty()) return out;

  if (!initialized_ || out.front().OpenTime < first_->OpenTime) first_ = out.front();
  if (!initialized_ || out.back().OpenTime > last_->OpenTime) last_ = out.back();
  initialized_ = true;
  return out;
}

namespace internal {

global::Result<double> ParseFloat(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // Out of range still reads (as an infinity or a tiny number), as a scan
  // of the text would; only text without a number fails.
  if (end == begin) return global::Errorf("failed to parse float: %s", text);
  return v;
}

global::Error ValidateRecord(const OHLCVRecord& r) {
  if (r.OpenTime <= 0) return global::Errorf("invalid opentime: %d", r.OpenTime);
  // A price that is not a finite number (NaN, an infinity) would pass every
  // comparison below; it is refused like text that does not read.
  auto price = [](const std::string& text, double& v) {
    auto parsed = ParseFloat(text);
    if (!parsed.ok() || !std::isfinite(*parsed)) return false;
    v = *parsed;
    return true;
  };
  double open = 0, high = 0, low = 0, close = 0;
  if (!price(r.Open, open)) return global::Errorf("invalid open price: %s", r.Open);
  if (!price(r.High, high)) return global::Errorf("invalid high price: %s", r.High);
  if (!price(r.Low, low)) return global::Errorf("invalid low price: %s", r.Low);
  if (!price(r.Close, close)) return global::Errorf("invalid close price: %s", r.Close);
  if (high < low) return global::Errorf("high price (%.8f) cannot be less than low price (%.8f)", high, low);
  if (high < open || high < close) {
    return global::Errorf("high price (%.8f) cannot be less than open (%.8f) or close (%.8f)", high, open, close);
  }
  if (low > open || low > close) {
    return global::Errorf("low price (%.8f) cannot be greater than open (%.8f) or close (%.8f)", low, open, close);
  }
  double volume = 0;
  if (!price(r.Volume, volume)) return global::Errorf("invalid volume: %s", r.Volume);
  return {};
}

}  // namespace internal

global::Error ValidateBatch(const std::vector<OHLCVRecord>& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (auto err = internal::ValidateRecord(batch[i])) {
      return global::Errorf("invalid record at index %d: %w", i, err);
    }
  }
  return {};
}

}  // namespace plugin_common::trading::utils
