#include "trading_lib/ta/stochastic/stochastic.hpp"

#include <vector>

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
  for (const auto& o : options) o(s);
  return s;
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
    std::vector<num::Num> highs, lows;
    for (std::int64_t i = 0; i < Length; ++i) {
      highs.push_back(highs_->Get(i));
      lows.push_back(lows_->Get(i));
    }
    const num::Num hh = num::Max(highs);
    const num::Num ll = num::Min(lows);
    const num::Num range = num::Sub(hh, ll);
    if (num::IsNaN(range) || num::Eq(range, num::Zero())) {
      v.K = num::NaN();
    } else {
      v.K = num::Mul(num::Div(num::Sub(c.Close, ll), range), num::FromInt(100));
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
