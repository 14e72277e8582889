#include "trading_lib/ta/batch.hpp"

namespace ta {

std::vector<num::Num> StreamValues(ValueSeries& input, const std::shared_ptr<ValueSeries>& output,
                                   const std::vector<num::Num>& values, const Step& step) {
  for (const auto& v : values) {
    input.Add(v);
    step();
  }
  if (!output) return {};
  return Chrono(*output, static_cast<std::int64_t>(values.size()));
}

std::vector<num::Num> StreamCandles(CandleSeries& input, const std::shared_ptr<ValueSeries>& output,
                                    std::span<const market::Candle> candles, const Step& step) {
  for (const auto& c : candles) {
    input.Add(c);
    step();
  }
  if (!output) return {};
  return Chrono(*output, static_cast<std::int64_t>(candles.size()));
}

std::vector<num::Num> Chrono(const ValueSeries& series, std::int64_t n) {
  std::vector<num::Num> out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) out.push_back(series.Get(n - 1 - k));
  return out;
}

std::pair<num::Num, std::int64_t> LastValid(const std::vector<num::Num>& values) {
  const auto n = static_cast<std::int64_t>(values.size());
  for (std::int64_t i = n - 1; i >= 0; --i) {
    if (!num::IsNaN(values[static_cast<std::size_t>(i)])) return {values[static_cast<std::size_t>(i)], n - 1 - i};
  }
  return {num::NaN(), n};
}

std::vector<num::Num> Closes(std::span<const market::Candle> candles) {
  std::vector<num::Num> out;
  out.reserve(candles.size());
  for (const auto& c : candles) out.push_back(c.Close);
  return out;
}

}  // namespace ta
