#include "trading_lib/ta/aroon/aroon.hpp"

namespace ta::aroon {

Aroon NewAroon(std::int64_t length, std::initializer_list<Aroon::Option> options) {
  Aroon a;
  a.Length = length;
  for (const auto& o : options) o(a);
  return a;
}

Aroon::Option WithValueSeries(std::shared_ptr<ValueSeries> up, std::shared_ptr<ValueSeries> down) {
  return [up = std::move(up), down = std::move(down)](Aroon& a) {
    a.UpperSeries = up;
    a.LowerSeries = down;
  };
}

Values Aroon::Calc(const CandleSeries& input) {
  Values v;
  if (Length < 1 || input.Length() < Length) {
    v.Up = num::NaN();
    v.Down = num::NaN();
  } else {
    std::int64_t k_high = Length - 1;
    std::int64_t k_low = Length - 1;
    market::Candle first = input.Get(Length - 1);
    num::Num high = first.High;
    num::Num low = first.Low;
    for (std::int64_t k = Length - 2; k >= 0; --k) {
      const market::Candle c = input.Get(k);
      if (num::Gt(c.High, high)) {
        high = c.High;
        k_high = k;
      }
      if (num::Lt(c.Low, low)) {
        low = c.Low;
        k_low = k;
      }
    }
    static const num::Num hundred = num::FromInt(100);  // made once, never changed
    const num::Num len = num::FromInt(Length);
    v.Up = num::Div(num::Mul(hundred, num::FromInt(Length - k_high)), len);
    v.Down = num::Div(num::Mul(hundred, num::FromInt(Length - k_low)), len);
  }
  if (UpperSeries) UpperSeries->Add(v.Up);
  if (LowerSeries) LowerSeries->Add(v.Down);
  return v;
}

}  // namespace ta::aroon
