#pragma once
// The external API gateway: the process-wide `Manager` that holds every
// declared external endpoint, mounts them under /extapi behind the gateway's
// chain of checks (kill switches, signed-request check, IP filter, rate
// limit), and owns API keys, the IP block list, rate-limit overrides and the
// live external WebSocket connections.
//
//   externalapi::Init();                                  // early in start-up
//   externalapi::Register()
//       .AppWithIDs("brimel_chat", "chat").GET("/rooms").Scope("chat.read")
//       .Description("List rooms").Version("v1").RateLimit(10, 20, "api_key")
//       .Handler(ListRooms).Build();                      // apps, in Setup
//   externalapi::GetManager()->Initialize(extapi_group);  // after all apps
//
// Registration happens during start-up; afterwards the registry is read under
// its read lock. Every operation is safe for concurrent use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "concurrency/worker_pool.hpp"
#include "concurrency/token_bucket.hpp"
#include "db/db.hpp"
#include "enc/enc.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "kvcache/cache.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;
class WSConnectionManager;

/// Whether a user may use an app through the external API.
using AppGate = std::function<bool(std::string_view app_id, std::uint64_t user_id)>;
/// Whether a user's role allows everything.
using AdminGate = std::function<bool(std::uint64_t user_id)>;
/// The IDs of the apps a user has enabled and may use.
using EnabledAppsLister = std::function<std::vector<std::string>(std::uint64_t user_id)>;

struct InitOptions {
  /// Clock of buckets, replay memory, expiries and the cleanup task; the
  /// process clock when null. Must outlive the manager.
  const clk::Clock* clock = nullptr;
};

/// Creates the gateway's data directory "extapi", opens its rate-limit
/// cache and installs a new process-wide manager. Errors: "failed to create
/// data dir for external api: %v", "failed to initialize rate limit cache: %v".
/// Start-up only.
global::Error Init(const InitOptions& options = {});
/// The process-wide manager; null before Init. The pointer stays valid until
/// ResetForTest.
Manager* GetManager();
/// Drops the manager and the hooks (tests only; nothing may use them).
void ResetForTest();

void RegisterAppGate(AppGate gate);
void RegisterUserIsAdminGate(AdminGate gate);
void RegisterEnabledAppsLister(EnabledAppsLister lister);

/// Marks a scope that only allow-all users may put on their keys. Does
/// nothing before Init.
void RegisterAdminOnlyScope(std::string scope);

/// Re-seals every stored API key secret from the rotation's old to its new
/// encryptors in one transaction on the main database; an undecryptable
/// secret is logged, skipped and left unchanged.
global::Error RotateEncryption(const enc::Rotation& rotation);

/// Declares one endpoint step by step; `Build` validates and registers it.
class EndpointBuilder {
 public:
  EndpointBuilder();
  EndpointBuilder& AppWithIDs(std::string app_id, std::string app_scope);
  EndpointBuilder& GET(std::string path);
  EndpointBuilder& POST(std::string path);
  EndpointBuilder& PUT(std::string path);
  EndpointBuilder& DELETE(std::string path);
  EndpointBuilder& WS(std::string path);
  EndpointBuilder& Scope(std::string scope);
  EndpointBuilder& Description(std::string text);
  EndpointBuilder& Version(std::string version);
  EndpointBuilder& RateLimit(double rps, int burst, RateLimitScope scope);
  EndpointBuilder& RequireAuth(bool on);
  EndpointBuilder& Hidden();
  EndpointBuilder& Middleware(web::Handler h);
  EndpointBuilder& Handler(web::Handler h);
  EndpointBuilder& WSConfig(externalapi::WSConfig cfg);
  EndpointBuilder& WSConnectHandler(WSConnectFunc fn);
  EndpointBuilder& WSMessageHandler(WSMessageFunc fn);
  EndpointBuilder& WSDisconnectHandler(WSDisconnectFunc fn);
  /// Validates (first failure wins, nothing registered) and registers.
  global::Error Build();
  /// The declaration so far.
  const EndpointConfig& Config() const { return cfg_; }

