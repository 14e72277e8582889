#pragma once
// The market proxy app as other apps reach it: the optional contract
// `MarketProxyApp` that the edition's strategy app asks of the object the
// registry returns for the app ID "market_proxy", and the records it
// speaks in. The proxy configuration is keyed by its symbol.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "appcore/market_proxy/config.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "plugin_common/trading/market.hpp"
#include "plugin_common/trading/ohlcv.hpp"

namespace market_proxy {

inline constexpr std::string_view kAppID = "market_proxy";

}  // namespace market_proxy

namespace apps {

/// Implemented by the market proxy app. Callable from any thread.
class MarketProxyApp {
 public:
  virtual ~MarketProxyApp() = default;
  /// Removes the caller's configuration of `symbol`, its proxy and its
  /// candles; a symbol the caller does not own is left alone (success).
  virtual global::Error DeleteProxyConfig(std::uint64_t user_id, const std::string& symbol) = 0;
  /// The progress and whether the configuration exists.
  virtual std::pair<market_proxy::ProxyProgress, bool> ProxyConfigProgress(std::uint64_t user_id,
                                                                           const std::string& symbol) = 0;
  virtual std::pair<market_proxy::ProxyState, bool> ProxyConfigState(std::uint64_t user_id,
                                                                     const std::string& symbol) = 0;
  /// Creates or overwrites the caller's configuration and restarts its proxy.
  /// Refused (code 1018 "Connection not found") unless the caller owns the
  /// configuration's connection.
  virtual global::Error UpsertProxyConfig(std::uint64_t user_id, const market_proxy::Config& config) = 0;
  /// Waits, bounded by `ctx`, until the proxy of `symbol` is ready.
  virtual global::Error WaitForReadyState(const context::Context& ctx, std::uint64_t user_id,
                                          const std::string& symbol) = 0;
  /// The caller's own configurations as markets, in symbol order: each the
  /// recorded instrument with its label set to the proxy's symbol (and its
  /// symbol too when the configuration records none, as for imported
  /// candles). Other users' configurations are never listed.
  virtual global::Result<std::vector<plugin_common::trading::Market>> OwnProxyMarkets(std::uint64_t user_id) = 0;
  /// The newest `limit` (1..1000) stored candles of the caller's own
  /// configuration `symbol` in `timeframe`, oldest first, whether or not a
  /// proxy records for it right now. "market_proxy: no proxy %q of yours"
  /// for a symbol the caller does not own; "invalid timeframe: %v".
  virtual global::Result<std::vector<plugin_common::trading::OHLCVRecord>> ReadOwnCandles(
      std::uint64_t user_id, const std::string& symbol, const std::string& timeframe, std::int64_t limit) = 0;
};

}  // namespace apps
