#include "trading_lib/ta/roc/roc.hpp"

namespace ta::roc {

ROC NewROC(std::int64_t length, std::initializer_list<ROC::Option> options) {
  ROC r;
  r.Length = length;
  return Configured(std::move(r), options);
}

ROC::Option WithValueSeries(std::shared_ptr<ValueSeries> series) {
  return [series = std::move(series)](ROC& r) { r.Series = series; };
}

num::Num ROC::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length + 1) {
    result = num::NaN();
  } else {
    // Made once, never changed.
    static const num::Num zero = num::Zero();
    static const num::Num one = num::One();
    static const num::Num hundred = num::FromInt(100);
    const num::Num old = input.Get(offset + Length);
    if (num::Eq(old, zero)) {
      result = num::NaN();
    } else {
      result = num::Mul(num::Sub(num::Div(input.Get(offset), old), one), hundred);
    }
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::roc
