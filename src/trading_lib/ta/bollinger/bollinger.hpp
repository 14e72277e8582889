#pragma once
// Bollinger bands: a simple moving average with bands Mult standard
// deviations above and below.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/series.hpp"
#include "trading_lib/ta/stddev/stddev.hpp"

namespace ta::bollinger {

/// One computation: the three bands plus %B and bandwidth (returned only).
struct Bands {
  num::Num Basis, Upper, Lower, PercentB, Bandwidth;
};

class Bollinger {
 public:
  using Option = std::function<void(Bollinger&)>;

  std::int64_t Length = 0;
  num::Num Mult = num::FromInt(2);
  std::shared_ptr<ValueSeries> Basis, Upper, Lower;

  /// Bands at offset; sNaN while the average or deviation warm up. %B is sNaN
  /// when the bands coincide, bandwidth when the basis is 0.
  Bands Calc(const ValueSeries& input, std::int64_t offset);

 private:
  friend Bollinger NewBollinger(std::int64_t, std::initializer_list<Option>);

  ma::MA basis_;
  stddev::StdDev dev_;
};

Bollinger NewBollinger(std::int64_t length, std::initializer_list<Bollinger::Option> options = {});
Bollinger::Option WithMult(num::Num mult);
Bollinger::Option WithValueSeries(std::shared_ptr<ValueSeries> basis, std::shared_ptr<ValueSeries> upper,
                                  std::shared_ptr<ValueSeries> lower);

}  // namespace ta::bollinger
