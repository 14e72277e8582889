// The administrators' routes under /api/external_api: global switch, status,
// endpoint list and blocks, rate-limit overrides, IP block list and
// WebSocket limit overrides. The access middleware of /api admits only
// allow-all roles to this prefix before any handler here runs.

#include <algorithm>

#include "conf/config.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/settings.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace externalapi {

namespace {

struct EndpointRef {
  std::uint64_t EndpointID = 0;
  static void Describe(rec::Record<EndpointRef>& r) {
    r.Name("externalapi.EndpointRef");
    r.Field("EndpointID", &EndpointRef::EndpointID).Json("endpointId").Rules("required");
  }
};

// The stored scope ("api_key" or "ip") has at most 32 characters.
struct RateLimitOverrideReq {
  std::uint64_t EndpointID = 0;
  double RPS = 0;
  int Burst = 0;
  std::string Scope;
  double DefaultRPS = 0;
  int DefaultBurst = 0;
  std::string DefaultScope;
  static void Describe(rec::Record<RateLimitOverrideReq>& r) {
    r.Name("externalapi.RateLimitOverrideReq");
    r.Field("EndpointID", &RateLimitOverrideReq::EndpointID).Json("endpointId").Rules("required");
    r.Field("RPS", &RateLimitOverrideReq::RPS).Json("rps");
    r.Field("Burst", &RateLimitOverrideReq::Burst).Json("burst");
    r.Field("Scope", &RateLimitOverrideReq::Scope).Json("scope").Rules("max=32");
    r.Field("DefaultRPS", &RateLimitOverrideReq::DefaultRPS).Json("defaultRps");
    r.Field("DefaultBurst", &RateLimitOverrideReq::DefaultBurst).Json("defaultBurst");
    r.Field("DefaultScope", &RateLimitOverrideReq::DefaultScope).Json("defaultScope");
  }
};

// A blocked pattern has at most 128 characters, its reason at most 512.
struct IPPatternReq {
  std::string Pattern;
  std::string Reason;
  static void Describe(rec::Record<IPPatternReq>& r) {
    r.Name("externalapi.IPPatternReq");
    r.Field("Pattern", &IPPatternReq::Pattern).Json("pattern").Rules("required,max=128");
    r.Field("Reason", &IPPatternReq::Reason).Json("reason").Rules("max=512");
  }
};

// Unblocking names the pattern without its bound, so that a pattern stored
// before the bound can still be removed.
struct IPUnblockReq {
  std::string Pattern;
  static void Describe(rec::Record<IPUnblockReq>& r) {
    r.Name("externalapi.IPUnblockReq");
    r.Field("Pattern", &IPUnblockReq::Pattern).Json("pattern").Rules("required");
  }
};

// The stored endpoint key ("<app scope>:<method>:<path>") has at most 512
// characters.
struct WSOverrideReq {
  std::string EndpointKey;
  std::optional<int> MaxConnectionsPerKey;
  std::optional<int> MaxSubscriptionsPerConn;
  std::optional<double> MessageRPS;
  std::optional<int> MessageBurst;
  int DefaultMaxConnections = 0;
  int DefaultMaxSubscriptions = 0;
  double DefaultMessageRPS = 0;
  int DefaultMessageBurst = 0;
  static void Describe(rec::Record<WSOverrideReq>& r) {
    r.Name("externalapi.WSOverrideReq");
    r.Field("EndpointKey", &WSOverrideReq::EndpointKey).Json("endpointKey").Rules("required,max=512");
    r.Field("MaxConnectionsPerKey", &WSOverrideReq::MaxConnectionsPerKey).Json("maxConnectionsPerKey");
    r.Field("MaxSubscriptionsPerConn", &WSOverrideReq::MaxSubscriptionsPerConn).Json("maxSubscriptionsPerConn");
    r.Field("MessageRPS", &WSOverrideReq::MessageRPS).Json("messageRps");
    r.Field("MessageBurst", &WSOverrideReq::MessageBurst).Json("messageBurst");
    r.Field("DefaultMaxConnections", &WSOverrideReq::DefaultMaxConnections).Json("defaultMaxConnections");
    r.Field("DefaultMaxSubscriptions", &WSOverrideReq::DefaultMaxSubscriptions).Json("defaultMaxSubscriptions");
    r.Field("DefaultMessageRPS", &WSOverrideReq::DefaultMessageRPS).Json("defaultMessageRps");
    r.Field("DefaultMessageBurst", &WSOverrideReq::DefaultMessageBurst).Json("defaultMessageBurst");
  }
};

struct EndpointKeyReq {
  std::string EndpointKey;
  static void Describe(rec::Record<EndpointKeyReq>& r) {
    r.Name("externalapi.EndpointKeyReq");
    r.Field("EndpointKey", &EndpointKeyReq::EndpointKey).Json("endpointKey").Rules("required");
  }
};

struct Status {
  bool Enabled = true;
  int EndpointCount = 0;
  std::int64_t TimestampWindow = 300;
  static void Describe(rec::Record<Status>& r) {
    r.Name("externalapi.Status");
    r.Field("Enabled", &Status::Enabled).Json("enabled");
    r.Field("EndpointCount", &Status::EndpointCount).Json("endpointCount");
    r.Field("TimestampWindow", &Status::TimestampWindow).Json("timestampWindow");
  }
};

json::Value LimitJSON(const RateLimitConfig& r) {
  return json::Value{{"rps", r.RPS}, {"burst", r.Burst}, {"scope", r.Scope}};
}

// One row of the endpoint list: the endpoint as declared, its effective
// and declared limits, and the stored row's ID and block when it has one.
json::Value EndpointJSON(const EndpointConfig& ep, const EndpointRecord* stored, const RateLimitConfig& effective,
                         const std::optional<json::Value>& ws) {
  json::Value e{{"appId", ep.AppID},         {"appScope", ep.AppScope},
                {"method", ep.Method},       {"path", ep.Path},
                {"scope", ep.Scope},         {"description", ep.Description},
                {"version", ep.Version},     {"fullPath", ep.FullPath()},
                {"requireAuth", ep.RequireAuth}, {"isWebSocket", ep.IsWebSocket}};
  e["rateLimit"] = LimitJSON(effective);
  e["defaultRateLimit"] = LimitJSON(ep.RateLimit ? *ep.RateLimit : RateLimitConfig{});
  if (ws) {
    e["wsConfig"] = *ws;
    const WSConfig& d = *ep.WSEndpoint->Config;
    e["defaultWSConfig"] = json::Value{
        {"maxConnectionsPerKey", d.MaxConnectionsPerKey},
        {"maxSubscriptionsPerConn", d.MaxSubscriptionsPerConn},
        {"messageRateLimit",
         {{"rps", d.MessageRateLimit ? d.MessageRateLimit->RPS : 0.0},
          {"burst", d.MessageRateLimit ? d.MessageRateLimit->Burst : 0}}},
        {"pingInterval", 30},
        {"pongTimeout", 60}};
  }
  if (stored) {
    e["id"] = stored->ID;
    e["blocked"] = stored->Blocked;
  }
  return e;
}

template <class T>
bool Equal(const std::optional<T>& sent, const T& declared) {
  return !sent || *sent == declared;
}

}  // namespace

