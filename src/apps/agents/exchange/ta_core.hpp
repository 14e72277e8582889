#pragma once
// Technical analysis over a user's exchange connections: candles fetched on
// demand (nothing is cached or stored), indicators with a one-line reading,
// price structure (swing pivots, clustered levels, divergences), a volume
// profile and a risk-based position size. Every number is an exact decimal
// in the indicators' context (16 digits, half-even) and leaves as decimal
// text: plain positional digits (at most 16 significant ones), "0" for any
// zero, "NaN" for a bar without a value.
//
//   auto got = agents::exchange::TAFetchCandles(uid, 0, "SOLUSDT", "perpetual", "", "1h", 300);
//   auto rsi = agents::exchange::TAComputeIndicator(got->Candles, "rsi", 14, 0, 20, 0);
//   auto text = agents::exchange::TAEnvelope(*got, "SOLUSDT", "perpetual", "", "1h",
//                                            {{"result", rsi->ToJSON()}});
//
// Replies are compact JSON: maps with their keys in byte order, records in
// field order, "<", ">" and "&" escaped.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasrc/core/connection.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "num/helpers.hpp"
#include "plugin_common/trading/market.hpp"
#include "plugin_common/trading/ohlcv.hpp"
#include "plugin_common/trading/ohlcv_batch.hpp"
#include "trading_lib/market/candle.hpp"

namespace agents::exchange {

using plugin_common::trading::Market;

// ---- candles and the reply envelope ----

/// The fifteen timeframes, compared exactly ("1M" a month, "1m" a minute).
const std::vector<std::string_view>& TATimeframes();
bool TAIsTimeframe(std::string_view tf);

/// The most candles one fetch asks for, and what a limit outside 1..1000
/// becomes.
inline constexpr std::int64_t kTAMaxFetch = 1000;
inline constexpr std::int64_t kTADefaultFetch = 300;

/// Candles oldest first, read-only. They may be a run of the batch a source
/// keeps, shared rather than copied: the batch then lives as long as any
/// copy of them. Converts to a span for the functions below.
class TACandles {
 public:
  TACandles() = default;
  explicit TACandles(std::vector<market::Candle> own);
  /// `run` inside what `keep` holds alive.
  TACandles(std::shared_ptr<const void> keep, std::span<const market::Candle> run)
      : keep_(std::move(keep)), run_(run) {}

  operator std::span<const market::Candle>() const { return run_; }  // NOLINT: a view, as a vector converts
  std::size_t size() const { return run_.size(); }
  bool empty() const { return run_.empty(); }
  const market::Candle& operator[](std::size_t i) const { return run_[i]; }
  const market::Candle& front() const { return run_.front(); }
  const market::Candle& back() const { return run_.back(); }
  auto begin() const { return run_.begin(); }
  auto end() const { return run_.end(); }

 private:
  std::shared_ptr<const void> keep_;
  std::span<const market::Candle> run_;
};

struct TAFetchContext {
  datasrc::core::Connection Connection;
  /// Oldest first.
  TACandles Candles;
  std::optional<Market> MarketMeta;
};

/// Fetches candles of one market from the named connection (checked to be
/// the user's) or, with 0, from the first connection offering "getOHLCV",
/// a trading-capable one preferred. Fails with the timeframe check's text,
/// the connection lookup's texts, "no connection with OHLCV support found",
/// the market resolution's texts, "fetch candles: %w" and "no candles
/// returned for %s %s". On the built-in market-proxy connection the
/// candles are the user's own proxies', read through the market proxy app:
/// a market names a proxy by its symbol (exactly, else ignoring case), else
/// by the one proxy recording that instrument; a disabled app is named in
/// the error.
global::Result<TAFetchContext> TAFetchCandles(std::uint64_t user_id, std::uint64_t connection_id,
                                              std::string_view symbol, std::string_view asset_type,
                                              std::string_view address, std::string_view timeframe,
                                              std::int64_t limit);

/// The connection a fetch without a connection ID uses among `conns` (in
/// ascending ID order): the first with "getOHLCV", replaced by a later one
/// only when that one offers "createOrders" and the current choice does not.
/// Null when none offers "getOHLCV".
const datasrc::core::Connection* TAChooseConnection(const std::vector<datasrc::core::Connection>& conns);

/// Fills in a missing asset type (and address) of `identity` from the one
/// market of `markets` with its symbol; an identity with an asset type is
/// left as it is. Fails when no market or more than one has the symbol.
global::Error TAResolveMarketIdentity(const std::vector<Market>& markets, Market& identity);

/// The first market of `markets` matching the identity's symbol and, when
/// they are given, its asset type and address.
std::optional<Market> TAFindMarket(const std::vector<Market>& markets, const Market& identity);

/// The market-proxy market `identity` names among the user's own proxies
/// (`markets` labelled with their proxy symbols): the proxy of that symbol
/// exactly, else the one whose symbol differs only in case, else the one
/// recording an instrument of that symbol (and asset type, where both have
/// one). "no market %q: you have no market proxies", "no market %q among
/// your market proxies (%s)" with their symbols (the first 20, then "…"), "market %q names several
/// of your market proxies (%s) — name one".
global::Result<Market> TAPickProxyMarket(const std::vector<Market>& markets, const Market& identity);

/// Candles oldest first from venue records (ascending or newest first). A
/// price or volume that is not a decimal fails with "fetch candles: candle
/// %d: %s %q is not a decimal" (index, field name, text).
global::Result<std::vector<market::Candle>> TACandlesFromRecords(
    const std::vector<plugin_common::trading::OHLCVRecord>& records);
/// The same over candles as an answer handed them over, with the same
/// check: the batch's candles, parsed once for every answer out of a batch
/// a source keeps, and shared with it when the answer's run already reads
/// oldest first from the batch.
global::Result<TACandles> TACandlesFrom(const plugin_common::trading::OHLCVCandles& candles);

/// Bars an indicator needs before its reading means anything.
std::int64_t TAWarmupBars(std::string_view indicator, std::int64_t period);
/// The candles an indicator fetch asks for: warm-up + 40, within 160..1000.
std::int64_t TAIndicatorFetchSize(std::string_view indicator, std::int64_t period);
global::Result<TAFetchContext> TAFetchForIndicator(std::uint64_t user_id, std::uint64_t connection_id,
                                                   std::string_view symbol, std::string_view asset_type,
                                                   std::string_view address, std::string_view timeframe,
                                                   std::string_view indicator, std::int64_t period);

/// Plain positional text of the digits the value carries, rounded to the
/// indicators' 16 significant digits when it carries more; any zero is "0"
/// and a NaN "NaN".
std::string TADecimalText(const num::Num& x);

/// The newest `limit` candles, oldest first, as a JSON list of
/// {"time","open","high","low","close","volume"}.
std::string TACandleRows(std::span<const market::Candle> candles, std::size_t limit);

/// The reply: `fields` (key -> JSON text) plus "market", "timeframe",
/// "connection" and, with metadata, "marketInfo", keys in byte order.
global::Result<std::string> TAEnvelope(const TAFetchContext& fc, std::string_view symbol,
                                       std::string_view asset_type, std::string_view address,
                                       std::string_view timeframe, std::map<std::string, std::string> fields);

// ---- indicators ----

struct TAIndicatorResult {
  std::string Indicator;
  /// Effective parameters; left out when empty.
  json::Value Params = json::Value::object();
  std::map<std::string, std::string> Current;
  /// Newest values oldest first; left out when empty.
  std::map<std::string, std::vector<std::string>> Series;
  std::string Reading;

