#include "plugin_common/datasrc/exchange/capabilities.hpp"

#include <algorithm>

#include "global/format.hpp"

namespace plugin_common::exchange {
namespace {

using global::Errorf;

template <class List, class V>
bool Contains(const List& list, const V& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <class List>
std::string Join(const List& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

void OrderCapabilities::Describe(rec::Record<OrderCapabilities>& r) {
  using C = OrderCapabilities;
  r.Name("exchange.OrderCapabilities");
  r.Field("AssetTypes", &C::AssetTypes).Json("assetTypes").NullIfEmpty();
  r.Field("OrderTypes", &C::OrderTypes).Json("orderTypes").NullIfEmpty();
  r.Field("TimeInForce", &C::TimeInForce).Json("timeInForce").OmitEmpty();
  r.Field("TriggerSources", &C::TriggerSources).Json("triggerSources").OmitEmpty();
  r.Field("DefaultTriggerSource", &C::DefaultTriggerSource).Json("defaultTriggerSource").OmitEmpty();
  r.Field("TrailingAmount", &C::TrailingAmount).Json("trailingAmount").OmitEmpty();
  r.Field("TrailingPercent", &C::TrailingPercent).Json("trailingPercent").OmitEmpty();
  r.Field("ActivationPrice", &C::ActivationPrice).Json("activationPrice").OmitEmpty();
  r.Field("ReduceOnly", &C::ReduceOnly).Json("reduceOnly").OmitEmpty();
  r.Field("PostOnly", &C::PostOnly).Json("postOnly").OmitEmpty();
  r.Field("ClosePosition", &C::ClosePosition).Json("closePosition").OmitEmpty();
  r.Field("QuoteQuantity", &C::QuoteQuantity).Json("quoteQuantity").OmitEmpty();
  r.Field("ClientOrderID", &C::ClientOrderID).Json("clientOrderId").OmitEmpty();
  r.Field("PositionSide", &C::PositionSide).Json("positionSide").OmitEmpty();
  r.Field("CancelGroupOnFailure", &C::CancelGroupOnFailure).Json("cancelGroupOnFailure").OmitEmpty();
  r.Field("ExtraKeys", &C::ExtraKeys).Json("extraKeys").OmitEmpty();
  // `legacy` is not described: JSON can neither set nor show it.
}

OrderCapabilities LegacyOrderCapabilities() {
  using namespace account;
  return OrderCapabilities{
      .OrderTypes = {kTypeLimit, kTypeMarket, kTypeStop, kTypeStopLimit, kTypeStopMarket, kTypeTakeProfit,
                     kTypeTakeProfitLimit, kTypeTakeProfitMarket},
      .TimeInForce = {kTifGTC, kTifIOC, kTifFOK, kTifPostOnly, kTifDay, kTifGTX},
      .ActivationPrice = true,
      .ReduceOnly = true,
      .PostOnly = true,
      .ClosePosition = true,
      .QuoteQuantity = true,
      .ClientOrderID = true,
      .PositionSide = true,
      .legacy = true,
  };
}

bool Legacy(const OrderCapabilities* caps) { return caps != nullptr && caps->legacy; }

bool SupportsAssetType(const OrderCapabilities* caps, const trading::AssetType& type) {
  if (caps == nullptr) return false;
  if (caps->legacy) return true;
  return Contains(caps->AssetTypes, type);
}

bool SupportsOrderType(const OrderCapabilities* caps, const account::OrderType& type) {
  return caps != nullptr && Contains(caps->OrderTypes, type);
}

global::Error Check(const OrderCapabilities* caps, const CreateOrderParams& order) {
  if (caps == nullptr) return global::Error::New("the venue declares no order capabilities");
  const bool legacy = caps->legacy;
  if (!legacy && !Contains(caps->AssetTypes, order.Market->AssetType)) {
    const std::string shown = order.Market->AssetType.empty() ? "unspecified-type" : order.Market->AssetType;
    return Errorf("%s markets are not tradable on this venue", shown);
  }
  if (!Contains(caps->OrderTypes, order.Type)) {
    return Errorf("order type %s is not supported by this venue", order.Type);
  }
  if (!order.TimeInForce.empty() && !Contains(caps->TimeInForce, order.TimeInForce)) {
    return Errorf("timeInForce %s is not supported by this venue", order.TimeInForce);
  }
  if (!order.TriggerSource.empty() && order.TriggerSource != caps->DefaultTriggerSource &&
      !Contains(caps->TriggerSources, order.TriggerSource)) {
    return Errorf("triggerSource %s is not supported by this venue", order.TriggerSource);
  }
  const struct {
    const char* name;
    bool used;
    bool supported;
  } features[] = {
      {"trailingAmount", !order.TrailingAmount.empty(), caps->TrailingAmount},
      {"trailingPercent", !order.TrailingPercent.empty(), caps->TrailingPercent},
      {"activationPrice", !order.ActivationPrice.empty(), caps->ActivationPrice},
      {"reduceOnly", order.ReduceOnly, caps->ReduceOnly},
      {"postOnly", order.PostOnly, caps->PostOnly},
      {"closePosition", order.ClosePosition, caps->ClosePosition},
      {"quoteQuantity", !order.QuoteQuantity.empty(), caps->QuoteQuantity},
      {"clientOrderId", !order.ClientOrderID.empty(), caps->ClientOrderID},
      {"positionSide", !order.PositionSide.empty(), caps->PositionSide},
  };
  for (const auto& f : features) {
    if (f.used && !f.supported) return Errorf("%s is not supported by this venue", f.name);
  }
  if (!legacy) {
    // The map is ordered, so the first offending key is the smallest.
    for (const auto& [key, value] : order.Extra) {
      if (!Contains(caps->ExtraKeys, key)) return Errorf("extra.%s is not supported by this venue", key);
    }
  }
  return {};
}

global::Error CheckAll(const OrderCapabilities* caps, const std::vector<CreateOrderParams>& orders,
                       bool cancel_group_on_failure) {
  if (cancel_group_on_failure && (caps == nullptr || !caps->CancelGroupOnFailure)) {
    return global::Error::New("cancelGroupOnFailure is not supported by this venue");
  }
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (auto err = Check(caps, orders[i])) return Errorf("orders[%d]: %w", i, err);
  }
  return {};
}

std::string String(const OrderCapabilities* caps) {
  if (caps == nullptr) return "none";
  if (caps->legacy) return "legacy (pre-v2.1.0 baseline)";
  return global::Sprintf("assetTypes=[%s] orderTypes=[%s] tif=[%s] triggerSources=[%s] default=%s",
                         Join(caps->AssetTypes), Join(caps->OrderTypes), Join(caps->TimeInForce),
                         Join(caps->TriggerSources), caps->DefaultTriggerSource);
}

}  // namespace plugin_common::exchange
