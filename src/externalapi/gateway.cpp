// The gateway's registry, its start (Initialize), the endpoint builder,
// mounting with the fixed chain of checks, the global switch and the link
// between app enable events and the stored endpoint records.

#include "externalapi/gateway.hpp"

#include <map>

#include "conf/config.hpp"
#include "externalapi/endpoints.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/settings.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/routes.hpp"

namespace externalapi {

namespace {

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

}  // namespace

// ---- registry ----

global::Error Gateway::RegisterEndpoint(EndpointConfig cfg) {
  std::string key = cfg.Key();
  std::string method = cfg.Method;
  std::string full = cfg.FullPath();
  std::string scope = cfg.Scope;
  {
    std::unique_lock lock(mu_);
    if (endpoints_.contains(key)) return global::Errorf("endpoint already registered: %s", key);
    app_endpoints_[cfg.AppID].push_back(key);
    registry_order_.push_back(key);
    endpoints_.emplace(key, std::make_shared<EndpointConfig>(std::move(cfg)));
  }
  Log().Debugf("Registered endpoint: %s %s (scope: %s)", method, full, scope);
  return {};
}

std::shared_ptr<EndpointConfig> Gateway::GetEndpoint(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = endpoints_.find(key);
  return it == endpoints_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<EndpointConfig>> Gateway::ListEndpoints() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<EndpointConfig>> out;
  out.reserve(registry_order_.size());
  for (const auto& key : registry_order_) out.push_back(endpoints_.at(key));
  return out;
}

bool Gateway::IsGlobalEnabled() const { return Core().Get(0, externalapi::kEnabledKey); }

void Gateway::SetGlobalEnabled(bool on) {
  if (auto err = Core().SetBool(0, externalapi::kEnabledKey.name, on); err) {
    Log().Errorf("Failed to persist global killswitch state: %v", err);
  }
  Log().Infof("Global killswitch: %s", on ? "enabled" : "disabled");
}

void Gateway::UpdateAppEndpointsState(const std::string& app_id, bool enabled) {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    auto it = app_endpoints_.find(app_id);
    if (it == app_endpoints_.end()) return;
    keys = it->second;
  }
  for (const auto& key : keys) {
    auto ep = GetEndpoint(key);
    if (!ep) continue;
    auto stored = ep->GetDBRecord();
    if (!stored) continue;
    EndpointRecord r = *stored;
    r.AppEnabled = enabled;
    ep->SetDBRecord(r);
    (void)manager_.DB().Exec("UPDATE external_api_endpoints SET app_enabled = ? WHERE id = ?", {enabled, r.ID});
  }
  Log().Infof("Updated %d endpoints for app %s to enabled=%v", keys.size(), app_id, enabled);
}

void Gateway::SetupSettings() {
  auto def = [](std::string key, const char* type, json::Value v, std::string label, std::string desc) {
    conf::Setting s;
    s.Key = std::move(key);
    s.Type = type;
    s.Value = v;
    s.DefaultValue = std::move(v);
    s.Label = std::move(label);
    s.Category = "External API";
    s.Subcategory = "Security";
    s.Description = std::move(desc);
    return s;
  };
  std::vector<conf::Setting> defs;
  auto window = def(std::string(kTimestampWindowKey.name), conf::kTypeInt, kTimestampWindowKey.fallback, "HMAC Timestamp Window",
                    "Maximum age of request timestamp in seconds (prevents replay attacks)");
  window.Advanced = true;
  window.ValidationRules = {{.Rule = "min", .Value = 30, .Message = "Minimum window is 30 seconds"},
                            {.Rule = "max", .Value = 3600, .Message = "Maximum window is 1 hour (3600 seconds)"}};
  defs.push_back(std::move(window));
  auto body = def(std::string(kMaxBodyBytesKey.name), conf::kTypeInt, kMaxBodyBytesKey.fallback, "Max Request Body Size",
                  "Maximum request body size in bytes buffered for HMAC authentication (4 MiB)");
  body.Advanced = true;
  body.ValidationRules = {{.Rule = "min", .Value = 1024, .Message = "Minimum body cap is 1 KiB"},
                          {.Rule = "max", .Value = 67108864, .Message = "Maximum body cap is 64 MiB"}};
  defs.push_back(std::move(body));
  defs.push_back(def(std::string(kLogFailuresKey.name), conf::kTypeBool, kLogFailuresKey.fallback, "Log Failed Auth Attempts",
                     "Log all failed authentication attempts for security monitoring"));
  Core().EnsureSettings(defs);
}

