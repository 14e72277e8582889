#pragma once
// Which currencies of a user's records have no chain of price routes to
// the cost-basis currency, and which routes the markets of the user's
// connections would add. The routes and jobs that use them are handlers of
// the app (suggestions.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace taxes {

/// One market as a data source describes it.
struct MarketResult {
  std::string Symbol;
  std::string Base;
  std::string Quote;
  std::string AssetType;
  std::string Address;
};

/// The markets of a connection of `uid` ("getMarkets"); none when the
/// request fails or its data is no list of markets.
std::vector<MarketResult> FetchMarkets(const context::Context& ctx, std::uint64_t uid, std::uint64_t connection_id);
/// One spot market ("getMarket" with the symbol and, when given, the
/// address); an empty market when there is none.
MarketResult FetchMarket(const context::Context& ctx, std::uint64_t uid, std::uint64_t connection_id,
                         const std::string& symbol, const std::string& address);

/// The upper-cased codes (with the address of their first row) of the
/// user's imported or failed records that have no chain to `target`:
/// quotes, fee currencies, quote fee currencies, transfer fee currencies
/// and assets, in that order, each code once. Fails only when the routes
/// cannot be read.
global::Result<std::vector<types::MissingCurrency>> FindMissingCurrencies(const db::DB& h, std::uint64_t uid,
                                                                          std::string_view target);

/// Route proposals from the markets of the user's connections that offer
/// candles and a market list or lookup, in at most two passes: for the
/// missing currencies, markets against the target, a stablecoin or a major
/// currency (which then counts as missing too); with none missing, every
/// spot market quoted in the target or a stablecoin, or based on the
/// target. Never a route that exists or was proposed already. Stops with
/// the context's error when `ctx` ends before a connection is scanned.
global::Result<std::vector<types::SuggestedRoute>> BuildSuggestedRoutes(
    const context::Context& ctx, std::uint64_t uid, std::string_view target,
    const std::vector<types::PriceRoute>& existing, const std::vector<types::MissingCurrency>& missing);

}  // namespace taxes
