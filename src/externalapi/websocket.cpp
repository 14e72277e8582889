// External WebSocket endpoints: the per-key connection limit checked before
// the upgrade, the life of one connection, the registry of open
// connections, pushes to a key's connections and the effective limits.
//
// The web layer owns the transport: it reads each connection on its own
// task, hands messages to the callbacks one at a time, and keeps the
// connection alive with pings (half the idle time without traffic) and a
// 60-second idle deadline. The gateway adds limits, callbacks and the
// registry on top.

#include <algorithm>

#include "externalapi/internal/log.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/websocket.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace externalapi {

namespace {

constexpr std::string_view kConnLocal = "extapi.ws.conn";
constexpr std::string_view kLimitsLocal = "extapi.ws.limits";
constexpr std::string_view kSlotLocal = "extapi.ws.slot";

struct UpgradeLimits {
  int max_subs = 0;
  int burst = 0;
  double rate = 0;
};

void SendErrorObject(web::Ctx& c, int status, std::string_view message) {
  c.Status(status);
  c.SendJSON(json::Dump(json::Value{{"error", std::string(message)}}));
}

using SlotPtr = std::shared_ptr<SocketRegistry::Slot>;

// Gives back the connection's place; the connection object and the
// transport may live on a while, the place does not.
void ReleaseSlot(const web::WsConn& raw) {
  std::any v = raw.Locals(kSlotLocal);
  if (auto* p = std::any_cast<SlotPtr>(&v); p && *p) (*p)->Release();
}

std::shared_ptr<WSConnection> ConnOf(const web::WsConn& raw) {
  std::any v = raw.Locals(kConnLocal);
  auto* p = std::any_cast<std::shared_ptr<WSConnection>>(&v);
  return p ? *p : nullptr;
}

}  // namespace

// ---- registry ----

global::Error SocketRegistry::AddConnection(const std::string& endpoint_key, std::shared_ptr<WSConnection> conn) {
  std::string name = conn->APIKey.Name;
  std::uint64_t id = conn->APIKey.ID;
  std::size_t total = 0;
  {
    std::unique_lock lock(mu_);
    auto& list = connections_[endpoint_key][id];
    list.push_back(std::move(conn));
    total = list.size();
  }
  Log().Debugf("Connection added: endpoint=%s, apiKey=%s, total=%d", endpoint_key, name, total);
  return {};
}

void SocketRegistry::RemoveConnection(const std::string& endpoint_key, const WSConnection* conn) {
  std::unique_lock lock(mu_);
  auto ep = connections_.find(endpoint_key);
  if (ep == connections_.end()) return;
  auto key = ep->second.find(conn->APIKey.ID);
  if (key == ep->second.end()) return;
  auto& list = key->second;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == conn; });
  if (it == list.end()) return;
  list.erase(it);
  Log().Debugf("Connection removed: endpoint=%s, apiKey=%s, remaining=%d", endpoint_key, conn->APIKey.Name,
               list.size());
  if (list.empty()) ep->second.erase(key);
  if (ep->second.empty()) connections_.erase(ep);
}

int SocketRegistry::CloseByAPIKey(std::uint64_t api_key_id) {
  std::vector<std::shared_ptr<WSConnection>> closed;
  {
    std::unique_lock lock(mu_);
    for (auto ep = connections_.begin(); ep != connections_.end();) {
      auto key = ep->second.find(api_key_id);
      if (key != ep->second.end()) {
        for (auto& conn : key->second) {
          Log().Debugf("Force-closed connection: endpoint=%s, apiKey=%s", ep->first, conn->APIKey.Name);
          closed.push_back(conn);
        }
        ep->second.erase(key);
      }
      ep = ep->second.empty() ? connections_.erase(ep) : std::next(ep);
    }
  }
  // The transports are closed outside the lock; each connection's own end
  // of life then runs its disconnect callback.
  for (auto& conn : closed) {
    conn->Close();
    if (conn->RawConn) conn->RawConn->Close(web::kWsClosePolicy);
  }
  return static_cast<int>(closed.size());
}

