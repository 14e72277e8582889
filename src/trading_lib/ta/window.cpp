#include "trading_lib/ta/window.hpp"

namespace ta {

num::Decimal SumOf(const ValueSeries& input, std::int64_t first, std::int64_t last) {
  decimal::Accumulator sum(num::DefaultContext());
  input.Visit(first, last, [&sum](const num::Num& v) { sum.Add(num::values::Of(v)); });
  return sum.Value();
}

num::Decimal SlidingSum::Of(const ValueSeries& input, std::int64_t offset, std::int64_t length) {
  if (total_ && total_->Length() == length && series_ == input.Id() && offset_ == offset) {
    num::Decimal entering;
    const std::uint64_t added = input.Visit(offset, offset, [&](const num::Num& v) { entering = num::values::Of(v); });
    if (added == added_ + 1) {
      total_->Push(entering);
      added_ = added;
      return total_->Exact() ? total_->Value() : SumOf(input, offset + length - 1, offset);
    }
  }
  if (total_ && total_->Length() == length) {
    total_->Clear();  // keeps the ring's memory
  } else {
    total_.emplace(num::DefaultContext(), length);
  }
  series_ = input.Id();
  offset_ = offset;
  added_ = input.Visit(offset + length - 1, offset, [this](const num::Num& v) { total_->Push(num::values::Of(v)); });
  return total_->Exact() ? total_->Value() : SumOf(input, offset + length - 1, offset);
}

}  // namespace ta
