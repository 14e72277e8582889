// Price routes found for the user: the currencies of records that have no
// chain to the cost-basis currency, route proposals read from the markets
// the user's connections offer, the auto-resolve job that stores them and
// the check that runs after an import.

#include <algorithm>
#include <map>
#include <set>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/jobs.hpp"
#include "apps/taxes/price_path.hpp"
#include "apps/taxes/settings.hpp"
#include "apps/taxes/suggestions.hpp"
#include "apps/taxes/taxes.hpp"
#include "codec/uuid.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::Log;

// Iterated in this order when a source is asked market by market.
constexpr std::string_view kStablecoins[] = {"USDT", "USDC", "BUSD", "DAI", "TUSD"};
constexpr std::string_view kMajors[] = {"SOL", "ETH", "BNB", "BTC"};


template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view code) {
  return std::find(std::begin(set), std::end(set), code) != std::end(set);
}

bool IsSpot(const MarketResult& m) {
  const std::string t = UpperCode(m.AssetType);
  return t.empty() || t == "SPOT";
}

MarketResult ReadMarket(const json::Value& j) {
  return {.Symbol = json::StringOr(j, "symbol"),
          .Base = json::StringOr(j, "base"),
          .Quote = json::StringOr(j, "quote"),
          .AssetType = json::StringOr(j, "assetType"),
          .Address = json::StringOr(j, "address")};
}

bool Offers(const datasrc::core::Connection& c, std::string_view feature) {
  return std::find(c.Features.begin(), c.Features.end(), feature) != c.Features.end();
}

std::string Symbols(const std::vector<types::MissingCurrency>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ", ";
    out += m.Symbol;
  }
  return out;
}

std::string Target(std::uint64_t uid) {
  std::string t = conf::Instance(kAppID).Get(uid, kCostBasisCurrency);
  return UpperCode(t.empty() ? "EUR" : t);
}

std::vector<types::PriceRoute> RoutesOf(const db::DB& h, std::uint64_t uid) {
  auto routes = h.Find<types::PriceRoute>("user_id = ?", {uid}, {.order = std::string(kPriceRouteOrder)});
  return routes.ok() ? std::move(*routes) : std::vector<types::PriceRoute>{};
}

void SendRoutesUpdated(std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kPriceRoutesUpdated)}.Send();
}

// Stores the suggestions at the end of the user's order; a refused insert
// is logged with `warning` and skipped. The number stored.
int SaveSuggestions(const db::DB& h, std::uint64_t uid, const std::vector<types::SuggestedRoute>& suggestions,
                    std::string_view warning) {
  int stored = 0;
  for (const types::SuggestedRoute& s : suggestions) {
    auto next = NextRouteSortOrder(h, uid);
    const global::Time now = global::Time::Now();
    types::PriceRoute r{.UserID = uid, .FromCurrency = s.FromCurrency, .ToCurrency = s.ToCurrency,
                        .ConnectionID = s.ConnectionID, .Pair = s.Pair, .Address = s.Address,
                        .SortOrder = next.ok() ? *next : 0, .Created = now, .Updated = now};
    global::Error err = next.ok() ? h.Insert(r) : next.error();
    if (err) {
      Log().Warnf(warning, s.FromCurrency, s.ToCurrency, s.Pair, err);
      continue;
    }
    ++stored;
  }
  return stored;
}

struct MissingBody {
  std::vector<types::MissingCurrency> Currencies;
  static void Describe(rec::Record<MissingBody>& r) {
    r.Field("Currencies", &MissingBody::Currencies).Json("currencies").Rules("max=1000");
  }
};

}  // namespace

std::vector<MarketResult> FetchMarkets(const context::Context& ctx, std::uint64_t uid, std::uint64_t connection_id) {
  auto m = datasrc::Manager();
  if (!m) return {};
  datasrc::Response r = m->RequestFor(ctx, uid, connection_id, {.Name = "getMarkets"});
  if (!r.Result || !r.Error.empty() || !r.Data.is_array()) return {};
  std::vector<MarketResult> out;
  for (const json::Value& j : r.Data) {
    if (j.is_object()) out.push_back(ReadMarket(j));
  }
  return out;
}

