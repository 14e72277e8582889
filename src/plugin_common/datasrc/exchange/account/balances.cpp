#include "plugin_common/datasrc/exchange/account/balances.hpp"

namespace plugin_common::exchange::account {

OrderSide Invert(const OrderSide& side) {
  if (side == kSideBuy) return kSideSell;
  if (side == kSideSell) return kSideBuy;
  return kSideUnknown;
}

bool Valid(const TriggerSource& source) {
  return source == kTriggerLast || source == kTriggerMark || source == kTriggerIndex;
}

std::string AssetBalance::Locked() const {
  if (auto it = Components.find("locked"); it != Components.end()) return it->second;
  if (auto it = Components.find("open_orders"); it != Components.end()) return it->second;
  return {};
}

std::pair<AssetBalance, bool> Account::SpotBalance(const std::string& asset) const {
  auto scope = Scopes.find(kScopeSpot);
  if (scope == Scopes.end()) return {AssetBalance{}, false};
  auto balance = scope->second.Balances.find(asset);
  if (balance == scope->second.Balances.end()) return {AssetBalance{}, false};
  return {balance->second, true};
}

std::pair<AssetBalance, bool> SpotBalance(const Account* account, const std::string& asset) {
  if (account == nullptr) return {AssetBalance{}, false};
  return account->SpotBalance(asset);
}

void ScopeState::Describe(rec::Record<ScopeState>& r) {
  r.Name("account.ScopeState");
  r.Field("Equity", &ScopeState::Equity).Json("equity").OmitEmpty();
  r.Field("UsedMargin", &ScopeState::UsedMargin).Json("used_margin").OmitEmpty();
  r.Field("AvailableMargin", &ScopeState::AvailableMargin).Json("available_margin").OmitEmpty();
  r.Field("MaintenanceMargin", &ScopeState::MaintenanceMargin).Json("maintenance_margin").OmitEmpty();
  r.Field("InitialMargin", &ScopeState::InitialMargin).Json("initial_margin").OmitEmpty();
  r.Field("UnrealizedPnL", &ScopeState::UnrealizedPnL).Json("unrealized_pnl").OmitEmpty();
  r.Field("MarginRatio", &ScopeState::MarginRatio).Json("margin_ratio").OmitEmpty();
  r.Field("Extra", &ScopeState::Extra).Json("extra").OmitEmpty();
}

void AssetBalance::Describe(rec::Record<AssetBalance>& r) {
  r.Name("account.AssetBalance");
  r.Field("Asset", &AssetBalance::Asset).Json("asset").OmitEmpty();
  r.Field("Total", &AssetBalance::Total).Json("total").OmitEmpty();
  r.Field("AvailableToTrade", &AssetBalance::AvailableToTrade).Json("available_to_trade").OmitEmpty();
  r.Field("AvailableToWithdraw", &AssetBalance::AvailableToWithdraw).Json("available_to_withdraw").OmitEmpty();
  r.Field("Components", &AssetBalance::Components).Json("components").OmitEmpty();
  r.Field("Borrowed", &AssetBalance::Borrowed).Json("borrowed").OmitEmpty();
  r.Field("Interest", &AssetBalance::Interest).Json("interest").OmitEmpty();
  r.Field("Extra", &AssetBalance::Extra).Json("extra").OmitEmpty();
}

void BalanceScope::Describe(rec::Record<BalanceScope>& r) {
  r.Name("account.BalanceScope");
  r.Field("ScopeID", &BalanceScope::ScopeID).Json("scope_id").OmitEmpty();
  r.Field("Network", &BalanceScope::Network).Json("network").OmitEmpty();
  r.Field("ChainID", &BalanceScope::ChainID).Json("chain_id").OmitEmpty();
  r.Field("Features", &BalanceScope::Features).Json("features").OmitEmpty();
  r.Field("Balances", &BalanceScope::Balances).Json("balances").OmitEmpty();
  r.Field("State", &BalanceScope::State).Json("state").OmitEmpty();
  r.Field("Extra", &BalanceScope::Extra).Json("extra").OmitEmpty();
}

void Account::Describe(rec::Record<Account>& r) {
  r.Name("account.Account");
  r.Field("Exchange", &Account::Exchange).Json("exchange").OmitEmpty();
  r.Field("AccountID", &Account::AccountID).Json("account_id").OmitEmpty();
  r.Field("Subaccount", &Account::Subaccount).Json("subaccount").OmitEmpty();
  r.Field("Type", &Account::Type).Json("type").OmitEmpty();
  r.Field("Status", &Account::Status).Json("status").OmitEmpty();
  r.Field("BaseCurrency", &Account::BaseCurrency).Json("base_currency").OmitEmpty();
  r.Field("CustodyModel", &Account::CustodyModel).Json("custody_model").OmitEmpty();
  r.Field("IsCustodial", &Account::IsCustodial).Json("is_custodial").OmitEmpty();
  r.Field("Features", &Account::Features).Json("features").OmitEmpty();
  r.Field("MaxLeverage", &Account::MaxLeverage).Json("max_leverage").OmitEmpty();
  r.Field("FetchedAt", &Account::FetchedAt).Json("fetched_at");
  r.Field("Scopes", &Account::Scopes).Json("scopes").OmitEmpty();
  r.Field("Raw", &Account::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &Account::Extra).Json("extra").OmitEmpty();
}

void BalancesResponse::Describe(rec::Record<BalancesResponse>& r) {
  r.Name("account.BalancesResponse");
  r.Field("FetchedAt", &BalancesResponse::FetchedAt).Json("fetched_at");
  r.Field("Scopes", &BalancesResponse::Scopes).Json("scopes").OmitEmpty();
  r.Field("Raw", &BalancesResponse::Raw).Json("raw").OmitEmpty();
  r.Field("Extra", &BalancesResponse::Extra).Json("extra").OmitEmpty();
}

}  // namespace plugin_common::exchange::account
