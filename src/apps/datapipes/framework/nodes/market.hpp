#pragma once
// The market data nodes: the candle provider that streams an exchange
// connection's candles, the green/red candle filter, and the indicator that
// turns one price field of the candles into a simple or exponential moving
// average or a relative strength index, in decimals.
//
//   indicator {"indicator": "rsi", "period": 14}   candle → "57.1428571428571"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "db/db.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "num/helpers.hpp"

namespace datapipes::nodes {

/// Whether nodes of `type` name an exchange connection ("connectionId").
bool UsesConnection(std::string_view type);
/// None when the connection `id` belongs to `owner`; "connection %d not
/// found" otherwise (another user's connection looks like none).
global::Error CheckConnectionOwner(const db::DB& h, std::uint64_t id, std::uint64_t owner);
/// The same for a node configuration's "connectionId" (weakly typed).
global::Error CheckConnectionOwner(const db::DB& h, const json::Value& config, std::uint64_t owner);

/// The record type of a candle on the pipes.
inline constexpr std::string_view kCandleType = "contract.OHLCVRecord";

/// A candle record on the pipes, from the venue's texts.
Value CandleValue(std::int64_t open_time, std::string open, std::string high, std::string low, std::string close,
                  std::string volume);

/// Streams the candles of one of the owner's exchange connections for as
/// long as the run lives. A connection that is not the owner's refuses the
/// start.
class OHLCVProvider : public executer::NodeProcessor {
 public:
  explicit OHLCVProvider(types::OHLCVProviderConfig config);
  global::Error Prepare(const executer::Node& node) override;
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  void Serve(const context::Context& c, executer::Node& node);

  const std::uint64_t connection_id_;
  const types::OHLCVProviderConfig config_;
  bool serving_ = false;
};

/// Passes each candle on "matching" or "non-matching" by its colour.
class OHLCVFilter : public executer::NodeProcessor {
 public:
  explicit OHLCVFilter(types::OHLCVFilterConfig config) : config_(std::move(config)) {}
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  const types::OHLCVFilterConfig config_;
};

struct IndicatorConfig {
  std::string Indicator;  // "sma", "ema" or "rsi"
  std::int64_t Period = 0;
  std::string Source;  // empty becomes "close"
  static void Describe(rec::Record<IndicatorConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

/// The most prices an indicator of `period` keeps: max(3 × period, 20).
std::size_t IndicatorHistory(std::int64_t period);

/// The indicator's memory over one run. Thread-safe.
class IndicatorProcessor : public executer::NodeProcessor {
 public:
  explicit IndicatorProcessor(IndicatorConfig config);
  global::Error Process(const context::Context& c, executer::Node& node) override;

  /// The price text `Source` names in `v` (see the node's description):
  /// "field %q not found", "cannot extract price from %T", or a price that
  /// is no decimal number.
  global::Result<std::string> ExtractPrice(const Value& v) const;
  /// Appends a price and computes; none while the history is shorter than
  /// the period. Exposed for the benchmark.
  global::Result<std::optional<std::string>> Add(const std::string& price);

 private:
  global::Result<std::string> Compute();

  const IndicatorConfig config_;
  std::mutex mu_;
  std::vector<num::Num> prices_;  // oldest first, each a checked decimal
  num::Num prev_ema_, prev_gain_, prev_loss_;
  bool has_ema_ = false, has_rsi_ = false;
  std::size_t rsi_count_ = 0;
  const num::Num n_, n_less_one_, k_, one_less_k_;
};

/// The behaviours of "ohlcvProvider", "ohlcvFilter" and "indicator".
std::vector<std::pair<std::string, Built>> MarketBehaviours();

}  // namespace datapipes::nodes
