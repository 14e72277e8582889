#include "trading_lib/ta/macd/macd.hpp"

namespace ta::macd {

MACD NewMACD(std::int64_t fast_len, std::int64_t slow_len, std::int64_t signal_len,
             std::initializer_list<MACD::Option> options) {
  MACD m;
  m.FastLen = fast_len;
  m.SlowLen = slow_len;
  m.SignalLen = signal_len;
  m.fast_ = ema::NewEMA(fast_len);
  m.slow_ = ema::NewEMA(slow_len);
  m.signal_ = rma::NewRMA(signal_len);
  return Configured(std::move(m), options);
}

MACD::Option WithValueSeries(std::shared_ptr<ValueSeries> line, std::shared_ptr<ValueSeries> signal,
                             std::shared_ptr<ValueSeries> hist) {
  return [line = std::move(line), signal = std::move(signal), hist = std::move(hist)](MACD& m) {
    m.Line = line;
    m.Signal = signal;
    m.Hist = hist;
  };
}

Values MACD::Calc(const ValueSeries& input, std::int64_t offset) {
  Values v;
  const num::Num fast = fast_.Calc(input, offset);
  const num::Num slow = slow_.Calc(input, offset);
  v.Line = num::Sub(fast, slow);
  v.Signal = signal_.CalcValue(v.Line);
  v.Hist = num::Sub(v.Line, v.Signal);
  if (Line) Line->Add(v.Line);
  if (Signal) Signal->Add(v.Signal);
  if (Hist) Hist->Add(v.Hist);
  return v;
}

}  // namespace ta::macd
