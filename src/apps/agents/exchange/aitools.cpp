#include "apps/agents/exchange/aitools.hpp"

#include <cctype>
#include <utility>

#include "global/format.hpp"

namespace agents::exchange {

namespace {

constexpr std::string_view kScope = "ai";

constexpr std::string_view kConnectionIDAll =
    R"j("connectionId":{"type":"integer","description":"optional connection id from exchange_connections; omit for all connections"})j";
constexpr std::string_view kConnectionIDOne =
    R"j("connectionId":{"type":"integer","description":"connection id from exchange_connections"})j";

std::string Object(std::string_view properties, std::string_view required = "") {
  std::string out = R"j({"type":"object","properties":{)j";
  out += properties;
  out += "}";
  if (!required.empty()) {
    out += R"j(,"required":)j";
    out += required;
  }
  out += R"j(,"additionalProperties":false})j";
  return out;
}

std::string OrderSchema() {
  std::string props = R"j("market":)j";
  props += kMarketSchemaFragment;
  props +=
      R"j(,"side":{"type":"string","enum":["buy","sell"]})j"
      R"j(,"type":{"type":"string","enum":["limit","market","stop","stop_limit","stop_market","take_profit","take_profit_limit","take_profit_market","trailing_stop"]})j"
      R"j(,"quantity":{"type":"string","description":"base quantity, decimal string"})j"
      R"j(,"quoteQuantity":{"type":"string","description":"quote-side amount for market buys, decimal string"})j"
      R"j(,"price":{"type":"string","description":"limit price, decimal string; required for limit types"})j"
      R"j(,"triggerPrice":{"type":"string","description":"activation price for conditional types, decimal string"})j"
      R"j(,"trailingAmount":{"type":"string","description":"absolute trailing distance (exactly one of amount/percent)"})j"
      R"j(,"trailingPercent":{"type":"string","description":"trailing distance in percent (exactly one of amount/percent)"})j"
      R"j(,"activationPrice":{"type":"string"})j"
      R"j(,"timeInForce":{"type":"string","enum":["gtc","ioc","fok","post_only","gtx","gtd"]})j"
      R"j(,"triggerSource":{"type":"string","enum":["last","mark","index"]})j"
      R"j(,"expireTime":{"type":"string","description":"unix milliseconds; required with timeInForce gtd"})j"
      R"j(,"reduceOnly":{"type":"boolean"},"postOnly":{"type":"boolean"},"closePosition":{"type":"boolean"})j"
      R"j(,"clientOrderId":{"type":"string"})j";
  return Object(props, R"j(["market","side","type"])j");
}

struct ReadInput {
  std::uint64_t ConnectionID = 0;
  std::optional<bool> OpenOnly;
  static void Describe(rec::Record<ReadInput>& r) {
    r.Name("agents.exchangeReadInput");
    r.Field("ConnectionID", &ReadInput::ConnectionID).Json("connectionId");
    r.Field("OpenOnly", &ReadInput::OpenOnly).Json("openOnly");
  }
};

struct PlaceInput {
  std::uint64_t ConnectionID = 0;
  ExchangeOrderInput Order;
  static void Describe(rec::Record<PlaceInput>& r) {
    r.Name("agents.exchangePlaceInput");
    r.Field("ConnectionID", &PlaceInput::ConnectionID).Json("connectionId");
    r.Field("Order", &PlaceInput::Order).Json("order");
  }
};

struct CancelInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::vector<std::string> IDs;
  static void Describe(rec::Record<CancelInput>& r) {
    r.Name("agents.exchangeCancelInput");
    r.Field("ConnectionID", &CancelInput::ConnectionID).Json("connectionId");
    r.Field("Market", &CancelInput::Market).Json("market");
    r.Field("IDs", &CancelInput::IDs).Json("ids");
  }
};

using ReadFunc = global::Result<std::string> (*)(std::uint64_t, std::uint64_t);

aichat::ExecuteFunc ReadTool(ReadFunc read) {
  return [read](const context::Context&, std::uint64_t user_id, std::uint64_t,
                std::string_view input) -> global::Result<std::string> {
    ReadInput in;
    if (auto err = DecodeToolInput(input, in)) return err;
    return read(user_id, in.ConnectionID);
  };
}

// The target of a trade: the named connection, or the user's exchange
// connection with the lowest ID.
global::Result<datasrc::core::Connection> Target(std::uint64_t user_id, std::uint64_t connection_id) {
  auto selected = ExchangeConnectionsFor(user_id, connection_id);
  if (!selected.ok()) return selected.error();
  return std::move(selected->front());
}

// Sends only for an approval that came while the call was live.
global::Result<bool> Confirm(const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                             std::string_view title, std::vector<aichat::ConfirmField> fields) {
  auto approved = aichat::RequestConfirmation(c, user_id, conversation_id, title, std::move(fields));
  if (!approved.ok()) return approved.error();
  if (auto err = c.Err()) return err;
  return *approved;
}

global::Result<std::string> PlaceOrder(const context::Context& c, std::uint64_t user_id,
                                       std::uint64_t conversation_id, std::string_view input) {
  PlaceInput in;
  if (auto err = DecodeToolInput(input, in)) return err;
  auto target = Target(user_id, in.ConnectionID);
  if (!target.ok()) return target.error();
  auto params = BuildExchangeOrders({in.Order});
  if (!params.ok()) return params.error();
  auto approved =
      Confirm(c, user_id, conversation_id, "Place exchange order", ExchangeOrderConfirmFields(*target, in.Order));
  if (!approved.ok()) return approved.error();
  if (!*approved) return std::string(kDeclined);
  return SubmitExchangeOrders(user_id, target->ID, *params);
}

global::Result<std::string> CancelOrders(const context::Context& c, std::uint64_t user_id,
                                         std::uint64_t conversation_id, std::string_view input) {
  CancelInput in;
  if (auto err = DecodeToolInput(input, in)) return err;
  auto target = Target(user_id, in.ConnectionID);
  if (!target.ok()) return target.error();
  auto preview = BuildCancelPreview(in.Market.Symbol, in.Market.AssetType, in.Market.Address, in.IDs);
  if (preview.Invalid) return preview.Invalid;
  const std::string market = MarketText(in.Market);
  std::string orders;
  for (const auto& id : in.IDs) orders += (orders.empty() ? "" : ", ") + id;
  if (in.IDs.empty()) orders = "ALL OPEN ORDERS on " + market;
  auto approved = Confirm(c, user_id, conversation_id, "Cancel exchange orders",
                          {{.Label = "Connection", .Value = target->Label},
                           {.Label = "Market", .Value = market},
                           {.Label = "Orders", .Value = orders}});
  if (!approved.ok()) return approved.error();
  if (!*approved) return std::string(kDeclined);
  return ExchangeCancelOrders(user_id, target->ID, in.Market.Symbol, in.Market.AssetType, in.Market.Address,
                              std::move(in.IDs));
}

}  // namespace

