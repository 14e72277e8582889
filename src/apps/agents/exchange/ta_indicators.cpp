// The twelve indicators of the analysis tools over the indicator library,
// their readings, and the multi-timeframe overview row.

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "apps/agents/exchange/ta_core.hpp"
#include "global/format.hpp"
#include "trading_lib/ta/adx/adx.hpp"
#include "trading_lib/ta/aroon/aroon.hpp"
#include "trading_lib/ta/atr/atr.hpp"
#include "trading_lib/ta/batch.hpp"
#include "trading_lib/ta/bollinger/bollinger.hpp"
#include "trading_lib/ta/ema/ema.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/macd/macd.hpp"
#include "trading_lib/ta/obv/obv.hpp"
#include "trading_lib/ta/roc/roc.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"
#include "trading_lib/ta/stochastic/stochastic.hpp"
#include "trading_lib/ta/vwap/vwap.hpp"

namespace agents::exchange {

namespace {

constexpr std::string_view kNotReady = "not enough data yet";

using Values = std::vector<num::Num>;

double Float(const num::Num& x) { return num::values::Of(x).ToDouble(); }

// An output series that holds the whole window.
std::shared_ptr<ta::ValueSeries> Out(std::size_t n) {
  return std::make_shared<ta::ValueSeries>(static_cast<std::int64_t>(n));
}

num::Num Last(const Values& values) { return ta::LastValid(values).first; }

// The newest `tail` of the n values of ta::Chrono(series, n), oldest first,
// as decimal text, read in place.
std::vector<std::string> TailStrings(const ta::ValueSeries& series, std::int64_t n, std::int64_t tail) {
  const std::int64_t count = std::min(n, tail);
  std::vector<std::string> out;
  if (count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  series.Visit(count - 1, 0, [&](const num::Num& v) { out.push_back(TADecimalText(v)); });
  return out;
}

// What Last(ta::Chrono(series, n)) gives, read in place: the newest of the
// n values that is not a NaN, else a new sNaN.
num::Num LastValidOf(const ta::ValueSeries& series, std::int64_t n) {
  num::Num found;
  bool seen = false;
  if (n > 0) {
    series.Visit(0, n - 1, [&](const num::Num& v) {
      if (!seen && !num::IsNaN(v)) {
        found = v;
        seen = true;
      }
    });
  }
  return seen ? found : num::NaN();
}

// Feeds the candles' closes oldest first through `step` over a value
// series as long as the list.
template <class Step>
void FeedCloses(std::span<const market::Candle> candles, Step step) {
  ta::ValueSeries input(static_cast<std::int64_t>(candles.size()));
  for (const market::Candle& c : candles) {
    input.Add(c.Close);
    step(input);
  }
}

// Feeds the candles oldest first through `step` over a candle series as
// long as the list.
template <class Step>
void FeedCandles(std::span<const market::Candle> candles, Step step) {
  ta::CandleSeries input(static_cast<std::int64_t>(candles.size()));
  for (const market::Candle& c : candles) {
    input.Add(c);
    step(input);
  }
}

template <class Step>
void FeedValues(const Values& values, Step step) {
  ta::ValueSeries input(static_cast<std::int64_t>(values.size()));
  for (const num::Num& v : values) {
    input.Add(v);
    step(input);
  }
}

}  // namespace

std::string TAIndicatorResult::ToJSON() const {
  std::string out = "{\"indicator\":";
  json::AppendString(out, Indicator);
  if (!Params.empty()) out += ",\"params\":" + json::Dump(Params);
  out += ",\"current\":";
  json::Value current = json::Value::object();
  for (const auto& [k, v] : Current) current[k] = v;
  out += json::Dump(current);
  if (!Series.empty()) {
    json::Value series = json::Value::object();
    for (const auto& [k, v] : Series) series[k] = v;
    out += ",\"series\":" + json::Dump(series);
  }
  out += ",\"reading\":";
  json::AppendString(out, Reading);
  return out + "}";
}

std::string TAPercent(const num::Num& a, const num::Num& b) {
  if (num::IsNaN(a) || num::IsNaN(b) || num::Eq(b, num::Zero())) return "NaN";
  return TADecimalText(num::Mul(num::Div(a, b), num::FromInt(100)));
}

std::string TAReadingPriceVsMA(const num::Num& price, const num::Num& average, std::string_view label) {
  if (num::IsNaN(average)) return std::string(kNotReady);
  if (num::Gt(price, average)) {
    return global::Sprintf("price is %s%% above the %s", TAPercent(num::Sub(price, average), average), label);
  }
  if (num::Eq(price, average)) return "price sits exactly on the " + std::string(label);
  return global::Sprintf("price is %s%% below the %s", TAPercent(num::Sub(average, price), average), label);
}

std::string TAReadingRSI(const num::Num& rsi) {
  if (num::IsNaN(rsi)) return std::string(kNotReady);
  const std::string text = TADecimalText(rsi);
  if (Float(rsi) >= 70) return "RSI " + text + " — overbought (>=70)";
  if (Float(rsi) <= 30) return "RSI " + text + " — oversold (<=30)";
  return "RSI " + text + " — neutral";
}

std::string TAReadingStochastic(const num::Num& k) {
  if (num::IsNaN(k)) return std::string(kNotReady);
  if (Float(k) >= 80) return "%K in the overbought zone (≥80)";
  if (Float(k) <= 20) return "%K in the oversold zone (≤20)";
  return "%K mid-range";
}

std::string TAReadingBollinger(const num::Num& percent_b) {
  if (num::IsNaN(percent_b)) return std::string(kNotReady);
  if (Float(percent_b) > 1) return "price closed above the upper band";
  if (Float(percent_b) < 0) return "price closed below the lower band";
  return "price sits at " + TADecimalText(num::Mul(percent_b, num::FromInt(100))) + "% of the band width";
}

std::string TAReadingADX(const num::Num& adx, const num::Num& plus_di, const num::Num& minus_di) {
  if (num::IsNaN(adx)) return std::string(kNotReady);
  if (Float(adx) < 25) return "weak/no trend (ADX < 25)";
  return Float(plus_di) > Float(minus_di) ? "strong trend, +DI above \u2212DI (uptrend)"
                                          : "strong trend, \u2212DI above +DI (downtrend)";
}

std::vector<num::Num> TAEmaOf(std::int64_t period, const std::vector<num::Num>& values) {
  auto out = Out(values.size());
  auto ema = ta::ema::NewEMA(period, {ta::ema::WithValueSeries(out)});
  FeedValues(values, [&](const ta::ValueSeries& in) { ema.Calc(in, 0); });
  return ta::Chrono(*out, static_cast<std::int64_t>(values.size()));
}

global::Result<TAIndicatorResult> TAComputeIndicator(std::span<const market::Candle> candles,
                                                     std::string_view indicator, std::int64_t period,
                                                     std::int64_t d_period, std::int64_t tail, double mult) {
  if (candles.size() < 5) return global::Errorf("need at least 5 candles, got %d", candles.size());
  std::string name(indicator);
  {
    const auto b = name.find_first_not_of(" \t\n\r\f\v");
    const auto e = name.find_last_not_of(" \t\n\r\f\v");
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
  }
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  const num::Num& price = candles.back().Close;
  const std::size_t n = candles.size();
  const auto len = static_cast<std::int64_t>(n);
  const std::int64_t p14 = period >= 1 ? period : 14;
  const std::int64_t p20 = period >= 1 ? period : 20;
  if (tail < 1 || tail > 100) tail = 20;
  if (d_period < 1) d_period = 3;
  if (!(mult > 0)) mult = 2;

  TAIndicatorResult r{.Indicator = name};
  // An output's newest `tail` values as text and its last valid value,
  // read in place (the whole window is never copied out).
  auto tail_of = [len, tail](const std::shared_ptr<ta::ValueSeries>& s) { return TailStrings(*s, len, tail); };
  auto last_of = [len](const std::shared_ptr<ta::ValueSeries>& s) { return LastValidOf(*s, len); };

  if (name == "sma" || name == "ema" || name == "vwap") {
    auto out = Out(n);
    std::string label;
    if (name == "sma") {
      auto ma = ta::ma::NewMA(p20, {ta::ma::WithValueSeries(out)});
      FeedCloses(candles, [&](const ta::ValueSeries& in) { ma.Calc(in, 0); });
      label = "SMA";
    } else if (name == "ema") {
      auto ema = ta::ema::NewEMA(p20, {ta::ema::WithValueSeries(out)});
      FeedCloses(candles, [&](const ta::ValueSeries& in) { ema.Calc(in, 0); });
      label = "EMA";
    } else {
      auto vwap = ta::vwap::NewVWAP(p20, {ta::vwap::WithValueSeries(out)});
      FeedCandles(candles, [&](const ta::CandleSeries& in) { vwap.Calc(in, 0); });
      label = "VWAP";
      r.Params["mode"] = "rolling";
    }
    r.Params["period"] = p20;
    r.Series[name] = tail_of(out);
    const num::Num cur = last_of(out);
    r.Current[name] = TADecimalText(cur);
    r.Reading = TAReadingPriceVsMA(price, cur, label);
  } else if (name == "rsi") {
    auto out = Out(n);
    auto rsi = ta::rsi::NewRSI(p14, {ta::rsi::WithValueSeries(out)});
    FeedCloses(candles, [&](const ta::ValueSeries& in) { rsi.Calc(in); });
    r.Params["period"] = p14;
    r.Series["rsi"] = tail_of(out);
    const num::Num cur = last_of(out);
    r.Current["rsi"] = TADecimalText(cur);
    r.Reading = TAReadingRSI(cur);
  } else if (name == "macd") {
    auto line = Out(n), signal = Out(n), hist = Out(n);
    auto macd = ta::macd::NewMACD(12, 26, 9, {ta::macd::WithValueSeries(line, signal, hist)});
    FeedCloses(candles, [&](const ta::ValueSeries& in) { macd.Calc(in, 0); });
    r.Params = {{"fast", 12}, {"slow", 26}, {"signal", 9}};
    r.Series["hist"] = tail_of(hist);
    const num::Num cur = last_of(hist);
    r.Current["line"] = TADecimalText(last_of(line));
    r.Current["signal"] = TADecimalText(last_of(signal));
    r.Current["hist"] = TADecimalText(cur);
    if (num::IsNaN(cur)) {
      r.Reading = kNotReady;
    } else {
      r.Reading = Float(cur) > 0 ? "bullish momentum (histogram positive)" : "bearish momentum (histogram negative)";
    }
  } else if (name == "atr") {
    auto out = Out(n);
    auto atr = ta::atr::NewATR(p14, {ta::atr::WithValueSeries(out)});
    FeedCandles(candles, [&](const ta::CandleSeries& in) { atr.Calc(in, 0); });
    r.Params["period"] = p14;
    r.Series["atr"] = tail_of(out);
    const num::Num cur = last_of(out);
    r.Current["atr"] = TADecimalText(cur);
    const std::string pct = TAPercent(cur, price);
    r.Current["atrPercent"] = pct;
    r.Reading = num::IsNaN(cur) ? std::string(kNotReady) : "ATR is " + pct + "% of price";
  } else if (name == "bollinger" || name == "bb") {
    auto basis = Out(n), upper = Out(n), lower = Out(n);
    auto bb = ta::bollinger::NewBollinger(
        p20, {ta::bollinger::WithMult(num::FromFloat64(mult)), ta::bollinger::WithValueSeries(basis, upper, lower)});
    ta::bollinger::Bands last;
    FeedCloses(candles, [&](const ta::ValueSeries& in) { last = bb.Calc(in, 0); });
    r.Params = {{"period", p20}, {"mult", mult}};
    r.Series["basis"] = tail_of(basis);
    r.Series["upper"] = tail_of(upper);
    r.Current["basis"] = TADecimalText(last_of(basis));
    r.Current["upper"] = TADecimalText(last.Upper);
    r.Current["lower"] = TADecimalText(last.Lower);
    r.Current["percentB"] = TADecimalText(last.PercentB);
    r.Reading = TAReadingBollinger(last.PercentB);
  } else if (name == "stochastic" || name == "stoch") {
    auto k = Out(n), d = Out(n);
    auto st = ta::stochastic::NewStochastic(p14, d_period, {ta::stochastic::WithValueSeries(k, d)});
    FeedCandles(candles, [&](const ta::CandleSeries& in) { st.Calc(in, 0); });
    r.Params = {{"period", p14}, {"d", d_period}};
    r.Series["k"] = tail_of(k);
    r.Series["d"] = tail_of(d);
    const num::Num cur = last_of(k);
    r.Current["k"] = TADecimalText(cur);
    r.Current["d"] = TADecimalText(last_of(d));
    r.Reading = TAReadingStochastic(cur);
  } else if (name == "adx") {
    auto plus = Out(n), minus = Out(n), dx = Out(n), adx_out = Out(n);
    auto adx = ta::adx::NewADX(p14, {ta::adx::WithValueSeries(plus, minus, dx, adx_out)});
    FeedCandles(candles, [&](const ta::CandleSeries& in) { adx.Calc(in, 0); });
    r.Params["period"] = p14;
    r.Series["adx"] = tail_of(adx_out);
    const num::Num cur = last_of(adx_out), pdi = last_of(plus), mdi = last_of(minus);
    r.Current["adx"] = TADecimalText(cur);
    r.Current["plusDI"] = TADecimalText(pdi);
    r.Current["minusDI"] = TADecimalText(mdi);
    r.Reading = TAReadingADX(cur, pdi, mdi);
  } else if (name == "obv") {
    auto out = Out(n);
    auto obv = ta::obv::NewOBV({ta::obv::WithValueSeries(out)});
    FeedCandles(candles, [&](const ta::CandleSeries& in) { obv.Calc(in, 0); });
    r.Series["obv"] = tail_of(out);
    const num::Num cur = last_of(out);
    r.Current["obv"] = TADecimalText(cur);
    if (num::IsNaN(cur)) {
      r.Reading = kNotReady;
    } else {
      const num::Num before = out->Get(1);  // the value before the newest
      r.Reading = num::Gt(cur, before) ? "on-balance volume rising on the last bar"
                                       : "on-balance volume falling on the last bar";
    }
  } else if (name == "roc") {
    auto out = Out(n);
    auto roc = ta::roc::NewROC(p14, {ta::roc::WithValueSeries(out)});
    FeedCloses(candles, [&](const ta::ValueSeries& in) { roc.Calc(in, 0); });
    r.Params["period"] = p14;
    r.Series["roc"] = tail_of(out);
    const num::Num cur = last_of(out);
    r.Current["rocPercent"] = TADecimalText(cur);
    r.Reading = num::IsNaN(cur) ? std::string(kNotReady)
                                : global::Sprintf("price changed %s%% over %d bars", TADecimalText(cur), p14);
  } else if (name == "aroon") {
    auto up = Out(n), down = Out(n);
    auto aroon = ta::aroon::NewAroon(p14, {ta::aroon::WithValueSeries(up, down)});
    ta::aroon::Values last;
    FeedCandles(candles, [&](const ta::CandleSeries& in) { last = aroon.Calc(in); });
    r.Params["period"] = p14;
    r.Series["up"] = tail_of(up);
    r.Series["down"] = tail_of(down);
    r.Current["up"] = TADecimalText(last.Up);
    r.Current["down"] = TADecimalText(last.Down);
    if (num::IsNaN(last.Up) || num::IsNaN(last.Down)) {
      r.Reading = kNotReady;
    } else {
      r.Reading = num::Gt(last.Up, last.Down) ? "recent extreme is a high (bullish pressure)"
                                              : "recent extreme is a low (bearish pressure)";
    }
  } else {
    return global::Errorf(
        "unknown indicator %q (supported: sma ema rsi macd atr bollinger stochastic adx obv vwap roc aroon)", name);
  }
  return r;
}

json::Value TAOverviewRow(std::span<const market::Candle> candles, std::string_view timeframe) {
  json::Value row = json::Value::object();
  row["timeframe"] = std::string(timeframe);
  const Values closes = ta::Closes(candles);
  const num::Num close = closes.empty() ? num::NaN() : closes.back();
  row["close"] = TADecimalText(close);
  const num::Num e20 = Last(TAEmaOf(20, closes)), e50 = Last(TAEmaOf(50, closes));
  if (num::IsNaN(e20) || num::IsNaN(e50)) {
    row["trend"] = "insufficient data";
  } else if (num::Gt(e20, e50) && num::Gt(close, e20)) {
    row["trend"] = "up (EMA20 > EMA50, price above EMA20)";
  } else if (num::Gt(e50, e20) && num::Lt(close, e20)) {
    row["trend"] = "down (EMA50 > EMA20, price below EMA20)";
  } else if (num::Gt(e20, e50)) {
    row["trend"] = "up, pulling back (EMA20 > EMA50, price below EMA20)";
  } else {
    row["trend"] = "down, bouncing (EMA50 > EMA20, price above EMA20)";
  }
  struct Pick {
    const char* key;
    const char* indicator;
    std::int64_t period;
    const char* value;
  };
  static constexpr Pick kPicks[] = {{"rsi14", "rsi", 14, "rsi"},
                                    {"macdHist", "macd", 0, "hist"},
                                    {"atrPercent", "atr", 14, "atrPercent"},
                                    {"bollingerPercentB", "bollinger", 20, "percentB"},
                                    {"adx14", "adx", 14, "adx"}};
  for (const Pick& p : kPicks) {
    auto got = TAComputeIndicator(candles, p.indicator, p.period, 0, 0, 2);
    if (got.ok()) row[p.key] = got->Current[p.value];
  }
  return row;
}

}  // namespace agents::exchange
