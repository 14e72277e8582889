#pragma once
// The market proxy app as other apps reach it: the optional contract
// `MarketProxyApp` that the edition's strategy app asks of the object the
// registry returns for the app ID "market_proxy", and the records it
// speaks in. The proxy configuration is keyed by its symbol.

#include <cstdint>
#include <string>
#include <utility>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace market_proxy {

inline constexpr std::string_view kAppID = "market_proxy";

/// How far a proxy's candle cache reaches.
struct ProxyProgress {
  double Percent = 0;
  global::Time TargetStart;
  global::Time Oldest;
  global::Time Newest;
  std::int64_t CandleCount = 0;
  static void Describe(rec::Record<ProxyProgress>& r);
};

/// A proxy's running state ("STOPPED" when the configuration or its state
/// is missing).
using ProxyState = std::string;

/// One proxy configuration.
struct Config {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Symbol;
  std::uint64_t ConnectionID = 0;
  std::string Market;
  global::Time StartDate;
  bool RetentionEnabled = false;
  std::int64_t MaxAgeDays = 0;
  global::Time CreatedAt;
  bool Enabled = false;
  ProxyState State;
  static void Describe(rec::Record<Config>& r);
};

}  // namespace market_proxy

namespace apps {

/// Implemented by the market proxy app.
class MarketProxyApp {
 public:
  virtual ~MarketProxyApp() = default;
  virtual global::Error DeleteProxyConfig(std::uint64_t user_id, const std::string& symbol) = 0;
  /// The progress and whether the configuration exists.
  virtual std::pair<market_proxy::ProxyProgress, bool> ProxyConfigProgress(std::uint64_t user_id,
                                                                           const std::string& symbol) = 0;
  virtual std::pair<market_proxy::ProxyState, bool> ProxyConfigState(std::uint64_t user_id,
                                                                     const std::string& symbol) = 0;
  virtual global::Error UpsertProxyConfig(std::uint64_t user_id, const market_proxy::Config& config) = 0;
  /// Waits, bounded by `ctx`, until the proxy of `symbol` is ready.
  virtual global::Error WaitForReadyState(const context::Context& ctx, std::uint64_t user_id,
                                          const std::string& symbol) = 0;
};

}  // namespace apps
