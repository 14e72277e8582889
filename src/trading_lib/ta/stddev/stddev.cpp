#include "trading_lib/ta/stddev/stddev.hpp"

#include "trading_lib/ta/window.hpp"

namespace ta::stddev {

StdDev NewStdDev(std::int64_t length, std::initializer_list<StdDev::Option> options) {
  StdDev s;
  s.Length = length;
  s.len_ = num::FromInt(length);
  s.sum_ = sum::NewSum(length);
  return Configured(std::move(s), options);
}

num::Num StdDev::Mean(const ValueSeries& input) { return num::Div(sum_.Calc(input, 0), len_); }

num::Num StdDev::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length) {
    result = num::NaN();
  } else {
    namespace v = num::values;
    const num::Decimal mean = v::Div(v::Of(sum_.Calc(input, offset)), v::Of(len_));
    num::Decimal squares;
    input.Visit(offset + Length - 1, offset, [&](const num::Num& x) {
      const num::Decimal d = v::Sub(v::Of(x), mean);
      squares = v::Add(squares, v::Mul(d, d));
    });
    result = num::Make(v::Sqrt(v::Div(squares, v::Of(len_))));
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::stddev
