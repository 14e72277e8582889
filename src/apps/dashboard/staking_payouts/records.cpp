#include "apps/dashboard/staking_payouts/records.hpp"

#include "global/mapstruct.hpp"

namespace dashboard::staking {

void StakingPayout::Describe(rec::Record<StakingPayout>& r) {
  r.Name("staking_payouts.StakingPayout").Table(TableName());
  r.Field("ID", &StakingPayout::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &StakingPayout::UserID).Json("userId").NotNull().UniqueIndex("idx_staking_dedup");
  r.Field("Chain", &StakingPayout::Chain).Json("chain").NotNull().Size(32).UniqueIndex("idx_staking_dedup");
  r.Field("Address", &StakingPayout::Address).Json("address").NotNull().Size(64).UniqueIndex("idx_staking_dedup");
  r.Field("Authority", &StakingPayout::Authority).Json("authority").Size(64).Index();
  r.Field("TxHash", &StakingPayout::TxHash).Json("txHash").NotNull().Size(128).UniqueIndex("idx_staking_dedup");
  r.Field("Epoch", &StakingPayout::Epoch).Json("epoch");
  r.Field("Slot", &StakingPayout::Slot).Json("slot");
  r.Field("Time", &StakingPayout::Time).Json("time").Index();
  r.Field("Amount", &StakingPayout::Amount).Json("amount");
  r.Field("ValueUSD", &StakingPayout::ValueUSD).Json("valueUsd");
  r.Field("Meta", &StakingPayout::Meta).Json("meta").JsonColumn();
}

void SyncState::Describe(rec::Record<SyncState>& r) {
  r.Name("staking_payouts.SyncState").Table(TableName());
  r.Field("ID", &SyncState::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &SyncState::UserID).Json("userId").NotNull().UniqueIndex("idx_staking_sync");
  r.Field("Chain", &SyncState::Chain).Json("chain").NotNull().Size(32).UniqueIndex("idx_staking_sync");
  r.Field("Address", &SyncState::Address).Json("address").NotNull().Size(64).UniqueIndex("idx_staking_sync");
  r.Field("Authority", &SyncState::Authority).Json("authority").Size(64);
  r.Field("LastEpoch", &SyncState::LastEpoch).Json("lastEpoch");
  r.Field("LastSlot", &SyncState::LastSlot).Json("lastSlot");
  r.Field("LastSyncTime", &SyncState::LastSyncTime).Json("lastSyncTime");
}

void AuthorityState::Describe(rec::Record<AuthorityState>& r) {
  r.Name("staking_payouts.AuthorityState").Table(TableName());
  r.Field("ID", &AuthorityState::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &AuthorityState::UserID).Json("userId").NotNull().UniqueIndex("idx_staking_auth");
  r.Field("Chain", &AuthorityState::Chain).Json("chain").NotNull().Size(32).UniqueIndex("idx_staking_auth");
  r.Field("Authority", &AuthorityState::Authority).Json("authority").NotNull().Size(64).UniqueIndex("idx_staking_auth");
  r.Field("DiscoveredAccounts", &AuthorityState::DiscoveredAccounts).Json("discoveredAccounts").JsonColumn();
  r.Field("LastDiscoveryTime", &AuthorityState::LastDiscoveryTime).Json("lastDiscoveryTime");
}

std::vector<std::string> AccountsOf(const JSONMap& discovered) {
  std::vector<std::string> out;
  auto it = discovered.find("accounts");
  if (it == discovered.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

JSONMap AccountsMap(const std::vector<std::string>& addresses) {
  json::Value list = json::Value::array();
  for (const auto& a : addresses) list.push_back(a);
  return JSONMap{{"accounts", std::move(list)}};
}

void TrackedAddress::Describe(rec::Record<TrackedAddress>& r) {
  r.Name("staking_payouts.TrackedAddress");
  r.Field("Address", &TrackedAddress::Address).Json("address");
  r.Field("Label", &TrackedAddress::Label).Json("label");
  r.Field("TrackMode", &TrackedAddress::TrackMode).Json("trackMode");
  r.Field("Authority", &TrackedAddress::Authority).Json("authority").OmitEmpty();
}

void NotificationConfig::Describe(rec::Record<NotificationConfig>& r) {
  r.Name("staking_payouts.NotificationConfig");
  r.Field("ID", &NotificationConfig::ID).Json("id");
  r.Field("Name", &NotificationConfig::Name).Json("name");
  r.Field("Type", &NotificationConfig::Type).Json("type");
  r.Field("Config", &NotificationConfig::Config).Json("config");
}

void StakingPayoutsWidgetConfig::Describe(rec::Record<StakingPayoutsWidgetConfig>& r) {
  r.Name("staking_payouts.StakingPayoutsWidgetConfig");
  r.Field("Chain", &StakingPayoutsWidgetConfig::Chain).Json("chain");
  r.Field("ConnectionID", &StakingPayoutsWidgetConfig::ConnectionID).Json("connectionId");
  r.Field("TrackedAddresses", &StakingPayoutsWidgetConfig::TrackedAddresses).Json("trackedAddresses");
  r.Field("DisplayCurrency", &StakingPayoutsWidgetConfig::DisplayCurrency).Json("displayCurrency");
  r.Field("PriceProvider", &StakingPayoutsWidgetConfig::PriceProvider).Json("priceProvider");
  r.Field("NotificationService", &StakingPayoutsWidgetConfig::NotificationService).Json("notificationService");
}

void DiscoveredAccount::Describe(rec::Record<DiscoveredAccount>& r) {
  r.Name("staking_payouts.DiscoveredAccount");
  r.Field("Address", &DiscoveredAccount::Address).Json("address");
  r.Field("Active", &DiscoveredAccount::Active).Json("active");
  r.Field("Balance", &DiscoveredAccount::Balance).Json("balance");
  r.Field("Validator", &DiscoveredAccount::Validator).Json("validator");
  r.Field("ActivationEpoch", &DiscoveredAccount::ActivationEpoch).Json("activationEpoch");
}

global::Result<StakingPayoutsWidgetConfig> DecodeWidgetConfig(const dashboard::types::Widget& w) {
  json::Value m = json::Value::object();
  if (w.Config) {
    for (const auto& [k, v] : *w.Config) m[k] = v;
  }
  StakingPayoutsWidgetConfig cfg;
  if (auto err = global::MapToStruct(m, cfg)) return err;
  return cfg;
}

std::string PriceProviderName(const StakingPayoutsWidgetConfig& cfg) {
  return cfg.PriceProvider.empty() ? "coinbase" : cfg.PriceProvider;
}

}  // namespace dashboard::staking
