#include "trading_lib/ta/window.hpp"

namespace ta {

num::Decimal SumOf(const ValueSeries& input, std::int64_t first, std::int64_t last) {
  decimal::Accumulator sum(num::DefaultContext());
  input.Visit(first, last, [&sum](const num::Num& v) { sum.Add(num::values::Of(v)); });
  return sum.Value();
}

num::Decimal ValueAt(const ValueSeries& input, std::int64_t i) {
  num::Decimal out;
  input.Visit(i, i, [&out](const num::Num& v) { out = num::values::Of(v); });
  return out;
}

}  // namespace ta
