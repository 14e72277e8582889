#include "apps/agents/exchange/mcp_tools.hpp"

#include <string>
#include <utility>

#include "mcp/builder.hpp"

namespace agents::exchange {

namespace {

constexpr const char* kConnectionAll = "optional connection id from exchange_connections; omit for all exchange connections";
constexpr const char* kConnectionOne = "connection id from exchange_connections";

// One tool of the app; `run` answers the call for the key's owner.
template <class T, class Run>
global::Error Declare(const char* name, const char* scope, double rps, int burst, const char* summary,
                      const char* description, Run run) {
  return ::mcp::RegisterTool<T>()
      .AppWithIDs("brimel_agents", "agents")
      .Tool(name)
      .Description(description)
      .Summary(summary)
      .Scope(scope)
      .RateLimit(rps, burst, "api_key")
      .RequireAuth(true)
      .Handler([run](const context::Context&, const ::mcp::CallToolRequest&, const T& in,
                     const externalapi::APIKey& key) -> global::Result<::mcp::CallToolResult> {
        return run(key.UserID, in);
      })
      .Build();
}

global::Result<::mcp::CallToolResult> Text(global::Result<std::string> text) {
  if (!text.ok()) return text.error();
  return ::mcp::TextResult(std::move(text).value());
}

}  // namespace

void ExchangeMCPReadInput::Describe(rec::Record<ExchangeMCPReadInput>& r) {
  r.Name("agents.exchangeMCPReadInput");
  r.Field("ConnectionID", &ExchangeMCPReadInput::ConnectionID).Json("connectionId").OmitEmpty().Doc(kConnectionAll);
}

void ExchangeMCPOrdersInput::Describe(rec::Record<ExchangeMCPOrdersInput>& r) {
  r.Name("agents.exchangeMCPOrdersInput");
  r.Field("ConnectionID", &ExchangeMCPOrdersInput::ConnectionID).Json("connectionId").OmitEmpty().Doc(kConnectionAll);
  r.Field("OpenOnly", &ExchangeMCPOrdersInput::OpenOnly)
      .Json("openOnly")
      .OmitEmpty()
      .Doc("only open (unfilled or partially filled) orders; default true");
}

void ExchangeMCPPlaceInput::Describe(rec::Record<ExchangeMCPPlaceInput>& r) {
  r.Name("agents.exchangeMCPPlaceInput");
  r.Field("ConnectionID", &ExchangeMCPPlaceInput::ConnectionID).Json("connectionId").Doc(kConnectionOne);
  r.Field("Order", &ExchangeMCPPlaceInput::Order)
      .Json("order")
      .Doc("the order to place; the market must name symbol AND assetType (spot|perpetual|futures|option) — bare "
           "symbols are rejected");
}

void ExchangeMCPCancelInput::Describe(rec::Record<ExchangeMCPCancelInput>& r) {
  r.Name("agents.exchangeMCPCancelInput");
  r.Field("ConnectionID", &ExchangeMCPCancelInput::ConnectionID).Json("connectionId").Doc(kConnectionOne);
  r.Field("Market", &ExchangeMCPCancelInput::Market).Json("market").Doc("market identified by symbol AND assetType");
  r.Field("IDs", &ExchangeMCPCancelInput::IDs)
      .Json("ids")
      .OmitEmpty()
      .Doc("order ids to cancel (from exchange_orders); omit to cancel ALL open orders on the market");
}

global::Error RegisterExchangeMCPTools() {
  if (auto err = Declare<ExchangeMCPReadInput>(
          "exchange_connections", kMCPReadScope, 5, 10, "",
          "List the user's exchange (cex/dex) datasource connections: id, label, category, service, and canTrade. "
          "Use the ids with the other exchange tools.",
          [](std::uint64_t uid, const ExchangeMCPReadInput&) -> global::Result<::mcp::CallToolResult> {
            auto list = ExchangeConnections(uid);
            if (!list.ok()) return list.error();
            return ::mcp::JSONResult(rec::ToValue(*list));
          })) {
    return err;
  }
  if (auto err = Declare<ExchangeMCPReadInput>(
          "exchange_positions", kMCPReadScope, 5, 10, "",
          "Fetch open positions from one exchange connection (or all). Rows carry connection, scope, symbol, side, "
          "quantity, entry/mark price and unrealized PnL.",
          [](std::uint64_t uid, const ExchangeMCPReadInput& in) {
            return Text(ExchangePositions(uid, in.ConnectionID));
          })) {
    return err;
  }
  if (auto err = Declare<ExchangeMCPReadInput>(
          "exchange_balances", kMCPReadScope, 5, 10, "",
          "Fetch balances from one exchange connection (or all), grouped by wallet scope (spot, futures, "
          "collateral, …).",
          [](std::uint64_t uid, const ExchangeMCPReadInput& in) {
            return Text(ExchangeBalances(uid, in.ConnectionID));
          })) {
    return err;
  }
  if (auto err = Declare<ExchangeMCPOrdersInput>(
          "exchange_orders", kMCPReadScope, 5, 10, "",
          "Fetch orders from one exchange connection (or all); open ones by default (openOnly=false for history "
          "where the venue supports it). Rows carry symbol, side, type, price, trigger_price, quantity, executed "
          "quantity, status.",
          [](std::uint64_t uid, const ExchangeMCPOrdersInput& in) {
            return Text(ExchangeOrders(uid, in.ConnectionID, in.OpenOnly.value_or(true)));
          })) {
    return err;
  }
  if (auto err = Declare<ExchangeMCPPlaceInput>(
          "exchange_place_order", kMCPTradeScope, 1, 2,
          "Place an order on an exchange connection (no confirmation step)",
          "Place one order on an exchange connection. Executes IMMEDIATELY — this surface has no confirmation "
          "step; the API key's agents.exchange.trade scope is the authorization. The market must be named by "
          "symbol AND assetType (bare symbols are rejected); conditional orders set triggerPrice (+ triggerSource "
          "last|mark|index); trailing stops exactly one of trailingAmount/trailingPercent; timeInForce gtd "
          "requires expireTime (unix ms). Venue capabilities are enforced host-side — unsupported features are "
          "rejected with a clear error.",
          [](std::uint64_t uid, const ExchangeMCPPlaceInput& in) {
            return Text(ExchangePlaceOrder(uid, in.ConnectionID, {in.Order}));
          })) {
    return err;
  }
  return Declare<ExchangeMCPCancelInput>(
      "exchange_cancel_orders", kMCPTradeScope, 1, 2,
      "Cancel orders (or all orders on a market) — no confirmation step",
      "Cancel orders on one exchange connection by market (symbol AND assetType) and order ids — or, with no ids, "
      "EVERY open order on that market. Executes IMMEDIATELY (no confirmation step); authorized by the "
      "agents.exchange.trade scope.",
      [](std::uint64_t uid, const ExchangeMCPCancelInput& in) {
        return Text(ExchangeCancelOrders(uid, in.ConnectionID, in.Market.Symbol, in.Market.AssetType,
                                         in.Market.Address, in.IDs));
      });
}

}  // namespace agents::exchange
