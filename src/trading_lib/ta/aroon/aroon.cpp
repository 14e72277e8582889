#include "trading_lib/ta/aroon/aroon.hpp"

namespace ta::aroon {

Aroon NewAroon(std::int64_t length, std::initializer_list<Aroon::Option> options) {
  Aroon a;
  a.Length = length;
  return Configured(std::move(a), options);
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
    // Oldest to newest, reading the candles in place; a later extreme wins
    // only when strictly higher (lower).
    std::int64_t k_high = Length - 1;
    std::int64_t k_low = Length - 1;
    num::Num high, low;
    std::int64_t k = Length - 1;
    input.Visit(Length - 1, 0, [&](const market::Candle& c) {
      if (k == Length - 1) {
        high = c.High;
        low = c.Low;
      } else {
        if (num::Gt(c.High, high)) {
          high = c.High;
          k_high = k;
        }
        if (num::Lt(c.Low, low)) {
          low = c.Low;
          k_low = k;
        }
      }
      --k;
    });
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
