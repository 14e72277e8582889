#pragma once
// The one door through which the program sends a command to a user's
// data-source connection, with the response cache in front of the live
// instances and the per-command limiter every source shares.
//
//   auto r = datasrc::Manager()->Request(ctx, conn_id, {.Name = "getMarkets"});
//   if (!r.Result) ... r.Error ...
//
// Start-up runs `Init` then `InitPluginSystem` (after the routes were
// mounted). Later packages fill the `StartupHooks()` slots before Init:
// the AI built-ins, provider descriptors, settings, the catalogue sync, the
// recipes, the artifact category and the plugin manager.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "datasrc/actor/system.hpp"
#include "datasrc/core/registry.hpp"
#include "datasrc/ratelimit/ratelimit.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "kvcache/cache.hpp"
#include "web/app.hpp"

namespace datasrc {

using core::Command;
using core::ConfigField;
using core::Connection;
using core::Response;

/// The data sources' plugin manager as the manager uses it; filled by the
/// plugin issue. Every member may be empty.
struct PluginSystem {
  /// The fields a plugin declares, by its string ID or by its row ID.
  std::function<global::Result<std::vector<ConfigField>>(const std::string& plugin_id)> ConfigFields;
  std::function<global::Result<std::vector<ConfigField>>(std::uint64_t row_id)> ConfigFieldsByRow;
  /// Builds the plugin-backed source of a connection.
  core::DataSourceFactory Factory;
  /// Mounts the plugin-management routes under the "/datasrc" group.
  std::function<void(web::RouteGroup&)> RegisterRoutes;
  /// Closes every shared WebSocket stream of the plugins.
  std::function<void()> CloseAll;
};

using BuiltinRegistrar = std::function<void(core::Registry&, const std::shared_ptr<ratelimit::RateLimiter>&)>;

/// Slots that later packages fill before start-up; each step runs only
/// when its slot is set. Kept in the installed data-source state: a fresh
/// Services starts with every slot empty.
struct Hooks {
  /// Tables of the AI model catalogue, user models and provider descriptors.
  std::function<global::Error()> ensure_ai_tables;
  /// Register built-in services (the AI and coding-agent services, a test
  /// program's sources), run in the order they were added; each package
  /// appends its own. The rotation command runs them too, on a registry of
  /// its own, so that it knows the fields each built-in seals.
  std::vector<BuiltinRegistrar> register_builtins;
  std::function<global::Error(core::Registry&)> restore_descriptors;
  /// Declares the settings of app "datasrc" (again for each new user).
  std::function<global::Error()> declare_settings;
  std::function<global::Error()> start_dump_auto_off;
  std::function<global::Error()> setup_catalog_sync;
  std::function<global::Error()> register_recipes;
  std::function<global::Error()> register_artifact_category;
  /// Builds the plugin manager; null leaves the plugin system absent.
  std::function<std::shared_ptr<PluginSystem>()> make_plugin_system;
  std::function<global::Error(PluginSystem&)> setup_ws_dump;
};
Hooks& StartupHooks();
/// True the first time `package` asks under the installed data-source
/// state, false after: a package that appends to the lists (registrars,
/// mounts, access checks) does so once per Services however often its
/// start-up runs. Start-up thread only.
bool FirstFill(std::string_view package);
/// Runs every registrar of `StartupHooks().register_builtins` in order.
void RegisterBuiltIns(core::Registry& registry, const std::shared_ptr<ratelimit::RateLimiter>& limiter);

struct ManagerOptions {
  /// The data directory of app "datasrc"; its "cache.db" is the response
  /// cache.
  std::string data_dir;
  const clk::Clock* clock = nullptr;  // default: clk::Default()
  db::DB db;                          // default: db::MainDB() at each use
  /// The server's shared timers, which run the cache's cleanup when their
  /// clock is the manager's (else a thread of the cache's own). Must
  /// outlive the manager.
  concurrency::Executor* executor = nullptr;
};

class DataSourceManager {
 public:
  /// Opens the response cache ("failed to create data source cache: %v").
  static global::Result<std::shared_ptr<DataSourceManager>> New(const ManagerOptions& o);
  ~DataSourceManager();

  /// The request path: the cached answer unless the command forces a
  /// refresh; else the instance call with recovery, whose successful answer
  /// with a positive lifetime is stored (not when it holds typed candles:
  /// a typed ask may be answered from a stored JSON answer, never the other
  /// way round). Never fails as a call. `c` ends the wait for rate-limit
  /// tokens and the upstream call.
  Response Request(const context::Context& c, std::uint64_t connection_id, const Command& cmd);
  /// Request on behalf of `user_id`: refused before the cache or the
  /// instance is reached ("connection %d not found") unless that user owns
  /// the connection. Cached answers are shared by connection, so the check
  /// comes first.
  Response RequestFor(const context::Context& c, std::uint64_t user_id, std::uint64_t connection_id,
                      const Command& cmd);
  /// The stored row when `user_id` owns it; an unknown ID and another
  /// user's ID both fail alike, with code 1018 "Connection not found", so
  /// a caller learns nothing of other users' connections.
  global::Result<Connection> OwnedConnection(std::uint64_t user_id, std::uint64_t connection_id);
  /// "datasrc:conn_%d:cmd_%s" followed by ":%s=%v" per parameter, keys in
  /// byte order.
  static std::string CacheKey(std::uint64_t connection_id, const Command& cmd);
  global::Error ClearConnectionCache(std::uint64_t connection_id);
  global::Error ClearCommandCache(std::uint64_t connection_id, const std::string& command);
  /// The row with the built-in fields of its service set and opened.
  global::Result<Connection> GetDecryptedConnection(std::uint64_t connection_id);

