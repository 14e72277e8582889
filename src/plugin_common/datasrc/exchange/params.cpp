#include "plugin_common/datasrc/exchange/params.hpp"

#include <utility>

#include "global/format.hpp"
#include "plugin_common/utils/map_parsing.hpp"
#include "plugin_common/utils/parsing.hpp"

namespace plugin_common::exchange {
namespace {

using global::Errorf;

bool IsSet(const std::string& s) { return !s.empty(); }
bool IsBlank(const std::string& s) { return utils::TrimSpace(s).empty(); }

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

global::Error ValidateOrder(const CreateOrderParams& o, std::size_t i) {
  if (o.Market->Symbol.empty()) return Errorf("orders[%d].market.symbol is required", i);
  if (!o.Market->AssetType.Valid()) {
    return Errorf("orders[%d].market.assetType is required and must be one of %s (got %q)", i, AssetTypeList(),
                  std::string_view(o.Market->AssetType));
  }
  if (o.Side.empty() || o.Side == account::kSideUnknown) return Errorf("orders[%d].side is required", i);
  if (o.Type.empty() || o.Type == account::kTypeUnknown) return Errorf("orders[%d].type is required", i);
  if (!IsSet(o.Quantity) && !IsSet(o.QuoteQuantity) && !o.ClosePosition) {
    return Errorf("orders[%d].quantity or orders[%d].quoteQuantity is required", i, i);
  }
  const std::string& type = o.Type;
  if (OneOf(type, {account::kTypeLimit, account::kTypeStopLimit, account::kTypeTakeProfitLimit}) &&
      !IsSet(o.Price)) {
    return Errorf("orders[%d].price is required for type %s", i, type);
  }
  if (OneOf(type, {account::kTypeStop, account::kTypeStopLimit, account::kTypeStopMarket}) &&
      !IsSet(o.TriggerPrice) && !IsSet(o.StopPrice)) {
    return Errorf("orders[%d].triggerPrice or orders[%d].stopPrice is required for type %s", i, i, type);
  }
  if (OneOf(type, {account::kTypeTakeProfit, account::kTypeTakeProfitLimit, account::kTypeTakeProfitMarket}) &&
      !IsSet(o.TriggerPrice) && !IsSet(o.TakeProfitPrice)) {
    return Errorf("orders[%d].triggerPrice or orders[%d].takeProfitPrice is required for type %s", i, i, type);
  }
  if (type == account::kTypeTrailingStop && !IsSet(o.TrailingAmount) && !IsSet(o.TrailingPercent)) {
    return Errorf("orders[%d].trailingAmount or orders[%d].trailingPercent is required for type %s", i, i, type);
  }
  if (IsSet(o.TrailingAmount) && IsSet(o.TrailingPercent)) {
    return Errorf("orders[%d] sets both trailingAmount and trailingPercent; set exactly one", i);
  }
  if (o.TimeInForce == account::kTifGTD && !IsSet(o.ExpireTime)) {
    return Errorf("orders[%d].expireTime is required for timeInForce gtd", i);
  }
  if (IsSet(o.ExpireTime) && o.TimeInForce != account::kTifGTD) {
    return Errorf("orders[%d].expireTime requires timeInForce gtd", i);
  }
  if (IsSet(o.TriggerSource) && !account::Valid(o.TriggerSource)) {
    return Errorf("orders[%d].triggerSource %q is unknown (want last, mark or index)", i, o.TriggerSource);
  }
  return {};
}

// The symbol and asset-type checks that cancelOrders and modifyOrders share
// once a symbol is required.
global::Error ValidateMarketAssetType(const trading::Market& m) {
  if (!m.AssetType.Valid()) {
    return Errorf("market.assetType is required and must be one of %s (got %q)", AssetTypeList(),
                  std::string_view(m.AssetType));
  }
  return {};
}

global::Error ValidateCandleParams(const trading::Market& market, const std::string& timeframe) {
  if (timeframe.empty()) return global::Error::New("timeframe is required");
  if (market.Symbol.empty()) return global::Error::New("market.symbol is required");
  return ValidateOptionalAssetType("market.assetType", market.AssetType);
}

// "market" decoded when it is an object; a decoding error leaves whatever
// was filled and is otherwise ignored.
void MarketFromMap(const json::Value& params, trading::Market& out) {
  if (!params.is_object()) return;
  auto it = params.find("market");
  if (it == params.end() || !it->is_object()) return;
  (void)utils::MapToStruct(*it, out);
}

template <class R>
void ScopesField(rec::Record<R>& r) {
  r.Field("Scopes", &R::Scopes).Json("scopes").Map("scopes").OmitEmpty();
}

}  // namespace

// ---- records ----

void GetAccountParams::Describe(rec::Record<GetAccountParams>& r) {
  r.Name("exchange.GetAccountParams");
  ScopesField(r);
}
void GetBalancesParams::Describe(rec::Record<GetBalancesParams>& r) {
  r.Name("exchange.GetBalancesParams");
  ScopesField(r);
}
void GetPositionsParams::Describe(rec::Record<GetPositionsParams>& r) {
  r.Name("exchange.GetPositionsParams");
  ScopesField(r);
}

void GetOrdersParams::Describe(rec::Record<GetOrdersParams>& r) {
  r.Name("exchange.GetOrdersParams");
  r.Field("OpenOnly", &GetOrdersParams::OpenOnly).Json("openOnly").Map("openOnly");
}

void CreateOrderParams::Describe(rec::Record<CreateOrderParams>& r) {
  using P = CreateOrderParams;
  r.Name("exchange.CreateOrderParams");
  r.Field("Market", &P::Market).Json("market").Map("market");
  r.Field("Side", &P::Side).Json("side").Map("side").Rules("required");
  r.Field("Type", &P::Type).Json("type").Map("type").Rules("required");
  r.Field("Quantity", &P::Quantity).Json("quantity").Map("quantity").OmitEmpty();
  r.Field("QuoteQuantity", &P::QuoteQuantity).Json("quoteQuantity").Map("quoteQuantity").OmitEmpty();
  r.Field("Price", &P::Price).Json("price").Map("price").OmitEmpty();
  r.Field("TriggerPrice", &P::TriggerPrice).Json("triggerPrice").Map("triggerPrice").OmitEmpty();
  r.Field("StopPrice", &P::StopPrice).Json("stopPrice").Map("stopPrice").OmitEmpty();
  r.Field("TakeProfitPrice", &P::TakeProfitPrice).Json("takeProfitPrice").Map("takeProfitPrice").OmitEmpty();
  r.Field("TrailingAmount", &P::TrailingAmount).Json("trailingAmount").Map("trailingAmount").OmitEmpty();
  r.Field("TrailingPercent", &P::TrailingPercent).Json("trailingPercent").Map("trailingPercent").OmitEmpty();
  r.Field("ActivationPrice", &P::ActivationPrice).Json("activationPrice").Map("activationPrice").OmitEmpty();
  r.Field("TimeInForce", &P::TimeInForce).Json("timeInForce").Map("timeInForce").OmitEmpty();
  r.Field("ReduceOnly", &P::ReduceOnly).Json("reduceOnly").Map("reduceOnly").OmitEmpty();
  r.Field("PostOnly", &P::PostOnly).Json("postOnly").Map("postOnly").OmitEmpty();
  r.Field("ClosePosition", &P::ClosePosition).Json("closePosition").Map("closePosition").OmitEmpty();
  r.Field("TriggerSource", &P::TriggerSource).Json("triggerSource").Map("triggerSource").OmitEmpty();
  r.Field("ExpireTime", &P::ExpireTime).Json("expireTime").Map("expireTime").OmitEmpty();
  r.Field("ClientOrderID", &P::ClientOrderID).Json("clientOrderId").Map("clientOrderId").OmitEmpty();
  r.Field("GroupID", &P::GroupID).Json("groupId").Map("groupId").OmitEmpty();
  r.Field("PositionSide", &P::PositionSide).Json("positionSide").Map("positionSide").OmitEmpty();
  r.Field("Extra", &P::Extra).Json("extra").Map("extra").OmitEmpty();
}

void CreateOrdersParams::Describe(rec::Record<CreateOrdersParams>& r) {
  r.Name("exchange.CreateOrdersParams");
  r.Field("Orders", &CreateOrdersParams::Orders).Json("orders").Map("orders").Rules("required,min=1").NullIfEmpty();
  r.Field("CancelGroupOnFailure", &CreateOrdersParams::CancelGroupOnFailure)
      .Json("cancelGroupOnFailure")
      .Map("cancelGroupOnFailure")
      .OmitEmpty();
}

void CancelOrdersParams::Describe(rec::Record<CancelOrdersParams>& r) {
  r.Name("exchange.CancelOrdersParams");
  r.Field("Market", &CancelOrdersParams::Market).Json("market").Map("market");
  r.Field("IDs", &CancelOrdersParams::IDs).Json("ids").Map("ids").OmitEmpty();
}

void ModifyOrderParams::Describe(rec::Record<ModifyOrderParams>& r) {
  r.Name("exchange.ModifyOrderParams");
  r.Field("OrderID", &ModifyOrderParams::OrderID).Json("orderId").Map("orderId").Rules("required");
  r.Field("Price", &ModifyOrderParams::Price).Json("price").Map("price").OmitEmpty();
  r.Field("TriggerPrice", &ModifyOrderParams::TriggerPrice).Json("triggerPrice").Map("triggerPrice").OmitEmpty();
  r.Field("Quantity", &ModifyOrderParams::Quantity).Json("quantity").Map("quantity").OmitEmpty();
}

void ModifyOrdersParams::Describe(rec::Record<ModifyOrdersParams>& r) {
  r.Name("exchange.ModifyOrdersParams");
  r.Field("Market", &ModifyOrdersParams::Market).Json("market").Map("market");
  r.Field("Orders", &ModifyOrdersParams::Orders).Json("orders").Map("orders").Rules("required,min=1").NullIfEmpty();
}

void GetMarketParams::Describe(rec::Record<GetMarketParams>& r) {
  r.Name("exchange.GetMarketParams");
  r.Field("Symbol", &GetMarketParams::Symbol).Json("symbol").Map("symbol").OmitEmpty();
  r.Field("AssetType", &GetMarketParams::AssetType).Json("assetType").Map("assetType").OmitEmpty();
  r.Field("Address", &GetMarketParams::Address).Json("address").Map("address").OmitEmpty();
}

void GetOHLCVParams::Describe(rec::Record<GetOHLCVParams>& r) {
  r.Name("exchange.GetOHLCVParams");
  r.Field("Market", &GetOHLCVParams::Market).Json("market").Map("market").Rules("required");
  r.Field("Timeframe", &GetOHLCVParams::Timeframe).Json("timeframe").Map("timeframe").Rules("required");
  r.Field("StartTime", &GetOHLCVParams::StartTime).Json("startTime").Map("startTime").OmitEmpty();
  r.Field("EndTime", &GetOHLCVParams::EndTime).Json("endTime").Map("endTime").OmitEmpty();
  r.Field("Limit", &GetOHLCVParams::Limit).Json("limit").Map("limit").OmitEmpty();
  r.Field("Sort", &GetOHLCVParams::Sort).Json("sort").Map("sort").OmitEmpty();
  r.Field("CacheForSeconds", &GetOHLCVParams::CacheForSeconds).Json("cacheFor").Map("cacheFor").OmitEmpty();
}

void OHLCVStreamParams::Describe(rec::Record<OHLCVStreamParams>& r) {
  r.Name("exchange.OHLCVStreamParams");
  r.Field("Market", &OHLCVStreamParams::Market).Json("market").Map("market").Rules("required");
  r.Field("Timeframe", &OHLCVStreamParams::Timeframe).Json("timeframe").Map("timeframe").Rules("required");
}

// ---- checks ----

global::Error CreateOrdersParams::Validate() const {
  if (Orders.empty()) return global::Error::New("orders is required");
  for (std::size_t i = 0; i < Orders.size(); ++i) {
    if (auto err = ValidateOrder(Orders[i], i)) return err;
  }
  return {};
}

global::Error CancelOrdersParams::Validate() const {
  const bool no_symbol = IsBlank(Market.Symbol);
  if (!IDs.empty() && no_symbol) return global::Error::New("market.symbol is required");
  if (no_symbol) return {};
  return ValidateMarketAssetType(Market);
}

global::Error ModifyOrdersParams::Validate() const {
  if (IsBlank(Market.Symbol)) return global::Error::New("market.symbol is required");
  if (auto err = ValidateMarketAssetType(Market)) return err;
  if (Orders.empty()) return global::Error::New("orders is required");
  for (std::size_t j = 0; j < Orders.size(); ++j) {
    const auto& o = Orders[j];
    if (IsBlank(o.OrderID)) return Errorf("orders[%d].orderId is required", j);
    if (!IsSet(o.Price) && !IsSet(o.TriggerPrice) && !IsSet(o.Quantity)) {
      return Errorf("orders[%d] must modify at least one of price, triggerPrice or quantity", j);
    }
  }
  return {};
}

global::Error GetMarketParams::Validate() const {
  if (Symbol.empty() && Address.empty()) return global::Error::New("symbol or address is required");
  return ValidateOptionalAssetType("assetType", AssetType);
}

global::Error GetOHLCVParams::Validate() const { return ValidateCandleParams(Market, Timeframe); }

global::Error OHLCVStreamParams::Validate() const { return ValidateCandleParams(Market, Timeframe); }

const std::string& AssetTypeList() {
  static const std::string list = [] {
    std::string out;
    for (std::string_view t : trading::AssetTypes()) {
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }();
  return list;
}

global::Error ValidateOptionalAssetType(std::string_view label, const trading::AssetType& value) {
  if (value.empty() || value.Valid()) return {};
  return Errorf("%s %q is unknown (want one of %s)", label, std::string_view(value), AssetTypeList());
}

// ---- decoding parameter maps ----

const std::set<std::string, std::less<>>& AcceptedOrderKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& f : rec::Info<CreateOrderParams>().fields) {
      std::string_view key = f.map_key;
      key = key.substr(0, key.find(','));
      out.emplace(key.empty() ? std::string_view(f.name) : key);
    }
    return out;
  }();
  return keys;
}

