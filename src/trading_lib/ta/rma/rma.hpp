#pragma once
// Wilder's moving average (RMA): seeded with the mean of the first Length
// values, then value x alpha + previous x (1 - alpha) with alpha = 1 / Length.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::rma {

class RMA {
 public:
  using Option = std::function<void(RMA&)>;

  std::int64_t Length = 0;
  /// Output, appended to on every call when set.
  std::shared_ptr<ValueSeries> Series;

  /// RMA at `offset` of `input`: sNaN while the input holds fewer than
  /// offset + Length values; the mean of that window the first time it holds
  /// exactly offset + Length; afterwards the recursive step. Call exactly once
  /// per new input value.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);
  /// The streaming form over single values: NaN values are skipped (result
  /// sNaN, not counted); the first Length valid values seed the average.
  num::Num CalcValue(const num::Num& v);

 private:
  friend RMA NewRMA(std::int64_t, std::initializer_list<Option>);
  num::Num Step(const num::Decimal& v) const;

  /// Length as a decimal, made again only when Length changes.
  const num::Num& Len();

  num::Num alpha_;
  num::Num one_minus_alpha_;
  num::Num len_;
  std::int64_t len_of_ = 0;
  num::Decimal cache_;  // the last result's value, 0 before the first
  std::int64_t valid_ = 0;
  num::Decimal seed_sum_;
};

/// Options are applied in order to the new record.
RMA NewRMA(std::int64_t length, std::initializer_list<RMA::Option> options = {});

}  // namespace ta::rma
