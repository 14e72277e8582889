#pragma once
// The staking tracker's records: the three stored tables (rewards, how far
// each stake account was fetched, the accounts last discovered under each
// wallet), the configuration of a "stakingPayouts" widget, and what chain
// providers hand back in memory.
//
// Amounts are exact decimals; stored and sent as plain decimal text.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "apps/dashboard/types/types.hpp"
#include "decimal/decimal.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "notifications/types.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace dashboard::staking {

using JSONMap = std::map<std::string, json::Value>;

/// One reward paid to one stake account (table "staking_payouts"); stored
/// once per user, chain, account and reward identity whatever widget found it.
struct StakingPayout {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Chain;
  std::string Address;
  std::string Authority;
  std::string TxHash;
  std::uint64_t Epoch = 0;
  std::uint64_t Slot = 0;
  global::Time Time;
  ::types::SqlDecimal Amount;
  ::types::SqlDecimal ValueUSD;
  JSONMap Meta;
  static std::string TableName() { return "staking_payouts"; }
  static void Describe(rec::Record<StakingPayout>& r);
};

/// How far the rewards of one stake account were fetched (table
/// "staking_sync_state"); the next sync starts at LastEpoch + 1.
struct SyncState {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Chain;
  std::string Address;
  std::string Authority;
  std::uint64_t LastEpoch = 0;
  std::uint64_t LastSlot = 0;
  global::Time LastSyncTime;
  static std::string TableName() { return "staking_sync_state"; }
  static void Describe(rec::Record<SyncState>& r);
};

/// The stake accounts last discovered under one wallet (table
/// "staking_authority_state"): DiscoveredAccounts is {"accounts": [...]}.
struct AuthorityState {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Chain;
  std::string Authority;
  JSONMap DiscoveredAccounts;
  global::Time LastDiscoveryTime;
  static std::string TableName() { return "staking_authority_state"; }
  static void Describe(rec::Record<AuthorityState>& r);
};

/// The strings of the "accounts" array of a discovered-accounts map;
/// anything else (no key, not an array, non-string elements) counts as none.
std::vector<std::string> AccountsOf(const JSONMap& discovered);
/// {"accounts": addresses}.
JSONMap AccountsMap(const std::vector<std::string>& addresses);

inline constexpr std::string_view kTrackModeAccount = "account";
inline constexpr std::string_view kTrackModeAuthority = "authority";

struct TrackedAddress {
  std::string Address;
  std::string Label;
  /// "account": one stake account; "authority": a wallet whose accounts
  /// are discovered; anything else is ignored.
  std::string TrackMode;
  std::string Authority;
  static void Describe(rec::Record<TrackedAddress>& r);
};

/// Where a widget announces new payouts: the user's notification service
/// (0: none) and the three message templates. Name and type are for
/// display only. Unlike the channels' own form, nothing here is required:
/// a widget without announcements decodes as well.
struct NotificationConfig {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Type;
  notifications::Message Config;
  static void Describe(rec::Record<NotificationConfig>& r);
};

/// The `Config` of a "stakingPayouts" widget, read weakly typed.
struct StakingPayoutsWidgetConfig {
  std::string Chain;
  std::uint64_t ConnectionID = 0;
  std::vector<TrackedAddress> TrackedAddresses;
  std::string DisplayCurrency;
  /// Empty means "coinbase".
  std::string PriceProvider;
  NotificationConfig NotificationService;
  static void Describe(rec::Record<StakingPayoutsWidgetConfig>& r);
};

/// Decodes a widget's config (a null config gives the empty one).
global::Result<StakingPayoutsWidgetConfig> DecodeWidgetConfig(const dashboard::types::Widget& w);
/// The price provider a config names: its own or "coinbase".
std::string PriceProviderName(const StakingPayoutsWidgetConfig& cfg);

// ---- what chain providers return (memory only) ----

struct Payout {
  std::string Chain;
  std::string Address;
  std::string Authority;
  std::string TxHash;
  std::uint64_t Slot = 0;
  std::uint64_t Epoch = 0;
  global::Time Time;
  decimal::Decimal Amount;
  JSONMap Meta;
};

struct DiscoveredAccount {
  std::string Address;
  bool Active = false;
  /// In the chain's smallest unit, as decimal integer text.
  std::string Balance;
  std::string Validator;
  std::uint64_t ActivationEpoch = 0;
  static void Describe(rec::Record<DiscoveredAccount>& r);
};

struct AccountBalance {
  std::uint64_t Lamports = 0;
  bool Active = false;
  std::uint64_t ActivationEpoch = 0;
  std::uint64_t DeactivationEpoch = 0;
};

struct ProviderOpts {
  std::uint64_t ConnectionID = 0;
};

}  // namespace dashboard::staking
