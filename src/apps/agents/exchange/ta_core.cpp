// Candle access of the analysis tools and the reply envelope they share.

#include "apps/agents/exchange/ta_core.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "appcore/market_proxy.hpp"
#include "appcore/registry.hpp"
#include "apps/agents/exchange/accounts.hpp"
#include "context/context.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "global/format.hpp"
#include "plugin_common/utils/parsing.hpp"

namespace agents::exchange {

namespace {

using datasrc::core::Connection;
using datasrc::helpers::exchange::ExchangeDataSrc;

bool HasFeature(const Connection& c, std::string_view f) {
  return std::find(c.Features.begin(), c.Features.end(), f) != c.Features.end();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The built-in market-proxy connection (one backed by a plugin of that
// name is an ordinary venue).
bool IsMarketProxy(const Connection& c) { return !c.IsPlugin() && c.Service == market_proxy::kAppID; }

// Candles of the user's own proxy, read through the market-proxy app (its
// configurations checked against the user) rather than the shared data
// source: that one answers only while some proxy records, and names its
// markets by proxy symbol.
global::Result<TAFetchContext> FetchFromProxy(std::uint64_t user_id, const Connection& conn, const Market& identity,
                                              std::string_view timeframe, std::int64_t limit) {
  apps::Registry* registry = apps::Get();
  auto app = registry != nullptr ? registry->GetEnabled(market_proxy::kAppID, user_id) : nullptr;
  if (app == nullptr) {
    return global::Errorf("the Market Proxy app (market_proxy) is disabled for you — enable it to read the candles "
                          "of connection %q",
                          conn.Label);
  }
  auto proxy = std::dynamic_pointer_cast<apps::MarketProxyApp>(app);
  if (proxy == nullptr) return global::Errorf("the Market Proxy app (market_proxy) cannot serve candles");
  auto markets = proxy->OwnProxyMarkets(user_id);
  if (!markets.ok()) return global::Errorf("list market proxies: %w", markets.error());
  auto picked = TAPickProxyMarket(*markets, identity);
  if (!picked.ok()) return picked.error();
  auto records = proxy->ReadOwnCandles(user_id, picked->Label, std::string(timeframe), limit);
  if (!records.ok()) return global::Errorf("fetch candles: %w", records.error());
  if (records->empty()) return global::Errorf("no candles returned for %s %s", picked->Label, timeframe);
  auto candles = TACandlesFrom(plugin_common::trading::OHLCVCandles::Own(std::move(records).value()));
  if (!candles.ok()) return candles.error();
  TAFetchContext out{.Connection = conn, .Candles = std::move(candles).value()};
  // Imported candles come without the venue's steps.
  if (!picked->PriceTick.empty() || !picked->QuantityTick.empty()) out.MarketMeta = std::move(picked).value();
  return out;
}

}  // namespace

const std::vector<std::string_view>& TATimeframes() {
  static const std::vector<std::string_view> kAll = {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h",
                                                     "6h", "8h", "12h", "1d", "3d", "1w", "1M"};
  return kAll;
}

bool TAIsTimeframe(std::string_view tf) {
  const auto& all = TATimeframes();
  return std::find(all.begin(), all.end(), tf) != all.end();
}

const Connection* TAChooseConnection(const std::vector<Connection>& conns) {
  const Connection* chosen = nullptr;
  for (const Connection& c : conns) {
    if (!HasFeature(c, "getOHLCV")) continue;
    if (chosen == nullptr || (HasFeature(c, "createOrders") && !HasFeature(*chosen, "createOrders"))) chosen = &c;
  }
  return chosen;
}

global::Error TAResolveMarketIdentity(const std::vector<Market>& markets, Market& identity) {
  if (!identity.AssetType.empty()) return {};
  std::vector<const Market*> hits;
  for (const Market& m : markets) {
    if (m.Symbol == identity.Symbol) hits.push_back(&m);
  }
  if (hits.empty()) {
    return global::Errorf(
        "no market %q on this connection — check the symbol, or pass assetType (spot | perpetual | futures | "
        "option)",
        identity.Symbol);
  }
  if (hits.size() > 1) {
    std::set<std::string> types;
    for (const Market* m : hits) types.insert(m->AssetType);
    std::string joined;
    for (const auto& t : types) joined += (joined.empty() ? "" : ", ") + t;
    return global::Errorf("market %q is ambiguous on this connection (assetTypes: %s) — specify assetType",
                          identity.Symbol, joined);
  }
  identity.AssetType = hits.front()->AssetType;
  if (identity.Address.empty()) identity.Address = hits.front()->Address;
  return {};
}

std::optional<Market> TAFindMarket(const std::vector<Market>& markets, const Market& identity) {
  for (const Market& m : markets) {
    if (m.Symbol != identity.Symbol) continue;
    if (!identity.AssetType.empty() && m.AssetType != identity.AssetType) continue;
    if (!identity.Address.empty() && m.Address != identity.Address) continue;
    return m;
  }
  return std::nullopt;
}

global::Result<Market> TAPickProxyMarket(const std::vector<Market>& markets, const Market& identity) {
  std::vector<const Market*> hits;
  for (const Market& m : markets) {
    if (m.Label == identity.Symbol) return m;
    if (Lower(m.Label) == Lower(identity.Symbol)) hits.push_back(&m);
  }
  if (hits.empty()) {
    for (const Market& m : markets) {
      if (m.Symbol != identity.Symbol) continue;
      if (!identity.AssetType.empty() && !m.AssetType.empty() && m.AssetType != identity.AssetType) continue;
      hits.push_back(&m);
    }
  }
  // The reply is model input: a long list of proxies is cut short.
  constexpr std::size_t kNamed = 20;
  std::string names;
  for (std::size_t i = 0; i < markets.size() && i < kNamed; ++i) names += (i > 0 ? ", " : "") + markets[i].Label;
  if (markets.size() > kNamed) names += ", …";
  if (hits.empty()) {
    if (markets.empty()) return global::Errorf("no market %q: you have no market proxies", identity.Symbol);
    return global::Errorf("no market %q among your market proxies (%s)", identity.Symbol, names);
  }
  if (hits.size() > 1) {
    std::string which;
    for (const Market* m : hits) which += (which.empty() ? "" : ", ") + m->Label;
    return global::Errorf("market %q names several of your market proxies (%s) — name one", identity.Symbol, which);
  }
  return *hits.front();
}

TACandles::TACandles(std::vector<market::Candle> own) {
  auto kept = std::make_shared<const std::vector<market::Candle>>(std::move(own));
  run_ = *kept;
  keep_ = std::move(kept);
}

global::Result<TACandles> TACandlesFrom(const plugin_common::trading::OHLCVCandles& candles) {
  const std::size_t n = candles.size();
  if (const std::size_t i = candles.FirstBad(); i < n) {
    const int bad = candles.BadField(i);
    return global::Errorf("fetch candles: candle %d: %s %q is not a decimal", i,
                          plugin_common::trading::OHLCVFieldName(bad),
                          plugin_common::trading::OHLCVField(candles.Record(i), bad));
  }
  if (n == 0) return TACandles();
  // Oldest first: the answer's order, turned round when its first candle
  // opens after its last. When that reads the batch's run first to last,
  // the candles are the batch's own, shared; otherwise a reversed copy.
  const bool turn = n >= 2 && candles.Candle(0).OpenTime.Unix() > candles.Candle(n - 1).OpenTime.Unix();
  const std::span<const market::Candle> stored = candles.Stored();
  if (candles.Reversed() == turn) return TACandles(candles.Batch(), stored);
  return TACandles(std::vector<market::Candle>(stored.rbegin(), stored.rend()));
}

global::Result<std::vector<market::Candle>> TACandlesFromRecords(
    const std::vector<plugin_common::trading::OHLCVRecord>& records) {
  auto candles = TACandlesFrom(plugin_common::trading::OHLCVCandles::Own(records));
  if (!candles.ok()) return candles.error();
  return std::vector<market::Candle>(candles->begin(), candles->end());
}

global::Result<TAFetchContext> TAFetchCandles(std::uint64_t user_id, std::uint64_t connection_id,
                                              std::string_view symbol, std::string_view asset_type,
                                              std::string_view address, std::string_view timeframe,
                                              std::int64_t limit) {
  if (!TAIsTimeframe(timeframe)) {
    return global::Errorf("unsupported timeframe %q (want one of 1m 5m 15m 30m 1h 4h 1d 1w …)", timeframe);
  }
  auto conns = ExchangeConnectionsFor(user_id, connection_id);
  if (!conns.ok()) return conns.error();
  const Connection* chosen = connection_id != 0 ? &conns->front() : TAChooseConnection(*conns);
  if (chosen == nullptr) return global::Error::New("no connection with OHLCV support found");

  Market identity;
  identity.Symbol = std::string(plugin_common::utils::TrimSpace(symbol));
  identity.AssetType = std::string(plugin_common::utils::TrimSpace(asset_type));
  identity.Address = std::string(plugin_common::utils::TrimSpace(address));
  if (limit < 1 || limit > kTAMaxFetch) limit = kTADefaultFetch;
  if (IsMarketProxy(*chosen)) return FetchFromProxy(user_id, *chosen, identity, timeframe, limit);

  const ExchangeDataSrc ex({.UserID = user_id, .ConnectionID = chosen->ID});
  // One market list serves both the identity and the reply's market record.
  const std::vector<Market> markets = ex.GetMarkets();
  if (auto err = TAResolveMarketIdentity(markets, identity)) return err;

  // The caller's deadline does not cut a fetch short: the data-source layer
  // shares one answer between callers through its cache.
  auto records = ex.GetCandles(context::Background(),
                               {.Market = identity, .Timeframe = std::string(timeframe), .Limit = limit});
  if (!records.ok()) return global::Errorf("fetch candles: %w", records.error());
  if (records->empty()) return global::Errorf("no candles returned for %s %s", identity.Symbol, timeframe);
  auto candles = TACandlesFrom(*records);
  if (!candles.ok()) return candles.error();

  TAFetchContext out{.Connection = *chosen, .Candles = std::move(candles).value()};
  out.MarketMeta = TAFindMarket(markets, identity);
  return out;
}

std::int64_t TAWarmupBars(std::string_view indicator, std::int64_t period) {
  std::string name(indicator);
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "bb" || name == "bollinger") return period + 20;
  if (name == "adx") return 48;
  if (name == "macd") return 55;
  return 2 * period + 30;
}

std::int64_t TAIndicatorFetchSize(std::string_view indicator, std::int64_t period) {
  return std::clamp<std::int64_t>(TAWarmupBars(indicator, period) + 40, 160, kTAMaxFetch);
}

global::Result<TAFetchContext> TAFetchForIndicator(std::uint64_t user_id, std::uint64_t connection_id,
                                                   std::string_view symbol, std::string_view asset_type,
                                                   std::string_view address, std::string_view timeframe,
                                                   std::string_view indicator, std::int64_t period) {
  return TAFetchCandles(user_id, connection_id, symbol, asset_type, address, timeframe,
                        TAIndicatorFetchSize(indicator, period));
}

std::string TADecimalText(const num::Num& x) {
  if (num::IsNaN(x)) return "NaN";
  const num::Decimal& d = num::values::Of(x);
  // A zero keeps the exponent of the products that made it, and the
  // averages' recurrences lower it with every step: on a flat market a
  // zero histogram would print thousands of fractional zeros.
  if (d.IsZero()) return "0";
  if (!d.IsFinite() || d.NumDigits() <= num::DefaultContext().precision) return d.PlainString(false);
  return num::DefaultContext().Plus(d).PlainString(false);
}

std::string TACandleRows(std::span<const market::Candle> candles, std::size_t limit) {
  const std::size_t from = candles.size() > limit ? candles.size() - limit : 0;
  std::string out = "[";
  for (std::size_t i = from; i < candles.size(); ++i) {
    const market::Candle& c = candles[i];
    if (i > from) out += ',';
    out += "{\"time\":" + std::to_string(c.OpenTime.Unix());
    const std::pair<const char*, const num::Num*> fields[] = {
        {"open", &c.Open}, {"high", &c.High}, {"low", &c.Low}, {"close", &c.Close}, {"volume", &c.Vol}};
    for (const auto& [key, value] : fields) {
      out += ",\"";
      out += key;
      out += "\":";
      json::AppendString(out, TADecimalText(*value));
    }
    out += '}';
  }
  return out + "]";
}

global::Result<std::string> TAEnvelope(const TAFetchContext& fc, std::string_view symbol,
                                       std::string_view asset_type, std::string_view address,
                                       std::string_view timeframe, std::map<std::string, std::string> fields) {
  (void)address;
  auto quoted = [](std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  };
  fields["market"] = quoted(asset_type.empty() ? std::string(symbol) : std::string(asset_type) + ":" + std::string(symbol));
  fields["timeframe"] = quoted(timeframe);
  fields["connection"] = quoted(fc.Connection.Label);
  if (fc.MarketMeta) {
    const Market& m = *fc.MarketMeta;
    json::Value info = {{"pricePrecision", m.PricePrecision},
                        {"quantityPrecision", m.QuantityPrecision},
                        {"priceTick", m.PriceTick},
                        {"quantityTick", m.QuantityTick}};
    fields["marketInfo"] = json::Dump(info);
  }
  std::string out = "{";
  for (const auto& [key, text] : fields) {
    if (text.empty()) return global::Errorf("encode result: empty value of %q", key);
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    out += text;
  }
  return out + "}";
}

}  // namespace agents::exchange
