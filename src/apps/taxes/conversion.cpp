#include "apps/taxes/conversion.hpp"

#include <map>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/price_path.hpp"
#include "datasrc/manager.hpp"
#include "global/format.hpp"

namespace taxes {
namespace {

using types::Decimal;
using types::RouteHop;

// The candle windows asked for, shortest first, in minutes.
constexpr std::int64_t kWindowMinutes[] = {5, 60, 120, 180, 240, 300, 360};
constexpr std::int64_t kMinuteMs = 60'000;

const Decimal& One() {
  static const Decimal kOne = Decimal::FromInt64(1);
  return kOne;
}

// A product of two exact decimals; the exponent range is never left by
// money values, so a failure keeps the left side and reports.
Decimal Times(const Decimal& a, const Decimal& b) {
  auto p = a.Mul(b);
  if (!p.ok()) {
    internal::Log().Errorf("decimal product out of range: %v", p.error());
    return a;
  }
  return *p;
}

// How `t` reads in messages.
std::string When(const global::Time& t) { return t.Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// The routes of `uid` that lie on connections `uid` owns: a route naming a
// connection that went to another user (its id was reused, say) prices
// nothing. Without a data-source manager nothing can be owned or asked,
// and the walk says so.
std::vector<types::PriceRoute> OwnRoutes(std::vector<types::PriceRoute> routes, std::uint64_t uid) {
  if (!datasrc::Manager()) return routes;
  std::map<std::uint64_t, bool> owned;
  std::vector<types::PriceRoute> out;
  for (types::PriceRoute& r : routes) {
    auto [it, fresh] = owned.try_emplace(r.ConnectionID, false);
    if (fresh) it->second = datasrc::OwnedConnection(uid, r.ConnectionID).ok();
    if (it->second) out.push_back(std::move(r));
  }
  return out;
}

struct Candle {
  Decimal open;
  Decimal close;
};

// The candle price of one hop for the minute: from the cache, else asked
// for and cached.
PathWalk HopPrice(const context::Context& ctx, const db::DB& h, std::uint64_t uid, const RouteHop& hop,
                  std::int64_t minute, const global::Time& t, bool close) {
  auto cached = h.Find<types::PricePoint>("connection_id = ? AND pair = ? AND ts_minute = ?",
                                          {hop.ConnectionID, hop.Pair, minute}, {.limit = 1});
  if (cached.ok() && !cached->empty()) return {.Price = close ? cached->front().Close : cached->front().Open};
  auto m = datasrc::Manager();
  if (!m) return {.FailedRoute = hop.RouteID, .Err = global::Error::New("datasrc not initialized")};
  json::Value market = {{"symbol", hop.Pair}};
  if (!hop.Address.empty()) market["address"] = hop.Address;
  std::optional<Candle> got;
  for (std::int64_t w : kWindowMinutes) {
    auto at = [](std::int64_t ms) {
      return global::Time::FromUnixMilli(ms).In(global::Location::Local()).Format(global::kRFC3339);
    };
    datasrc::Command cmd{.Name = "getOHLCV",
                         .Params = {{"market", market},
                                    {"timeframe", "1m"},
                                    {"startTime", at(minute - w * kMinuteMs)},
                                    {"endTime", at(minute)}}};
    datasrc::Response r = m->RequestFor(ctx, uid, hop.ConnectionID, cmd);
    if (!r.Result || !r.Error.empty()) {
      return {.FailedRoute = hop.RouteID,
              .Err = global::Errorf("failed to fetch price for %s on connection %d at %v: %s", hop.Pair,
                                    hop.ConnectionID, When(t), r.Error)};
    }
    if (!r.Data.is_array()) {
      return {.Err = global::Errorf("failed to parse OHLCV response: %w",
                                    global::Error::New("expected a list of candles, got " +
                                                       std::string(r.Data.type_name())))};
    }
    if (r.Data.empty()) continue;
    const json::Value& last = r.Data.back();
    if (!last.is_object()) {
      return {.Err = global::Errorf("failed to parse OHLCV response: %w",
                                    global::Error::New("a candle is not an object"))};
    }
    auto read = [&](const char* key) {
      if (!last.contains(key)) return Decimal();
      auto d = Decimal::FromAny(last[key]);
      return d.ok() ? *d : Decimal();
    };
    got = Candle{read("open"), read("close")};
    break;
  }
  if (!got) {
    return {.FailedRoute = hop.RouteID,
            .Err = global::Errorf("no candles returned for %s on connection %d at %v (tried 5m, 60m, 120m, 180m, "
                                  "240m, 300m and 360m windows)",
                                  hop.Pair, hop.ConnectionID, When(t))};
  }
  // Another lookup may have stored the same minute meanwhile: the unique
  // index refuses the second row, and either is the same candle.
  types::PricePoint row{.ConnectionID = hop.ConnectionID, .Pair = hop.Pair, .TsMinute = minute,
                        .Open = got->open, .Close = got->close};
  if (auto err = h.Insert(row); err && !err.Is(db::kUniqueViolation)) {
    internal::Log().Debugf("price cache row not stored: %v", err);
  }
  return {.Price = close ? got->close : got->open};
}

}  // namespace

std::string HopPairs(const std::vector<RouteHop>& hops) {
  std::string out;
  for (const RouteHop& h : hops) {
    if (!out.empty()) out += " \u2192 ";
    out += h.Pair;
  }
  return out;
}

PathWalk WalkPricePath(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                       const std::vector<RouteHop>& hops, std::int64_t minute, const global::Time& t,
                       std::string_view source) {
  const bool close = source == "close";
  Decimal price = One();
  for (const RouteHop& hop : hops) {
    PathWalk step = HopPrice(ctx, h, uid, hop, minute, t, close);
    if (step.Err) return step;
    Decimal p = step.Price;
    if (hop.Invert) {
      if (p.IsZero()) {
        return {.FailedRoute = hop.RouteID, .Err = global::Errorf("zero price encountered for %s", hop.Pair)};
      }
      auto inv = One().Div(p);
      if (!inv.ok()) return {.FailedRoute = hop.RouteID, .Err = inv.error()};
      p = *inv;
    }
    price = Times(price, p);
  }
  return {.Price = price};
}

global::Result<PriceLookup> LookupPrice(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                        std::string_view from, std::string_view to, std::string_view address,
                                        const global::Time& t, std::string_view source) {
  auto loaded = h.Find<types::PriceRoute>("user_id = ?", {uid}, {.order = std::string(kPriceRouteOrder)});
  if (!loaded.ok()) return global::Errorf("failed to load price routes: %w", loaded.error());
  const std::vector<types::PriceRoute> all = OwnRoutes(std::move(*loaded), uid);
  const std::int64_t minute = t.UnixMilli() - ((t.UnixMilli() % kMinuteMs) + kMinuteMs) % kMinuteMs;
  std::vector<std::uint64_t> excluded;
  std::vector<std::string> failures;
  for (int attempt = 1; attempt <= kPriceAttempts; ++attempt) {
    std::vector<types::PriceRoute> routes;
    for (const types::PriceRoute& r : all) {
      if (std::find(excluded.begin(), excluded.end(), r.ID) == excluded.end()) routes.push_back(r);
    }
    types::ResolvedPath path = ResolvePricePath(routes, from, to, address);
    if (!path.Found) break;
    PathWalk walk = WalkPricePath(ctx, h, uid, *path.Hops, minute, t, source);
    if (!walk.Err) return PriceLookup{.Price = walk.Price, .Hops = std::move(*path.Hops)};
    failures.push_back(global::Sprintf("%d. `%s` \u2014 %s", attempt, HopPairs(*path.Hops), walk.Err.Text()));
    if (walk.FailedRoute == 0) break;
    excluded.push_back(walk.FailedRoute);
  }
  if (failures.empty()) return global::Errorf("no price route found from %s to %s", from, to);
  std::string lines;
  for (const std::string& f : failures) {
    if (!lines.empty()) lines += "\n";
    lines += f;
  }
  return global::Errorf("**All routes failed for %s \u2192 %s**\n\n%s", from, to, lines);
}

global::Error ConvertTrade(const context::Context& ctx, const db::DB& h, std::uint64_t uid, types::Trade& t,
                           std::string_view target, std::string_view source) {
  if (t.Quote == target) {
    t.PriceC = t.Price;
    t.ValueC = t.Value;
    t.QuotePriceC = One();
    t.PriceConvertedBy = t.QuotePriceConvertedBy = std::string(kByDirect);
  } else {
    Decimal q;
    std::string label;
    std::vector<RouteHop> hops;
    if (!t.QuotePriceC.IsZero()) {
      q = t.QuotePriceC;
      label = t.QuotePriceConvertedBy.empty() ? std::string(kByManual) : t.QuotePriceConvertedBy;
    } else {
      auto quote = LookupPrice(ctx, h, uid, t.Quote, target, t.QuoteAddress, t.Ts, source);
      if (quote.ok()) {
        q = quote->Price;
        label = std::string(kByRoute);
        hops = std::move(quote->Hops);
      } else {
        bool derived = false;
        if (!t.Price.IsZero()) {
          if (auto asset = LookupPrice(ctx, h, uid, t.Asset, target, t.AssetAddress, t.Ts, source); asset.ok()) {
            if (auto d = asset->Price.Div(t.Price); d.ok()) {
              q = *d;
              label = std::string(kByTradePrice);
              hops = std::move(asset->Hops);
              derived = true;
            }
          }
        }
        if (!derived) return global::Errorf("quote conversion failed: %w", quote.error());
      }
    }
    t.QuotePriceC = q;
    t.QuotePriceConvertedBy = label;
    t.PriceC = Times(t.Price, q);
    t.PriceConvertedBy = label;
    t.ValueC = Times(t.Value, q);
    t.PriceRoute = hops;
    t.QuotePriceRoute = std::move(hops);
  }
  auto fee = [&](types::Cost& c, const char* what) -> global::Error {
    if (c.Currency == target) {
      c.AmountC = c.Amount;
      c.PriceC = One();
      c.ConvertedBy = std::string(kByDirect);
      c.Route.clear();
      return {};
    }
    if (c.Currency.empty()) return {};
    auto p = LookupPrice(ctx, h, uid, c.Currency, target, c.CurrencyAddress, t.Ts, source);
    if (!p.ok()) return global::Errorf("%s conversion failed: %w", what, p.error());
    c.PriceC = p->Price;
    c.AmountC = Times(c.Amount, p->Price);
    c.ConvertedBy = std::string(kByRoute);
    c.Route = std::move(p->Hops);
    return {};
  };
  if (auto err = fee(t.Fee, "fee")) return err;
  return fee(t.QuoteFee, "quote fee");
}

global::Error ConvertTransfer(const context::Context& ctx, const db::DB& h, std::uint64_t uid, types::Transfer& t,
                              std::string_view target, std::string_view source) {
  if (t.Asset == target) {
    t.PriceC = One();
    t.ValueC = t.Amount;
    t.PriceConvertedBy = std::string(kByDirect);
    t.PriceRoute.clear();
  } else if (!t.Asset.empty() && !t.Amount.IsZero()) {
    auto p = LookupPrice(ctx, h, uid, t.Asset, target, t.AssetAddress, t.Ts, source);
    if (!p.ok()) return global::Errorf("asset price conversion failed: %w", p.error());
    t.PriceC = p->Price;
    t.ValueC = Times(t.Amount, p->Price);
    t.PriceConvertedBy = std::string(kByRoute);
    t.PriceRoute = std::move(p->Hops);
  }
  if (t.FeeCurrency.empty() || t.Fee.IsZero()) return {};
  if (t.FeeCurrency == target) {
    t.FeeC = t.Fee;
    t.FeePriceC = One();
    t.FeeConvertedBy = std::string(kByDirect);
    t.FeeRoute.clear();
  } else if (t.FeeCurrency == t.Asset && !t.PriceC.IsZero()) {
    t.FeePriceC = t.PriceC;
    t.FeeC = Times(t.Fee, t.PriceC);
    t.FeeConvertedBy = t.PriceConvertedBy;
    t.FeeRoute = t.PriceRoute;
  } else {
    auto p = LookupPrice(ctx, h, uid, t.FeeCurrency, target, t.FeeCurrencyAddress, t.Ts, source);
    if (!p.ok()) return global::Errorf("fee conversion failed: %w", p.error());
    t.FeePriceC = p->Price;
    t.FeeC = Times(t.Fee, p->Price);
    t.FeeConvertedBy = std::string(kByRoute);
    t.FeeRoute = std::move(p->Hops);
  }
  return {};
}

namespace {

// A hop list as its column holds it: JSON, or NULL for none.
db::Value RouteColumn(const std::vector<RouteHop>& hops) {
  if (hops.empty()) return nullptr;
  return rec::ToJSON(hops);
}

global::Error Saved(global::Result<std::int64_t> r) { return r.ok() ? global::Error{} : r.error(); }

}  // namespace

global::Error SaveConversion(const db::DB& h, const types::Trade& t) {
  return Saved(h.Exec(
      "UPDATE taxes_trade SET price_c = ?, price_converted_by = ?, price_route = ?, quote_price_c = ?, "
      "quote_price_converted_by = ?, quote_price_route = ?, value_c = ?, fee_amount_c = ?, fee_price_c = ?, "
      "fee_converted_by = ?, fee_route = ?, quote_fee_amount_c = ?, quote_fee_price_c = ?, "
      "quote_fee_converted_by = ?, quote_fee_route = ?, status = ?, conversion_error = ?, updated = ? "
      "WHERE id = ? AND user_id = ?",
      {t.PriceC, t.PriceConvertedBy, RouteColumn(t.PriceRoute), t.QuotePriceC, t.QuotePriceConvertedBy,
       RouteColumn(t.QuotePriceRoute), t.ValueC, t.Fee.AmountC, t.Fee.PriceC, t.Fee.ConvertedBy,
       RouteColumn(t.Fee.Route), t.QuoteFee.AmountC, t.QuoteFee.PriceC, t.QuoteFee.ConvertedBy,
       RouteColumn(t.QuoteFee.Route), t.Status, t.ConversionError, t.Updated, t.ID, t.UserID}));
}

global::Error SaveConversion(const db::DB& h, const types::Transfer& t) {
  return Saved(h.Exec(
      "UPDATE taxes_transfer SET price_c = ?, price_converted_by = ?, price_route = ?, value_c = ?, fee_c = ?, "
      "fee_price_c = ?, fee_converted_by = ?, fee_route = ?, status = ?, conversion_error = ?, updated = ? "
      "WHERE id = ? AND user_id = ?",
      {t.PriceC, t.PriceConvertedBy, RouteColumn(t.PriceRoute), t.ValueC, t.FeeC, t.FeePriceC, t.FeeConvertedBy,
       RouteColumn(t.FeeRoute), t.Status, t.ConversionError, t.Updated, t.ID, t.UserID}));
}

namespace {

template <class R>
void SaveBatch(const db::DB& h, std::span<const R> records, const SaveFailure& failed) {
  if (records.empty()) return;
  global::Error err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (const R& r : records) {
      if (auto e = SaveConversion(tx, r)) return e;
    }
    return {};
  });
  if (!err) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto e = SaveConversion(h, records[i])) failed(i, e);
  }
}

}  // namespace

void SaveConversions(const db::DB& h, std::span<const types::Trade> records, const SaveFailure& failed) {
  SaveBatch(h, records, failed);
}
void SaveConversions(const db::DB& h, std::span<const types::Transfer> records, const SaveFailure& failed) {
  SaveBatch(h, records, failed);
}

}  // namespace taxes
