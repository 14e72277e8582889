#include "apps/dashboard/staking_payouts/providers.hpp"

#include <cmath>

#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/staking_payouts/internal/state.hpp"
#include "conf/config.hpp"
#include "global/json.hpp"
#include "global/format.hpp"

namespace dashboard::staking {

using internal::Log;

const global::Error ErrNoPriceData = global::Error::New("no price data available at this granularity");

global::Installed<State> InstallState() { return global::Install<State>(); }
State& CurrentState() { return global::SlotOf<State>().Get(); }

ProviderRegistry& ChainProviders() { return CurrentState().chains; }
PriceRegistry& PriceProviders() { return CurrentState().prices; }

global::Result<ResolvedPrice> ResolvePrice(const context::Context& c, PriceProvider& p, const std::string& base,
                                           const std::string& quote, const global::Time& t) {
  for (std::int64_t g : kGranularities) {
    auto price = p.FetchPriceAt(c, base, quote, t, g);
    if (price.ok()) return ResolvedPrice{.price = *price, .granularity_s = g};
    if (price.error().Is(ErrNoPriceData)) continue;
    Log().Warnf("Price fetch error at granularity %d for %s-%s: %v", g, base, quote, price.error());
  }
  return global::Errorf("no price data found across all granularities for %s-%s at %v", base, quote, t);
}

CoinbasePriceProvider::CoinbasePriceProvider(std::string base_url, ratelimit::Client client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

namespace {

// Candle rows as the exchange sends them: [time, low, high, open, close,
// volume]. Every element must be a number (null reads as 0).
global::Result<std::vector<std::vector<double>>> DecodeCandles(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) return global::Errorf("candles: expected an array, got %s", parsed->type_name());
  std::vector<std::vector<double>> rows;
  for (const auto& row : *parsed) {
    if (row.is_null()) {
      rows.emplace_back();
      continue;
    }
    if (!row.is_array()) return global::Errorf("candles: expected a row array, got %s", row.type_name());
    std::vector<double>& out = rows.emplace_back();
    for (const auto& v : row) {
      if (v.is_null()) {
        out.push_back(0);
      } else if (v.is_number()) {
        out.push_back(v.get<double>());
      } else {
        return global::Errorf("candles: expected a number, got %s", v.type_name());
      }
    }
  }
  return rows;
}

}  // namespace

global::Result<decimal::Decimal> CoinbasePriceProvider::FetchPriceAt(const context::Context& c,
                                                                     const std::string& base,
                                                                     const std::string& quote, const global::Time& t,
                                                                     std::int64_t g) {
  if (g <= 0) return global::Errorf("invalid granularity %d", g);
  // Buckets counted from the Unix epoch line up with UTC minutes, hours and days.
  std::int64_t sec = t.Unix();
  std::int64_t bucket = sec - ((sec % g) + g) % g;
  const std::string key = global::Sprintf("%s-%s-%d-%d", base, quote, g, bucket);
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  const std::string start = global::Time::FromUnix(bucket - g).UTC().Format(global::kRFC3339);
  const std::string end = global::Time::FromUnix(bucket + 3 * g).UTC().Format(global::kRFC3339);
  const std::string url = global::Sprintf("%s/products/%s-%s/candles?granularity=%d&start=%s&end=%s", base_url_,
                                          base, quote, g, start, end);
  auto res = client_.Do(c, {.method = "GET", .url = url});
  if (!res.ok()) return res.error();
  if (res->status_code == 404) return ErrNoPriceData;
  if (res->status_code != 200) {
    return global::Errorf("coinbase API returned %d: %s", res->status_code, res->body);
  }
  auto rows = DecodeCandles(res->body);
  if (!rows.ok()) return global::Errorf("failed to decode coinbase candles: %w", rows.error());
  for (const auto& row : *rows) {
    if (row.size() < 5) continue;
    if (!std::isfinite(row[0]) || std::trunc(row[0]) != static_cast<double>(bucket)) continue;
    auto price = decimal::Decimal::FromDoubleShortest(row[4]);
    if (!price.ok()) return global::Errorf("failed to decode coinbase candles: %w", price.error());
    std::lock_guard lk(mu_);
    cache_[key] = *price;
    return *price;
  }
  return ErrNoPriceData;
}

std::unique_ptr<PriceProvider> NewCoinbasePriceProvider() {
  std::string base_url;
  if (conf::Config* cfg = conf::Find(kSettingsAppID)) base_url = cfg->GetString(0, kCoinbaseBaseURL.name, "");
  if (base_url.empty()) base_url = std::string(kCoinbaseBaseURL.fallback);
  return std::make_unique<CoinbasePriceProvider>(
      std::move(base_url), ratelimit::HTTPClient("staking/coinbase", std::chrono::seconds(15)));
}

}  // namespace dashboard::staking
