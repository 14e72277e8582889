#include "apps/datapipes/framework/nodes/trading.hpp"

#include <algorithm>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"

namespace datapipes::nodes {

namespace hx = datasrc::helpers::exchange;
using plugin_common::trading::Market;

void OrderConfig::Describe(rec::Record<OrderConfig>& r) {
  r.Name("order.OrderConfig");
  r.Field("ConnectionID", &OrderConfig::ConnectionID).Json("connectionId").Map("connectionId").Rules("required");
  r.Field("Service", &OrderConfig::Service).Json("service").Map("service");
  r.Field("Market", &OrderConfig::Market).Json("market").Map("market");
  r.Field("Symbol", &OrderConfig::Symbol).Json("symbol").Map("symbol").OmitEmpty();
  r.Field("AssetType", &OrderConfig::AssetType).Json("assetType").Map("assetType").OmitEmpty();
}
types::ParseResult OrderConfig::Parse(const json::Value& config) {
  return {std::nullopt, global::MapToStruct(config, *this)};
}

void OrderCommand::Describe(rec::Record<OrderCommand>& r) {
  r.Name("order.OrderCommand");
  r.Field("Side", &OrderCommand::Side).Json("side");
  r.Field("Type", &OrderCommand::Type).Json("type");
  r.Field("Quantity", &OrderCommand::Quantity).Json("quantity");
  r.Field("Price", &OrderCommand::Price).Json("price").OmitEmpty();
  r.Field("StopPrice", &OrderCommand::StopPrice).Json("stopPrice").OmitEmpty();
  r.Field("TakeProfitPrice", &OrderCommand::TakeProfitPrice).Json("takeProfitPrice").OmitEmpty();
  r.Field("ReduceOnly", &OrderCommand::ReduceOnly).Json("reduceOnly").OmitEmpty();
  r.Field("Symbol", &OrderCommand::Symbol).Json("symbol").OmitEmpty();
  r.Field("AssetType", &OrderCommand::AssetType).Json("assetType").OmitEmpty();
}

void CancelCommand::Describe(rec::Record<CancelCommand>& r) {
  r.Name("order.CancelCommand");
  r.Field("Symbol", &CancelCommand::Symbol).Json("symbol").OmitEmpty();
  r.Field("AssetType", &CancelCommand::AssetType).Json("assetType").OmitEmpty();
  r.Field("IDs", &CancelCommand::IDs).Json("ids").OmitEmpty();
}

void PositionConfig::Describe(rec::Record<PositionConfig>& r) {
  r.Name("position.PositionConfig");
  r.Field("ConnectionID", &PositionConfig::ConnectionID).Json("connectionId").Map("connectionId").Rules("required");
  r.Field("Interval", &PositionConfig::Interval).Json("interval").Map("interval");
}
types::ParseResult PositionConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Interval <= 0) Interval = 5;
  return {};
}

namespace {

// A command from a record, an envelope's record or a map: decoded by field
// name without regard to case, numbers read as their decimal text.
template <class T>
global::Result<T> ReadCommand(const Value& raw, const char* what) {
  Value v = raw;
  if (auto env = raw.AsEnvelope()) v = Value(env->data);
  if (v.AsMap() == nullptr && v.AsRecord() == nullptr) {
    return global::Errorf("cannot parse %s command from %s", what, raw.TypeName());
  }
  T out;
  if (auto err = global::MapToStruct(v.ToJSONValue(), out)) return err;
  return out;
}

// A contract record as a pipe value: its JSON members in order.
Value RecordValue(const std::string& type, const json::Value& j) {
  std::vector<std::pair<std::string, Value>> members;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), Value::FromJSON(it.value()));
  }
  return Value::MakeRecord(type, std::move(members));
}

template <class R>
Value RecordValueOf(const std::string& type, const R& r) {
  auto j = json::Parse(rec::ToJSON(r));
  return RecordValue(type, j.ok() ? *j : json::Value::object());
}

// Logs `text`, emits it on "error" and returns `err`.
global::Error Fail(executer::Node& node, const std::string& text, global::Error err, json::Value data = nullptr) {
  NoteInstance(node.InstanceID, text, std::move(data));
  node.Emit("error", Value(err.Text()));
  return err;
}

}  // namespace

global::Result<Market> ResolveMarket(const OrderConfig& config, const std::string& symbol,
                                     const std::string& asset_type) {
  Market market;
  bool configured = false;
  if (config.Market.is_object() && !config.Market.empty()) {
    Market decoded;
    if (!global::MapToStruct(config.Market, decoded) && !decoded.Symbol.empty()) {
      market = std::move(decoded);
      configured = true;
    }
  }
  if (!configured) {
    market.Symbol = config.Symbol;
    market.AssetType = config.AssetType;
  }
  if (!symbol.empty() && symbol != market.Symbol) {
    Market only;
    only.Symbol = symbol;
    only.AssetType = asset_type;
    market = std::move(only);
  } else if (!asset_type.empty() && asset_type != static_cast<const std::string&>(market.AssetType)) {
    Market only;
    only.Symbol = market.Symbol;
    only.AssetType = asset_type;
    market = std::move(only);
  }
  if (market.Symbol.empty()) {
    return global::Error::New("no market: the command names none and the node has no default market");
  }
  if (!market.AssetType.Valid()) {
    return global::Errorf(
        "market %s has no asset type (spot, perpetual, \u2026) \u2014 pick the market in the Order node or set "
        "assetType on the command",
        market.Symbol);
  }
  return market;
}

