#pragma once
// The six exchange tools on the terminal MCP server, for outside AI clients
// holding an API key. Here a trade is carried out during the call, with no
// card: the key's "agents.exchange.trade" scope is the authorisation, and
// the MCP server checks the key and its scope before a handler runs. Every
// handler acts for the key's owner (in process, for the calling user), so
// a connection of another user is "connection %d not found".
//
//   if (auto err = agents::exchange::RegisterExchangeMCPTools()) log.Warnf("exchange MCP tools: %v", err);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/agents/exchange/accounts.hpp"
#include "apps/agents/exchange/market_input.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace agents::exchange {

inline constexpr const char* kMCPReadScope = "agents.exchange.read";
inline constexpr const char* kMCPTradeScope = "agents.exchange.trade";

/// The input records; the MCP input schemas are derived from them.
struct ExchangeMCPReadInput {
  std::uint64_t ConnectionID = 0;
  static void Describe(rec::Record<ExchangeMCPReadInput>& r);
};

struct ExchangeMCPOrdersInput {
  std::uint64_t ConnectionID = 0;
  std::optional<bool> OpenOnly;
  static void Describe(rec::Record<ExchangeMCPOrdersInput>& r);
};

struct ExchangeMCPPlaceInput {
  std::uint64_t ConnectionID = 0;
  ExchangeOrderInput Order;
  static void Describe(rec::Record<ExchangeMCPPlaceInput>& r);
};

struct ExchangeMCPCancelInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::vector<std::string> IDs;
  static void Describe(rec::Record<ExchangeMCPCancelInput>& r);
};

/// Declares exchange_connections, _positions, _balances, _orders,
/// _place_order and _cancel_orders, in this order; the first failed
/// declaration ends the registration and is returned (those before it
/// stay).
global::Error RegisterExchangeMCPTools();

}  // namespace agents::exchange
