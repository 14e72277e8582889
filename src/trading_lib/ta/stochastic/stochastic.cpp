#include "trading_lib/ta/stochastic/stochastic.hpp"


namespace ta::stochastic {

namespace {
num::Num OrNaN(const num::Num& v) { return v ? v : num::NaN(); }
}  // namespace

Stochastic NewStochastic(std::int64_t length, std::int64_t d_len, std::initializer_list<Stochastic::Option> options) {
  Stochastic s;
  s.Length = length;
  s.DLen = d_len;
  s.highs_ = NewValueSeries(4 * length);
  s.lows_ = NewValueSeries(4 * length);
  s.dma_ = ma::NewMA(d_len);
  return Configured(std::move(s), options);
}

Stochastic::Option WithValueSeries(std::shared_ptr<ValueSeries> k, std::shared_ptr<ValueSeries> d) {
  return [k = std::move(k), d = std::move(d)](Stochastic& s) {
    s.K = k;
    s.D = d;
  };
}

Values Stochastic::Calc(const CandleSeries& input, std::int64_t offset) {
  Values v;
  const market::Candle c = input.Get(offset);
  highs_->Add(OrNaN(c.High));
  lows_->Add(OrNaN(c.Low));
  if (Length < 1 || highs_->Length() < Length) {
    v.K = num::NaN();
  } else {
    // num::Max and num::Min over the newest Length values, newest first: a
    // later value replaces the candidate only when strictly greater (less).
    num::Num hh, ll;
    bool first = true;
    highs_->Visit(0, Length - 1, [&](const num::Num& x) {
      if (first || num::Gt(x, hh)) hh = x;
      first = false;
    });
    first = true;
    lows_->Visit(0, Length - 1, [&](const num::Num& x) {
      if (first || num::Lt(x, ll)) ll = x;
      first = false;
    });
    static const num::Num zero = num::Zero();  // made once, never changed
    static const num::Num hundred = num::FromInt(100);
    const num::Num range = num::Sub(hh, ll);
    if (num::IsNaN(range) || num::Eq(range, zero)) {
      v.K = num::NaN();
    } else {
      v.K = num::Mul(num::Div(num::Sub(c.Close, ll), range), hundred);
    }
  }
  if (K) {
    K->Add(v.K);
    v.D = dma_.Calc(*K, 0);
  }
  if (D) D->Add(OrNaN(v.D));
  return v;
}

}  // namespace ta::stochastic
