#include "plugin_common/datasrc/exchange/order_builder.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "plugin_common/utils/parsing.hpp"

namespace plugin_common::exchange {
namespace {

bool IsConditional(const account::OrderType& type) {
  using namespace account;
  for (const char* t : {kTypeStop, kTypeStopLimit, kTypeStopMarket, kTypeTakeProfit, kTypeTakeProfitLimit,
                        kTypeTakeProfitMarket, kTypeTrailingStop}) {
    if (type == t) return true;
  }
  return false;
}

// A market order of `type` that fires at `price`, kept in `price_field`
// (StopPrice or TakeProfitPrice).
CreateOrderParams Triggered(const char* type, DecimalText CreateOrderParams::*price_field, DecimalText price) {
  CreateOrderParams o;
  o.Type = type;
  o.*price_field = std::move(price);
  return o;
}

// Makes `slot` a fresh order of `type` that fires at `price`, built in place.
void SetTriggered(std::optional<CreateOrderParams>& slot, const char* type,
                  DecimalText CreateOrderParams::*price_field, DecimalText price) {
  CreateOrderParams& o = slot.emplace();
  o.Type = type;
  o.*price_field = std::move(price);
}

// Gives the protective order `p` the entry's market, quantity, group ID and
// trigger source, the opposite side and reduceOnly.
void CompleteLeg(const CreateOrderParams& entry, CreateOrderParams& p) {
  p.Market = entry.Market;
  p.Side = account::Invert(entry.Side);
  p.Quantity = entry.Quantity;
  p.ReduceOnly = true;
  p.GroupID = entry.GroupID;
  p.TriggerSource = entry.TriggerSource;
}

// `o` as an order of its own: `quantity` on `side` of `market`.
CreateOrderParams Placed(CreateOrderParams o, trading::Market market, account::OrderSide side, DecimalText quantity) {
  o.Market = std::move(market);
  o.Side = std::move(side);
  o.Quantity = std::move(quantity);
  return o;
}

}  // namespace

bool IsEmptyPrice(std::string_view price) {
  const std::string_view t = utils::TrimSpace(price);
  if (t.empty()) return true;
  if (t.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(t[0]) == 'n' && lower(t[1]) == 'a' && lower(t[2]) == 'n';
}

OrderBuilder::OrderBuilder(const trading::Market& market, account::OrderSide side)
    : entry_{.Market = market, .Side = std::move(side)} {}

OrderBuilder::OrderBuilder(trading::Market&& market, account::OrderSide side)
    : entry_{.Market = std::move(market), .Side = std::move(side)} {}

OrderBuilder::OrderBuilder(rec::Shared<trading::Market> market, account::OrderSide side)
    : entry_{.Market = std::move(market), .Side = std::move(side)} {}

OrderBuilder NewOrder(rec::Shared<trading::Market> market, account::OrderSide side) {
  return OrderBuilder(std::move(market), std::move(side));
}

OrderBuilder NewOrder(const trading::Market& market, account::OrderSide side) {
  return OrderBuilder(market, std::move(side));
}

OrderBuilder NewOrder(trading::Market&& market, account::OrderSide side) {
  return OrderBuilder(std::move(market), std::move(side));
}

OrderBuilder& OrderBuilder::Market(DecimalText quantity) {
  entry_.Type = account::kTypeMarket;
  entry_.Quantity = std::move(quantity);
  return *this;
}

OrderBuilder& OrderBuilder::Limit(DecimalText quantity, DecimalText price) {
  entry_.Type = account::kTypeLimit;
  entry_.Quantity = std::move(quantity);
  entry_.Price = std::move(price);
  return *this;
}

OrderBuilder& OrderBuilder::SetReduceOnly() {
  entry_.ReduceOnly = true;
  return *this;
}

OrderBuilder& OrderBuilder::GroupID(std::string group_id) {
  entry_.GroupID = std::move(group_id);
  return *this;
}

OrderBuilder& OrderBuilder::WithStopLoss(DecimalText price) {
  if (!IsEmptyPrice(price)) {
    SetTriggered(stop_loss_, account::kTypeStopMarket, &CreateOrderParams::StopPrice, std::move(price));
  }
  return *this;
}

OrderBuilder& OrderBuilder::WithTakeProfit(DecimalText price) {
  if (!IsEmptyPrice(price)) {
    SetTriggered(take_profit_, account::kTypeTakeProfitMarket, &CreateOrderParams::TakeProfitPrice, std::move(price));
  }
  return *this;
}

global::Error OrderBuilder::GroupRefusal() const {
  if (entry_.Type.empty()) {
    return global::Error::New("order group requires an entry order type (call Market, Limit, etc.)");
  }
  if (!stop_loss_ && !take_profit_) {
    return global::Error::New(
        "order group requires at least one protection order (call WithStopLoss or WithTakeProfit)");
  }
  return {};
}

void OrderBuilder::CompleteLegs() {
  for (auto* protective : {&stop_loss_, &take_profit_}) {
    if (*protective) CompleteLeg(entry_, **protective);
  }
}

global::Result<std::vector<CreateOrderParams>> OrderBuilder::BuildGroup() {
  if (auto err = GroupRefusal()) return err;
  CompleteLegs();
  std::vector<CreateOrderParams> group;
  group.reserve(3);
  group.push_back(entry_);
  if (!IsConditional(entry_.Type)) group.back().TriggerSource.clear();
  for (auto* protective : {&stop_loss_, &take_profit_}) {
    if (*protective) group.push_back(**protective);
  }
  return group;
}

global::Result<std::vector<CreateOrderParams>> OrderBuilder::TakeGroup() {
  if (auto err = GroupRefusal()) return err;
  std::vector<CreateOrderParams> group;
  group.reserve(3);
  // The legs are moved while they hold only their type and price and are
  // completed in the group from the entry there (the reserve keeps it in
  // place): the market record is copied once per leg and moved once, with
  // the entry.
  const CreateOrderParams& entry = group.emplace_back(std::move(entry_));
  for (auto* protective : {&stop_loss_, &take_profit_}) {
    if (!*protective) continue;
    CompleteLeg(entry, group.emplace_back(std::move(**protective)));
    protective->reset();
  }
  if (!IsConditional(entry.Type)) group.front().TriggerSource.clear();
  // A fresh entry in place of the moved-from one, without a temporary.
  std::destroy_at(&entry_);
  std::construct_at(&entry_);
  return group;
}

CreateOrderParams NewLimitOrder(trading::Market market, account::OrderSide side, DecimalText quantity,
                                DecimalText price) {
  CreateOrderParams o;
  o.Type = account::kTypeLimit;
  o.Price = std::move(price);
  return Placed(std::move(o), std::move(market), std::move(side), std::move(quantity));
}

CreateOrderParams NewStopLoss(trading::Market market, account::OrderSide side, DecimalText quantity,
                              DecimalText stop_price) {
  auto o = Placed(Triggered(account::kTypeStopMarket, &CreateOrderParams::StopPrice, std::move(stop_price)),
                  std::move(market), std::move(side), std::move(quantity));
  o.ReduceOnly = true;
  return o;
}

CreateOrderParams NewTakeProfit(trading::Market market, account::OrderSide side, DecimalText quantity,
                                DecimalText take_profit_price) {
  auto o = Placed(Triggered(account::kTypeTakeProfitMarket, &CreateOrderParams::TakeProfitPrice,
                            std::move(take_profit_price)),
                  std::move(market), std::move(side), std::move(quantity));
  o.ReduceOnly = true;
  return o;
}

}  // namespace plugin_common::exchange
