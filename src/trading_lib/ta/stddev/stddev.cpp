#include "trading_lib/ta/stddev/stddev.hpp"

namespace ta::stddev {

StdDev NewStdDev(std::int64_t length, std::initializer_list<StdDev::Option> options) {
  StdDev s;
  s.Length = length;
  s.len_ = num::FromInt(length);
  s.sum_ = sum::NewSum(length);
  for (const auto& o : options) o(s);
  return s;
}

num::Num StdDev::Mean(const ValueSeries& input) { return num::Div(sum_.Calc(input, 0), len_); }

num::Num StdDev::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length) {
    result = num::NaN();
  } else {
    const num::Num mean = num::Div(sum_.Calc(input, offset), len_);
    num::Num squares = num::Zero();
    for (std::int64_t i = offset + Length - 1; i >= offset; --i) {
      squares = num::Add(squares, num::Square(num::Sub(input.Get(i), mean)));
    }
    result = num::Sqrt(num::Div(squares, len_));
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::stddev