  /// {"indicator","params","current","series","reading"} in this order.
  std::string ToJSON() const;
};

/// One of sma ema rsi macd atr bollinger (bb) stochastic (stoch) adx obv
/// vwap roc aroon over the candles (oldest first). Fails with "need at
/// least 5 candles, got %d" and "unknown indicator %q (supported: ...)".
global::Result<TAIndicatorResult> TAComputeIndicator(std::span<const market::Candle> candles,
                                                     std::string_view indicator, std::int64_t period,
                                                     std::int64_t d_period, std::int64_t tail, double mult);

/// a ÷ b × 100 as decimal text; "NaN" when either is a NaN or b is zero.
std::string TAPercent(const num::Num& a, const num::Num& b);
/// "price is %s%% above the %s", "price sits exactly on the %s", "price is
/// %s%% below the %s", or "not enough data yet" for a NaN average.
std::string TAReadingPriceVsMA(const num::Num& price, const num::Num& average, std::string_view label);
/// The readings of the threshold indicators ("not enough data yet" for a
/// NaN); values are compared as floating point.
std::string TAReadingRSI(const num::Num& rsi);
std::string TAReadingStochastic(const num::Num& k);
std::string TAReadingBollinger(const num::Num& percent_b);
std::string TAReadingADX(const num::Num& adx, const num::Num& plus_di, const num::Num& minus_di);
/// The EMA of `values` oldest first, one entry per value.
std::vector<num::Num> TAEmaOf(std::int64_t period, const std::vector<num::Num>& values);
/// One row of the multi-timeframe overview.
json::Value TAOverviewRow(std::span<const market::Candle> candles, std::string_view timeframe);

// ---- price structure ----

struct TAPivot {
  std::size_t Index = 0;
  std::int64_t Time = 0;
  num::Num Price;
  std::string PriceS;
  bool High = false;
};

struct TALevel {
  std::string Price;
  std::int64_t Touches = 0;
  std::string Kind;
  std::int64_t LastTouch = 0;
  /// {"price","touches","kind","lastTouch"}.
  std::string ToJSON() const;
};

/// Fractal highs and lows with `window` bars on each side, in bar order; a
/// bar that is both counts as a high.
std::vector<TAPivot> TASwingPivots(std::span<const market::Candle> candles, std::int64_t window);
/// Pivots clustered by price within `tolerance_percent` of the running
/// mean, highest level first.
std::vector<TALevel> TAClusterLevels(const std::vector<TAPivot>& pivots, const num::Num& last_close,
                                     double tolerance_percent);
/// The bearish test on the last two swing highs, then the bullish one on the
/// last two lows, against "rsi" or "macd" (exact names). Fails with
/// "oscillator must be rsi or macd".
global::Result<json::Value> TADivergences(std::span<const market::Candle> candles, std::string_view oscillator,
                                          std::int64_t window);

// ---- volume profile and position size ----

/// Volume by typical price in `bins` bins with point of control and 70%
/// value area. Fails with "need at least 2 candles" and "degenerate window
/// (zero range or zero volume)".
global::Result<json::Value> TAVolumeProfile(std::span<const market::Candle> candles, std::int64_t bins);

/// Quantity = risk ÷ stop distance (explicit stop, else ATR(14) × multiple),
/// floored to the market's quantity tick and checked against its minimum.
/// A tick that is zero or not a decimal, and a minimum that is not a
/// decimal, are refused.
global::Result<json::Value> TAPositionSize(std::span<const market::Candle> candles, std::string_view risk_amount,
                                           std::string_view stop_price, const std::optional<Market>& meta,
                                           double atr_multiple);

}  // namespace agents::exchange