 private:
  WSEndpointConfig& WSEndpoint();
  EndpointConfig cfg_;
};

/// A new declaration with RequireAuth on.
EndpointBuilder Register();

/// One row of the inbound statistics.
struct InboundEndpointStat {
  std::string Name;
  std::string Kind;  // "requests" or "ws-conns"
  std::string Limit;
  std::string Busiest;
  std::string BusiestValue;
  std::int64_t Allowed = 0;
  std::int64_t Rejected = 0;
  bool AtCap = false;
};

/// Live external WebSocket connections per endpoint key and API key ID.
/// Thread-safe.
class WSConnectionManager {
 public:
  explicit WSConnectionManager(Manager& manager) : manager_(manager) {}

  global::Error AddConnection(const std::string& endpoint_key, std::shared_ptr<WSConnection> conn);
  void RemoveConnection(const std::string& endpoint_key, const WSConnection* conn);
  /// Closes every connection of the key on every endpoint; gives how many.
  int CloseByAPIKey(std::uint64_t api_key_id);
  int GetConnectionCount(const std::string& endpoint_key, std::uint64_t api_key_id) const;
  struct Busiest {
    std::uint64_t key_id = 0;
    int count = 0;
    std::string name;
  };
  /// The key with the most connections on the endpoint (the first when tied).
  Busiest BusiestKey(const std::string& endpoint_key) const;
  /// Effective limits: the endpoint-wide override row's set columns, else
  /// the declared values.
  int GetMaxConnections(const std::string& endpoint_key, std::uint64_t api_key_id, int declared) const;
  int GetMaxSubscriptions(const std::string& endpoint_key, std::uint64_t api_key_id, int declared) const;
  std::pair<int, double> GetMessageRateLimit(const std::string& endpoint_key, std::uint64_t api_key_id,
                                             int declared_burst, double declared_rate) const;
  /// "maximum connections (%d) exceeded" when the key holds `limit` or more.
  global::Error CheckConnectionLimit(const std::string& endpoint_key, std::uint64_t api_key_id, int limit) const;
  /// Every connection of the key (for pushes), collected under the read lock.
  std::vector<std::shared_ptr<WSConnection>> ConnectionsOf(std::uint64_t api_key_id) const;

 private:
  std::optional<WSRateLimitOverride> Override(const std::string& endpoint_key) const;

  Manager& manager_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::uint64_t, std::vector<std::shared_ptr<WSConnection>>>> connections_;
};

/// Filters for ListAPIKeys; an absent filter matches everything.
struct KeyFilter {
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> source;
  std::optional<bool> hidden;
};

class Manager {
 public:
  Manager(const clk::Clock& clock, std::unique_ptr<kvcache::Cache> cache);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const clk::Clock& Clock() const { return clock_; }
  WSConnectionManager& WS() { return *ws_manager_; }

  // ---- registry ----
  /// Adds a declaration without validation; "endpoint already registered: %s".
  global::Error RegisterEndpoint(EndpointConfig cfg);
  /// Mounts every registered endpoint under `group` (/extapi) and starts the
  /// gateway's background work. Failures of single endpoints are logged.
  global::Error Initialize(web::RouteGroup& group);
  std::shared_ptr<EndpointConfig> GetEndpoint(const std::string& key) const;
  std::vector<std::shared_ptr<EndpointConfig>> ListEndpoints() const;
  /// The global switch (setting externalapi.enabled, default true).
  void SetGlobalEnabled(bool on);
  bool IsGlobalEnabled() const;
  /// Sets the stored AppEnabled flag of every endpoint of the app.
  void UpdateAppEndpointsState(const std::string& app_id, bool enabled);