MarketResult FetchMarket(const context::Context& ctx, std::uint64_t uid, std::uint64_t connection_id,
                         const std::string& symbol, const std::string& address) {
  auto m = datasrc::Manager();
  if (!m) return {};
  json::Value params = {{"symbol", symbol}, {"assetType", "spot"}};
  if (!address.empty()) params["address"] = address;
  datasrc::Response r = m->RequestFor(ctx, uid, connection_id, {.Name = "getMarket", .Params = params});
  if (!r.Result || !r.Error.empty() || !r.Data.is_object()) return {};
  return ReadMarket(r.Data);
}

global::Result<std::vector<types::MissingCurrency>> FindMissingCurrencies(const db::DB& h, std::uint64_t uid,
                                                                          std::string_view target) {
  static constexpr const char* kCandidates[] = {
      "SELECT DISTINCT quote, quote_address FROM taxes_trade WHERE user_id = ? AND status IN ('imported', 'error')",
      "SELECT DISTINCT fee_currency, fee_currency_address FROM taxes_trade WHERE user_id = ? AND status IN "
      "('imported', 'error') AND fee_currency != ''",
      "SELECT DISTINCT quote_fee_currency, quote_fee_currency_address FROM taxes_trade WHERE user_id = ? AND "
      "status IN ('imported', 'error') AND quote_fee_currency != ''",
      "SELECT DISTINCT fee_currency, fee_currency_address FROM taxes_transfer WHERE user_id = ? AND status IN "
      "('imported', 'error') AND fee_currency != ''",
      "SELECT DISTINCT asset, asset_address FROM taxes_trade WHERE user_id = ? AND status IN ('imported', 'error')",
  };
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const char* sql : kCandidates) {
    auto rows = h.Query(sql, {uid});
    if (!rows.ok()) continue;
    for (const auto& row : rows->rows) candidates.emplace_back(row[0].Text(), row[1].Text());
  }
  auto routes = h.Find<types::PriceRoute>("user_id = ?", {uid}, {.order = std::string(kPriceRouteOrder)});
  if (!routes.ok()) return routes.error();
  const std::string goal = UpperCode(target);
  std::set<std::string> seen{goal};
  std::vector<types::MissingCurrency> out;
  for (const auto& [symbol, address] : candidates) {
    const std::string code = UpperCode(symbol);
    if (code.empty() || !seen.insert(code).second) continue;
    if (!ResolvePricePath(*routes, code, goal, address).Found) out.push_back({.Symbol = code, .Address = address});
  }
  return out;
}

global::Result<std::vector<types::SuggestedRoute>> BuildSuggestedRoutes(
    const context::Context& ctx, std::uint64_t uid, std::string_view target,
    const std::vector<types::PriceRoute>& existing, const std::vector<types::MissingCurrency>& missing_list) {
  auto conns = datasrc::ConnectionsQuery{
      .UserID = uid,
      .Features = datasrc::FeaturesFilter{.AnyOf = {"getMarket", "getMarkets"}, .AllOf = {"getOHLCV"}}}
                   .Execute();
  if (!conns.ok()) {
    return global::Errorf("failed to get connections: %v", global::ToExtError(conns.error(), "").UserMessage);
  }
  const std::string goal = UpperCode(target);
  std::set<std::string> known;
  for (const types::PriceRoute& r : existing) known.insert(r.FromCurrency + "->" + r.ToCurrency);
  // The missing currencies by code, each with its address, in the order
  // they joined.
  std::vector<std::pair<std::string, std::string>> missing;
  auto is_missing = [&](const std::string& code) {
    return std::any_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == code; });
  };
  for (const auto& m : missing_list) {
    const std::string code = UpperCode(m.Symbol);
    if (!is_missing(code)) missing.emplace_back(code, m.Address);
  }
  std::vector<types::SuggestedRoute> out;
  bool grew = false;
  const datasrc::core::Connection* conn = nullptr;
  auto add = [&](const std::string& from, const std::string& to, const MarketResult& m) {
    if (!known.insert(from + "->" + to).second) return;
    out.push_back({.FromCurrency = from, .ToCurrency = to, .ConnectionID = conn->ID, .Pair = m.Symbol,
                   .Address = m.Address, .AssetType = m.AssetType, .Label = conn->Label});
  };
  auto join = [&](const std::string& code) {
    if (is_missing(code)) return;
    missing.emplace_back(code, "");
    grew = true;
  };
  auto targeted = [&](const MarketResult& m) {
    const std::string b = UpperCode(m.Base), q = UpperCode(m.Quote);
    const bool bm = is_missing(b), qm = is_missing(q);
    if (bm) {
      if (q == goal || In(kStablecoins, q)) {
        add(b, q, m);
      } else if (In(kMajors, q)) {
        add(b, q, m);
        join(q);
      }
    }
    if (qm) {
      if (b == goal || In(kStablecoins, b)) {
        add(b, q, m);
      } else if (In(kMajors, b)) {
        add(b, q, m);
        join(b);
      }
    }
    if (bm && qm) add(b, q, m);
  };
  auto broad = [&](const MarketResult& m) {
    const std::string b = UpperCode(m.Base), q = UpperCode(m.Quote);
    if (q == goal || b == goal || In(kStablecoins, q)) add(b, q, m);
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !grew) break;
    grew = false;
    for (const datasrc::core::Connection& c : *conns) {
      if (auto err = ctx.Err()) return err;
      conn = &c;
      if (Offers(c, "getMarkets")) {
        for (const MarketResult& m : FetchMarkets(ctx, uid, c.ID)) {
          if (!IsSpot(m)) continue;
          if (missing.empty()) broad(m);
          else targeted(m);
        }
      } else if (Offers(c, "getMarket") && !missing.empty()) {
        std::vector<std::string> quotes{goal};
        for (std::string_view s : kStablecoins) quotes.emplace_back(s);
        for (std::string_view s : kMajors) quotes.emplace_back(s);
        const auto snapshot = missing;
        for (const auto& [code, address] : snapshot) {
          if (!address.empty()) {
            MarketResult m = FetchMarket(ctx, uid, c.ID, code, address);
            if (!m.Symbol.empty() && IsSpot(m)) targeted(m);
            continue;
          }
          for (const std::string& q : quotes) {
            if (q == code) continue;
            MarketResult m = FetchMarket(ctx, uid, c.ID, code + "/" + q, "");
            if (!m.Symbol.empty() && IsSpot(m)) targeted(m);
          }
        }
      }
    }
  }
  return out;
}