int SocketRegistry::GetConnectionCount(const std::string& endpoint_key, std::uint64_t api_key_id) const {
  std::shared_lock lock(mu_);
  auto ep = connections_.find(endpoint_key);
  if (ep == connections_.end()) return 0;
  auto key = ep->second.find(api_key_id);
  return key == ep->second.end() ? 0 : static_cast<int>(key->second.size());
}

SocketRegistry::Busiest SocketRegistry::BusiestKey(const std::string& endpoint_key) const {
  std::shared_lock lock(mu_);
  Busiest best;
  auto ep = connections_.find(endpoint_key);
  if (ep == connections_.end()) return best;
  for (const auto& [id, list] : ep->second) {
    if (static_cast<int>(list.size()) > best.count) {
      best.key_id = id;
      best.count = static_cast<int>(list.size());
      best.name = list.front()->APIKey.Name;
    }
  }
  return best;
}

std::optional<WSRateLimitOverride> SocketRegistry::Override(const std::string& endpoint_key) const {
  auto row = manager_.DB().First<WSRateLimitOverride>("endpoint_key = ? AND api_key_id = ?",
                                                      {endpoint_key, std::uint64_t{0}});
  if (!row.ok()) return std::nullopt;
  return std::move(row).value();
}

int SocketRegistry::GetMaxConnections(const std::string& endpoint_key, std::uint64_t, int declared) const {
  auto o = Override(endpoint_key);
  return o && o->MaxConnections ? *o->MaxConnections : declared;
}

int SocketRegistry::GetMaxSubscriptions(const std::string& endpoint_key, std::uint64_t, int declared) const {
  auto o = Override(endpoint_key);
  return o && o->MaxSubscriptions ? *o->MaxSubscriptions : declared;
}

std::pair<int, double> SocketRegistry::GetMessageRateLimit(const std::string& endpoint_key, std::uint64_t,
                                                           int declared_burst, double declared_rate) const {
  auto o = Override(endpoint_key);
  if (!o) return {declared_burst, declared_rate};
  return {o->MessageBurst ? *o->MessageBurst : declared_burst, o->MessagesPerSec ? *o->MessagesPerSec : declared_rate};
}

global::Error SocketRegistry::CheckConnectionLimit(const std::string& endpoint_key, std::uint64_t api_key_id,
                                                   int limit) const {
  if (GetConnectionCount(endpoint_key, api_key_id) >= limit) {
    return global::Errorf("maximum connections (%d) exceeded", limit);
  }
  return {};
}

global::Result<std::shared_ptr<SocketRegistry::Slot>> SocketRegistry::ReserveConnection(
    const std::string& endpoint_key, std::uint64_t api_key_id, int limit) {
  {
    std::unique_lock lock(mu_);
    int& taken = slots_[endpoint_key][api_key_id];
    if (taken < limit) {
      ++taken;
      return std::make_shared<Slot>(*this, endpoint_key, api_key_id);
    }
    if (taken == 0) {
      // A limit of 0 or below: drop the entry made by the lookup.
      auto ep = slots_.find(endpoint_key);
      ep->second.erase(api_key_id);
      if (ep->second.empty()) slots_.erase(ep);
    }
  }
  return global::Errorf("maximum connections (%d) exceeded", limit);
}

void SocketRegistry::Slot::Release() {
  if (released_.exchange(true)) return;
  std::unique_lock lock(owner_.mu_);
  auto ep = owner_.slots_.find(endpoint_key_);
  if (ep == owner_.slots_.end()) return;
  auto key = ep->second.find(api_key_id_);
  if (key == ep->second.end()) return;
  if (--key->second <= 0) ep->second.erase(key);
  if (ep->second.empty()) owner_.slots_.erase(ep);
}

