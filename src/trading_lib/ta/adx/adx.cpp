#include "trading_lib/ta/adx/adx.hpp"

#include "trading_lib/ta/atr/atr.hpp"

namespace ta::adx {

ADX NewADX(std::int64_t length, std::initializer_list<ADX::Option> options) {
  ADX a;
  a.Length = length;
  a.rma_tr_ = rma::NewRMA(length);
  a.rma_plus_ = rma::NewRMA(length);
  a.rma_minus_ = rma::NewRMA(length);
  a.dx_rma_ = rma::NewRMA(length);
  a.tr_ = NewValueSeries(4 * length);
  a.plus_ = NewValueSeries(4 * length);
  a.minus_ = NewValueSeries(4 * length);
  return Configured(std::move(a), options);
}

ADX::Option WithValueSeries(std::shared_ptr<ValueSeries> plus_di, std::shared_ptr<ValueSeries> minus_di,
                            std::shared_ptr<ValueSeries> dx, std::shared_ptr<ValueSeries> adx) {
  return [plus_di = std::move(plus_di), minus_di = std::move(minus_di), dx = std::move(dx),
          adx = std::move(adx)](ADX& a) {
    a.PlusDI = plus_di;
    a.MinusDI = minus_di;
    a.DX = dx;
    a.Series = adx;
  };
}

Values ADX::Calc(const CandleSeries& input, std::int64_t offset) {
  Values v;
  // Made once, never changed.
  static const num::Num zero = num::Zero();
  static const num::Num hundred = num::FromInt(100);
  v.PlusDI = num::NaN();
  v.MinusDI = num::NaN();
  if (input.Length() >= offset + 2) {
    const market::Candle c = input.Get(offset);
    const market::Candle p = input.Get(offset + 1);
    const num::Num up_move = num::Sub(c.High, p.High);
    const num::Num down_move = num::Sub(p.Low, c.Low);
    const num::Num plus_dm = num::Gt(up_move, down_move) && num::Gt(up_move, zero) ? up_move : num::Zero();
    const num::Num minus_dm = num::Gt(down_move, up_move) && num::Gt(down_move, zero) ? down_move : num::Zero();
    tr_->Add(atr::TrueRange(c, p));
    plus_->Add(plus_dm);
    minus_->Add(minus_dm);
    const num::Num a = rma_tr_.Calc(*tr_, 0);
    const num::Num pl = rma_plus_.Calc(*plus_, 0);
    const num::Num mi = rma_minus_.Calc(*minus_, 0);
    if (!num::IsNaN(a) && !num::Eq(a, zero) && !num::IsNaN(pl) && !num::IsNaN(mi)) {
      v.PlusDI = num::Mul(num::Div(pl, a), hundred);
      v.MinusDI = num::Mul(num::Div(mi, a), hundred);
    }
  }
  const num::Num s = num::Add(v.PlusDI, v.MinusDI);
  const num::Num dx = num::IsNaN(s) || num::Eq(s, zero)
                          ? num::NaN()
                          : num::Mul(num::Div(num::Abs(num::Sub(v.PlusDI, v.MinusDI)), s), hundred);
  v.ADX = dx_rma_.CalcValue(dx);
  if (PlusDI) PlusDI->Add(v.PlusDI);
  if (MinusDI) MinusDI->Add(v.MinusDI);
  if (DX) DX->Add(dx);
  if (Series) Series->Add(v.ADX);
  return v;
}

}  // namespace ta::adx