void TaxesApp::GetMissingRoutes(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto missing = FindMissingCurrencies(store_.WithContext(c.Context()), uid, Target(uid));
  if (!missing.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to check missing routes", missing.error());
  }
  if (missing->empty()) return global::ReplyOK(c);
  global::ReplyOK(c, *missing);
}

void TaxesApp::UpdatePriceRoutes(web::Ctx& c) {
  MissingBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto id = codec::NewUUIDv4();
  if (!id.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Could not start route update job", id.error());
  }
  const std::string job = *id;
  auto started = internal::StartCancellableJob(
      bgjobs::New(job, "Finding Price Routes").Icon("taxes").Description("Starting...").Progress(-1));
  if (!started.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Could not start route update job", started.error());
  }
  const bool queued = suggest_pool_->Submit([this, uid, job, jobctx = *started, currencies = body.Currencies] {
    RunAutoResolve(jobctx.ctx, job, uid, currencies);
    jobctx.cancel();
  });
  if (!queued) {
    started->cancel();
    (void)bgjobs::Update(job).Fail("Could not start route update job").Apply();
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Could not start route update job",
                             global::Error::New("route job queue full"));
  }
  global::ReplyOK(c);
}

void TaxesApp::RunAutoResolve(const context::Context& ctx, const std::string& job, std::uint64_t uid,
                              std::vector<types::MissingCurrency> currencies) {
  auto fail = [&](std::string text) {
    (void)bgjobs::Update(job).Fail("%s", text).CleanupDelay(std::chrono::seconds(180)).Apply();
  };
  const std::string target = Target(uid);
  if (!currencies.empty()) {
    for (auto& m : currencies) {
      std::string_view s = m.Symbol;
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      m.Symbol = UpperCode(s);
    }
  } else {
    (void)bgjobs::Update(job).Description("Collecting missing currencies...").Apply();
    auto found = FindMissingCurrencies(store_, uid, target);
    if (!found.ok()) return fail("Failed to collect currencies: " + found.error().Text());
    currencies = std::move(*found);
  }
  if (currencies.empty()) {
    (void)bgjobs::Update(job).Complete("All currencies already have a price route.").Apply();
    return;
  }
  (void)bgjobs::Update(job).Description(global::Sprintf("Scanning data sources for: %s...", Symbols(currencies))).Apply();
  auto suggestions = BuildSuggestedRoutes(ctx, uid, target, RoutesOf(store_, uid), currencies);
  if (ctx.Err()) {
    (void)internal::MarkCancelled(job);
    return;
  }
  if (!suggestions.ok()) return fail("Datasource scan failed: " + suggestions.error().Text());
  (void)bgjobs::Update(job).Description(global::Sprintf("Saving %d route(s)...", suggestions->size())).Apply();
  const int stored = SaveSuggestions(store_, uid, *suggestions, "Failed to save price route %s -> %s (%s): %v");
  if (stored > 0) SendRoutesUpdated(uid);
  auto left = FindMissingCurrencies(store_, uid, target);
  if (!left.ok()) return fail("Failed to re-check currencies: " + left.error().Text());
  if (!left->empty()) {
    (void)bgjobs::Update(job)
        .Complete("Added %d route(s). Still missing: %s. Add them under Price Routes.", stored, Symbols(*left))
        .NeedsAttention(true)
        .CleanupDelay(std::chrono::seconds(10))
        .LazyCleanup(true)
        .Apply();
    return;
  }
  (void)bgjobs::Update(job).Complete("Added %d route(s). All currencies are covered.", stored).Apply();
}

