#include "trading_lib/ta/rma/rma.hpp"

#include "trading_lib/ta/window.hpp"

namespace ta::rma {

RMA NewRMA(std::int64_t length, std::initializer_list<RMA::Option> options) {
  RMA r;
  r.Length = length;
  r.alpha_ = num::Div(num::One(), num::FromInt(length));
  r.one_minus_alpha_ = num::Sub(num::One(), r.alpha_);
  return Configured(std::move(r), options);
}

const num::Num& RMA::Len() {
  if (!len_ || len_of_ != Length) {
    len_ = num::FromInt(Length);
    len_of_ = Length;
  }
  return len_;
}

num::Num RMA::Step(const num::Decimal& v) const {
  namespace nv = num::values;
  return num::Make(nv::AddProducts(v, nv::Of(alpha_), cache_, nv::Of(one_minus_alpha_)));
}

num::Num RMA::Calc(const ValueSeries& input, std::int64_t offset) {
  const std::int64_t n = input.Length();
  num::Num result;
  if (Length < 1 || n < offset + Length) {
    result = num::NaN();
  } else if (n == offset + Length) {
    result = num::Make(num::values::Div(SumOf(input, offset + Length - 1, offset), num::values::Of(Len())));
    cache_ = *result;
  } else {
    input.Visit(offset, offset, [&](const num::Num& x) { result = Step(num::values::Of(x)); });
    cache_ = *result;
  }
  if (Series) Series->Add(result);
  return result;
}

num::Num RMA::CalcValue(const num::Num& v) {
  num::Num result;
  if (num::IsNaN(v) || Length < 1) {
    result = num::NaN();
  } else {
    ++valid_;
    if (valid_ < Length) {
      seed_sum_ = num::values::Add(seed_sum_, num::values::Of(v));
      result = num::NaN();
    } else if (valid_ == Length) {
      seed_sum_ = num::values::Add(seed_sum_, num::values::Of(v));
      result = num::Make(num::values::Div(seed_sum_, num::values::Of(Len())));
      cache_ = *result;
    } else {
      result = Step(num::values::Of(v));
      cache_ = *result;
    }
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::rma