std::string MarketText(const ExchangeMarketInput& m) {
  return m.AssetType.empty() ? m.Symbol : m.AssetType + ":" + m.Symbol;
}

std::vector<aichat::ConfirmField> ExchangeOrderConfirmFields(const datasrc::core::Connection& conn,
                                                             const ExchangeOrderInput& order) {
  std::string side = order.Side;
  for (char& ch : side) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::string> flags;
  if (order.ReduceOnly) flags.emplace_back("reduceOnly");
  if (order.PostOnly) flags.emplace_back("postOnly");
  if (order.ClosePosition) flags.emplace_back("closePosition");
  if (!order.TimeInForce.empty()) flags.push_back(order.TimeInForce);
  std::string joined;
  for (const auto& f : flags) joined += (joined.empty() ? "" : ", ") + f;
  auto or_dash = [](const std::string& v) { return v.empty() ? std::string("—") : v; };
  return {
      {.Label = "Connection", .Value = conn.Label},
      {.Label = "Market", .Value = MarketText(order.Market)},
      {.Label = "Side", .Value = side},
      {.Label = "Type", .Value = order.Type},
      {.Label = "Quantity", .Value = order.Quantity.empty() ? order.QuoteQuantity + " quote" : order.Quantity},
      {.Label = "Price", .Value = or_dash(order.Price)},
      {.Label = "Trigger", .Value = or_dash(order.TriggerPrice)},
      {.Label = "Flags", .Value = joined},
  };
}

