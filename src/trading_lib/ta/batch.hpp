#pragma once
// Pushing a whole history through an indicator and reading results back,
// oldest first.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "num/helpers.hpp"
#include "trading_lib/market/candle.hpp"
#include "trading_lib/ta/series.hpp"

namespace ta {

/// One step of an indicator, normally its Calc bound to the input series and
/// offset 0; its result is ignored (the indicator writes its own output).
using Step = std::function<void()>;

/// For each value in order (oldest first): add it to `input`, run `step`.
/// Returns Chrono(*output, values.size()) when `output` is given, else empty.
std::vector<num::Num> StreamValues(ValueSeries& input, const std::shared_ptr<ValueSeries>& output,
                                   const std::vector<num::Num>& values, const Step& step);
/// The same for candles.
std::vector<num::Num> StreamCandles(CandleSeries& input, const std::shared_ptr<ValueSeries>& output,
                                    std::span<const market::Candle> candles, const Step& step);

/// The n newest values of `series`, oldest first; missing ones are sNaN.
std::vector<num::Num> Chrono(const ValueSeries& series, std::int64_t n);

/// The last value that is not a NaN (infinities count) and how many values
/// follow it; a new sNaN and the list's length when none is valid.
std::pair<num::Num, std::int64_t> LastValid(const std::vector<num::Num>& values);

/// The Close of each candle, in order.
std::vector<num::Num> Closes(std::span<const market::Candle> candles);

}  // namespace ta