void Gateway::SubscribeToAppEvents() {
  std::weak_ptr<Manager> weak = manager_.weak_from_this();
  // Enabling is per user: one user switching an app off for themselves must
  // not switch its endpoints off for every caller. The per-caller app gate
  // decides for each key owner, so these events leave the shared
  // availability alone and only refresh the paired mobile keys.
  auto on_change = [weak](const std::string&, bool) {
    auto self = weak.lock();
    if (!self) return;
    self->background_->Submit([weak] {
      if (auto m = weak.lock()) m->Keys().SyncAllPairedMobileKeys();
    });
  };
  events::Default().Subscribe<events::AppEnabled>(
      [on_change](const events::AppEnabled& e) { on_change(e.AppID, true); });
  events::Default().Subscribe<events::AppDisabled>(
      [on_change](const events::AppDisabled& e) { on_change(e.AppID, false); });
}

global::Error Gateway::EnsureEndpointRecord(EndpointConfig& ep) {
  db::DB h = manager_.DB();
  auto found = h.First<EndpointRecord>("app_scope = ? AND method = ? AND path = ?", {ep.AppScope, ep.Method, ep.Path});
  auto now = global::Time::Now();
  EndpointRecord r;
  if (!found.ok()) {
    r.AppID = ep.AppID;
    r.AppScope = ep.AppScope;
    r.Method = ep.Method;
    r.Path = ep.Path;
    r.Scope = ep.Scope;
    r.Description = ep.Description;
    r.Version = ep.Version;
    r.Blocked = false;
    r.AppEnabled = true;
    r.CreatedAt = now;
    r.UpdatedAt = now;
    if (auto err = h.Insert(r)) return err;
  } else {
    r = std::move(found).value();
    r.AppID = ep.AppID;
    r.Scope = ep.Scope;
    r.Description = ep.Description;
    r.Version = ep.Version;
    r.UpdatedAt = now;
    auto n = h.Update(r);
    if (!n.ok()) return n.error();
  }
  ep.SetDBRecord(std::move(r));
  return {};
}

global::Error Gateway::MountEndpoint(web::RouteGroup& group, const std::shared_ptr<EndpointConfig>& ep) {
  static const std::map<std::string, std::string, std::less<>> kMethods = {
      {"WS", "GET"}, {"GET", "GET"}, {"POST", "POST"}, {"PUT", "PUT"}, {"PATCH", "PATCH"}, {"DELETE", "DELETE"}};
  auto m = kMethods.find(ep->Method);
  if (m == kMethods.end()) return global::Errorf("unsupported HTTP method: %s", ep->Method);
  // Declared paths name their parameters in braces, as route tables do.
  auto pattern = web::RoutePattern(ep->Path);
  if (!pattern.ok()) return pattern.error();

  std::vector<web::Handler> chain;
  chain.push_back(GlobalKillswitchMiddleware());
  chain.push_back(EndpointKillswitchMiddleware(ep));
  if (ep->RequireAuth) chain.push_back(AuthMiddleware(ep));
  chain.push_back(manager_.IPs().IPFilterMiddleware());
  chain.push_back(manager_.Limits().RateLimitMiddleware(ep));
  for (const auto& h : ep->Middlewares) chain.push_back(h);

  if (ep->IsWebSocket) {
    // The upgrade route takes its checks as middleware of a group of its own.
    web::RouteGroup g = group.Group("");
    for (auto& h : chain) g.Use(std::move(h));
    g.Use(manager_.Sockets().WebSocketGate(ep));
    web::WsOptions opts;
    opts.max_message_bytes = 8 * 1024 * 1024;
    opts.idle_timeout = std::chrono::seconds(60);
    if (ep->WSEndpoint && ep->WSEndpoint->Config) opts.write_timeout = ep->WSEndpoint->Config->WriteTimeout;
    g.WebSocket(*pattern, manager_.Sockets().WebSocketHandlers(ep), opts);
    return {};
  }
  chain.push_back(ep->Handler);
  // Signed calls may carry files; the signature check holds them to the
  // maxBodyBytes setting.
  const std::size_t cap = ep->MaxBody != 0 ? ep->MaxBody : web::kUploadBodyBytes;
  group.Handle(m->second, *pattern, std::move(chain), {.max_body = cap, .quick = ep->Quick});
  return {};
}