  global::Result<std::pair<actor::QueuePtr, std::string>> Subscribe(std::uint64_t connection_id, const Command& cmd);
  /// Subscribe on behalf of `user_id`, refused as OwnedConnection refuses.
  global::Result<std::pair<actor::QueuePtr, std::string>> SubscribeFor(std::uint64_t user_id,
                                                                      std::uint64_t connection_id, const Command& cmd);
  void Unsubscribe(std::uint64_t connection_id, const std::string& stream_id, const actor::QueuePtr& queue);
  void RemoveConnection(std::uint64_t connection_id);
  /// After a connection's row was saved or deleted: its streams stop (their
  /// readers subscribe again), its live instance is shut down and
  /// forgotten, and its cached answers go, including those of requests
  /// still running on the old instance when they finish. The next use
  /// builds the instance from the stored row. Returns the instance's
  /// shutdown failure; the rest is done regardless.
  global::Error DropConnection(std::uint64_t connection_id);

  /// The live instance's runtime handles, building it when needed ("data
  /// source manager is not initialized" never comes from here).
  global::Result<std::optional<core::RuntimeHandles>> LiveRuntimeHandles(std::uint64_t connection_id);
  std::optional<core::RuntimeHandles> CachedRuntimeHandles(std::uint64_t connection_id);
  /// Drops the live instance when it holds runtime handles (so the next
  /// use starts them with the new settings); others stay.
  void RecycleRuntimeInstance(std::uint64_t connection_id);

  /// Drops every instance (their Shutdown runs), then closes the plugins'
  /// shared streams.
  global::Error Shutdown();
  std::string ID() const { return "datasrc"; }

  core::Registry& Registry() { return registry_; }
  actor::System& Actors() { return actors_; }
  const std::shared_ptr<ratelimit::RateLimiter>& RateLimiter() const { return rate_limiter_; }
  kvcache::Cache& Cache() { return *cache_; }
  std::shared_ptr<PluginSystem> Plugins() const;
  void SetPlugins(std::shared_ptr<PluginSystem> p);
  db::DB DB() const;

 private:
  DataSourceManager(const ManagerOptions& o, std::unique_ptr<kvcache::Cache> cache);

  db::DB db_;
  core::Registry registry_;
  actor::System actors_;
  std::shared_ptr<ratelimit::RateLimiter> rate_limiter_;
  std::unique_ptr<kvcache::Cache> cache_;
  /// Bumped by DropConnection, so that an answer from before the drop is
  /// not kept in the cache.
  std::uint64_t Generation(std::uint64_t connection_id) const;

  mutable std::mutex plugins_mu_;
  std::shared_ptr<PluginSystem> plugins_;
  mutable std::mutex generations_mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> generations_;
};

struct State;
/// Installs a fresh data-source state (no manager, no routes) for the
/// owner's lifetime.
global::Installed<State> InstallState();

/// The server's manager; null before Init.
std::shared_ptr<DataSourceManager> Manager();
/// Makes `m` the server's manager (Init; tests). Null clears it.
void SetManager(std::shared_ptr<DataSourceManager> m);

/// Start-up step one: tables, scope clean-up, data directory, response
/// cache, registry, built-ins, descriptors, settings, the new-user
/// subscription, dump auto-off and catalogue sync, in that order. The
/// cache's cleanup runs on `timers` (see ManagerOptions) when given.
global::Error Init(concurrency::Executor* timers = nullptr);
/// Start-up step two: recipes, artifact category, plugin manager, its
/// WebSocket dump, the plugin factory, its routes and the reaction to plugin
/// updates. "must call Init() before InitPluginSystem()".
global::Error InitPluginSystem();

/// Package entry points on the process-wide manager.
global::Result<std::pair<actor::QueuePtr, std::string>> Subscribe(std::uint64_t connection_id, const Command& cmd);
global::Result<std::pair<actor::QueuePtr, std::string>> SubscribeFor(std::uint64_t user_id, std::uint64_t connection_id,
                                                                    const Command& cmd);
void Unsubscribe(std::uint64_t connection_id, const std::string& stream_id, const actor::QueuePtr& queue);
/// OwnedConnection of the process-wide manager ("datasrc manager not
/// initialized" without one).
global::Result<Connection> OwnedConnection(std::uint64_t user_id, std::uint64_t connection_id);

}  // namespace datasrc
