#pragma once
// A user's exchange accounts as the AI-chat and MCP exchange tools see
// them: the user's cex and dex connections, positions, orders and balances
// read across them one after another, and orders placed or cancelled on
// one of them. Everything goes through the data-source layer on the
// caller's behalf; a connection is the caller's only when the connection
// listing for the caller's user ID holds it.
//
//   auto rows = agents::exchange::ExchangeBalances(uid, 0);   // every connection
//   auto params = agents::exchange::BuildExchangeOrders({order});
//   if (params.ok()) auto sent = agents::exchange::SubmitExchangeOrders(uid, conn_id, *params);
//
// Read results are compact JSON objects {"<kind>": [rows], "errors": [...]}
// ("errors" only when a connection failed, as "<label>: <error>"); the
// errors are the data-source layer's texts, which carry the venue's answer
// and never the request's parameters or credentials.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/agents/exchange/market_input.hpp"
#include "datasrc/core/connection.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"

namespace agents::exchange {

/// The most orders one call may place.
inline constexpr std::size_t kMaxOrdersPerCall = 10;

/// One listed exchange connection.
struct ExchangeConnectionInfo {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Category;
  std::string Service;
  std::string PluginID;
  /// The connection offers "createOrders".
  bool CanTrade = false;

  static void Describe(rec::Record<ExchangeConnectionInfo>& r);
  friend bool operator==(const ExchangeConnectionInfo&, const ExchangeConnectionInfo&) = default;
};

/// One order as a tool receives it; amounts are decimal text.
struct ExchangeOrderInput {
  ExchangeMarketInput Market;
  std::string Side;
  std::string Type;
  std::string Quantity;
  std::string QuoteQuantity;
  std::string Price;
  std::string TriggerPrice;
  std::string TrailingAmount;
  std::string TrailingPercent;
  std::string ActivationPrice;
  std::string TimeInForce;
  std::string TriggerSource;
  std::string ExpireTime;  // Unix milliseconds
  bool ReduceOnly = false;
  bool PostOnly = false;
  bool ClosePosition = false;
  std::string ClientOrderID;

  static void Describe(rec::Record<ExchangeOrderInput>& r);
};

/// The user's cex and dex connections in ID order, or exactly the one named
/// (`connection_id` != 0). Fails with "list connections: %w", "connection %d
/// not found" (not the user's, not an exchange, or none at all) or "no
/// exchange (cex/dex) connections configured".
global::Result<std::vector<datasrc::core::Connection>> ExchangeConnectionsFor(std::uint64_t user_id,
                                                                               std::uint64_t connection_id);

/// Every exchange connection of the user, in ID order.
global::Result<std::vector<ExchangeConnectionInfo>> ExchangeConnections(std::uint64_t user_id);

/// Reads of one connection or, with 0, of all; only a failed selection is
/// an error. Positions and orders keep the venue's order within each wallet
/// scope (scopes in key order); balances are sorted by connection label,
/// then asset.
global::Result<std::string> ExchangePositions(std::uint64_t user_id, std::uint64_t connection_id);
global::Result<std::string> ExchangeOrders(std::uint64_t user_id, std::uint64_t connection_id, bool open_only);
global::Result<std::string> ExchangeBalances(std::uint64_t user_id, std::uint64_t connection_id);

/// The contract's createOrders parameters of 1 to 10 orders, market, side,
/// type, time in force and trigger source trimmed, amounts unchanged, and
/// validated ("orders is empty", "at most %d orders per call, got %d", or
/// the contract's first failure).
global::Result<plugin_common::exchange::CreateOrdersParams> BuildExchangeOrders(
    const std::vector<ExchangeOrderInput>& orders);

/// Sends built orders to the user's connection, looked up for the user
/// right before sending; the JSON text of the venue's per-order results.
/// The trades name their connection: an ID of 0 is "connection 0 not
/// found" and sends nothing.
global::Result<std::string> SubmitExchangeOrders(std::uint64_t user_id, std::uint64_t connection_id,
                                                 const plugin_common::exchange::CreateOrdersParams& params);

/// Selection, build and submit in one.
global::Result<std::string> ExchangePlaceOrder(std::uint64_t user_id, std::uint64_t connection_id,
                                               const std::vector<ExchangeOrderInput>& orders);

/// The cancelOrders parameters (market trimmed, IDs unchanged; no IDs: every
/// open order on the market) and the error of their validation.
struct CancelPreview {
  plugin_common::exchange::CancelOrdersParams Params;
  global::Error Invalid;
};
CancelPreview BuildCancelPreview(std::string_view symbol, std::string_view asset_type, std::string_view address,
                                 std::vector<std::string> ids);

/// Selection (ownership), validation and cancelOrders; the JSON text of the
/// venue's per-order results.
global::Result<std::string> ExchangeCancelOrders(std::uint64_t user_id, std::uint64_t connection_id,
                                                 std::string_view symbol, std::string_view asset_type,
                                                 std::string_view address, std::vector<std::string> ids);

/// {"<key>": [rows], "errors": [...]} with keys in byte order, compact;
/// `rows` are JSON texts, "errors" is left out when empty.
std::string MarshalExchangeRead(std::string_view key, const std::vector<std::string>& rows,
                                const std::vector<std::string>& errors);

/// The keys of a scope map in ascending byte order.
template <class Map>
std::vector<typename Map::key_type> SortedScopeKeys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace agents::exchange