  // ---- keys ----
  /// What a new key is made of.
  struct NewKey {
    std::string name;
    std::string description;
    std::vector<std::string> scopes;
    std::vector<std::string> ip_whitelist;
    std::uint64_t user_id = 0;
    /// None: the key never expires.
    std::optional<std::chrono::nanoseconds> lifetime;
    /// "extapi" (also when empty) or "mcp"; MCP keys have no secret.
    std::string source = "extapi";
    /// Kept out of the owner's key list (keys minted by apps).
    bool hidden = false;
  };
  /// Makes and stores a key; the returned key carries its secret in the
  /// clear once, for the caller to show.
  global::Result<APIKey> CreateAPIKey(NewKey spec);
  global::Result<APIKey> GetAPIKey(std::string_view key) const;
  global::Result<APIKey> GetAPIKeyByID(std::uint64_t id) const;
  global::Error SaveAPIKey(APIKey& key);
  global::Error DeleteAPIKey(std::uint64_t id);
  global::Error DeleteAPIKeyForUser(std::uint64_t id, std::uint64_t user_id);
  global::Error SetAPIKeySubject(std::uint64_t id, std::string subject);
  global::Error SetAPIKeyPairedApp(std::uint64_t id, std::string paired_app);
  global::Result<std::string> RegenerateSecret(std::uint64_t id);
  global::Result<std::string> RegenerateSecretForUser(std::uint64_t id, std::uint64_t user_id);
  global::Result<std::vector<APIKey>> ListAPIKeys(const KeyFilter& filter) const;
  /// Nothing, or a code-1009 ExtError: "API key is disabled", "API key has
  /// expired", "Insufficient permissions".
  global::Error ValidateAPIKeyAccess(const APIKey& key, std::string_view scope) const;
  void CloseAPIKeyConnections(std::uint64_t key_id);
  void RegisterAdminOnlyScope(std::string scope);
  bool CoversAdminOnlyScope(std::string_view scope) const;
  bool CallerIsAdmin(std::uint64_t user_id) const;
  std::vector<std::string> RefusedNonAdminScopes(const std::vector<std::string>& scopes) const;
  std::vector<std::string> UnusableFamilyScopes(const std::vector<std::string>& scopes, std::uint64_t user_id) const;
  bool FamilyAppsUsable(std::string_view family, std::uint64_t user_id) const;
  /// None when no enabled-apps lister is installed.
  std::optional<std::vector<std::string>> PairedMobileWantedScopes(std::uint64_t user_id) const;
  global::Error SyncPairedMobileKeys(std::uint64_t user_id);
  void SyncAllPairedMobileKeys();

  // ---- authentication ----
  /// True when the (key, timestamp, signature) was accepted before within
  /// twice the window; otherwise records it.
  bool RecordAndCheckReplay(std::chrono::nanoseconds window, std::uint64_t key_id, const std::string& timestamp,
                            const std::string& signature);

  // ---- IP filter ----
  global::Error LoadIPBlocklist();
  global::Error AddIPToBlocklist(std::string pattern, std::string reason, std::uint64_t created_by);
  global::Error RemoveIPFromBlocklist(const std::string& pattern);
  global::Result<std::vector<IPBlocklist>> ListIPBlocklist() const;

  // ---- rate limits ----
  RateLimitConfig GetEffectiveRateLimit(const EndpointConfig& ep);
  std::shared_ptr<concurrency::TokenBucket> GetRateLimiter(const std::string& bucket_key, const RateLimitConfig& e);
  global::Error SetRateLimitOverride(std::uint64_t endpoint_id, double rps, int burst, RateLimitScope scope);
  global::Error RemoveRateLimitOverride(std::uint64_t endpoint_id);
  global::Result<std::vector<RateLimitOverride>> ListRateLimitOverrides() const;
  /// Drops buckets unused for 30 minutes (the 10-minute task calls it).
  void CleanupRateLimiters();
  std::size_t RateLimiterCount() const;
  std::vector<InboundEndpointStat> InboundStats();

  // ---- WebSocket ----
  /// Writes `message` as one JSON text message to every connection of the key.
  void PushToAPIKeyConnections(std::uint64_t key_id, const json::Value& message);
  /// The effective WebSocket limits as the admin endpoint list shows them.
  std::optional<json::Value> GetEffectiveWSConfig(const EndpointConfig& ep) const;

