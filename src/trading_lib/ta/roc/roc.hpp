#pragma once
// Rate of change in percent against the value Length places back.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::roc {

class ROC {
 public:
  using Option = std::function<void(ROC&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// ((value at offset / value at offset + Length) - 1) x 100; sNaN while
  /// fewer than offset + Length + 1 values or when the older value is 0.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);
};

ROC NewROC(std::int64_t length, std::initializer_list<ROC::Option> options = {});
ROC::Option WithValueSeries(std::shared_ptr<ValueSeries> series);

}  // namespace ta::roc