std::vector<aichat::ScopeTool> AITools() {
  const std::vector<std::string> scopes = {std::string(kScope)};
  std::vector<aichat::ScopeTool> tools;
  tools.push_back({
      .Name = "exchange_connections",
      .Label = "Exchange connections",
      .UIDescription = "Lists your configured exchange (cex/dex) datasource connections with their ID, label, and "
                       "whether they can place orders. **Read-only.**",
      .Description = "List the user's exchange (cex/dex) datasource connections: id, label, category, service, and "
                     "canTrade. Use the ids with the other exchange tools.",
      .InputSchema = Object(""),
      .Execute = [](const context::Context&, std::uint64_t user_id, std::uint64_t,
                    std::string_view) -> global::Result<std::string> {
        auto list = ExchangeConnections(user_id);
        if (!list.ok()) return list.error();
        return rec::ToJSON(*list);
      },
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "exchange_positions",
      .Label = "Exchange positions",
      .UIDescription = "Fetches open positions from one exchange connection (or all of them). **Read-only.**",
      .Description = "Fetch open positions from the user's exchange connections. Returns rows with connection, "
                     "scope, symbol, side, quantity, entry/mark price and unrealized PnL. Pass connectionId to "
                     "target one connection; omit it for all.",
      .InputSchema = Object(kConnectionIDAll),
      .Execute = ReadTool(&ExchangePositions),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "exchange_orders",
      .Label = "Exchange orders",
      .UIDescription = "Fetches orders from one exchange connection (or all of them); open orders only by "
                       "default. **Read-only.**",
      .Description = "Fetch orders from the user's exchange connections (open ones by default — set openOnly=false "
                     "for history where the venue supports it). Rows carry market symbol, side, type, price, "
                     "trigger_price (conditional activation price), quantity, executed quantity and status per "
                     "scope.",
      .InputSchema = Object(
          std::string(kConnectionIDAll) +
          R"j(,"openOnly":{"type":"boolean","description":"only open (unfilled or partially filled) orders; default true"})j"),
      .Execute = [](const context::Context&, std::uint64_t user_id, std::uint64_t,
                    std::string_view input) -> global::Result<std::string> {
        ReadInput in;
        if (auto err = DecodeToolInput(input, in)) return err;
        return ExchangeOrders(user_id, in.ConnectionID, in.OpenOnly.value_or(true));
      },
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "exchange_balances",
      .Label = "Exchange balances",
      .UIDescription =
          "Fetches balances per wallet scope from one exchange connection (or all of them). **Read-only.**",
      .Description = "Fetch balances from the user's exchange connections, grouped by wallet scope (spot, futures, "
                     "collateral, …). Pass connectionId to target one connection; omit it for all.",
      .InputSchema = Object(kConnectionIDAll),
      .Execute = ReadTool(&ExchangeBalances),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "exchange_place_order",
      .Label = "Place exchange order",
      .UIDescription =
          "Places an order on one of your exchange connections. **Every order shows a confirmation card first — "
          "nothing is sent until you approve it.** The market must be named by symbol AND assetType (e.g. "
          "perpetual BTCUSDT): bare symbols are rejected because venues list the same symbol as spot and "
          "perpetual.",
      .Description =
          "Place one order on an exchange connection. The market is identified by symbol + assetType (spot | "
          "perpetual | futures | option) — never a bare symbol. type: limit | market | stop | stop_limit | "
          "stop_market | take_profit | take_profit_limit | take_profit_market | trailing_stop. side: buy | sell. "
          "Conditional orders set triggerPrice (+ optional triggerSource last|mark|index); trailing stops set "
          "exactly one of trailingAmount/trailingPercent; timeInForce gtd requires expireTime (unix ms). The "
          "venue's declared capabilities are enforced — unsupported features are rejected with a clear error.",
      .InputSchema = Object(std::string(kConnectionIDOne) + R"j(,"order":)j" + OrderSchema(),
                            R"j(["connectionId","order"])j"),
      .Execute = &PlaceOrder,
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "exchange_cancel_orders",
      .Label = "Cancel exchange orders",
      .UIDescription = "Cancels orders on one market of an exchange connection — specific ids, or ALL open orders "
                       "on the market when no ids are given. **Shows a confirmation card first.**",
      .Description = "Cancel orders on one exchange connection. The market is identified by symbol + assetType. "
                     "Pass ids to cancel specific orders; with no ids, EVERY open order on that market is "
                     "cancelled. Nothing is cancelled until the user approves the confirmation card.",
      .InputSchema = Object(
          std::string(kConnectionIDOne) + R"j(,"market":)j" + std::string(kMarketSchemaFragment) +
              R"j(,"ids":{"type":"array","items":{"type":"string"},"description":"order ids from exchange_orders; omit to cancel ALL open orders on the market"})j",
          R"j(["connectionId","market"])j"),
      .Execute = &CancelOrders,
      .Scopes = scopes,
  });
  return tools;
}

void RegisterTools() {
  for (auto& tool : AITools()) aichat::RegisterTool(std::move(tool));
}

}  // namespace agents::exchange
