#pragma once
// Directional movement: +DI, -DI, DX and the average directional index.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "num/helpers.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta::adx {

struct Values {
  num::Num PlusDI, MinusDI, ADX;
};

class ADX {
 public:
  using Option = std::function<void(ADX&)>;

  std::int64_t Length = 0;
  std::shared_ptr<ValueSeries> PlusDI, MinusDI, DX, Series;

  /// +DI and -DI are first defined at candle Length + 1, ADX (Wilder's
  /// average of DX over Length valid values) at candle 2 x Length. Call
  /// exactly once per new candle.
  Values Calc(const CandleSeries& input, std::int64_t offset);

 private:
  friend ADX NewADX(std::int64_t, std::initializer_list<Option>);

  rma::RMA rma_tr_, rma_plus_, rma_minus_, dx_rma_;
  std::shared_ptr<ValueSeries> tr_, plus_, minus_;
};

ADX NewADX(std::int64_t length, std::initializer_list<ADX::Option> options = {});
/// Attaches the four outputs in the order +DI, -DI, DX, ADX.
ADX::Option WithValueSeries(std::shared_ptr<ValueSeries> plus_di, std::shared_ptr<ValueSeries> minus_di,
                            std::shared_ptr<ValueSeries> dx, std::shared_ptr<ValueSeries> adx);

}  // namespace ta::adx