global::Error OrderProcessor::Prepare(const executer::Node& node) {
  return CheckConnectionOwner(db::MainDB(), config_.ConnectionID, node.OwnerID);
}

global::Error OrderProcessor::Process(const context::Context&, executer::Node& node) {
  // The port that fired decides, so an earlier cancel left on its input
  // never stands in for a later order.
  const std::string firing = node.FiringPort();
  if (firing == "cancel") return Cancel(node, node.GetInputValue("cancel"));
  if (firing == "order") return PlaceOrder(node, node.GetInputValue("order"));
  return {};
}

global::Error OrderProcessor::PlaceOrder(executer::Node& node, const Value& v) {
  auto cmd = ReadCommand<OrderCommand>(v, "order");
  if (!cmd.ok()) return Fail(node, global::Sprintf("Failed to parse order command: %v", cmd.error()), cmd.error());
  auto market = ResolveMarket(config_, cmd->Symbol, cmd->AssetType);
  if (!market.ok()) return Fail(node, global::Sprintf("Order not placed: %v", market.error()), market.error());

  hx::CreateOrderParams order;
  order.Market = *market;
  order.Side = cmd->Side;
  order.Type = cmd->Type;
  order.Quantity = cmd->Quantity;
  order.Price = cmd->Price;
  order.StopPrice = cmd->StopPrice;
  order.TakeProfitPrice = cmd->TakeProfitPrice;
  order.ReduceOnly = cmd->ReduceOnly;
  const hx::ExchangeDataSrc ex({.UserID = node.OwnerID, .ConnectionID = config_.ConnectionID});
  auto res = ex.CreateOrders({order}, false);
  if (!res.ok()) {
    return Fail(node, global::Sprintf("Order failed: %v", res.error()), res.error(),
                json::Value{{"side", cmd->Side}, {"type", cmd->Type}, {"quantity", cmd->Quantity},
                            {"symbol", market->Symbol}});
  }
  if (res->Results.empty()) return {};
  const auto& first = res->Results.front();
  if (!first.Success) {
    const std::string reason = first.Error.empty() ? "order rejected" : first.Error;
    NoteInstance(node.InstanceID, global::Sprintf("Order rejected: %s", reason));
    node.Emit("error", Value(reason));
    return global::Errorf("order rejected: %s", reason);
  }
  NoteInstance(node.InstanceID, global::Sprintf("Order placed: %s %s %s %s", cmd->Side, cmd->Type, cmd->Quantity, market->Symbol));
  node.Emit("fill", RecordValueOf("contract.CreateOrderResult", first));
  return {};
}

global::Error OrderProcessor::Cancel(executer::Node& node, const Value& v) {
  auto cmd = ReadCommand<CancelCommand>(v, "cancel");
  if (!cmd.ok()) return Fail(node, global::Sprintf("Failed to parse cancel command: %v", cmd.error()), cmd.error());
  auto market = ResolveMarket(config_, cmd->Symbol, cmd->AssetType);
  if (!market.ok()) return Fail(node, global::Sprintf("Cancel not sent: %v", market.error()), market.error());
  const hx::ExchangeDataSrc ex({.UserID = node.OwnerID, .ConnectionID = config_.ConnectionID});
  auto res = ex.CancelOrders({.Market = *market, .IDs = cmd->IDs});
  if (!res.ok()) return Fail(node, global::Sprintf("Cancel failed: %v", res.error()), res.error());
  const auto done = std::count_if(res->Results.begin(), res->Results.end(), [](const auto& r) { return r.Success; });
  NoteInstance(node.InstanceID, global::Sprintf("Cancelled %d order(s) on %s", static_cast<std::int64_t>(done), market->Symbol));
  return {};
}

global::Error PositionProcessor::Prepare(const executer::Node& node) {
  return CheckConnectionOwner(db::MainDB(), config_.ConnectionID, node.OwnerID);
}

void PositionProcessor::Poll(executer::Node& node) {
  const hx::ExchangeDataSrc ex({.UserID = node.OwnerID, .ConnectionID = config_.ConnectionID});
  auto res = ex.GetPositions({});
  if (!res.ok()) {
    NoteInstance(node.InstanceID, global::Sprintf("Failed to fetch positions: %v", res.error()));
    return;
  }
  node.Emit("output", RecordValueOf("contract.PositionsResponse", *res));
}

global::Error PositionProcessor::Process(const context::Context& c, executer::Node& node) {
  const clk::Clock& clock = node.Clock();
  const clk::Duration period = std::chrono::seconds(config_.Interval);
  clk::TimePoint next = clock.Now() + period;
  while (!c.IsDone()) {
    if (!clock.SleepUntil(next, c.StopToken()) || c.IsDone()) break;
    Poll(node);
    next += period;
    const clk::TimePoint now = clock.Now();
    if (next <= now) {
      // Ticks came due during the poll: one waits, the rest are dropped.
      Poll(node);
      next += period * ((now - next) / period + 1);
    }
  }
  return {};
}

std::vector<std::pair<std::string, Built>> TradingBehaviours() {
  return {{"order", ConfigBuilt<OrderConfig>(false, [](std::uint64_t, OrderConfig c) {
             return std::make_shared<OrderProcessor>(std::move(c));
           })},
          {"position", ConfigBuilt<PositionConfig>(true, [](std::uint64_t, PositionConfig c) {
             return std::make_shared<PositionProcessor>(std::move(c));
           })}};
}

}  // namespace datapipes::nodes
