#include "externalapi/endpoints.hpp"

#include <string>

#include "externalapi/gateway.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"

namespace externalapi {
namespace internal {

EndpointConfig RowConfig(const EndpointTable& table, std::string_view method, std::string_view path,
                         std::string_view scope, std::string_view description, const Limit& limit,
                         const EndpointOptions& options, std::span<const web::Guard> guards) {
  const Limit& l = limit.rps != 0 ? limit : table.limit;
  EndpointConfig cfg;
  cfg.AppID = std::string(table.app_id);
  cfg.AppScope = std::string(table.app_scope);
  cfg.Method = std::string(method);
  cfg.Path = std::string(path);
  cfg.Scope = std::string(scope);
  cfg.Description = std::string(description);
  cfg.Version = std::string(table.version);
  cfg.RateLimit = std::make_shared<RateLimitConfig>(RateLimitConfig{l.rps, l.burst, std::string(l.scope)});
  cfg.RequireAuth = !options.keyless;
  cfg.Hidden = options.hidden;
  cfg.IsWebSocket = method == "WS";
  cfg.Quick = options.quick;
  cfg.MaxBody = options.max_body;
  for (web::Guard g : table.guards) cfg.Middlewares.emplace_back(g);
  for (web::Guard g : guards) cfg.Middlewares.emplace_back(g);
  return cfg;
}

WSConfig SocketConfig(int max_connections_per_key, int max_subscriptions_per_conn, const Limit& messages,
                      std::chrono::seconds ping_interval, std::chrono::seconds pong_timeout,
                      std::chrono::milliseconds write_timeout) {
  return WSConfig{.MaxConnectionsPerKey = max_connections_per_key,
                  .MaxSubscriptionsPerConn = max_subscriptions_per_conn,
                  .MessageRateLimit = std::make_shared<RateLimitConfig>(
                      RateLimitConfig{messages.rps, messages.burst, std::string(messages.scope)}),
                  .PingInterval = ping_interval,
                  .PongTimeout = pong_timeout,
                  .WriteTimeout = write_timeout};
}

global::Error Register(EndpointConfig cfg) {
  using global::Error;
  if (cfg.AppID.empty()) return Error::New("app ID is required");
  if (cfg.AppScope.empty()) return Error::New("app scope is required");
  if (cfg.Method.empty()) return Error::New("HTTP method is required");
  if (cfg.Method != "GET" && cfg.Method != "POST" && cfg.Method != "PUT" && cfg.Method != "DELETE" &&
      cfg.Method != "WS") {
    return global::Errorf("unsupported HTTP method: %s", cfg.Method);
  }
  if (cfg.Path.empty()) return Error::New("path is required");
  if (cfg.Scope.empty()) return Error::New("scope is required");
  if (!cfg.IsWebSocket) {
    if (!cfg.Handler) return Error::New("handler is required");
  } else {
    const auto& ws = cfg.WSEndpoint;
    if (!ws) return Error::New("WebSocket endpoint configuration is required");
    if (!ws->OnConnect) return Error::New("WebSocket OnConnect handler is required");
    if (!ws->OnMessage) return Error::New("WebSocket OnMessage handler is required");
    if (!ws->OnDisconnect) return Error::New("WebSocket OnDisconnect handler is required");
    if (!ws->Config) return Error::New("WebSocket configuration (WSConfig) is required");
  }
  if (!cfg.RateLimit) return Error::New("rate limit is required (no defaults allowed)");
  if (!(cfg.RateLimit->RPS > 0)) return Error::New("rate limit RPS must be greater than 0");
  if (cfg.RateLimit->Burst <= 0) return Error::New("rate limit burst must be greater than 0");
  Manager* m = GetManager();
  if (m == nullptr) return Error::New("manager not initialized, call Init() first");
  return m->Gate().RegisterEndpoint(std::move(cfg));
}

global::Error Refused(std::string_view method, std::string_view path, const global::Error& err) {
  return global::Errorf("%s %s: %w", std::string(method), std::string(path), err);
}

}  // namespace internal

global::Error Mount(const EndpointTable& table, std::span<const Endpoint<>> rows) {
  return internal::MountEach<void>(table, rows, [](auto fn, auto&&... args) { return fn(args...); });
}

}  // namespace externalapi
