// Price structure (swing pivots, levels, divergences), the volume profile
// and the position size of the analysis tools.

#include <algorithm>
#include <memory>
#include <utility>

#include "apps/agents/exchange/ta_core.hpp"
#include "global/format.hpp"
#include "plugin_common/utils/parsing.hpp"
#include "trading_lib/ta/atr/atr.hpp"
#include "trading_lib/ta/batch.hpp"
#include "trading_lib/ta/macd/macd.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"

namespace agents::exchange {

namespace {

json::Value PivotPoint(const TAPivot& p) { return {{"time", p.Time}, {"price", p.PriceS}}; }

}  // namespace

std::string TALevel::ToJSON() const {
  std::string out = "{\"price\":";
  json::AppendString(out, Price);
  out += ",\"touches\":" + std::to_string(Touches) + ",\"kind\":";
  json::AppendString(out, Kind);
  return out + ",\"lastTouch\":" + std::to_string(LastTouch) + "}";
}

std::vector<TAPivot> TASwingPivots(std::span<const market::Candle> candles, std::int64_t window) {
  std::vector<TAPivot> out;
  const auto n = static_cast<std::int64_t>(candles.size());
  if (window < 1 || n < 2 * window + 1) return out;
  for (std::int64_t i = window; i <= n - window - 1; ++i) {
    const market::Candle& c = candles[static_cast<std::size_t>(i)];
    bool high = true, low = true;
    for (std::int64_t j = i - window; j <= i + window && (high || low); ++j) {
      if (j == i) continue;
      const market::Candle& o = candles[static_cast<std::size_t>(j)];
      high = high && num::Lt(o.High, c.High);
      low = low && num::Gt(o.Low, c.Low);
    }
    if (!high && !low) continue;
    const num::Num& price = high ? c.High : c.Low;
    out.push_back({.Index = static_cast<std::size_t>(i),
                   .Time = c.OpenTime.Unix(),
                   .Price = price,
                   .PriceS = TADecimalText(price),
                   .High = high});
  }
  return out;
}

std::vector<TALevel> TAClusterLevels(const std::vector<TAPivot>& pivots, const num::Num& last_close,
                                     double tolerance_percent) {
  struct Cluster {
    num::Num sum;
    std::int64_t count = 0;
    std::int64_t last = 0;
    num::Num Mean() const { return num::Div(sum, num::FromInt(count)); }
  };
  const num::Num tolerance = num::FromFloat64(tolerance_percent / 100);
  std::vector<Cluster> clusters;
  for (const TAPivot& p : pivots) {
    bool joined = false;
    for (Cluster& c : clusters) {
      const num::Num mean = c.Mean();
      if (num::Lte(num::Div(num::Abs(num::Sub(p.Price, mean)), mean), tolerance)) {
        c.sum = num::Add(c.sum, p.Price);
        ++c.count;
        c.last = std::max(c.last, p.Time);
        joined = true;
        break;
      }
    }
    if (!joined) clusters.push_back({.sum = p.Price, .count = 1, .last = p.Time});
  }
  std::vector<std::pair<num::Num, TALevel>> levels;
  levels.reserve(clusters.size());
  for (const Cluster& c : clusters) {
    const num::Num mean = c.Mean();
    levels.push_back({mean,
                      {.Price = TADecimalText(mean),
                       .Touches = c.count,
                       .Kind = num::Gt(mean, last_close) ? "resistance" : "support",
                       .LastTouch = c.last}});
  }
  std::stable_sort(levels.begin(), levels.end(),
                   [](const auto& a, const auto& b) { return num::Gt(a.first, b.first); });
  std::vector<TALevel> out;
  out.reserve(levels.size());
  for (auto& l : levels) out.push_back(std::move(l.second));
  return out;
}

global::Result<json::Value> TADivergences(std::span<const market::Candle> candles, std::string_view oscillator,
                                          std::int64_t window) {
  if (oscillator != "rsi" && oscillator != "macd") return global::Error::New("oscillator must be rsi or macd");
  const std::vector<num::Num> closes = ta::Closes(candles);
  const auto n = static_cast<std::int64_t>(closes.size());
  ta::ValueSeries input(n);
  std::vector<num::Num> osc;
  if (oscillator == "rsi") {
    auto out = std::make_shared<ta::ValueSeries>(n);
    auto rsi = ta::rsi::NewRSI(14, {ta::rsi::WithValueSeries(out)});
    osc = ta::StreamValues(input, out, closes, [&] { rsi.Calc(input); });
  } else {
    auto line = std::make_shared<ta::ValueSeries>(n), signal = std::make_shared<ta::ValueSeries>(n),
         hist = std::make_shared<ta::ValueSeries>(n);
    auto macd = ta::macd::NewMACD(12, 26, 9, {ta::macd::WithValueSeries(line, signal, hist)});
    osc = ta::StreamValues(input, hist, closes, [&] { macd.Calc(input, 0); });
  }
  std::vector<TAPivot> highs, lows;
  for (TAPivot& p : TASwingPivots(candles, window)) (p.High ? highs : lows).push_back(std::move(p));

  json::Value out = json::Value::array();
  auto test = [&](const std::vector<TAPivot>& side, bool bearish) {
    if (side.size() < 2) return;
    const TAPivot& a = side[side.size() - 2];
    const TAPivot& b = side.back();
    const num::Num& oa = osc[a.Index];
    const num::Num& ob = osc[b.Index];
    if (num::IsNaN(oa) || num::IsNaN(ob)) return;
    const bool found = bearish ? num::Gt(b.Price, a.Price) && num::Lt(ob, oa)
                               : num::Lt(b.Price, a.Price) && num::Gt(ob, oa);
    if (!found) return;
    out.push_back({{"kind", bearish ? "bearish" : "bullish"},
                   {"from", PivotPoint(a)},
                   {"to", PivotPoint(b)},
                   {"oscillator", std::string(oscillator)}});
  };
  test(highs, true);
  test(lows, false);
  return out;
}

global::Result<json::Value> TAVolumeProfile(std::span<const market::Candle> candles, std::int64_t bins) {
  if (candles.size() < 2) return global::Error::New("need at least 2 candles");
  if (bins < 1) bins = 1;
  num::Num hi = candles.front().High, lo = candles.front().Low, total = num::Zero();
  for (const market::Candle& c : candles) {
    if (num::Gt(c.High, hi)) hi = c.High;
    if (num::Lt(c.Low, lo)) lo = c.Low;
    total = num::Add(total, c.Vol);
  }
  const num::Num range = num::Sub(hi, lo);
  if (num::Eq(range, num::Zero()) || num::Eq(total, num::Zero())) {
    return global::Error::New("degenerate window (zero range or zero volume)");
  }
  const num::Num size = num::Div(range, num::FromInt(bins));
  const num::Num three = num::FromInt(3);
  std::vector<num::Num> volume(static_cast<std::size_t>(bins), num::Zero());
  for (const market::Candle& c : candles) {
    const num::Num typical = num::Div(num::Add(num::Add(c.High, c.Low), c.Close), three);
    const num::Num at = num::Floor(num::Div(num::Sub(typical, lo), size));
    std::int64_t k = 0;
    if (num::Gte(at, num::FromInt(bins - 1))) {
      k = bins - 1;
    } else if (num::Gt(at, num::Zero())) {
      (void)num::values::Of(at).ToInt64(k);
    }
    auto& slot = volume[static_cast<std::size_t>(k)];
    slot = num::Add(slot, c.Vol);
  }
  std::int64_t poc = 0;
  for (std::int64_t k = 1; k < bins; ++k) {
    if (num::Gt(volume[static_cast<std::size_t>(k)], volume[static_cast<std::size_t>(poc)])) poc = k;
  }
  const num::Num target = num::Mul(total, num::FromFloat64(0.7));
  num::Num sum = volume[static_cast<std::size_t>(poc)];
  std::int64_t low = poc, high = poc;
  while (num::Lt(sum, target) && (low > 0 || high < bins - 1)) {
    const num::Num below = low > 0 ? volume[static_cast<std::size_t>(low - 1)] : num::Zero();
    const num::Num above = high < bins - 1 ? volume[static_cast<std::size_t>(high + 1)] : num::Zero();
    if ((num::Gte(below, above) && low > 0) || high == bins - 1) {
      sum = num::Add(sum, below);
      --low;
    } else {
      sum = num::Add(sum, above);
      ++high;
    }
  }
  auto edge = [&](std::int64_t k) { return num::Add(lo, num::Mul(size, num::FromInt(k))); };
  json::Value list = json::Value::array();
  const num::Num hundred = num::FromInt(100);
  for (std::int64_t k = 0; k < bins; ++k) {
    const num::Num from = edge(k);
    const num::Num& v = volume[static_cast<std::size_t>(k)];
    list.push_back({{"low", TADecimalText(from)},
                    {"high", TADecimalText(num::Add(from, size))},
                    {"volume", TADecimalText(v)},
                    {"percent", TADecimalText(num::Mul(num::Div(v, total), hundred))},
                    {"isPOC", k == poc},
                    {"inValueArea", low <= k && k <= high}});
  }
  return json::Value{{"bins", std::move(list)},
                     {"poc", TADecimalText(edge(poc))},
                     {"valueAreaHigh", TADecimalText(edge(high + 1))},
                     {"valueAreaLow", TADecimalText(edge(low))}};
}

global::Result<json::Value> TAPositionSize(std::span<const market::Candle> candles, std::string_view risk_amount,
                                           std::string_view stop_price, const std::optional<Market>& meta,
                                           double atr_multiple) {
  auto positive = [](std::string_view text) -> std::optional<num::Num> {
    auto d = decimal::Parse(text);
    if (!d.ok() || !d->IsFinite()) return std::nullopt;
    num::Num v = num::Make(std::move(d).value());
    if (!num::Gt(v, num::Zero())) return std::nullopt;
    return v;
  };
  const auto risk = positive(risk_amount);
  if (!risk) return global::Error::New("riskAmount must be a positive decimal string");
  if (candles.empty()) return global::Error::New("need at least 1 candle");
  const num::Num entry = candles.back().Close;

  num::Num distance;
  if (!stop_price.empty()) {
    const auto stop = positive(stop_price);
    if (!stop) return global::Error::New("stopPrice must be a positive decimal string");
    distance = num::Abs(num::Sub(entry, *stop));
  } else if (atr_multiple > 0) {
    const auto n = static_cast<std::int64_t>(candles.size());
    auto out = std::make_shared<ta::ValueSeries>(n);
    auto atr = ta::atr::NewATR(14, {ta::atr::WithValueSeries(out)});
    ta::CandleSeries input(n);
    const num::Num atr_now = ta::LastValid(ta::StreamCandles(input, out, candles, [&] { atr.Calc(input, 0); })).first;
    if (num::IsNaN(atr_now)) return global::Error::New("not enough candles for ATR(14)");
    distance = num::Mul(atr_now, num::FromFloat64(atr_multiple));
  } else {
    return global::Error::New("provide either stopPrice or atrMultiple");
  }
  if (num::Eq(distance, num::Zero())) return global::Error::New("stop distance is zero (stop equals the entry price)");

  const num::Num raw = num::Div(*risk, distance);
  num::Num quantity = raw;
  std::optional<num::Num> minimum;
  if (meta) {
    const std::string_view tick_text = plugin_common::utils::TrimSpace(meta->QuantityTick);
    if (!tick_text.empty()) {
      const auto tick = positive(tick_text);
      if (!tick) return global::Errorf("market quantityTick %q is not a positive decimal", meta->QuantityTick);
      quantity = num::RoundToTickSize(raw, *tick);
    }
    const std::string_view min_text = plugin_common::utils::TrimSpace(meta->MinQuantity);
    if (!min_text.empty()) {
      auto d = decimal::Parse(min_text);
      if (!d.ok() || !d->IsFinite()) {
        return global::Errorf("market minQuantity %q is not a decimal", meta->MinQuantity);
      }
      minimum = num::Make(std::move(d).value());
    }
  }
  json::Value out = {{"rawQuantity", TADecimalText(raw)},
                     {"quantity", TADecimalText(quantity)},
                     {"entryPrice", TADecimalText(entry)},
                     {"stopDistance", TADecimalText(distance)},
                     {"stopPriceBelow", TADecimalText(num::Sub(entry, distance))},
                     {"stopPriceAbove", TADecimalText(num::Add(entry, distance))},
                     {"notional", TADecimalText(num::Mul(quantity, entry))},
                     {"effectiveRisk", TADecimalText(num::Mul(quantity, distance))}};
  if (atr_multiple > 0) out["atrMultiple"] = atr_multiple;
  if (!meta) return out;
  if (minimum && num::Lt(quantity, *minimum)) {
    return global::Errorf("quantity %s is below the market minimum %s — raise the risk or tighten the stop",
                          TADecimalText(quantity), meta->MinQuantity);
  }
  out["minQuantity"] = meta->MinQuantity;
  out["quantityTick"] = meta->QuantityTick;
  return out;
}

}  // namespace agents::exchange
