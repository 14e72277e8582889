#pragma once
// The gateway proper: the `Gateway` holds every declared external endpoint,
// mounts them under /extapi behind the fixed chain of checks (global and
// endpoint kill switches, signed-request check, IP filter, rate limit),
// remembers accepted signatures against replays, serves its own meta
// endpoints and declares its settings. Apps declare their endpoints as
// tables (endpoints.hpp); `EndpointBuilder` declares a single one step by
// step, with the same checks.
//
//   externalapi::Mount(kChatTable, *this, kEndpoints);            // apps, in Setup
//   externalapi::Register()
//       .AppWithIDs("probe_app", "probe").GET("/rooms").Scope("probe.read")
//       .Description("List rooms").Version("v1").RateLimit(10, 20, "api_key")
//       .Handler(ListRooms).Build();                            // one endpoint
//   externalapi::GetManager()->Gate().Initialize(extapi_group);  // after all apps
//
// Registration happens during start-up; afterwards the registry is read under
// its read lock. Every operation is safe for concurrent use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;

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
  /// Serves the endpoint on the I/O thread that read the request; the
  /// handler hands whatever may block to web::RunBlocking.
  EndpointBuilder& Quick();
  /// Raises (or lowers) the route's body cap from web::kUploadBodyBytes.
  EndpointBuilder& MaxBody(std::size_t bytes);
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

class Gateway {
 public:
  /// The manager gives the database, the clock, the background work and the
  /// other pieces the chain uses; it must outlive the gateway.
  explicit Gateway(Manager& manager) : manager_(manager) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // ---- registry ----
  /// Adds a declaration without validation; "endpoint already registered: %s".
  global::Error RegisterEndpoint(EndpointConfig cfg);
  /// Mounts every registered endpoint under `group` (/extapi) and starts the
  /// gateway's background work. Failures of single endpoints are logged.
  global::Error Initialize(web::RouteGroup& group);
  std::shared_ptr<EndpointConfig> GetEndpoint(const std::string& key) const;
  /// Every registered endpoint in registration order.
  std::vector<std::shared_ptr<EndpointConfig>> ListEndpoints() const;
  /// The global switch (setting externalapi.enabled, default true).
  void SetGlobalEnabled(bool on);
  bool IsGlobalEnabled() const;
  /// Sets the stored AppEnabled flag of every endpoint of the app.
  void UpdateAppEndpointsState(const std::string& app_id, bool enabled);

  // ---- authentication ----
  /// True when the (key, timestamp, signature) was accepted before within
  /// twice the window; otherwise records it.
  bool RecordAndCheckReplay(std::chrono::nanoseconds window, std::uint64_t key_id, const std::string& timestamp,
                            const std::string& signature);

 private:
  global::Error EnsureEndpointRecord(EndpointConfig& ep);
  global::Error MountEndpoint(web::RouteGroup& group, const std::shared_ptr<EndpointConfig>& ep);
  global::Error RegisterMetaEndpoints();
  void SetupSettings();
  void SubscribeToAppEvents();

  web::Handler GlobalKillswitchMiddleware();
  web::Handler EndpointKillswitchMiddleware(std::shared_ptr<EndpointConfig> ep);
  web::Handler AuthMiddleware(std::shared_ptr<EndpointConfig> ep);
  void KeyInfoHandler(web::Ctx& c);
  void ListEndpointsPublicHandler(web::Ctx& c);

  Manager& manager_;

  mutable std::shared_mutex mu_;  // endpoints_, registry_order_, app_endpoints_
  std::map<std::string, std::shared_ptr<EndpointConfig>> endpoints_;
  std::vector<std::string> registry_order_;
  std::map<std::string, std::vector<std::string>> app_endpoints_;

  std::mutex replay_mu_;
  std::unordered_map<std::string, clk::TimePoint> replay_seen_;
  clk::TimePoint last_replay_prune_{};

  std::atomic<bool> initialized_{false};
};

}  // namespace externalapi
