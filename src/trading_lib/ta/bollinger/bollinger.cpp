#include "trading_lib/ta/bollinger/bollinger.hpp"

namespace ta::bollinger {

Bollinger NewBollinger(std::int64_t length, std::initializer_list<Bollinger::Option> options) {
  Bollinger b;
  b.Length = length;
  b.basis_ = ma::NewMA(length);
  b.dev_ = stddev::NewStdDev(length);
  return Configured(std::move(b), options);
}

Bollinger::Option WithMult(num::Num mult) {
  return [mult = std::move(mult)](Bollinger& b) { b.Mult = mult; };
}

Bollinger::Option WithValueSeries(std::shared_ptr<ValueSeries> basis, std::shared_ptr<ValueSeries> upper,
                                  std::shared_ptr<ValueSeries> lower) {
  return [basis = std::move(basis), upper = std::move(upper), lower = std::move(lower)](Bollinger& b) {
    b.Basis = basis;
    b.Upper = upper;
    b.Lower = lower;
  };
}

Bands Bollinger::Calc(const ValueSeries& input, std::int64_t offset) {
  Bands r;
  r.Basis = basis_.Calc(input, offset);
  const num::Num sd = dev_.Calc(input, offset);
  if (num::IsNaN(r.Basis) || num::IsNaN(sd)) {
    r.Upper = num::NaN();
    r.Lower = num::NaN();
  } else {
    const num::Num spread = num::Mul(Mult, sd);
    r.Upper = num::Add(r.Basis, spread);
    r.Lower = num::Sub(r.Basis, spread);
  }
  const bool bands = !num::IsNaN(r.Upper) && !num::IsNaN(r.Lower);
  const num::Num width = bands ? num::Sub(r.Upper, r.Lower) : num::NaN();
  static const num::Num zero = num::Zero();  // made once, never changed
  r.PercentB = bands && !num::Eq(width, zero) ? num::Div(num::Sub(input.Get(offset), r.Lower), width) : num::NaN();
  r.Bandwidth = bands && !num::IsNaN(r.Basis) && !num::Eq(r.Basis, zero) ? num::Div(width, r.Basis) : num::NaN();
  if (Basis) Basis->Add(r.Basis);
  if (Upper) Upper->Add(r.Upper);
  if (Lower) Lower->Add(r.Lower);
  return r;
}

}  // namespace ta::bollinger
