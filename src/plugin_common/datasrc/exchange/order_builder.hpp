#pragma once
// Builds one order, or an order group: an entry order with up to two
// protective orders (stop-loss, take-profit) that share the entry's market,
// quantity and group id and sit on the opposite side.
//
//   auto group = NewOrder(market, "buy").Market("0.5").GroupID("g1").WithStopLoss("95").BuildGroup();
//
// A builder belongs to one thread. A caller that wants a single order takes
// Entry() unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"
#include "plugin_common/trading/market.hpp"

namespace plugin_common::exchange {

class OrderBuilder {
 public:
  /// The market is copied or moved straight into the entry; a shared one is
  /// shared with it (and with the group's protective orders in any case).
  OrderBuilder(const trading::Market& market, account::OrderSide side);
  OrderBuilder(trading::Market&& market, account::OrderSide side);
  OrderBuilder(rec::Shared<trading::Market> market, account::OrderSide side);

  /// Entry type "market" with the quantity.
  OrderBuilder& Market(DecimalText quantity);
  /// Entry type "limit" with the quantity and price.
  OrderBuilder& Limit(DecimalText quantity, DecimalText price);
  OrderBuilder& SetReduceOnly();
  OrderBuilder& GroupID(std::string group_id);
  /// A "stop_market" protective order at `price`, replacing an earlier one;
  /// an empty price (blank or "nan" in any case) changes nothing.
  OrderBuilder& WithStopLoss(DecimalText price);
  /// A "take_profit_market" protective order at `price`; an empty price
  /// changes nothing.
  OrderBuilder& WithTakeProfit(DecimalText price);

  /// Entry, stop-loss (when set), take-profit (when set). The protective
  /// orders take the entry's market, quantity, group id and trigger source,
  /// the opposite side and reduceOnly; the entry keeps its trigger source
  /// only when its type is conditional. May be called again; it completes
  /// the protective orders from the current entry each time. Fails without
  /// an entry type or without any protective order, changing nothing.
  global::Result<std::vector<CreateOrderParams>> BuildGroup();
  /// BuildGroup for a builder that is done with: the entry and the
  /// protective orders are moved into the group. Afterwards the builder holds no
  /// orders (on failure it is unchanged).
  global::Result<std::vector<CreateOrderParams>> TakeGroup();

  const CreateOrderParams& Entry() const { return entry_; }
  const std::optional<CreateOrderParams>& StopLoss() const { return stop_loss_; }
  const std::optional<CreateOrderParams>& TakeProfit() const { return take_profit_; }

 private:
  // Why no group can be built yet (no entry type, no protective order).
  global::Error GroupRefusal() const;
  // Gives the protective orders the entry's market, quantity, group ID and
  // trigger source, the opposite side and reduceOnly.
  void CompleteLegs();

  CreateOrderParams entry_;
  std::optional<CreateOrderParams> stop_loss_;
  std::optional<CreateOrderParams> take_profit_;
};

/// A builder whose entry has the market and side and nothing else.
OrderBuilder NewOrder(const trading::Market& market, account::OrderSide side);
OrderBuilder NewOrder(trading::Market&& market, account::OrderSide side);
OrderBuilder NewOrder(rec::Shared<trading::Market> market, account::OrderSide side);

/// A single "limit" order.
CreateOrderParams NewLimitOrder(trading::Market market, account::OrderSide side, DecimalText quantity,
                                DecimalText price);
/// A single reduce-only "stop_market" order.
CreateOrderParams NewStopLoss(trading::Market market, account::OrderSide side, DecimalText quantity,
                              DecimalText stop_price);
/// A single reduce-only "take_profit_market" order.
CreateOrderParams NewTakeProfit(trading::Market market, account::OrderSide side, DecimalText quantity,
                                DecimalText take_profit_price);

/// Blank, or "nan" in any mix of case, once surrounding blanks are removed.
bool IsEmptyPrice(std::string_view price);

}  // namespace plugin_common::exchange
