#include "trading_lib/ta/ma/ma.hpp"

#include "trading_lib/ta/window.hpp"

namespace ta::ma {

MA NewMA(std::int64_t length, std::initializer_list<MA::Option> options) {
  MA m;
  m.Length = length;
  return Configured(std::move(m), options);
}

MA::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](MA& m) { m.Series = series; };
}

num::Num MA::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length) {
    result = num::NaN();
  } else {
    if (len_of_ != Length) {
      len_ = num::Decimal::FromInt64(Length);
      len_of_ = Length;
    }
    result = num::Make(num::values::Div(sum_.Of(input, offset, Length), len_));
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::ma
