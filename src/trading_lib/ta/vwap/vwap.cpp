#include "trading_lib/ta/vwap/vwap.hpp"

namespace ta::vwap {

VWAP NewVWAP(std::int64_t length, std::initializer_list<VWAP::Option> options) {
  VWAP v;
  v.Length = length;
  v.typ_vol_ = NewValueSeries(4 * length);
  v.vol_ = NewValueSeries(4 * length);
  v.typ_sum_ = sum::NewSum(length);
  v.vol_sum_ = sum::NewSum(length);
  return Configured(std::move(v), options);
}

VWAP::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](VWAP& v) { v.Series = series; };
}

num::Num VWAP::Calc(const CandleSeries& input, std::int64_t offset) {
  num::Num result = num::NaN();
  if (input.Length() >= offset + 1) {
    const market::Candle c = input.Get(offset);
    // Made once, never changed.
    static const num::Num three = num::FromInt(3);
    static const num::Num zero = num::Zero();
    const num::Num typical = num::Div(num::Add(num::Add(c.High, c.Low), c.Close), three);
    typ_vol_->Add(num::Mul(typical, c.Vol));
    vol_->Add(c.Vol ? c.Vol : num::NaN());
    const num::Num tv = typ_sum_.Calc(*typ_vol_, 0);
    const num::Num v = vol_sum_.Calc(*vol_, 0);
    if (!num::IsNaN(tv) && !num::IsNaN(v) && !num::Eq(v, zero)) result = num::Div(tv, v);
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::vwap
