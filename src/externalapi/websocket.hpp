#pragma once
// The gateway's external WebSocket connections: the `SocketRegistry` keeps
// every open connection by endpoint key and API key ID, reads the
// administrators' per-endpoint limit overrides, pushes messages to all of a
// key's connections, and gives the upgrade gate (the per-key connection
// limit) and the connection-life handlers that mounting puts on a
// WebSocket endpoint.
//
//   auto& sockets = externalapi::GetManager()->Sockets();
//   sockets.PushToAPIKeyConnections(key_id, json::Value{{"type", "key_scopes_changed"}});
//   int closed = sockets.CloseByAPIKey(key_id);
//
// Every operation is safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "web/app.hpp"

namespace externalapi {

class Manager;

class SocketRegistry {
 public:
  /// The manager gives the database, the clock and the inbound counters; it
  /// must outlive the registry.
  explicit SocketRegistry(Manager& manager) : manager_(manager) {}
  SocketRegistry(const SocketRegistry&) = delete;
  SocketRegistry& operator=(const SocketRegistry&) = delete;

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

  /// One of a key's connection places on an endpoint, taken before the
  /// upgrade and held for the connection's life. `Release` gives it back
  /// (once; later calls do nothing), as does the destructor, so an upgrade
  /// that never completes frees its place too. The registry must outlive it.
  class Slot {
   public:
    Slot(SocketRegistry& owner, std::string endpoint_key, std::uint64_t api_key_id)
        : owner_(owner), endpoint_key_(std::move(endpoint_key)), api_key_id_(api_key_id) {}
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void Release();

   private:
    SocketRegistry& owner_;
    std::string endpoint_key_;
    std::uint64_t api_key_id_;
    std::atomic<bool> released_{false};
  };
  /// Counts and checks under one lock: a place when fewer than `limit` are
  /// taken by the key on the endpoint (open connections and upgrades under
  /// way alike), else "maximum connections (%d) exceeded".
  global::Result<std::shared_ptr<Slot>> ReserveConnection(const std::string& endpoint_key, std::uint64_t api_key_id,
                                                          int limit);
  /// Every connection of the key (for pushes), collected under the read lock.
  std::vector<std::shared_ptr<WSConnection>> ConnectionsOf(std::uint64_t api_key_id) const;

  /// Writes `message` as one JSON text message to every connection of the key.
  void PushToAPIKeyConnections(std::uint64_t key_id, const json::Value& message);
  /// The effective WebSocket limits as the admin endpoint list shows them.
  std::optional<json::Value> GetEffectiveWSConfig(const EndpointConfig& ep) const;

  /// The last link of a WebSocket endpoint's chain: refuses the upgrade when
  /// the key is at its connection limit and hands the connection's limits on.
  web::Handler WebSocketGate(std::shared_ptr<EndpointConfig> ep);
  /// The life of one connection on the endpoint: registration, the
  /// endpoint's callbacks, the message rate limit.
  web::WsHandlers WebSocketHandlers(std::shared_ptr<EndpointConfig> ep);

 private:
  std::optional<WSRateLimitOverride> Override(const std::string& endpoint_key) const;

  Manager& manager_;
  mutable std::shared_mutex mu_;  // connections_
  std::map<std::string, std::map<std::uint64_t, std::vector<std::shared_ptr<WSConnection>>>> connections_;
  // Places taken per endpoint and key, by open connections and upgrades
  // under way; guarded by mu_.
  std::map<std::string, std::map<std::uint64_t, int>> slots_;
};

}  // namespace externalapi
