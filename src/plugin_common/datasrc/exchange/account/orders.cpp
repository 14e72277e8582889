#include "plugin_common/datasrc/exchange/account/orders.hpp"

namespace plugin_common::exchange::account {

void Order::Describe(rec::Record<Order>& r) {
  r.Name("account.Order");
  r.Field("OrderID", &Order::OrderID).Json("order_id").OmitEmpty();
  r.Field("ClientOrderID", &Order::ClientOrderID).Json("client_order_id").OmitEmpty();
  r.Field("Symbol", &Order::Symbol).Json("symbol").OmitEmpty();
  r.Field("Side", &Order::Side).Json("side").OmitEmpty();
  r.Field("Type", &Order::Type).Json("type").OmitEmpty();
  r.Field("Status", &Order::Status).Json("status").OmitEmpty();
  r.Field("Price", &Order::Price).Json("price").OmitEmpty();
  r.Field("Quantity", &Order::Quantity).Json("quantity").OmitEmpty();
  r.Field("ExecutedQuantity", &Order::ExecutedQuantity).Json("executed_quantity").OmitEmpty();
  r.Field("RemainingQuantity", &Order::RemainingQuantity).Json("remaining_quantity").OmitEmpty();
  r.Field("AveragePrice", &Order::AveragePrice).Json("average_price").OmitEmpty();
  r.Field("TriggerPrice", &Order::TriggerPrice).Json("trigger_price").OmitEmpty();
  r.Field("TriggerSource", &Order::TriggerSource).Json("trigger_source").OmitEmpty();
  r.Field("TimeInForce", &Order::TimeInForce).Json("time_in_force").OmitEmpty();
  r.Field("ReduceOnly", &Order::ReduceOnly).Json("reduce_only").OmitEmpty();
  r.Field("PostOnly", &Order::PostOnly).Json("post_only").OmitEmpty();
  r.Field("CreatedAt", &Order::CreatedAt).Json("created_at");
  r.Field("UpdatedAt", &Order::UpdatedAt).Json("updated_at");
  r.Field("Components", &Order::Components).Json("components").OmitEmpty();
  r.Field("Extra", &Order::Extra).Json("extra").OmitEmpty();
}

void OrderScope::Describe(rec::Record<OrderScope>& r) {
  r.Name("account.OrderScope");
  r.Field("ScopeID", &OrderScope::ScopeID).Json("scope_id").OmitEmpty();
  r.Field("Network", &OrderScope::Network).Json("network").OmitEmpty();
  r.Field("ChainID", &OrderScope::ChainID).Json("chain_id").OmitEmpty();
  r.Field("Orders", &OrderScope::Orders).Json("orders").OmitEmpty();
  r.Field("Extra", &OrderScope::Extra).Json("extra").OmitEmpty();
}

void OrdersResponse::Describe(rec::Record<OrdersResponse>& r) {
  r.Name("account.OrdersResponse");
  r.Field("FetchedAt", &OrdersResponse::FetchedAt).Json("fetched_at");
  r.Field("Scopes", &OrdersResponse::Scopes).Json("scopes").OmitEmpty();
  r.Field("Raw", &OrdersResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &OrdersResponse::Extra).Json("extra").OmitEmpty();
}

void CreateOrderResult::Describe(rec::Record<CreateOrderResult>& r) {
  r.Name("account.CreateOrderResult");
  r.Field("Index", &CreateOrderResult::Index).Json("index").OmitEmpty();
  r.Field("ClientOrderID", &CreateOrderResult::ClientOrderID).Json("client_order_id").OmitEmpty();
  r.Field("GroupID", &CreateOrderResult::GroupID).Json("group_id").OmitEmpty();
  r.Field("Success", &CreateOrderResult::Success).Json("success");
  r.Field("Error", &CreateOrderResult::Error).Json("error").OmitEmpty();
  r.Field("Order", &CreateOrderResult::Order).Json("order").OmitEmpty();
  r.Field("Extra", &CreateOrderResult::Extra).Json("extra").OmitEmpty();
}

void CancelOrderResult::Describe(rec::Record<CancelOrderResult>& r) {
  r.Name("account.CancelOrderResult");
  r.Field("Index", &CancelOrderResult::Index).Json("index").OmitEmpty();
  r.Field("OrderID", &CancelOrderResult::OrderID).Json("order_id").OmitEmpty();
  r.Field("ClientOrderID", &CancelOrderResult::ClientOrderID).Json("client_order_id").OmitEmpty();
  r.Field("Success", &CancelOrderResult::Success).Json("success");
  r.Field("Error", &CancelOrderResult::Error).Json("error").OmitEmpty();
  r.Field("Extra", &CancelOrderResult::Extra).Json("extra").OmitEmpty();
}

void ModifyOrderResult::Describe(rec::Record<ModifyOrderResult>& r) {
  r.Name("account.ModifyOrderResult");
  r.Field("Index", &ModifyOrderResult::Index).Json("index").OmitEmpty();
  r.Field("OrderID", &ModifyOrderResult::OrderID).Json("order_id").OmitEmpty();
  r.Field("Success", &ModifyOrderResult::Success).Json("success");
  r.Field("Error", &ModifyOrderResult::Error).Json("error").OmitEmpty();
  r.Field("Order", &ModifyOrderResult::Order).Json("order").OmitEmpty();
  r.Field("Extra", &ModifyOrderResult::Extra).Json("extra").OmitEmpty();
}

void CreateOrdersResponse::Describe(rec::Record<CreateOrdersResponse>& r) {
  r.Name("account.CreateOrdersResponse");
  r.Field("SubmittedAt", &CreateOrdersResponse::SubmittedAt).Json("submitted_at");
  r.Field("Results", &CreateOrdersResponse::Results).Json("results").OmitEmpty();
  r.Field("Raw", &CreateOrdersResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &CreateOrdersResponse::Extra).Json("extra").OmitEmpty();
}

void CancelOrdersResponse::Describe(rec::Record<CancelOrdersResponse>& r) {
  r.Name("account.CancelOrdersResponse");
  r.Field("SubmittedAt", &CancelOrdersResponse::SubmittedAt).Json("submitted_at");
  r.Field("Results", &CancelOrdersResponse::Results).Json("results").OmitEmpty();
  r.Field("Raw", &CancelOrdersResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &CancelOrdersResponse::Extra).Json("extra").OmitEmpty();
}

void ModifyOrdersResponse::Describe(rec::Record<ModifyOrdersResponse>& r) {
  r.Name("account.ModifyOrdersResponse");
  r.Field("SubmittedAt", &ModifyOrdersResponse::SubmittedAt).Json("submitted_at");
  r.Field("Results", &ModifyOrdersResponse::Results).Json("results").OmitEmpty();
  r.Field("Raw", &ModifyOrdersResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &ModifyOrdersResponse::Extra).Json("extra").OmitEmpty();
}

}  // namespace plugin_common::exchange::account
