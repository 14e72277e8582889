#pragma once
// Connections served by installed WebAssembly plugins: exchanges ("cex"),
// decentralised exchanges ("dex"), file candle sources ("file") and chain
// RPC providers ("chain").
//
// Start-up files the four recipes and builds the data sources' plugin
// manager; the manager's plugin factory then turns a connection into a live
// source:
//
//   datasrc::plugin::Install();   // before datasrc::Init (server parts)
//   ...
//   auto src = NewPluginDataSource(ctx, conn, safe, ws, limiter, &cache);
//   core::Response r = (*src)->HandleCommand(ctx, {.Name = "getOHLCV", .Params = ...});
//
// Every command of such a source is checked first (order commands against
// the venue's declared capabilities, market-data commands of exchanges
// against their parameter records), then read from the response cache, then
// held to the plugin's declared per-command rate rules, and only then sent to
// the plugin. The decrypted configuration goes to the plugin's `init` and
// nowhere else.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "context/context.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/core/datasource.hpp"
#include "datasrc/ratelimit/ratelimit.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "kvcache/cache.hpp"
#include "plugin_common/datasrc/exchange/capabilities.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/types/recipe.hpp"

namespace datasrc::plugin {

/// The purpose the data-source manager asks its plugin instances for.
inline constexpr const char* kPurpose = "datasrc";

// ---- recipes and the plugin manager ----

/// Files the recipes of "cex", "dex", "file" and "chain" for `app_id` in the
/// process-wide registry; a second call fails with "failed to register
/// global CEX recipe: %w" and files nothing.
global::Error RegisterGlobalExchangeRecipes(const std::string& app_id);

/// The host functions of an exchange plugin (log_record, time_now,
/// http_request). Outside metadata calls the context must carry the
/// "wsManager" dependency ("CEX/DEX plugins require 'wsManager'
/// dependency").
global::Result<std::vector<pluginmgr::HostFunction>> ExchangeHostFunctions(const pluginmgr::types::RecipeContext& rc,
                                                                           const pluginmgr::types::PluginInfo& record);
/// The same for file and chain plugins, which need no dependency.
global::Result<std::vector<pluginmgr::HostFunction>> FileChainHostFunctions(
    const pluginmgr::types::RecipeContext& rc, const pluginmgr::types::PluginInfo& record);

/// The four categories' specs, in order.
std::vector<pluginmgr::PluginSpec> PluginSpecs();

/// The data sources' plugin manager for app "datasrc" with `settings`.
std::shared_ptr<pluginmgr::AppPluginManager> SetupPluginMgr(conf::Config& settings);

/// Fills the data-source manager's start-up slots: the recipes, the plugin
/// manager with its routes, the plugin factory and the field look-ups.
void Install();

struct State;
/// Installs a fresh state of the plugin slots (no dump watcher, no recipes
/// filed yet) for the owner's lifetime; ending it stops the watcher, which
/// holds the settings of the Services it was started under.
global::Installed<State> InstallState();

// ---- the plugin-backed source ----

/// What the rate rules and the plugin host ask of a connection.
class DatasrcIdentityProvider final : public pluginmgr::instance::IdentityProvider {
 public:
  explicit DatasrcIdentityProvider(std::shared_ptr<const core::Connection> conn) : conn_(std::move(conn)) {}
  /// "connection_id", "user_id" (decimal), "service", "category",
  /// "plugin_id" ("" without one); any other key the configuration value
  /// (text unchanged, other values in the cache key's form: 5, 0.25, 1e+06,
  /// true), "" when absent.
  std::string Get(std::string_view key) const override;
  /// The fixed keys ("plugin_id" only with one), then every configuration
  /// entry, which wins over a fixed key of the same name.
  std::map<std::string, std::string> GetAll() const override;

 private:
  std::shared_ptr<const core::Connection> conn_;
};

/// "plugin_<plugin ID>", else "conn_<connection ID>": every connection of
/// one plugin shares the limiter's service name.
std::string PluginNameFromConnection(const core::Connection& conn);

/// The fields of export "get_configuration_fields" (none without it):
/// "failed to call get_configuration_fields: %w", "failed to unmarshal
/// config fields: %w".
global::Result<std::vector<core::ConfigField>> ConfigFieldsFromPlugin(pluginmgr::instance::PluginCaller& plugin);
/// The venue's order capabilities: the legacy set without the export, none
/// for the answer null; "call get_order_capabilities: %w", "parse order
/// capabilities: %w".
global::Result<std::optional<plugin_common::exchange::OrderCapabilities>> OrderCapabilitiesFromPlugin(
    pluginmgr::instance::PluginCaller& plugin);
/// The declared rate rules: none for [], the default rule when the export
/// is missing, fails or answers something unreadable. Never fails.
std::optional<std::vector<ratelimit::CommandRateLimit>> RateLimitsFromPlugin(pluginmgr::instance::PluginCaller& plugin);

/// The check run before every command of the connection.
pluginmgr::instance::CommandValidator CreateCommandValidator(
    std::optional<plugin_common::exchange::OrderCapabilities> caps, std::string category);

/// Builds the live source: the plugin's fields set on `conn` and its sealed
/// values opened, then the instance with its options (stream manager,
/// response cache, validator, init data, connection ID, rate limiting when
/// the plugin has rules), then `init`. On failure the caller still owns
/// `plugin`.
global::Result<core::DataSourcePtr> NewPluginDataSource(const context::Context& c, core::Connection conn,
                                                        std::shared_ptr<pluginmgr::instance::PluginCaller> plugin,
                                                        std::shared_ptr<pluginmgr::instance::WebSocketManager> ws,
                                                        std::shared_ptr<ratelimit::RateLimiter> limiter,
                                                        kvcache::Cache* cache);

}  // namespace datasrc::plugin
