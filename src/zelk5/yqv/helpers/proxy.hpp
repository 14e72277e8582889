#pragma once
// The two ties between the strategy and the market proxy: the symbol under
// which the proxy records a trigger's market, and the user's market-proxy
// data-source connection.

#include <cstdint>
#include <string>

#include "global/error.hpp"
#include "plugin_common/trading/market.hpp"

namespace zelk5::yqv::helpers {

/// "YQV_<account>_<assetType>:<symbol>[@<address>]" with every "/", ":" and
/// "@" of the market part replaced by "_" (account 7, spot BTC/USDT:
/// YQV_7_spot_BTC_USDT); for account 0 or a market without an asset type the
/// older form "ORDERLY_<symbol>" (symbol trimmed).
std::string YqvProxySymbol(std::uint64_t account_id, const plugin_common::trading::Market& m);
/// "ORDERLY_" and the symbol without surrounding white space.
std::string LegacyYqvProxySymbol(const std::string& symbol);

/// The ID of the user's built-in market-proxy connection (service
/// "market_proxy", no plugin, category "cex"); 0 when there is none.
::global::Result<std::uint64_t> GetMarketProxyConnID(std::uint64_t user_id);

}  // namespace zelk5::yqv::helpers