void TaxesApp::RunMissingRouteCheck(std::uint64_t uid) {
  {
    std::lock_guard lk(missing_check_mu_);
    if (!missing_check_in_progress_.insert(uid).second) return;
  }
  struct Release {
    TaxesApp* app;
    std::uint64_t uid;
    ~Release() {
      std::lock_guard lk(app->missing_check_mu_);
      app->missing_check_in_progress_.erase(uid);
    }
  } release{this, uid};
  auto id = codec::NewUUIDv4();
  const std::string job = id.ok() ? *id : std::string();
  if (auto card = bgjobs::New(job, "Price Route Check").Icon("taxes").Description("Checking price routes...").Progress(-1).Start();
      !card.ok()) {
    Log().Warnf("bgjobs: failed to create missing route check job: %v", card.error());
  }
  const std::string target = Target(uid);
  const std::vector<types::PriceRoute> routes = RoutesOf(store_, uid);
  (void)bgjobs::Update(job).Description("Collecting involved currencies...").Apply();
  auto missing = FindMissingCurrencies(store_, uid, target);
  if (!missing.ok()) {
    Log().Errorf("Missing route check: failed to collect currency list: %v", missing.error());
    (void)bgjobs::Update(job).Fail("Price route check failed.").CleanupDelay(std::chrono::seconds(120)).Apply();
    return;
  }
  (void)bgjobs::Update(job).Description("Looking for addable routes...").Apply();
  auto suggestions = BuildSuggestedRoutes(context::Background(), uid, target, routes, *missing);
  if (!suggestions.ok()) {
    Log().Errorf("Missing route check: failed to build suggestions: %v", suggestions.error());
    (void)bgjobs::Update(job).Fail("Price route check failed.").CleanupDelay(std::chrono::seconds(120)).Apply();
    return;
  }
  const int stored = SaveSuggestions(store_, uid, *suggestions, "Failed to auto-add price route %s -> %s (%s): %v");
  if (stored > 0) SendRoutesUpdated(uid);
  (void)bgjobs::Update(job).Description("Checking for remaining gaps...").Apply();
  auto left = FindMissingCurrencies(store_, uid, target);
  if (!left.ok()) {
    Log().Errorf("Missing route check: failed to find missing currencies: %v", left.error());
    (void)bgjobs::Update(job)
        .Fail("Price route check failed: %s", left.error().Text())
        .NeedsAttention(true)
        .LazyCleanup(true)
        .CleanupDelay(std::chrono::seconds(30))
        .Apply();
    return;
  }
  if (!left->empty()) {
    auto done = stored == 0 ? bgjobs::Update(job).Complete(
                                  "No price routes found for: %s. Add them under Price Routes.", Symbols(*left))
                            : bgjobs::Update(job).Complete(
                                  "Added %d route(s). Still missing: %s. Add them under Price Routes.", stored,
                                  Symbols(*left));
    (void)done.NeedsAttention(true).CleanupDelay(std::chrono::seconds(10)).LazyCleanup(true).Apply();
    return;
  }
  if (stored == 0) {
    (void)bgjobs::Update(job).Complete("All price routes are configured.").Apply();
  } else {
    (void)bgjobs::Update(job).Complete("Added %d price route(s). All currencies are covered.", stored).Apply();
  }
}

}  // namespace taxes