global::Error Gateway::Initialize(web::RouteGroup& group) {
  if (GetManager() != &manager_) return global::Error::New("manager not initialized, call Init() first");
  Log().Infof("Initializing external API...");
  db::EnsureTable<APIKey>();
  db::EnsureTable<EndpointRecord>();
  db::EnsureTable<RateLimitOverride>();
  db::EnsureTable<IPBlocklist>();
  db::EnsureTable<WSRateLimitOverride>();
  db::DB h = manager_.DB();

  auto hidden = h.Exec(
      "UPDATE external_api_keys SET hidden = ? WHERE source = ? AND hidden = ? AND "
      "(subject <> '' OR name LIKE 'chat-relay-%' OR name LIKE 'chat-bot-%')",
      {true, "extapi", false});
  if (!hidden.ok()) Log().Errorf("Failed to backfill hidden flag for app-minted keys: %v", hidden.error());

  auto paired = h.Exec(
      "UPDATE external_api_keys SET paired_app = CASE WHEN description LIKE '% mobile app connection' "
      "THEN 'mobile' ELSE 'vault' END WHERE source = ? AND paired_app = '' AND subject = '' AND hidden = ? AND "
      "(description LIKE '% mobile app connection' OR description LIKE '% Vault connection')",
      {"extapi", false});
  if (!paired.ok()) Log().Errorf("Failed to backfill paired_app for assistant-minted keys: %v", paired.error());

  manager_.Keys().ForgetCachedKeys();  // the backfills above wrote around the key store
  manager_.Keys().SyncAllPairedMobileKeys();

  SetupSettings();
  {
    std::weak_ptr<Manager> weak = manager_.weak_from_this();
    events::Default().Subscribe<events::UserRegistered>([weak](const events::UserRegistered&) {
      if (auto m = weak.lock()) m->Gate().SetupSettings();
    });
  }

  (void)manager_.IPs().LoadIPBlocklist();

  if (auto err = RegisterMetaEndpoints(); err) Log().Errorf("Failed to register meta endpoints: %v", err);

  std::map<std::string, web::RouteGroup> groups;
  int mounted = 0;
  for (const auto& ep : ListEndpoints()) {
    if (auto err = EnsureEndpointRecord(*ep); err) {
      Log().Errorf("Failed to persist endpoint %s: %v", ep->FullPath(), err);
      continue;
    }
    std::string prefix = ep->Version.empty() ? "/" + ep->AppScope : "/" + ep->AppScope + "/" + ep->Version;
    auto it = groups.find(prefix);
    if (it == groups.end()) it = groups.emplace(prefix, group.Group(prefix)).first;
    if (auto err = MountEndpoint(it->second, ep); err) {
      Log().Errorf("Failed to mount endpoint %s: %v", ep->FullPath(), err);
      continue;
    }
    ++mounted;
  }
  Log().Infof("Mounted %d external API endpoints at /extapi", mounted);

  manager_.executor_->Every(std::chrono::minutes(10), [this] { manager_.Limits().CleanupRateLimiters(); });
  SubscribeToAppEvents();
  initialized_ = true;
  return {};
}

