#pragma once
// Account and balance records that exchange plugins return. JSON keys are
// snake_case; every key is left out when empty except points in time, which
// are always written (a zero time as 0001-01-01T00:00:00Z).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/datasrc/exchange/account/types.hpp"

namespace plugin_common::exchange::account {

/// Venue-specific values of a record.
using ExtraFields = std::map<std::string, json::Value>;

/// Margin state of a scope; amounts are decimal text.
struct ScopeState {
  std::string Equity;
  std::string UsedMargin;
  std::string AvailableMargin;
  std::string MaintenanceMargin;
  std::string InitialMargin;
  std::string UnrealizedPnL;
  std::string MarginRatio;
  ExtraFields Extra;
  static void Describe(rec::Record<ScopeState>& r);
};

/// One asset's balance; amounts are decimal text.
struct AssetBalance {
  std::string Asset;
  std::string Total;
  std::string AvailableToTrade;
  std::string AvailableToWithdraw;
  /// Named parts of the balance ("locked", "open_orders", ...).
  std::map<std::string, std::string> Components;
  std::string Borrowed;
  std::string Interest;
  ExtraFields Extra;

  /// The component "locked", else "open_orders", else empty text.
  std::string Locked() const;
  static void Describe(rec::Record<AssetBalance>& r);
};

struct BalanceScope {
  std::string ScopeID;
  account::Network Network;
  std::int64_t ChainID = 0;
  std::vector<std::string> Features;
  std::map<std::string, AssetBalance> Balances;  // by asset symbol
  std::optional<ScopeState> State;
  ExtraFields Extra;
  static void Describe(rec::Record<BalanceScope>& r);
};

struct Account {
  std::string Exchange;
  std::string AccountID;
  std::string Subaccount;
  AccountType Type;
  std::string Status;
  std::string BaseCurrency;
  account::CustodyModel CustodyModel;
  bool IsCustodial = false;
  std::vector<std::string> Features;
  std::int64_t MaxLeverage = 0;
  global::Time FetchedAt;
  std::map<ScopeType, BalanceScope> Scopes;
  json::Raw Raw;  // the venue's answer, untouched
  ExtraFields Extra;

  /// The balance of `asset` in the "spot" scope and whether it was found;
  /// an empty balance and false when the scope or the asset is missing.
  std::pair<AssetBalance, bool> SpotBalance(const std::string& asset) const;
  static void Describe(rec::Record<Account>& r);
};

/// `SpotBalance` of an account that may be absent (an absent one has none).
std::pair<AssetBalance, bool> SpotBalance(const Account* account, const std::string& asset);

/// Result of getBalances.
struct BalancesResponse {
  global::Time FetchedAt;
  std::map<ScopeType, BalanceScope> Scopes;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<BalancesResponse>& r);
};

}  // namespace plugin_common::exchange::account
