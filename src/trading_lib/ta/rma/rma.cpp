#include "trading_lib/ta/rma/rma.hpp"

namespace ta::rma {

RMA NewRMA(std::int64_t length, std::initializer_list<RMA::Option> options) {
  RMA r;
  r.Length = length;
  r.alpha_ = num::Div(num::One(), num::FromInt(length));
  r.one_minus_alpha_ = num::Sub(num::One(), r.alpha_);
  for (const auto& o : options) o(r);
  return r;
}

const num::Num& RMA::Len() {
  if (!len_ || len_of_ != Length) {
    len_ = num::FromInt(Length);
    len_of_ = Length;
  }
  return len_;
}

num::Num RMA::Step(const num::Num& v) const {
  return num::Add(num::Mul(v, alpha_), num::Mul(cache_, one_minus_alpha_));
}

num::Num RMA::Calc(const ValueSeries& input, std::int64_t offset) {
  const std::int64_t n = input.Length();
  num::Num result;
  if (Length < 1 || n < offset + Length) {
    result = num::NaN();
  } else if (n == offset + Length) {
    num::Num sum = num::Zero();
    for (std::int64_t i = offset + Length - 1; i >= offset; --i) sum = num::Add(sum, input.Get(i));
    result = num::Div(sum, Len());
    cache_ = result;
  } else {
    result = Step(input.Get(offset));
    cache_ = result;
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
      seed_sum_ = num::Add(seed_sum_, v);
      result = num::NaN();
    } else if (valid_ == Length) {
      seed_sum_ = num::Add(seed_sum_, v);
      result = num::Div(seed_sum_, Len());
      cache_ = result;
    } else {
      result = Step(v);
      cache_ = result;
    }
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::rma
