#include "trading_lib/ta/ema/ema.hpp"

namespace ta::ema {

EMA NewEMA(std::int64_t length, std::initializer_list<EMA::Option> options) {
  EMA e;
  e.Length = length;
  e.len_ = num::FromInt(length);
  for (const auto& o : options) o(e);
  e.alpha_ = num::Div(e.Smoothing, num::Add(e.len_, num::One()));
  e.one_minus_alpha_ = num::Sub(num::One(), e.alpha_);
  return e;
}

EMA::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](EMA& e) { e.Series = series; };
}

num::Num EMA::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length) {
    result = num::NaN();
  } else {
    if (!seeded_) {
      num::Num sum = num::Zero();
      for (std::int64_t i = offset; i < offset + Length; ++i) sum = num::Add(sum, input.Get(i));
      result = num::Div(sum, len_);
      seeded_ = true;
    } else {
      result = num::Add(num::Mul(alpha_, input.Get(offset)), num::Mul(one_minus_alpha_, prev_));
    }
    prev_ = result;
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::ema