global::Error Manager::RegisterAdminRoutes(web::RouteGroup& api) {
  web::RouteGroup g = api.Group("/external_api");
  static constexpr web::Route<Manager> kRoutes[] = {
      {"POST", "/enable", &Manager::EnableGateway},
      {"POST", "/disable", &Manager::DisableGateway},
      {"GET", "/status", &Manager::GatewayStatus},
      {"GET", "/endpoints", &Manager::ListEndpoints},
      {"POST", "/endpoint/block", &Manager::BlockEndpoint},
      {"POST", "/endpoint/unblock", &Manager::UnblockEndpoint},
      {"POST", "/ratelimit/override", &Manager::OverrideRateLimit},
      {"POST", "/ratelimit/remove", &Manager::RemoveRateLimit},
      {"GET", "/ratelimit/list", &Manager::ListRateLimits},
      {"POST", "/ip/block", &Manager::BlockIP},
      {"POST", "/ip/unblock", &Manager::UnblockIP},
      {"GET", "/ip/blocklist", &Manager::ListBlockedIPs},
      {"POST", "/ws/config/override", &Manager::OverrideWSConfig},
      {"POST", "/ws/config/reset", &Manager::ResetWSConfig},
  };
  return web::Mount(g, *this, kRoutes);
}

void Manager::EnableGateway(web::Ctx& c) {
  gateway_.SetGlobalEnabled(true);
  global::ReplyOK(c);
}

void Manager::DisableGateway(web::Ctx& c) {
  gateway_.SetGlobalEnabled(false);
  global::ReplyOK(c);
}

void Manager::GatewayStatus(web::Ctx& c) {
  Status s;
  s.Enabled = gateway_.IsGlobalEnabled();
  s.EndpointCount = static_cast<int>(gateway_.ListEndpoints().size());
  s.TimestampWindow = conf::Instance(conf::kCoreAppID).Get(0, kTimestampWindowKey);
  global::ReplyOK(c, s);
}

void Manager::ListEndpoints(web::Ctx& c) {
  std::vector<json::Value> out;
  for (const auto& ep : gateway_.ListEndpoints()) {
    auto stored = ep->GetDBRecord();
    if (ep->Hidden || (stored && !stored->AppEnabled)) continue;
    out.push_back(EndpointJSON(*ep, stored.get(), limits_.GetEffectiveRateLimit(*ep), sockets_.GetEffectiveWSConfig(*ep)));
  }
  std::sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    return a["fullPath"].get<std::string>() < b["fullPath"].get<std::string>();
  });
  global::ReplyOK(c, json::Value(out));
}

