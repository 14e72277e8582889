#include "trading_lib/ta/obv/obv.hpp"

namespace ta::obv {

OBV NewOBV(std::initializer_list<OBV::Option> options) {
  OBV o;
  return Configured(std::move(o), options);
}

OBV::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](OBV& o) { o.Series = series; };
}

num::Num OBV::Calc(const CandleSeries& input, std::int64_t offset) {
  num::Num result;
  if (input.Length() < offset + 2) {
    result = num::NaN();
  } else {
    const market::Candle c = input.Get(offset);
    const market::Candle p = input.Get(offset + 1);
    if (num::Gt(c.Close, p.Close)) {
      cum_ = num::Add(cum_, c.Vol);
    } else if (num::Lt(c.Close, p.Close)) {
      cum_ = num::Sub(cum_, c.Vol);
    }
    result = num::Copy(cum_);
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::obv
