#include "trading_lib/ta/sum/sum.hpp"

#include "trading_lib/ta/window.hpp"

namespace ta::sum {

Sum NewSum(std::int64_t length) {
  Sum s;
  s.Length = length;
  return s;
}

num::Num Sum::Calc(const ValueSeries& input, std::int64_t offset) {
  num::Num result;
  if (Length < 1 || input.Length() < offset + Length) {
    result = num::NaN();
  } else {
    result = num::Make(sum_.Of(input, offset, Length));
  }
  if (Series) Series->Add(result);
  return result;
}

}  // namespace ta::sum
