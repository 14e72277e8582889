#pragma once
// The trading nodes: "order" places one order per order command (or sends
// a cancel per cancel command) on one of the owner's exchange connections
// and reports the outcome; "position" polls that connection's open
// positions on an interval.
//
//   order {"connectionId": 3, "symbol": "BTCUSDT", "assetType": "spot"}
//     ← {"side": "buy", "type": "market", "quantity": 0.5}   → "fill": the result

#include <cstdint>
#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "plugin_common/trading/market.hpp"

namespace datapipes::nodes {

struct OrderConfig {
  std::uint64_t ConnectionID = 0;
  std::string Service;
  json::Value Market;  // the editor's market map; may be empty
  std::string Symbol, AssetType;
  static void Describe(rec::Record<OrderConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

struct OrderCommand {
  std::string Side, Type, Quantity, Price, StopPrice, TakeProfitPrice;
  bool ReduceOnly = false;
  std::string Symbol, AssetType;
  static void Describe(rec::Record<OrderCommand>& r);
};

struct CancelCommand {
  std::string Symbol, AssetType;
  std::vector<std::string> IDs;
  static void Describe(rec::Record<CancelCommand>& r);
};

struct PositionConfig {
  std::uint64_t ConnectionID = 0;
  std::int64_t Interval = 0;  // seconds; 0 or less becomes 5
  static void Describe(rec::Record<PositionConfig>& r);
  types::ParseResult Parse(const json::Value& config);
};

/// The market an order or cancel command acts on: the node's market,
/// replaced by the command's symbol or asset type where they differ.
/// "no market: ..." without a symbol, "market %s has no asset type ..."
/// without a known asset type.
global::Result<plugin_common::trading::Market> ResolveMarket(const OrderConfig& config, const std::string& symbol,
                                                             const std::string& asset_type);

class OrderProcessor : public executer::NodeProcessor {
 public:
  explicit OrderProcessor(OrderConfig config) : config_(std::move(config)) {}
  global::Error Prepare(const executer::Node& node) override;
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  global::Error PlaceOrder(executer::Node& node, const Value& v);
  global::Error Cancel(executer::Node& node, const Value& v);
  const OrderConfig config_;
};

class PositionProcessor : public executer::NodeProcessor {
 public:
  explicit PositionProcessor(PositionConfig config) : config_(std::move(config)) {}
  global::Error Prepare(const executer::Node& node) override;
  global::Error Process(const context::Context& c, executer::Node& node) override;

 private:
  void Poll(executer::Node& node);
  const PositionConfig config_;
};

/// The behaviours of "order" and "position".
std::vector<std::pair<std::string, Built>> TradingBehaviours();

}  // namespace datapipes::nodes
