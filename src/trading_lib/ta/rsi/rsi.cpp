#include "trading_lib/ta/rsi/rsi.hpp"

namespace ta::rsi {

namespace {
// Made once; read-only afterwards.
const num::Num& Hundred() {
  static const num::Num hundred = num::FromInt(100);
  return hundred;
}
}  // namespace

RSI NewRSI(std::int64_t length, std::initializer_list<RSI::Option> options) {
  RSI r;
  r.Length = length;
  r.rma_up_ = rma::NewRMA(length);
  r.rma_down_ = rma::NewRMA(length);
  r.up_ = NewValueSeries(2 * length);
  r.down_ = NewValueSeries(2 * length);
  return Configured(std::move(r), options);
}

RSI::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](RSI& r) { r.Series = series; };
}

num::Num RSI::Calc(const ValueSeries& input) {
  num::Num result;
  if (input.Length() < 2) {
    result = num::NaN();
  } else {
    static const num::Num zero = num::Zero();  // made once, never changed
    const num::Num change = num::Sub(input.Get(0), input.Get(1));
    up_->Add(num::Max({change, zero}));
    down_->Add(num::Negate(num::Min({change, zero})));
    const num::Num g = rma_up_.Calc(*up_, 0);
    const num::Num h = rma_down_.Calc(*down_, 0);
    if (num::IsNaN(g) || num::IsNaN(h)) {
      result = num::NaN();
    } else if (num::Eq(h, zero)) {
      result = Hundred();
    } else if (num::Eq(g, zero)) {
      result = num::Zero();
    } else {
      result = num::Sub(Hundred(), num::Div(Hundred(), num::Add(num::One(), num::Div(g, h))));
    }
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::rsi