  // ---- routes of the web client ----
  /// Adds /external_api to the /api group: global switch, status, endpoint
  /// list and blocks, rate-limit and WebSocket overrides, IP block list. The
  /// group's access middleware must admit only allow-all roles there.
  void RegisterAdminRoutes(web::RouteGroup& api);

  /// Adds /extapi_keys to the /api group: each signed-in user's own keys
  /// (save, list, scopes, delete, regenerate). `second_factor` runs before
  /// the three write routes and must end the request when the user's second
  /// factor is not confirmed; without it nothing is registered.
  global::Error RegisterKeyRoutes(web::RouteGroup& api, web::Handler second_factor);

  /// Blocks until the periodic tasks due at the clock's time and every
  /// background task queued so far have run (tests).
  void FlushBackgroundForTest();

 private:
  friend class EndpointBuilder;
  friend class WSConnectionManager;
  struct Counters {
    std::atomic<std::int64_t> allowed{0};
    std::atomic<std::int64_t> rejected{0};
  };
  struct Bucket {
    std::shared_ptr<concurrency::TokenBucket> limiter;
    std::atomic<std::int64_t> last_used{0};
  };

  db::DB DB() const;
  global::Error EnsureEndpointRecord(EndpointConfig& ep);
  global::Error MountEndpoint(web::RouteGroup& group, const std::shared_ptr<EndpointConfig>& ep);
  global::Error RegisterMetaEndpoints();
  void SetupSettings();
  void SubscribeToAppEvents();
  Counters& InboundCounters(const std::string& endpoint_key);

  web::Handler GlobalKillswitchMiddleware();
  web::Handler EndpointKillswitchMiddleware(std::shared_ptr<EndpointConfig> ep);
  web::Handler AuthMiddleware(std::shared_ptr<EndpointConfig> ep);
  web::Handler IPFilterMiddleware();
  web::Handler RateLimitMiddleware(std::shared_ptr<EndpointConfig> ep);
  web::Handler WebSocketGate(std::shared_ptr<EndpointConfig> ep);
  web::WsHandlers WebSocketHandlers(std::shared_ptr<EndpointConfig> ep);
  void KeyInfoHandler(web::Ctx& c);
  void ListEndpointsPublicHandler(web::Ctx& c);
  void StartLastUsedUpdate(std::uint64_t key_id);

  const clk::Clock& clock_;
  std::unique_ptr<kvcache::Cache> rl_cache_;

  mutable std::shared_mutex mu_;  // endpoints_, app_endpoints_, admin_only_scopes_
  std::map<std::string, std::shared_ptr<EndpointConfig>> endpoints_;
  std::vector<std::string> registry_order_;
  std::map<std::string, std::vector<std::string>> app_endpoints_;
  std::set<std::string> admin_only_scopes_;

  std::unique_ptr<WSConnectionManager> ws_manager_;

  mutable std::shared_mutex limiters_mu_;
  std::unordered_map<std::string, std::shared_ptr<Bucket>> rate_limiters_;
  mutable std::shared_mutex stats_mu_;
  std::unordered_map<std::string, std::unique_ptr<Counters>> inbound_stats_;

  mutable std::shared_mutex ip_block_mu_;
  std::shared_ptr<const std::vector<std::string>> ip_blocklist_ = std::make_shared<std::vector<std::string>>();

  std::mutex replay_mu_;
  std::unordered_map<std::string, clk::TimePoint> replay_seen_;
  clk::TimePoint last_replay_prune_{};

  std::atomic<bool> initialized_{false};
  // Declared last: stopped first, while everything their tasks touch lives.
  std::unique_ptr<concurrency::WorkerPool> background_;  // last-use updates, key syncs
  std::unique_ptr<concurrency::Executor> executor_;      // bucket cleanup
};

}  // namespace externalapi
