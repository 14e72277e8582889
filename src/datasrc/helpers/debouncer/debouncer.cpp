#include "datasrc/helpers/debouncer/debouncer.hpp"

#include <mutex>

namespace datasrc::helpers {

global::Time OHLCVDebouncer::PeriodOf(const OHLCVRecord& c) const {
  return timeframe_.LastOpen(global::Time::FromUnix(c.OpenTime));
}

void OHLCVDebouncer::EmitLocked() {
  if (on_final_candle_) on_final_candle_(*latest_);
  last_emitted_ = current_open_;
}

bool OHLCVDebouncer::Update(const OHLCVRecord& candle) {
  std::unique_lock lk(mu_);
  const global::Time p = PeriodOf(candle);
  if (!last_emitted_.IsZero() && !(p.Unix() > last_emitted_.Unix())) return false;
  if (latest_ && !current_open_.IsZero() && p.Unix() != current_open_.Unix()) {
    EmitLocked();
    latest_.reset();
  }
  current_open_ = p;
  latest_ = candle;
  return true;
}

bool OHLCVDebouncer::CheckAndEmitFinal(const global::Time& now) {
  std::unique_lock lk(mu_);
  if (!latest_) return false;
  const global::Time close = timeframe_.CloseTime(global::Time::FromUnix(latest_->OpenTime));
  if (now.Before(close)) return false;
  EmitLocked();
  latest_.reset();
  current_open_ = global::Time();
  return true;
}

std::optional<OHLCVRecord> OHLCVDebouncer::GetLatest() const {
  std::shared_lock lk(mu_);
  return latest_;
}

void OHLCVDebouncer::Flush() {
  std::unique_lock lk(mu_);
  if (latest_ && on_final_candle_) EmitLocked();
  latest_.reset();
  current_open_ = global::Time();
}

}  // namespace datasrc::helpers
