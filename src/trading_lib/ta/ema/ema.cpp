#include "trading_lib/ta/ema/ema.hpp"

#include "trading_lib/ta/window.hpp"

namespace ta::ema {

EMA NewEMA(std::int64_t length, std::initializer_list<EMA::Option> options) {
  EMA e;
  e.Length = length;
  e.len_ = num::FromInt(length);
  for (const auto& o : options) o(e);
  e.alpha_ = num::Div(e.Smoothing, num::Add(e.len_, num::One()));
  e.one_minus_alpha_ = num::Sub(num::One(), e.alpha_);
  e.step_ = decimal::LinearStep(num::DefaultContext(), num::values::Of(e.alpha_), num::values::Of(e.one_minus_alpha_));
  return e;
}

EMA::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](EMA& e) { e.Series = series; };
}

num::Num EMA::Calc(const ValueSeries& input, std::int64_t offset) {
  if (Length < 1 || input.Length() < offset + Length) {
    num::Num nan = num::NaN();
    if (Series) Series->Add(nan);
    return nan;
  }
  namespace v = num::values;
  if (!seeded_) {
    prev_ = v::Div(SumOf(input, offset, offset + Length - 1), v::Of(len_));
    seeded_ = true;
  } else {
    // The value is read in place: no copy of it or of its reference. The
    // step compiles into this function.
    input.Visit(offset, offset,
                [&](const num::Num& x) __attribute__((always_inline)) { prev_ = step_(v::Of(x), prev_); });
  }
  if (!Series) return num::Make(prev_);
  // One cell for the series and the caller, its count set once.
  auto both = num::MakeTwo(prev_);
  Series->Add(std::move(both.first));
  return std::move(both.second);
}

}  // namespace ta::ema
