#include "apps/agents/exchange/accounts.hpp"

#include <utility>

#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/query.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "plugin_common/utils/parsing.hpp"

namespace agents::exchange {

namespace {

namespace account = plugin_common::exchange::account;
using datasrc::core::Connection;
using datasrc::helpers::exchange::ExchangeDataSrc;

std::string Trimmed(std::string_view s) { return std::string(plugin_common::utils::TrimSpace(s)); }

// A row: "connection" and "scope" first, then the members of `body` (a
// JSON object text) at the top level.
std::string Row(const std::string& label, const std::string& scope, const std::string& body) {
  std::string out = "{\"connection\":";
  json::AppendString(out, label);
  if (!scope.empty()) {
    out += ",\"scope\":";
    json::AppendString(out, scope);
  }
  if (body.size() > 2) {
    out += ',';
    out.append(body, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

// Visits the selected connections one after another; a failure of one
// becomes "<label>: <error>" and the next is read.
template <class Read>
global::Result<std::vector<std::string>> ReadAll(std::uint64_t user_id, std::uint64_t connection_id, Read read) {
  auto selected = ExchangeConnectionsFor(user_id, connection_id);
  if (!selected.ok()) return selected.error();
  std::vector<std::string> errors;
  for (const Connection& conn : *selected) {
    const ExchangeDataSrc ex({.UserID = user_id, .ConnectionID = conn.ID});
    if (auto err = read(ex, conn)) errors.push_back(global::Sprintf("%s: %v", conn.Label, err.Text()));
  }
  return errors;
}

// The one connection a trade goes to: named, and the user's right now. An
// ID of 0 names none (a selection of "all" is never a trade's target).
global::Error CheckTradeTarget(std::uint64_t user_id, std::uint64_t connection_id) {
  if (connection_id == 0) return global::Errorf("connection %d not found", connection_id);
  auto owned = ExchangeConnectionsFor(user_id, connection_id);
  return owned.ok() ? global::Error() : owned.error();
}

}  // namespace

void ExchangeConnectionInfo::Describe(rec::Record<ExchangeConnectionInfo>& r) {
  r.Name("agents.ExchangeConnectionInfo");
  r.Field("ID", &ExchangeConnectionInfo::ID).Json("id");
  r.Field("Label", &ExchangeConnectionInfo::Label).Json("label");
  r.Field("Category", &ExchangeConnectionInfo::Category).Json("category");
  r.Field("Service", &ExchangeConnectionInfo::Service).Json("service");
  r.Field("PluginID", &ExchangeConnectionInfo::PluginID).Json("pluginId").OmitEmpty();
  r.Field("CanTrade", &ExchangeConnectionInfo::CanTrade).Json("canTrade");
}

void ExchangeOrderInput::Describe(rec::Record<ExchangeOrderInput>& r) {
  r.Name("agents.ExchangeOrderInput");
  r.Field("Market", &ExchangeOrderInput::Market).Json("market");
  r.Field("Side", &ExchangeOrderInput::Side).Json("side");
  r.Field("Type", &ExchangeOrderInput::Type).Json("type");
  r.Field("Quantity", &ExchangeOrderInput::Quantity).Json("quantity").OmitEmpty();
  r.Field("QuoteQuantity", &ExchangeOrderInput::QuoteQuantity).Json("quoteQuantity").OmitEmpty();
  r.Field("Price", &ExchangeOrderInput::Price).Json("price").OmitEmpty();
  r.Field("TriggerPrice", &ExchangeOrderInput::TriggerPrice).Json("triggerPrice").OmitEmpty();
  r.Field("TrailingAmount", &ExchangeOrderInput::TrailingAmount).Json("trailingAmount").OmitEmpty();
  r.Field("TrailingPercent", &ExchangeOrderInput::TrailingPercent).Json("trailingPercent").OmitEmpty();
  r.Field("ActivationPrice", &ExchangeOrderInput::ActivationPrice).Json("activationPrice").OmitEmpty();
  r.Field("TimeInForce", &ExchangeOrderInput::TimeInForce).Json("timeInForce").OmitEmpty();
  r.Field("TriggerSource", &ExchangeOrderInput::TriggerSource).Json("triggerSource").OmitEmpty();
  r.Field("ExpireTime", &ExchangeOrderInput::ExpireTime).Json("expireTime").OmitEmpty();
  r.Field("ReduceOnly", &ExchangeOrderInput::ReduceOnly).Json("reduceOnly").OmitEmpty();
  r.Field("PostOnly", &ExchangeOrderInput::PostOnly).Json("postOnly").OmitEmpty();
  r.Field("ClosePosition", &ExchangeOrderInput::ClosePosition).Json("closePosition").OmitEmpty();
  r.Field("ClientOrderID", &ExchangeOrderInput::ClientOrderID).Json("clientOrderId").OmitEmpty();
}

global::Result<std::vector<Connection>> ExchangeConnectionsFor(std::uint64_t user_id, std::uint64_t connection_id) {
  datasrc::ConnectionsQuery q{.UserID = user_id, .Categories = {"cex", "dex"}};
  auto rows = q.Execute();
  if (!rows.ok()) return global::Errorf("list connections: %w", rows.error());
  if (connection_id != 0) {
    for (auto& c : *rows) {
      if (c.ID == connection_id && c.UserID == user_id) return std::vector<Connection>{std::move(c)};
    }
    return global::Errorf("connection %d not found", connection_id);
  }
  if (rows->empty()) return global::Error::New("no exchange (cex/dex) connections configured");
  std::sort(rows->begin(), rows->end(), [](const Connection& a, const Connection& b) { return a.ID < b.ID; });
  return std::move(rows).value();
}

global::Result<std::vector<ExchangeConnectionInfo>> ExchangeConnections(std::uint64_t user_id) {
  auto selected = ExchangeConnectionsFor(user_id, 0);
  if (!selected.ok()) return selected.error();
  std::vector<ExchangeConnectionInfo> out;
  out.reserve(selected->size());
  for (const Connection& c : *selected) {
    out.push_back({.ID = c.ID,
                   .Label = c.Label,
                   .Category = c.Category,
                   .Service = c.Service,
                   .PluginID = c.PluginID.value_or(""),
                   .CanTrade = std::find(c.Features.begin(), c.Features.end(), "createOrders") != c.Features.end()});
  }
  return out;
}

global::Result<std::string> ExchangePositions(std::uint64_t user_id, std::uint64_t connection_id) {
  std::vector<std::string> rows;
  auto errors = ReadAll(user_id, connection_id, [&rows](const ExchangeDataSrc& ex, const Connection& conn) {
    auto got = ex.GetPositions({});
    if (!got.ok()) return got.error();
    for (const auto& scope : SortedScopeKeys(got->Scopes)) {
      for (const auto& p : got->Scopes.at(scope).Positions) {
        rows.push_back(Row(conn.Label, scope, rec::ToJSON(p)));
      }
    }
    return global::Error();
  });
  if (!errors.ok()) return errors.error();
  return MarshalExchangeRead("positions", rows, *errors);
}

global::Result<std::string> ExchangeOrders(std::uint64_t user_id, std::uint64_t connection_id, bool open_only) {
  std::vector<std::string> rows;
  auto errors = ReadAll(user_id, connection_id, [&rows, open_only](const ExchangeDataSrc& ex, const Connection& conn) {
    auto got = ex.GetOrders(open_only);
    if (!got.ok()) return got.error();
    for (const auto& scope : SortedScopeKeys(got->Scopes)) {
      for (const auto& o : got->Scopes.at(scope).Orders) {
        rows.push_back(Row(conn.Label, scope, rec::ToJSON(o)));
      }
    }
    return global::Error();
  });
  if (!errors.ok()) return errors.error();
  return MarshalExchangeRead("orders", rows, *errors);
}

global::Result<std::string> ExchangeBalances(std::uint64_t user_id, std::uint64_t connection_id) {
  struct Keyed {
    std::string label;
    std::string asset;
    std::string row;
  };
  std::vector<Keyed> keyed;
  auto errors = ReadAll(user_id, connection_id, [&keyed](const ExchangeDataSrc& ex, const Connection& conn) {
    auto got = ex.GetBalances({});
    if (!got.ok()) return got.error();
    for (const auto& scope : SortedScopeKeys(got->Scopes)) {
      for (const auto& [asset, balance] : got->Scopes.at(scope).Balances) {
        std::string body = "{\"asset\":";
        json::AppendString(body, asset);
        body += ",\"balance\":";
        rec::AppendJSON(body, balance);
        body += '}';
        keyed.push_back({conn.Label, asset, Row(conn.Label, scope, body)});
      }
    }
    return global::Error();
  });
  if (!errors.ok()) return errors.error();
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.label != b.label ? a.label < b.label : a.asset < b.asset;
  });
  std::vector<std::string> rows;
  rows.reserve(keyed.size());
  for (auto& k : keyed) rows.push_back(std::move(k.row));
  return MarshalExchangeRead("balances", rows, *errors);
}

global::Result<plugin_common::exchange::CreateOrdersParams> BuildExchangeOrders(
    const std::vector<ExchangeOrderInput>& orders) {
  if (orders.empty()) return global::Error::New("orders is empty");
  if (orders.size() > kMaxOrdersPerCall) {
    return global::Errorf("at most %d orders per call, got %d", kMaxOrdersPerCall, orders.size());
  }
  plugin_common::exchange::CreateOrdersParams params;
  params.Orders.reserve(orders.size());
  for (const ExchangeOrderInput& in : orders) {
    plugin_common::trading::Market market;
    market.Symbol = Trimmed(in.Market.Symbol);
    market.AssetType = Trimmed(in.Market.AssetType);
    market.Address = Trimmed(in.Market.Address);
    plugin_common::exchange::CreateOrderParams p;
    p.Market = std::move(market);
    p.Side = Trimmed(in.Side);
    p.Type = Trimmed(in.Type);
    p.TimeInForce = Trimmed(in.TimeInForce);
    p.TriggerSource = Trimmed(in.TriggerSource);
    p.Quantity = in.Quantity;
    p.QuoteQuantity = in.QuoteQuantity;
    p.Price = in.Price;
    p.TriggerPrice = in.TriggerPrice;
    p.TrailingAmount = in.TrailingAmount;
    p.TrailingPercent = in.TrailingPercent;
    p.ActivationPrice = in.ActivationPrice;
    p.ExpireTime = in.ExpireTime;
    p.ClientOrderID = in.ClientOrderID;
    p.ReduceOnly = in.ReduceOnly;
    p.PostOnly = in.PostOnly;
    p.ClosePosition = in.ClosePosition;
    params.Orders.push_back(std::move(p));
  }
  if (auto err = params.Validate()) return err;
  return params;
}

global::Result<std::string> SubmitExchangeOrders(std::uint64_t user_id, std::uint64_t connection_id,
                                                 const plugin_common::exchange::CreateOrdersParams& params) {
  // The connection is looked up for this user again right before sending.
  if (auto err = CheckTradeTarget(user_id, connection_id)) return err;
  const ExchangeDataSrc ex({.UserID = user_id, .ConnectionID = connection_id});
  auto sent = ex.CreateOrders(params.Orders, params.CancelGroupOnFailure);
  if (!sent.ok()) return sent.error();
  return rec::ToJSON(*sent);
}

global::Result<std::string> ExchangePlaceOrder(std::uint64_t user_id, std::uint64_t connection_id,
                                               const std::vector<ExchangeOrderInput>& orders) {
  if (auto err = CheckTradeTarget(user_id, connection_id)) return err;
  auto params = BuildExchangeOrders(orders);
  if (!params.ok()) return params.error();
  return SubmitExchangeOrders(user_id, connection_id, *params);
}

CancelPreview BuildCancelPreview(std::string_view symbol, std::string_view asset_type, std::string_view address,
                                 std::vector<std::string> ids) {
  CancelPreview out;
  out.Params.Market.Symbol = Trimmed(symbol);
  out.Params.Market.AssetType = Trimmed(asset_type);
  out.Params.Market.Address = Trimmed(address);
  out.Params.IDs = std::move(ids);
  out.Invalid = out.Params.Validate();
  return out;
}

global::Result<std::string> ExchangeCancelOrders(std::uint64_t user_id, std::uint64_t connection_id,
                                                 std::string_view symbol, std::string_view asset_type,
                                                 std::string_view address, std::vector<std::string> ids) {
  if (auto err = CheckTradeTarget(user_id, connection_id)) return err;
  auto preview = BuildCancelPreview(symbol, asset_type, address, std::move(ids));
  if (preview.Invalid) return preview.Invalid;
  const ExchangeDataSrc ex({.UserID = user_id, .ConnectionID = connection_id});
  auto sent = ex.CancelOrders(preview.Params);
  if (!sent.ok()) return sent.error();
  return rec::ToJSON(*sent);
}

std::string MarshalExchangeRead(std::string_view key, const std::vector<std::string>& rows,
                                const std::vector<std::string>& errors) {
  std::string list = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) list += ',';
    list += rows[i];
  }
  list += ']';
  if (errors.empty()) {
    std::string out = "{";
    json::AppendString(out, key);
    return out + ":" + list + "}";
  }
  std::string errs = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) errs += ',';
    json::AppendString(errs, errors[i]);
  }
  errs += ']';
  std::string out = "{";
  const bool rows_first = key < std::string_view("errors");
  json::AppendString(out, rows_first ? key : "errors");
  out += ':';
  out += rows_first ? list : errs;
  out += ',';
  json::AppendString(out, rows_first ? "errors" : key);
  out += ':';
  out += rows_first ? errs : list;
  return out + "}";
}

}  // namespace agents::exchange
