#pragma once
// Population standard deviation over a rolling window.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/series.hpp"
#include "trading_lib/ta/sum/sum.hpp"

namespace ta::stddev {

class StdDev {
 public:
  using Option = std::function<void(StdDev&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> Series;

  /// Mean of the newest Length values.
  num::Num Mean(const ValueSeries& input);
  /// sqrt(sum((v - m)^2) / Length) over the window at offset, m its mean;
  /// sNaN while fewer than offset + Length values.
  num::Num Calc(const ValueSeries& input, std::int64_t offset);

 private:
  friend StdDev NewStdDev(std::int64_t, std::initializer_list<Option>);

  num::Num len_;
  sum::Sum sum_;
};

StdDev NewStdDev(std::int64_t length, std::initializer_list<StdDev::Option> options = {});

}  // namespace ta::stddev
