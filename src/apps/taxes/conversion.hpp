#pragma once
// Values in the user's cost-basis currency: a currency is priced at a
// moment by walking the shortest chain of the user's price routes, each
// hop priced by a one-minute candle of its connection's market. Every
// candle price used is kept in the shared cache table taxes_price_point,
// which is read before any request is made.
//
//   auto p = taxes::LookupPrice(ctx, store, uid, "ETH", "EUR", "", when, "open");
//   if (p.ok()) value = amount * p->Price;   // p->Hops: the chain walked

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace taxes {

/// The "convertedBy" labels.
inline constexpr std::string_view kByDirect = "direct";
inline constexpr std::string_view kByRoute = "route";
inline constexpr std::string_view kByTradePrice = "trade-price";
inline constexpr std::string_view kByManual = "manual";

/// How many chains a lookup tries, each without the routes that failed
/// before it.
inline constexpr int kPriceAttempts = 5;

struct PriceLookup {
  types::Decimal Price;
  std::vector<types::RouteHop> Hops;
};

/// The pairs of `hops` in path order, joined by " → ".
std::string HopPairs(const std::vector<types::RouteHop>& hops);

/// The outcome of walking one chain: the price, or the error and, when one
/// hop is to blame, its route (0: none).
struct PathWalk {
  types::Decimal Price;
  std::uint64_t FailedRoute = 0;
  global::Error Err;
};

/// The price of one `from` in `to` at `t` over the routes of `uid` on
/// connections `uid` owns: up to kPriceAttempts chains, each failing route
/// left out of the next. "**All routes failed for F → T**" with one
/// numbered line per failed chain, or "no price route found from F to T".
/// `source` "close" takes candle closes, anything else opens.
global::Result<PriceLookup> LookupPrice(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                        std::string_view from, std::string_view to, std::string_view address,
                                        const global::Time& t, std::string_view source);

/// The product of the hop prices of `hops` for the minute `minute` (Unix
/// milliseconds) of `t`: each from the cache, else from the last candle of
/// the first of seven windows (5 minutes to 6 hours before the minute) that
/// has one, asked of the hop's connection on behalf of `uid`. An inverted
/// hop takes the reciprocal, to 16 fractional digits.
PathWalk WalkPricePath(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                       const std::vector<types::RouteHop>& hops, std::int64_t minute, const global::Time& t,
                       std::string_view source);

/// Fills the converted fields of a trade (quote price, price, value and
/// both fees) in `target`; the record is not saved.
global::Error ConvertTrade(const context::Context& ctx, const db::DB& h, std::uint64_t uid, types::Trade& t,
                           std::string_view target, std::string_view source);
/// The same for a transfer (asset price, value and fee).
global::Error ConvertTransfer(const context::Context& ctx, const db::DB& h, std::uint64_t uid, types::Transfer& t,
                              std::string_view target, std::string_view source);

/// Stores what a conversion wrote into a record (its converted fields,
/// routes, status and error) and its update time, in one statement.
global::Error SaveConversion(const db::DB& h, const types::Trade& t);
global::Error SaveConversion(const db::DB& h, const types::Transfer& t);

/// How many converted records the conversion job stores per transaction.
inline constexpr std::size_t kConversionSaveBatch = 256;
/// Stores the conversions of `records` in one transaction; when that fails,
/// each on its own, so a record that cannot be written costs only itself.
/// `failed` hears of each record that was not saved.
using SaveFailure = std::function<void(std::size_t index, const global::Error& err)>;
void SaveConversions(const db::DB& h, std::span<const types::Trade> records, const SaveFailure& failed);
void SaveConversions(const db::DB& h, std::span<const types::Transfer> records, const SaveFailure& failed);

}  // namespace taxes
