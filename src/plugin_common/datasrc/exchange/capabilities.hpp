#pragma once
// What one venue declares it can do with orders. An exchange plugin returns
// it as JSON from its order-capabilities export; the host loads it once per
// plugin and checks every createOrders request against it after the
// parameter checks and before the plugin runs. A plugin without that export
// gets LegacyOrderCapabilities().
//
// Every operation also takes an absent record (a null pointer). Records are
// not changed once loaded, so any number of threads may check at once.

#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/rec.hpp"
#include "plugin_common/datasrc/exchange/account/types.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"
#include "plugin_common/trading/market.hpp"

namespace plugin_common::exchange {

struct OrderCapabilities {
  std::vector<trading::AssetType> AssetTypes;  // written as null when empty
  std::vector<account::OrderType> OrderTypes;  // written as null when empty
  std::vector<account::TimeInForce> TimeInForce;
  std::vector<account::TriggerSource> TriggerSources;  // accepted besides the default
  account::TriggerSource DefaultTriggerSource;
  bool TrailingAmount = false;
  bool TrailingPercent = false;
  bool ActivationPrice = false;
  bool ReduceOnly = false;
  bool PostOnly = false;
  bool ClosePosition = false;
  bool QuoteQuantity = false;
  bool ClientOrderID = false;
  bool PositionSide = false;
  bool CancelGroupOnFailure = false;
  std::vector<std::string> ExtraKeys;  // keys allowed in an order's extra map

  /// Set only in the legacy baseline; never decoded or written.
  bool legacy = false;

  static void Describe(rec::Record<OrderCapabilities>& r);
};

/// The baseline of plugins that declare nothing: every order type but
/// "trailing_stop", the times in force but "gtd", the optional features but
/// trailing amounts and percents, no group cancel; asset types, trigger
/// sources and extra keys are not checked against it. A fresh record on each
/// call.
OrderCapabilities LegacyOrderCapabilities();

/// The record is the legacy baseline; false for an absent record.
bool Legacy(const OrderCapabilities* caps);
/// False for an absent record, true for the baseline, else whether listed.
bool SupportsAssetType(const OrderCapabilities* caps, const trading::AssetType& type);
/// False for an absent record, else whether listed.
bool SupportsOrderType(const OrderCapabilities* caps, const account::OrderType& type);

/// The first thing `order` asks that the venue does not declare, in this
/// order: the asset type (not for the baseline), the order type, the time
/// in force, the trigger source (the default always passes), the optional
/// features, the extra keys (not for the baseline; visited sorted), e.g.
/// "order type trailing_stop is not supported by this venue".
global::Error Check(const OrderCapabilities* caps, const CreateOrderParams& order);

/// A group cancel the venue lacks ("cancelGroupOnFailure is not supported by
/// this venue"), else the first failing order as "orders[%d]: %w".
global::Error CheckAll(const OrderCapabilities* caps, const std::vector<CreateOrderParams>& orders,
                       bool cancel_group_on_failure);

/// One line for logs: "none", "legacy (pre-v2.1.0 baseline)" or
/// "assetTypes=[...] orderTypes=[...] tif=[...] triggerSources=[...] default=...".
std::string String(const OrderCapabilities* caps);

}  // namespace plugin_common::exchange
