#pragma once
// The shortest chain of a user's price routes from one currency to
// another. A user's routes form an undirected graph of currencies: each
// route may be walked from its base to its quote currency or, inverted,
// back. The search is breadth-first, so the answer has the fewest hops;
// among equally short chains the one met first wins, in the routes' order,
// which the user sets through the routes' sort order.
//
//   auto path = taxes::ResolvePricePath(routes, "ETH", "EUR", "");
//   if (path.Found) for (const auto& hop : *path.Hops) ...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace taxes {

/// The chain from `from` to `to` over `routes`, taken in the given order.
/// Codes compare without regard to letter case. With an `address`, a
/// search that only starts over routes listing that address runs first;
/// when it finds nothing, a search whose first hop may also use routes
/// without an address runs. Found with an empty hop list when both codes
/// are equal; not found with no hop list when no chain exists.
types::ResolvedPath ResolvePricePath(const std::vector<types::PriceRoute>& routes, std::string_view from,
                                     std::string_view to, std::string_view address);

/// ResolvePricePath over the routes of `uid` in their order ("sort_order
/// ASC, id ASC"); "failed to load price routes: %w" when they cannot be read.
global::Result<types::ResolvedPath> ResolvePricePathForUser(const db::DB& h, std::uint64_t uid, std::string_view from,
                                                            std::string_view to, std::string_view address);

/// Whether a first hop leaving from `currency` suits a request for
/// `wanted` at `address`: the codes are equal (ignoring case) and either
/// side has no address, or the route lists the address.
bool CurrencyMatches(std::string_view currency, std::string_view wanted, std::string_view address,
                     const types::PriceRoute& route);
/// Whether both `address` and the route's address are set and one of the
/// route's "|"-separated entries equals `address`, ignoring case.
bool RouteContainsAddress(std::string_view address, const types::PriceRoute& route);

/// `code` with ASCII letters upper-cased: currency codes compare so.
std::string UpperCode(std::string_view code);

/// The sort order a route added now for `uid` gets: one past the largest.
global::Result<std::int64_t> NextRouteSortOrder(const db::DB& h, std::uint64_t uid);

/// The order in which a user's routes are scanned.
inline constexpr std::string_view kPriceRouteOrder = "sort_order ASC, id ASC";

}  // namespace taxes
