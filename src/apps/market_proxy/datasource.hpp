#pragma once
// The built-in data source "market_proxy": every proxy of the server as a
// market of an exchange-like source. Any "market_proxy" connection sees
// every proxy, whoever configured it.
//
//   getMarkets, getMarket {"symbol"}, getTimeframes,
//   getOHLCV {"market": {"symbol"}, "timeframe", "startTime", "endTime", "sort", "limit"},
//   ohlcvStream {"market": {"symbol"}, "timeframe"}   -> {"channel", "cancel"}
//
// One-minute candles come from the store as recorded; other timeframes are
// aggregated by the store, and live by the engine's stitchers. While the
// engine runs no proxy every command fails with "market_proxy app is
// currently disabled". A getOHLCV that asks for typed candles gets the
// store's rows as records (`Candles`, the same records its JSON answer
// decodes to), without a JSON list. Thread-safe; holds no state of its own.

#include <string>
#include <vector>

#include "apps/market_proxy/engine.hpp"
#include "datasrc/core/datasource.hpp"

namespace market_proxy {

class ProxyDataSource final : public datasrc::core::DataSource {
 public:
  /// `engine` outlives the source (the app keeps it for the whole run).
  ProxyDataSource(datasrc::core::Connection connection, Engine& engine)
      : connection_(std::move(connection)), engine_(engine) {}

  std::vector<datasrc::core::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override;
  datasrc::core::Response HandleCommand(const context::Context& c, const datasrc::core::Command& cmd) override;
  global::Error Shutdown() override { return {}; }

 private:
  datasrc::core::Response GetOHLCV(const json::Value& params, bool typed);
  datasrc::core::Response OHLCVStream(const json::Value& params);

  datasrc::core::Connection connection_;
  Engine& engine_;
};

}  // namespace market_proxy
