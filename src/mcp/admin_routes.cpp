// Administrators' routes under /api/mcp: the endpoint's state and switch,
// what the apps declare, blocked tools, and the administrator's own MCP
// keys. The access middleware admits only allow-all roles to /api/mcp; the
// switch and key writes also ask for the second factor.

#include "externalapi/key_requests.hpp"
#include "externalapi/manager.hpp"
#include "global/readjson.hpp"
#include "mcp/internal/log.hpp"
#include "mcp/manager.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace mcp {
namespace {

struct ToolNameReq {
  std::string ToolName;
  static void Describe(rec::Record<ToolNameReq>& r) {
    r.Name("mcp.ToolNameReq");
    r.Field("ToolName", &ToolNameReq::ToolName).Json("toolName").Rules("required,max=256");
  }
};

using externalapi::KeyRef;
using externalapi::KeySaveReq;
using externalapi::NewSecret;

externalapi::KeyStore* Keys() {
  auto* m = externalapi::GetManager();
  return m ? &m->Keys() : nullptr;
}

// The key `id` when it belongs to the session user; otherwise answers and
// returns nothing.
std::optional<externalapi::APIKey> OwnKey(web::Ctx& c, std::uint64_t id) {
  auto* keys = Keys();
  if (keys == nullptr) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found");
    return std::nullopt;
  }
  auto k = keys->GetAPIKeyByID(id);
  if (!k.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "API key not found", k.error());
    return std::nullopt;
  }
  if (k->UserID != session::GetUserID(c)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Access denied");
    return std::nullopt;
  }
  return std::move(k).value();
}

// Saves the changes of `req` to the session user's key `req.ID`.
void UpdateKey(web::Ctx& c, const KeySaveReq& req) {
  auto k = OwnKey(c, req.ID);
  if (!k) return;
  req.ApplyTo(*k);
  if (auto err = Keys()->SaveAPIKey(*k); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update API key", err);
    return;
  }
  global::ReplyOK(c);
}

// Creates the MCP key `req` asks for; `clock` dates its expiry.
void CreateKey(web::Ctx& c, const KeySaveReq& req, const clk::Clock& clock) {
  auto* keys = Keys();
  if (keys == nullptr) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create API key");
    return;
  }
  std::optional<std::chrono::nanoseconds> lifetime;
  if (req.ExpiresAt) lifetime = req.ExpiresAt->Sub(global::Time::FromSys(clock.Now()));
  auto k = keys->CreateAPIKey({.name = req.Name,
                               .description = req.Description,
                               .scopes = req.Scopes,
                               .ip_whitelist = req.IPWhitelist,
                               .user_id = session::GetUserID(c),
                               .lifetime = lifetime,
                               .source = "mcp",
                               .hidden = false});
  if (!k.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create API key", k.error());
    return;
  }
  if (!req.Enabled) {
    k->Enabled = false;
    // The answer must not show a key as disabled that still works.
    if (auto err = keys->SaveAPIKey(*k); err) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to set enabled status", err);
      return;
    }
  }
  global::ReplyOK(c, *k);
}

}  // namespace

global::Error Manager::RegisterAdminRoutes(web::RouteGroup& api, web::Handler second_factor,
                                           const clk::Clock* clock) {
  if (!second_factor) return global::Error::New("the MCP routes need the second-factor check");
  key_clock_.store(clock ? clock : &clk::Default());
  web::RouteGroup reads = api.Group("/mcp");
  web::RouteGroup writes = api.Group("/mcp");
  writes.Use(std::move(second_factor));
  static constexpr web::Route<Manager> kReads[] = {
      {"GET", "/status", &Manager::RouteStatus},
      {"GET", "/tools", &Manager::RouteTools},
      {"GET", "/resources", &Manager::RouteResources},
      {"GET", "/prompts", &Manager::RoutePrompts},
      {"GET", "/scopes", &Manager::RouteScopes},
      {"POST", "/tools/block", &Manager::RouteBlockTool},
      {"POST", "/tools/unblock", &Manager::RouteUnblockTool},
      {"GET", "/keys/list", &Manager::RouteKeyList},
  };
  static constexpr web::Route<Manager> kWrites[] = {
      {"POST", "/enable", &Manager::RouteEnable},
      {"POST", "/disable", &Manager::RouteDisable},
      {"POST", "/keys/save", &Manager::RouteKeySave},
      {"POST", "/keys/delete", &Manager::RouteKeyDelete},
      {"POST", "/keys/regenerate", &Manager::RouteKeyRegenerate},
  };
  if (auto err = web::Mount(reads, *this, kReads)) return err;
  return web::Mount(writes, *this, kWrites);
}