std::vector<std::shared_ptr<WSConnection>> SocketRegistry::ConnectionsOf(std::uint64_t api_key_id) const {
  std::vector<std::shared_ptr<WSConnection>> out;
  std::shared_lock lock(mu_);
  for (const auto& [ep, keys] : connections_) {
    auto it = keys.find(api_key_id);
    if (it != keys.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// ---- upgrade and connection life ----

web::Handler SocketRegistry::WebSocketGate(std::shared_ptr<EndpointConfig> ep) {
  return [this, ep](web::Ctx& c) {
    const auto* key = c.LocalsAs<std::shared_ptr<const APIKey>>("api_key");
    if (key == nullptr || !*key) {
      SendErrorObject(c, 401, "authentication required");
      return;
    }
    const APIKey& k = **key;
    const auto& cfg = ep->WSEndpoint && ep->WSEndpoint->Config ? *ep->WSEndpoint->Config : WSConfig{};
    const std::string ep_key = ep->Key();
    int limit = GetMaxConnections(ep_key, k.ID, cfg.MaxConnectionsPerKey);
    // The place is taken here, before the upgrade, so that simultaneous
    // upgrades of one key cannot all pass the count.
    auto slot = ReserveConnection(ep_key, k.ID, limit);
    if (!slot.ok()) {
      manager_.Limits().InboundCounters(ep_key).rejected.fetch_add(1);
      Log().Warnf("Connection limit exceeded for API key %s on %s: %v", k.Key, ep->FullPath(), slot.error());
      c.Set("Retry-After", "60");
      SendErrorObject(c, 429, slot.error().Text());
      return;
    }
    c.SetLocals(std::string(kSlotLocal), std::move(slot).value());
    UpgradeLimits limits;
    limits.max_subs = GetMaxSubscriptions(ep_key, k.ID, cfg.MaxSubscriptionsPerConn);
    // A declaration without a message rate limit leaves messages unlimited.
    int burst = cfg.MessageRateLimit ? cfg.MessageRateLimit->Burst : 0;
    double rate = cfg.MessageRateLimit ? cfg.MessageRateLimit->RPS : concurrency::TokenBucket::kInf;
    std::tie(limits.burst, limits.rate) = GetMessageRateLimit(ep_key, k.ID, burst, rate);
    c.SetLocals(std::string(kLimitsLocal), limits);
    c.Next();
  };
}

web::WsHandlers SocketRegistry::WebSocketHandlers(std::shared_ptr<EndpointConfig> ep) {
  web::WsHandlers h;
  const std::string ep_key = ep->Key();
  h.on_open = [this, ep, ep_key](web::WsConn& raw) {
    std::any key_any = raw.Locals("api_key");
    std::any limits_any = raw.Locals(kLimitsLocal);
    auto* key = std::any_cast<std::shared_ptr<const APIKey>>(&key_any);
    auto* limits = std::any_cast<UpgradeLimits>(&limits_any);
    if (key == nullptr || !*key || limits == nullptr) {
      ReleaseSlot(raw);
      raw.Close(web::kWsClosePolicy);
      return;
    }
    auto conn = std::make_shared<WSConnection>();
    conn->RawConn = raw.Shared();
    conn->APIKey = WSConnectionAuth{(*key)->ID, (*key)->Key, (*key)->Name, (*key)->UserID, (*key)->Hidden,
                                    (*key)->Subject};
    conn->ConnectedAt = global::Time::FromSys(manager_.Clock().Now());
    conn->RemoteAddr = raw.ClientIP();
    conn->MaxSubs = limits->max_subs;
    conn->MsgLimiter = std::make_unique<concurrency::TokenBucket>(limits->rate, limits->burst, manager_.Clock());
    raw.SetLocals(std::string(kConnLocal), conn);
    (void)AddConnection(ep_key, conn);
    if (ep->WSEndpoint && ep->WSEndpoint->OnConnect) {
      if (auto err = ep->WSEndpoint->OnConnect(*conn); err) {
        RemoveConnection(ep_key, conn.get());
        ReleaseSlot(raw);
        raw.SetLocals(std::string(kConnLocal), std::shared_ptr<WSConnection>());
        conn->Close();
        raw.Close(web::kWsClosePolicy);
        return;
      }
    }
    Log().Infof("Client connected to %s (API key: %s, IP: %s)", ep->FullPath(), conn->APIKey.Name, conn->RemoteAddr);
  };
  h.on_message = [this, ep](web::WsConn& raw, web::WsMessage msg) {
    auto conn = ConnOf(raw);
    if (!conn || conn->IsClosed() || msg.type != web::WsType::kText) return;
    if (!conn->MsgLimiter->Allow()) {
      Log().Warnf("Message rate limit exceeded for %s on %s", conn->APIKey.Key, ep->FullPath());
      return;
    }
    if (ep->WSEndpoint && ep->WSEndpoint->OnMessage) {
      if (auto err = ep->WSEndpoint->OnMessage(*conn, msg.data); err) {
        Log().Errorf("Message handler error for %s: %v", conn->APIKey.Key, err);
        conn->Close();
        raw.Close(web::kWsClosePolicy);
      }
    }
  };
  h.on_close = [this, ep, ep_key](web::WsConn& raw, int code, std::string_view reason) {
    auto conn = ConnOf(raw);
    if (!conn) {  // refused by OnConnect: no disconnect callback
      ReleaseSlot(raw);
      return;
    }
    if (code != web::kWsCloseNormal && code != web::kWsCloseGoingAway && code != web::kWsCloseAbnormal &&
        !conn->IsClosed()) {
      Log().Warnf("WebSocket read error: %v", global::Sprintf("websocket: close %d %s", code, reason));
    }
    conn->Close();
    if (ep->WSEndpoint && ep->WSEndpoint->OnDisconnect) ep->WSEndpoint->OnDisconnect(*conn);
    RemoveConnection(ep_key, conn.get());
    ReleaseSlot(raw);
    auto lived = global::Time::FromSys(manager_.Clock().Now()).Sub(conn->ConnectedAt);
    Log().Infof("Client disconnected from %s (API key: %s, duration: %v)", ep->FullPath(), conn->APIKey.Name,
                global::FormatDuration(lived));
  };
  return h;
}

void SocketRegistry::PushToAPIKeyConnections(std::uint64_t key_id, const json::Value& message) {
  std::string text = json::Dump(message);
  for (const auto& conn : ConnectionsOf(key_id)) {
    if (!conn->RawConn) continue;
    std::lock_guard lock(conn->WriteMu);
    if (!conn->RawConn->Send(text, web::WsType::kText)) {
      Log().Warnf("Failed to push scope-change notice to API key ID %d: %v", key_id, "connection closed");
    }
  }
}

std::optional<json::Value> SocketRegistry::GetEffectiveWSConfig(const EndpointConfig& ep) const {
  if (!ep.IsWebSocket || !ep.WSEndpoint || !ep.WSEndpoint->Config) return std::nullopt;
  const WSConfig& cfg = *ep.WSEndpoint->Config;
  const std::string key = ep.Key();
  int burst = cfg.MessageRateLimit ? cfg.MessageRateLimit->Burst : 0;
  double rate = cfg.MessageRateLimit ? cfg.MessageRateLimit->RPS : 0;
  auto [b, r] = GetMessageRateLimit(key, 0, burst, rate);
  return json::Value{{"maxConnectionsPerKey", GetMaxConnections(key, 0, cfg.MaxConnectionsPerKey)},
                     {"maxSubscriptionsPerConn", GetMaxSubscriptions(key, 0, cfg.MaxSubscriptionsPerConn)},
                     {"messageRateLimit", json::Value{{"rps", r}, {"burst", b}}},
                     {"pingInterval", 30},
                     {"pongTimeout", 60}};
}

}  // namespace externalapi