global::Result<CreateOrdersParams> ParseCreateOrdersParams(const json::Value& params) {
  static const json::Value kNoParams = json::Value::object();
  const json::Value& m = params.is_object() ? params : kNoParams;
  // nlohmann's objects keep their keys sorted, so "the first offending key"
  // is the same on every run.
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it.key() != "orders" && it.key() != "cancelGroupOnFailure") {
      return Errorf("unknown createOrders parameter %q", it.key());
    }
  }
  CreateOrdersParams out;
  if (auto it = m.find("cancelGroupOnFailure"); it != m.end()) {
    if (!it->is_boolean()) return global::Error::New("cancelGroupOnFailure must be a boolean");
    out.CancelGroupOnFailure = it->get<bool>();
  }
  auto orders = m.find("orders");
  if (orders == m.end() || !orders->is_array()) return global::Error::New("orders must be a list");
  for (std::size_t k = 0; k < orders->size(); ++k) {
    if (!(*orders)[k].is_object()) return Errorf("orders[%d] must be an object", k);
  }
  const auto& accepted = AcceptedOrderKeys();
  out.Orders.reserve(orders->size());
  for (std::size_t k = 0; k < orders->size(); ++k) {
    const json::Value& order = (*orders)[k];
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (!accepted.contains(it.key())) return Errorf("orders[%d]: unknown field %q", k, it.key());
    }
    CreateOrderParams p;
    if (auto err = utils::MapToStruct(order, p)) return Errorf("orders[%d]: %w", k, err);
    out.Orders.push_back(std::move(p));
  }
  return out;
}

CancelOrdersParams CancelOrdersParamsFromMap(const json::Value& params) {
  CancelOrdersParams out;
  if (!params.is_object()) return out;
  if (auto it = params.find("ids"); it != params.end()) out.IDs = utils::NormalizeStringsAny(*it);
  MarketFromMap(params, out.Market);
  return out;
}

ModifyOrdersParams ModifyOrdersParamsFromMap(const json::Value& params) {
  ModifyOrdersParams out;
  if (!params.is_object()) return out;
  MarketFromMap(params, out.Market);
  auto orders = params.find("orders");
  if (orders == params.end() || !orders->is_array()) return out;
  for (const auto& e : *orders) {
    if (!e.is_object()) continue;
    ModifyOrderParams p;
    if (utils::MapToStruct(e, p)) continue;
    out.Orders.push_back(std::move(p));
  }
  return out;
}

GetMarketParams GetMarketParamsFromMap(const json::Value& params) {
  GetMarketParams out;
  if (!params.is_object()) return out;
  auto text = [&](const char* key) -> std::string {
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.Symbol = text("symbol");
  out.AssetType = text("assetType");
  out.Address = text("address");
  return out;
}

}  // namespace plugin_common::exchange
