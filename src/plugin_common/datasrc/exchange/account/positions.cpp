#include "plugin_common/datasrc/exchange/account/positions.hpp"

namespace plugin_common::exchange::account {

void Position::Describe(rec::Record<Position>& r) {
  r.Name("account.Position");
  r.Field("Symbol", &Position::Symbol).Json("symbol").OmitEmpty();
  r.Field("Side", &Position::Side).Json("side").OmitEmpty();
  r.Field("Quantity", &Position::Quantity).Json("quantity").OmitEmpty();
  r.Field("EntryPrice", &Position::EntryPrice).Json("entryPrice").OmitEmpty();
  r.Field("MarkPrice", &Position::MarkPrice).Json("markPrice").OmitEmpty();
  r.Field("UnrealizedPnL", &Position::UnrealizedPnL).Json("unrealizedPnl").OmitEmpty();
  r.Field("UnsettledPnL", &Position::UnsettledPnL).Json("unsettledPnl").OmitEmpty();
  r.Field("LiquidationPrice", &Position::LiquidationPrice).Json("liquidationPrice").OmitEmpty();
  r.Field("Leverage", &Position::Leverage).Json("leverage").OmitEmpty();
  r.Field("IsIsolated", &Position::IsIsolated).Json("isIsolated").OmitEmpty();
  r.Field("InitialMargin", &Position::InitialMargin).Json("initialMargin").OmitEmpty();
  r.Field("MaintenanceMargin", &Position::MaintenanceMargin).Json("maintenanceMargin").OmitEmpty();
  r.Field("Components", &Position::Components).Json("components").OmitEmpty();
  r.Field("Extra", &Position::Extra).Json("extra").OmitEmpty();
}

void PositionScope::Describe(rec::Record<PositionScope>& r) {
  r.Name("account.PositionScope");
  r.Field("ScopeID", &PositionScope::ScopeID).Json("scopeId").OmitEmpty();
  r.Field("Network", &PositionScope::Network).Json("network").OmitEmpty();
  r.Field("ChainID", &PositionScope::ChainID).Json("chainId").OmitEmpty();
  r.Field("Positions", &PositionScope::Positions).Json("positions").OmitEmpty();
  r.Field("Extra", &PositionScope::Extra).Json("extra").OmitEmpty();
}

void PositionsResponse::Describe(rec::Record<PositionsResponse>& r) {
  r.Name("account.PositionsResponse");
  r.Field("FetchedAt", &PositionsResponse::FetchedAt).Json("fetchedAt");
  r.Field("Scopes", &PositionsResponse::Scopes).Json("scopes").OmitEmpty();
  r.Field("Raw", &PositionsResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &PositionsResponse::Extra).Json("extra").OmitEmpty();
}

}  // namespace plugin_common::exchange::account
