#include "trading_lib/ta/atr/atr.hpp"

namespace ta::atr {

num::Num TrueRange(const market::Candle& c, const market::Candle& p) {
  return num::Max({num::Sub(c.High, c.Low), num::Abs(num::Sub(c.High, p.Close)), num::Abs(num::Sub(c.Low, p.Close))});
}

ATR NewATR(std::int64_t length, std::initializer_list<ATR::Option> options) {
  ATR a;
  a.Length = length;
  a.rma_ = rma::NewRMA(length);
  a.tr_ = NewValueSeries(4 * length);
  return Configured(std::move(a), options);
}

ATR::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](ATR& a) { a.Series = series; };
}

num::Num ATR::Calc(const CandleSeries& input, std::int64_t offset) {
  num::Num result;
  if (input.Length() < offset + 2) {
    result = num::NaN();
  } else {
    tr_->Add(TrueRange(input.Get(offset), input.Get(offset + 1)));
    result = rma_.Calc(*tr_, 0);
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::atr