// Blocks or unblocks one endpoint and hands the stored row to the live one.
void Manager::SetEndpointBlocked(web::Ctx& c, bool blocked) {
  EndpointRef req;
  if (!global::ReadJSON(c, req)) return;
  auto n = DB().Exec("UPDATE external_api_endpoints SET blocked = ? WHERE id = ?", {blocked, req.EndpointID});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal,
                      blocked ? "Failed to block endpoint" : "Failed to unblock endpoint", n.error());
    return;
  }
  auto r = DB().First<EndpointRecord>("id = ?", {req.EndpointID});
  if (r.ok()) {
    if (auto ep = gateway_.GetEndpoint(r->Key())) ep->SetDBRecord(*r);
  }
  global::ReplyOK(c);
}

void Manager::BlockEndpoint(web::Ctx& c) { SetEndpointBlocked(c, true); }
void Manager::UnblockEndpoint(web::Ctx& c) { SetEndpointBlocked(c, false); }

void Manager::OverrideRateLimit(web::Ctx& c) {
  RateLimitOverrideReq req;
  if (!global::ReadJSON(c, req)) return;
  if (req.RPS == req.DefaultRPS && req.Burst == req.DefaultBurst && req.Scope == req.DefaultScope) {
    (void)limits_.RemoveRateLimitOverride(req.EndpointID);
    global::ReplyOK(c);
    return;
  }
  if (auto err = limits_.SetRateLimitOverride(req.EndpointID, req.RPS, req.Burst, req.Scope); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set rate limit override", err);
    return;
  }
  global::ReplyOK(c);
}

void Manager::RemoveRateLimit(web::Ctx& c) {
  EndpointRef req;
  if (!global::ReadJSON(c, req)) return;
  if (auto err = limits_.RemoveRateLimitOverride(req.EndpointID); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove rate limit override", err);
    return;
  }
  global::ReplyOK(c);
}

void Manager::ListRateLimits(web::Ctx& c) {
  auto rows = limits_.ListRateLimitOverrides();
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list rate limit overrides", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void Manager::BlockIP(web::Ctx& c) {
  IPPatternReq req;
  if (!global::ReadJSON(c, req)) return;
  if (auto err = ips_.AddIPToBlocklist(req.Pattern, req.Reason, session::GetUserID(c)); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to add IP to blocklist", err);
    return;
  }
  global::ReplyOK(c);
}

void Manager::UnblockIP(web::Ctx& c) {
  IPUnblockReq req;
  if (!global::ReadJSON(c, req)) return;
  if (auto err = ips_.RemoveIPFromBlocklist(req.Pattern); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove IP from blocklist", err);
    return;
  }
  global::ReplyOK(c);
}

void Manager::ListBlockedIPs(web::Ctx& c) {
  auto rows = ips_.ListIPBlocklist();
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get IP blocklist", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void Manager::OverrideWSConfig(web::Ctx& c) {
  WSOverrideReq req;
  if (!global::ReadJSON(c, req)) return;
  db::DB h = DB();
  const db::Args where_args = {req.EndpointKey, std::uint64_t{0}};
  if (Equal(req.MaxConnectionsPerKey, req.DefaultMaxConnections) &&
      Equal(req.MaxSubscriptionsPerConn, req.DefaultMaxSubscriptions) &&
      Equal(req.MessageRPS, req.DefaultMessageRPS) && Equal(req.MessageBurst, req.DefaultMessageBurst)) {
    (void)h.DeleteWhere<WSRateLimitOverride>("endpoint_key = ? AND api_key_id = ?", where_args);
    global::ReplyOK(c);
    return;
  }
  WSRateLimitOverride row{.EndpointKey = req.EndpointKey,
                          .APIKeyID = 0,
                          .MaxConnections = req.MaxConnectionsPerKey,
                          .MaxSubscriptions = req.MaxSubscriptionsPerConn,
                          .MessagesPerSec = req.MessageRPS,
                          .MessageBurst = req.MessageBurst,
                          .UpdatedAt = global::Time::FromSys(clock_.Now()).Unix()};
  auto existing = h.First<WSRateLimitOverride>("endpoint_key = ? AND api_key_id = ?", where_args);
  if (!existing.ok()) {
    row.CreatedAt = row.UpdatedAt;
    if (auto err = h.Insert(row)) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create WebSocket config override", err);
      return;
    }
  } else {
    row.ID = existing->ID;
    row.CreatedAt = existing->CreatedAt;
    if (auto n = h.Update(row); !n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update WebSocket config override", n.error());
      return;
    }
  }
  global::ReplyOK(c);
}

void Manager::ResetWSConfig(web::Ctx& c) {
  EndpointKeyReq req;
  if (!global::ReadJSON(c, req)) return;
  auto n = DB().DeleteWhere<WSRateLimitOverride>("endpoint_key = ? AND api_key_id = ?",
                                                 {req.EndpointKey, std::uint64_t{0}});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove WebSocket config override", n.error());
    return;
  }
  global::ReplyOK(c);
}

}  // namespace externalapi
