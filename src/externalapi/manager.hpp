#pragma once
// The external API gateway: the process-wide `Manager` that holds the
// gateway's pieces and what they share (clock, rate-limit cache, background
// pool and executor, main database):
//
//   Gate()     the declared external endpoints, mounted under /extapi behind
//              the chain of checks (kill switches, signed-request check, IP
//              filter, rate limit)                                gateway.hpp
//   Keys()     API keys                                           keys.hpp
//   IPs()      the IP block list                                  ipfilter.hpp
//   Limits()   rate limits, their overrides, inbound counters     ratelimit.hpp
//   Sockets()  live external WebSocket connections                websocket.hpp
//
//   externalapi::Init();                                  // early in start-up
//   externalapi::Mount(kChatTable, *this, kEndpoints);   // apps, in Setup (endpoints.hpp)
//   externalapi::GetManager()->Gate().Initialize(extapi_group);  // after all apps
//
// Registration happens during start-up; afterwards the registry is read under
// its read lock. Every operation is safe for concurrent use.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "concurrency/worker_pool.hpp"
#include "db/db.hpp"
#include "enc/enc.hpp"
#include "externalapi/gateway.hpp"
#include "externalapi/ipfilter.hpp"
#include "externalapi/keys.hpp"
#include "externalapi/ratelimit.hpp"
#include "externalapi/types.hpp"
#include "externalapi/websocket.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "kvcache/cache.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;
struct KeySaveReq;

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
  /// The server's shared timers: the manager's periodic and delayed work
  /// and its cache's cleanup run there when its clock is the manager's,
  /// else on an executor of the manager's own. Must outlive the manager.
  concurrency::Executor* executor = nullptr;
};

/// Creates the gateway's data directory "extapi", opens its rate-limit
/// cache and installs a new process-wide manager; one made before ends
/// first. Errors: "failed to create data dir for external api: %v",
/// "failed to initialize rate limit cache: %v". Start-up only.
global::Error Init(const InitOptions& options = {});
/// The process-wide manager; null before Init. The pointer stays valid while
/// the installed registry lives (the whole run in the server).
Manager* GetManager();
/// The same, but null rather than a failure when no registry is installed
/// (a program part set up without the gateway).
Manager* FindManager();

/// The manager of one server and the hooks given to it.
struct Registry;
/// A fresh registry (no manager, no hooks), installed until the returned
/// owner ends (start-up's services; tests).
global::Installed<Registry> InstallRegistry();

void RegisterAppGate(AppGate gate);
void RegisterUserIsAdminGate(AdminGate gate);
void RegisterEnabledAppsLister(EnabledAppsLister lister);

/// Marks a scope that only allow-all users may put on their keys. Does
/// nothing before Init.
void RegisterAdminOnlyScope(std::string scope);

/// Re-seals every stored API key secret from the rotation's old to its new
/// encryptors in one transaction on the main database, by the rule of
/// `conf::Reseal`: a secret already under the new key is kept, so a run that
/// stopped halfway can be repeated; one that opens under neither key is
/// logged, counted and left unchanged. Drops the key cache either way.
global::Error RotateEncryption(const enc::Rotation& rotation);

/// The process-wide gateway: the clock, the rate-limit cache, the background
/// pool and executor and the database they share, and the pieces built on
/// them. A piece reaches another through the manager it was built with.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  /// `executor` as InitOptions'.
  Manager(const clk::Clock& clock, std::unique_ptr<kvcache::Cache> cache, concurrency::Executor* executor = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const clk::Clock& Clock() const { return clock_; }

  // ---- pieces ----
  /// API keys, their scope rules and paired mobile keys.
  KeyStore& Keys() { return keys_; }
  /// The IP block list and the IP filter.
  IPRules& IPs() { return ips_; }
  /// Inbound rate limits, their overrides and the inbound counters.
  RateLimits& Limits() { return limits_; }
  /// Live external WebSocket connections.
  SocketRegistry& Sockets() { return sockets_; }
  /// The endpoint registry, mounting, the switches and the signed-request check.
  Gateway& Gate() { return gateway_; }

  // ---- routes of the web client ----
  /// Adds /external_api to the /api group: global switch, status, endpoint
  /// list and blocks, rate-limit and WebSocket overrides, IP block list. The
  /// group's access middleware must admit only allow-all roles there.
  global::Error RegisterAdminRoutes(web::RouteGroup& api);

  /// Adds /extapi_keys to the /api group: each signed-in user's own keys
  /// (save, list, scopes, delete, regenerate). `second_factor` runs before
  /// the three write routes and must end the request when the user's second
  /// factor is not confirmed; without it nothing is registered.
  global::Error RegisterKeyRoutes(web::RouteGroup& api, web::Handler second_factor);

  /// Blocks until the periodic tasks due at the clock's time and every
  /// background task queued so far have run.
  void FlushBackground();

 private:
  // The pieces use the shared members below directly.
  friend class KeyStore;
  friend class IPRules;
  friend class RateLimits;
  friend class SocketRegistry;
  friend class Gateway;

  db::DB DB() const;

  // ---- handlers of the admin routes ----
  void EnableGateway(web::Ctx& c);
  void DisableGateway(web::Ctx& c);
  void GatewayStatus(web::Ctx& c);
  void ListEndpoints(web::Ctx& c);
  void SetEndpointBlocked(web::Ctx& c, bool blocked);
  void BlockEndpoint(web::Ctx& c);
  void UnblockEndpoint(web::Ctx& c);
  void OverrideRateLimit(web::Ctx& c);
  void RemoveRateLimit(web::Ctx& c);
  void ListRateLimits(web::Ctx& c);
  void BlockIP(web::Ctx& c);
  void UnblockIP(web::Ctx& c);
  void ListBlockedIPs(web::Ctx& c);
  void OverrideWSConfig(web::Ctx& c);
  void ResetWSConfig(web::Ctx& c);

  // ---- handlers of the key routes ----
  void SaveKey(web::Ctx& c);
  void UpdateOwnKey(web::Ctx& c, const KeySaveReq& req, std::uint64_t uid);
  void CreateOwnKey(web::Ctx& c, const KeySaveReq& req, std::uint64_t uid);
  void ListKeys(web::Ctx& c);
  void ListKeyScopes(web::Ctx& c);
  bool OwnKey(web::Ctx& c, std::uint64_t key_id, std::string_view hidden_sentence);
  void DeleteKey(web::Ctx& c);
  void RegenerateKey(web::Ctx& c);

  const clk::Clock& clock_;
  std::unique_ptr<kvcache::Cache> rl_cache_;

  // Each piece guards its own state with its own locks and calls into
  // another piece only with none of them held.
  KeyStore keys_{*this};
  IPRules ips_{*this};
  RateLimits limits_{*this};
  SocketRegistry sockets_{*this};
  Gateway gateway_{*this};

  // Declared last: stopped first, while everything their tasks touch lives.
  std::unique_ptr<concurrency::WorkerPool> background_;    // last-use updates, key syncs
  std::unique_ptr<concurrency::Executor> own_executor_;    // when none is shared
  std::unique_ptr<concurrency::TaskGroup> executor_;       // bucket cleanup, last-use batches
};

}  // namespace externalapi
