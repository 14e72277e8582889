#include "markets/markets.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/logging.hpp"
#include "markets/internal/log.hpp"
#include "httpclient/client.hpp"
#include "markets/internal/coinbase.hpp"
#include "markets/keys.hpp"

namespace markets {

namespace trading = plugin_common::trading;

void Market::Describe(rec::Record<Market>& r) {
  r.Name("markets.Market").Table("markets");
  r.Field("ID", &Market::ID).Json("id").PrimaryKey();
  r.Field("UserID", &Market::UserID).Json("userId").Index();
  r.Field("Exchange", &Market::Exchange).Json("exchange").Rules("required");
  r.Field("Category", &Market::Category).Json("category").Rules("required");
  r.Field("Market", &Market::Instrument).Embedded();
}

void MarketData::Describe(rec::Record<MarketData>& r) {
  r.Name("markets.MarketData");
  r.Field("Markets", &MarketData::Markets).Json("markets");
  r.Field("Categories", &MarketData::Categories).Json("categories");
  r.Field("Exchanges", &MarketData::Exchanges).Json("exchanges");
}

namespace internal {

void CoinbaseProduct::Describe(rec::Record<CoinbaseProduct>& r) {
  r.Name("markets.coinbaseProduct");
  r.Field("ID", &CoinbaseProduct::ID).Json("id");
  r.Field("BaseCurrency", &CoinbaseProduct::BaseCurrency).Json("base_currency");
  r.Field("QuoteCurrency", &CoinbaseProduct::QuoteCurrency).Json("quote_currency");
  r.Field("QuoteIncrement", &CoinbaseProduct::QuoteIncrement).Json("quote_increment");
  r.Field("BaseIncrement", &CoinbaseProduct::BaseIncrement).Json("base_increment");
  r.Field("DisplayName", &CoinbaseProduct::DisplayName).Json("display_name");
  r.Field("MinMarketFunds", &CoinbaseProduct::MinMarketFunds).Json("min_market_funds");
  r.Field("MarginEnabled", &CoinbaseProduct::MarginEnabled).Json("margin_enabled");
  r.Field("PostOnly", &CoinbaseProduct::PostOnly).Json("post_only");
  r.Field("LimitOnly", &CoinbaseProduct::LimitOnly).Json("limit_only");
  r.Field("CancelOnly", &CoinbaseProduct::CancelOnly).Json("cancel_only");
  r.Field("Status", &CoinbaseProduct::Status).Json("status");
  r.Field("StatusMessage", &CoinbaseProduct::StatusMessage).Json("status_message");
  r.Field("TradingDisabled", &CoinbaseProduct::TradingDisabled).Json("trading_disabled");
  r.Field("FxStablecoin", &CoinbaseProduct::FxStablecoin).Json("fx_stablecoin");
  r.Field("MaxSlippagePercentage", &CoinbaseProduct::MaxSlippagePercentage).Json("max_slippage_percentage");
  r.Field("AuctionMode", &CoinbaseProduct::AuctionMode).Json("auction_mode");
  r.Field("HighBidLimitPercentage", &CoinbaseProduct::HighBidLimitPercentage).Json("high_bid_limit_percentage");
}

std::int64_t CountDecimalPlaces(std::string_view text) {
  const auto point = text.find('.');
  if (point == std::string_view::npos) return 0;
  return static_cast<std::int64_t>(text.size() - point - 1);
}

trading::Market ParseCoinbaseProductToMarketInfo(const CoinbaseProduct& p) {
  trading::Market m;
  m.Label = p.DisplayName;
  m.Symbol = p.ID;
  m.Base = p.BaseCurrency;
  m.Quote = p.QuoteCurrency;
  m.AssetType = trading::AssetType(trading::kAssetSpot);
  m.PriceTick = p.QuoteIncrement;
  m.QuantityTick = p.BaseIncrement;
  m.MinNotional = p.MinMarketFunds;
  if (p.Status == "online" && !p.TradingDisabled) {
    m.Status = "TRADING";
  } else {
    m.Status = p.Status;
    std::transform(m.Status.begin(), m.Status.end(), m.Status.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  }
  m.PricePrecision = p.QuoteIncrement.empty() ? 0 : CountDecimalPlaces(p.QuoteIncrement);
  m.QuantityPrecision = p.BaseIncrement.empty() ? 0 : CountDecimalPlaces(p.BaseIncrement);
  return m;
}

}  // namespace internal

namespace {


// The venue answers requests without a User-Agent with an error.
constexpr std::string_view kUserAgent = "terminal-markets/1";

}  // namespace

void CreateDefaultMarkets(const db::DB& h, std::uint64_t user_id, const InitOptions& options) {
  auto count = h.Count<Market>("user_id = ?", {user_id});
  if (!count.ok()) {
    Log().Errorf("Failed to count markets: %v", count.error());
    return;
  }
  if (*count > 0) return;  // seeding never adds to a list the user has

  std::vector<std::string> initial;
  if (auto err = rec::FromJSON(kInitialMarkets, initial)) {
    Log().Errorf("Failed to parse initial markets data: %v", err);
    return;
  }

  // A client of its own: the outbound limiter neither counts nor pauses it.
  httpclient::StdHTTPClient client(
      {.timeout = options.fetch_timeout, .max_response_bytes = options.max_product_list_bytes});
  httpclient::HTTPRequest request;
  request.url = httpclient::ResolveURL(options.products_base_url, "/products");
  request.headers.Set("User-Agent", std::string(kUserAgent));
  // The status is not looked at: whatever is not a product list fails to
  // decode below.
  auto response = client.Send(std::move(request));
  if (!response.ok()) {
    Log().Errorf("Failed to fetch coinbase markets: %v", response.error());
    return;
  }

  std::vector<internal::CoinbaseProduct> products;
  if (auto err = rec::FromJSON(response->body, products)) {
    Log().Errorf("Failed to decode coinbase markets: %v", err);
    return;
  }

  const std::unordered_set<std::string> wanted(initial.begin(), initial.end());
  std::vector<Market> rows;
  for (const auto& p : products) {
    if (!wanted.contains(p.ID)) continue;
    rows.push_back({.UserID = user_id,
                    .Exchange = "coinbase",
                    .Category = "spot",
                    .Instrument = internal::ParseCoinbaseProductToMarketInfo(p)});
  }
  if (rows.empty()) return;
  if (auto err = h.InsertMany(rows)) {
    Log().Errorf("Failed to create initial markets: %v", err);
    return;
  }
  Log().Infof("Added %d initial markets", static_cast<int>(rows.size()));
}

void ResetMarkets(const db::DB& h, std::uint64_t user_id, const InitOptions& options) {
  auto deleted = h.DeleteWhere<Market>("user_id = ?", {user_id});
  if (!deleted.ok()) {
    Log().Errorf("Failed to delete markets: %v", deleted.error());
    return;
  }
  CreateDefaultMarkets(h, user_id, options);
}

global::Result<MarketData> LoadMarketData(const db::DB& h, std::uint64_t user_id) {
  auto rows = h.Find<Market>("user_id = ?", {user_id}, {.order = R"("category", "label", "exchange")"});
  if (!rows.ok()) return rows.error();
  MarketData out;
  out.Markets = std::move(rows).value();
  for (const auto& m : out.Markets) {
    if (std::find(out.Categories.begin(), out.Categories.end(), m.Category) == out.Categories.end()) {
      out.Categories.push_back(m.Category);
    }
    if (std::find(out.Exchanges.begin(), out.Exchanges.end(), m.Exchange) == out.Exchanges.end()) {
      out.Exchanges.push_back(m.Exchange);
    }
  }
  return out;
}

void Init(const InitOptions& options) {
  db::EnsureTable<Market>();
  auto& bus = events::Default();
  // Both run on the publisher's thread: seeding inside the sign-up request,
  // the reset inside the settings save; either may wait for the fetch.
  bus.Subscribe<events::UserRegistered>(
      [options](const events::UserRegistered& e) {
        // A reset asked for by its user fetches either way.
        if (options.seed_enabled && !options.seed_enabled()) return;
        CreateDefaultMarkets(db::MainDB(), e.UserID, options);
      });
  bus.Subscribe<events::SettingChanged>([options](const events::SettingChanged& e) {
    // Any stored change of the button resets; the value is not consulted.
    // The setting exists per user only, so a change without one is no reset.
    if (e.Key != conf::CoreFullKey(kResetMarkets.name) || e.User.ID == 0) return;
    ResetMarkets(db::MainDB(), e.User.ID, options);
  });
}

}  // namespace markets