// ---- builder ----

EndpointBuilder::EndpointBuilder() { cfg_.RequireAuth = true; }

EndpointBuilder Register() { return EndpointBuilder(); }

EndpointBuilder& EndpointBuilder::AppWithIDs(std::string app_id, std::string app_scope) {
  cfg_.AppID = std::move(app_id);
  cfg_.AppScope = std::move(app_scope);
  return *this;
}
EndpointBuilder& EndpointBuilder::GET(std::string path) {
  cfg_.Method = "GET";
  cfg_.Path = std::move(path);
  return *this;
}
EndpointBuilder& EndpointBuilder::POST(std::string path) {
  cfg_.Method = "POST";
  cfg_.Path = std::move(path);
  return *this;
}
EndpointBuilder& EndpointBuilder::PUT(std::string path) {
  cfg_.Method = "PUT";
  cfg_.Path = std::move(path);
  return *this;
}
EndpointBuilder& EndpointBuilder::DELETE(std::string path) {
  cfg_.Method = "DELETE";
  cfg_.Path = std::move(path);
  return *this;
}
EndpointBuilder& EndpointBuilder::WS(std::string path) {
  cfg_.Method = "WS";
  cfg_.Path = std::move(path);
  cfg_.IsWebSocket = true;
  return *this;
}
EndpointBuilder& EndpointBuilder::Scope(std::string scope) {
  cfg_.Scope = std::move(scope);
  return *this;
}
EndpointBuilder& EndpointBuilder::Description(std::string text) {
  cfg_.Description = std::move(text);
  return *this;
}
EndpointBuilder& EndpointBuilder::Version(std::string version) {
  cfg_.Version = std::move(version);
  return *this;
}
EndpointBuilder& EndpointBuilder::RateLimit(double rps, int burst, RateLimitScope scope) {
  cfg_.RateLimit = std::make_shared<RateLimitConfig>(RateLimitConfig{rps, burst, std::move(scope)});
  return *this;
}
EndpointBuilder& EndpointBuilder::RequireAuth(bool on) {
  cfg_.RequireAuth = on;
  return *this;
}
EndpointBuilder& EndpointBuilder::Hidden() {
  cfg_.Hidden = true;
  return *this;
}
EndpointBuilder& EndpointBuilder::Quick() {
  cfg_.Quick = true;
  return *this;
}
EndpointBuilder& EndpointBuilder::MaxBody(std::size_t bytes) {
  cfg_.MaxBody = bytes;
  return *this;
}
EndpointBuilder& EndpointBuilder::Middleware(web::Handler h) {
  cfg_.Middlewares.push_back(std::move(h));
  return *this;
}
EndpointBuilder& EndpointBuilder::Handler(web::Handler h) {
  cfg_.Handler = std::move(h);
  return *this;
}
WSEndpointConfig& EndpointBuilder::WSEndpoint() {
  if (!cfg_.WSEndpoint) cfg_.WSEndpoint = std::make_shared<WSEndpointConfig>();
  return *cfg_.WSEndpoint;
}
EndpointBuilder& EndpointBuilder::WSConfig(externalapi::WSConfig cfg) {
  WSEndpoint().Config = std::make_shared<externalapi::WSConfig>(std::move(cfg));
  return *this;
}
EndpointBuilder& EndpointBuilder::WSConnectHandler(WSConnectFunc fn) {
  WSEndpoint().OnConnect = std::move(fn);
  return *this;
}
EndpointBuilder& EndpointBuilder::WSMessageHandler(WSMessageFunc fn) {
  WSEndpoint().OnMessage = std::move(fn);
  return *this;
}
EndpointBuilder& EndpointBuilder::WSDisconnectHandler(WSDisconnectFunc fn) {
  WSEndpoint().OnDisconnect = std::move(fn);
  return *this;
}

global::Error EndpointBuilder::Build() { return internal::Register(cfg_); }

}  // namespace externalapi