void Manager::RouteStatus(web::Ctx& c) {
  std::shared_lock lock(mu_);
  json::Value data{{"enabled", IsGlobalEnabled()},
                   {"toolCount", tools_.size()},
                   {"resourceCount", resources_.size()},
                   {"promptCount", prompts_.size()}};
  lock.unlock();
  global::ReplyOK(c, data);
}

void Manager::RouteEnable(web::Ctx& c) {
  SetGlobalEnabled(true);
  global::ReplyOK(c);
}

void Manager::RouteDisable(web::Ctx& c) {
  SetGlobalEnabled(false);
  global::ReplyOK(c);
}

void Manager::RouteTools(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  json::Value out = json::Value::array();
  for (const auto& t : ListTools()) {
    if (!AppEnabledFor(t.AppID, uid)) continue;
    json::Value rate = nullptr;
    if (t.RateLimit) rate = {{"rps", t.RateLimit->RPS}, {"burst", t.RateLimit->Burst}, {"scope", t.RateLimit->Scope}};
    out.push_back({{"appId", t.AppID},
                   {"appScope", t.AppScope},
                   {"name", t.Name},
                   {"description", t.Description},
                   {"summary", t.Summary},
                   {"destructive", t.Destructive},
                   {"requireAuth", t.RequireAuth},
                   {"hidden", t.Hidden},
                   {"rateLimit", rate},
                   {"blocked", IsToolBlocked(t.Name)}});
  }
  global::ReplyOK(c, out);
}

void Manager::RouteResources(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  json::Value out = json::Value::array();
  for (const auto& r : ListResources()) {
    if (!AppEnabledFor(r.AppID, uid)) continue;
    out.push_back({{"appId", r.AppID},
                   {"appScope", r.AppScope},
                   {"uri", r.URI},
                   {"name", r.Name},
                   {"description", r.Description},
                   {"mimeType", r.MIMEType},
                   {"scope", r.Scope},
                   {"hidden", r.Hidden}});
  }
  global::ReplyOK(c, out);
}

void Manager::RoutePrompts(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  json::Value out = json::Value::array();
  for (const auto& p : ListPrompts()) {
    if (!AppEnabledFor(p.AppID, uid)) continue;
    json::Value args = json::Value::array();
    for (const auto& a : p.Arguments) {
      args.push_back({{"name", a.name}, {"description", a.description}, {"required", a.required}});
    }
    out.push_back({{"appId", p.AppID},
                   {"appScope", p.AppScope},
                   {"name", p.Name},
                   {"description", p.Description},
                   {"scope", p.Scope},
                   {"arguments", args},
                   {"hidden", p.Hidden}});
  }
  global::ReplyOK(c, out);
}

void Manager::RouteScopes(web::Ctx& c) { global::ReplyOK(c, GetAllScopes(session::GetUserID(c))); }

void Manager::RouteBlockTool(web::Ctx& c) {
  ToolNameReq req;
  if (!global::ReadJSON(c, req)) return;
  BlockTool(req.ToolName);
  global::ReplyOK(c);
}

void Manager::RouteUnblockTool(web::Ctx& c) {
  ToolNameReq req;
  if (!global::ReadJSON(c, req)) return;
  UnblockTool(req.ToolName);
  global::ReplyOK(c);
}

void Manager::RouteKeyList(web::Ctx& c) {
  auto* keys = Keys();
  if (keys == nullptr) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list MCP keys");
    return;
  }
  auto list = keys->ListAPIKeys({.user_id = session::GetUserID(c), .source = std::string("mcp"), .hidden = false});
  if (!list.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list MCP keys", list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

void Manager::RouteKeySave(web::Ctx& c) {
  KeySaveReq req;
  if (!global::ReadJSON(c, req)) return;
  if (req.ID != 0) return UpdateKey(c, req);
  CreateKey(c, req, *key_clock_.load());
}

void Manager::RouteKeyDelete(web::Ctx& c) {
  KeyRef req;
  if (!global::ReadJSON(c, req)) return;
  auto k = OwnKey(c, req.KeyID);
  if (!k) return;
  if (auto err = Keys()->DeleteAPIKey(k->ID); err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete API key", err);
    return;
  }
  global::ReplyOK(c);
}

void Manager::RouteKeyRegenerate(web::Ctx& c) {
  KeyRef req;
  if (!global::ReadJSON(c, req)) return;
  auto k = OwnKey(c, req.KeyID);
  if (!k) return;
  auto secret = Keys()->RegenerateSecret(k->ID);
  if (!secret.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to regenerate secret", secret.error());
    return;
  }
  global::ReplyOK(c, NewSecret{.Secret = *secret});
}

}  // namespace mcp
