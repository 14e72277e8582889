#pragma once
// The market proxy app: one candle recorder for the whole server. It keeps
// the proxy configurations of all users in the main database's table
// "market_proxy_config", records every enabled one through the engine into
// its DuckDB store, serves the candles as the built-in data source
// "market_proxy", and cleans old candles up every night at 02:00 UTC
// (task "market-proxy-cleanup").
//
// Enabling the app for a user starts that user's enabled configurations and
// gives the user a "market_proxy" connection; disabling it stops only that
// user's proxies and removes the connection. The app counts as enabled while
// any user has it enabled.
//
// The store and engine are made by `Setup` (or `Open` in tests) and live
// until the app ends. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "appcore/app.hpp"
#include "appcore/market_proxy.hpp"
#include "apps/market_proxy/engine.hpp"
#include "apps/market_proxy/storage.hpp"
#include "clk/clock.hpp"
#include "global/logging.hpp"

namespace conf {
class Config;
}
namespace scheduler {
class Scheduler;
}

namespace market_proxy {

inline constexpr std::string_view kCleanupTaskID = "market-proxy-cleanup";
inline constexpr std::string_view kConfigUpdatedEvent = "market-proxy-config-updated";

/// How the app is built; the defaults are the server's.
struct AppOptions {
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
  /// Where the cleanup task goes; null: scheduler::Main().
  scheduler::Scheduler* scheduler = nullptr;
  /// Makes the candle store in the app's data directory; null: NewStorage.
  std::function<std::unique_ptr<Storage>(const std::string& data_dir)> make_store;
  /// Receives the engine's and the routes' browser events; null: the room "admin".
  std::function<void(std::string_view event, const json::Value& data)> broadcast;
  /// Whether any user has the app enabled; null: the app_states table.
  std::function<bool()> any_user_enabled;
};

class Routes;
class ExtAPI;

class MarketProxy : public apps::App, public apps::MarketProxyApp {
 public:
  explicit MarketProxy(AppOptions options = {});
  ~MarketProxy() override;

  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "market_proxy"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override { return "terminal"; }
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t user_id) override;
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Proxies and aggregates OHLCV data from various sources."; }
  std::string Icon() const override { return "market-proxy"; }
  std::string Name() const override { return "Market Proxy"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  // MarketProxyApp
  global::Error DeleteProxyConfig(std::uint64_t user_id, const std::string& symbol) override;
  std::pair<ProxyProgress, bool> ProxyConfigProgress(std::uint64_t user_id, const std::string& symbol) override;
  std::pair<ProxyState, bool> ProxyConfigState(std::uint64_t user_id, const std::string& symbol) override;
  global::Error UpsertProxyConfig(std::uint64_t user_id, const Config& config) override;
  global::Error WaitForReadyState(const context::Context& ctx, std::uint64_t user_id,
                                  const std::string& symbol) override;
  global::Result<std::vector<plugin_common::trading::Market>> OwnProxyMarkets(std::uint64_t user_id) override;
  global::Result<std::vector<plugin_common::trading::OHLCVRecord>> ReadOwnCandles(
      std::uint64_t user_id, const std::string& symbol, const std::string& timeframe, std::int64_t limit) override;

  /// The table, the data directory, the store and the started engine: the
  /// part of Setup that needs no server (tests call it alone).
  global::Error Open();
  /// The built-in source "market_proxy" with the data-source manager.
  global::Error RegisterDataSource();
  /// The nightly cleanup's callback and task.
  void SetupRetention();
  /// One cleanup run: old candles of every enabled configuration with
  /// retention on.
  global::Error RunCleanup();

  /// The history request and the candle stream on the external API gateway.
  global::Error RegisterExtAPI();

  bool Enabled() const;
  /// Null before Open.
  Engine* GetEngine() const { return engine_.get(); }
  Storage* Store() const { return store_.get(); }
  const std::string& DataDir() const { return data_dir_; }
  const logging::Logger& Log() const { return log_; }
  void Broadcast(std::string_view event, const json::Value& data) const;

 private:
  global::Time Now() const;

  AppOptions options_;
  const clk::Clock& clock_;
  logging::Logger log_;
  conf::Config* settings_ = nullptr;
  std::string data_dir_;
  std::unique_ptr<Storage> store_;
  std::unique_ptr<Engine> engine_;  // ends before the store
  std::unique_ptr<Routes> routes_;
  std::shared_ptr<ExtAPI> ext_;
  bool enabled_ = false;
  mutable std::shared_mutex mu_;
};

/// Backfill progress of `config` from the store's statistics `meta` at `now`.
ProxyProgress ComputeProgress(const Config& config, const global::Result<MarketMetadata>& meta,
                              const global::Time& now);

}  // namespace market_proxy
