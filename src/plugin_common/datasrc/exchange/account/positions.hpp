#pragma once
// Position records that exchange plugins return. Unlike the account and
// order records their JSON keys are camelCase; every key is left out when
// empty except the point in time.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/datasrc/exchange/account/balances.hpp"
#include "plugin_common/datasrc/exchange/account/types.hpp"

namespace plugin_common::exchange::account {

/// One open position; amounts are decimal text.
struct Position {
  std::string Symbol;
  std::string Side;
  std::string Quantity;
  std::string EntryPrice;
  std::string MarkPrice;
  std::string UnrealizedPnL;
  std::string UnsettledPnL;
  std::string LiquidationPrice;
  std::int64_t Leverage = 0;
  bool IsIsolated = false;
  std::string InitialMargin;
  std::string MaintenanceMargin;
  std::map<std::string, std::string> Components;
  ExtraFields Extra;
  static void Describe(rec::Record<Position>& r);
};

struct PositionScope {
  std::string ScopeID;
  account::Network Network;
  std::int64_t ChainID = 0;
  std::vector<Position> Positions;
  ExtraFields Extra;
  static void Describe(rec::Record<PositionScope>& r);
};

/// Result of getPositions.
struct PositionsResponse {
  global::Time FetchedAt;
  std::map<ScopeType, PositionScope> Scopes;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<PositionsResponse>& r);
};

}  // namespace plugin_common::exchange::account
