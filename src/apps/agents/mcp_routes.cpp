// The outside MCP server routes over the app's server manager and the
// sealed per-user list.

#include "apps/agents/mcp_routes.hpp"

#include <algorithm>
#include <set>

#include "accessctl/access.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr web::Guard kAdminOnly[] = {accessctl::AllowAllOnly};
constexpr std::size_t kServersBodyMax = std::size_t{1} << 20;

constexpr web::Route<McpRoutes> kMcpRoutes[] = {
    {"GET", "/mcp/servers", &McpRoutes::List},
    {"PUT", "/mcp/servers", &McpRoutes::Save, {.max_body = kServersBodyMax}, kAdminOnly},
    {"GET", "/mcp/servers/status", &McpRoutes::Status},
    {"POST", "/mcp/servers/restart", &McpRoutes::Restart, {}, kAdminOnly},
};

conf::Config& Cfg() { return conf::Instance(kAppID); }

json::Value ConfigsJSON(const std::vector<mcp::ServerConfig>& list) {
  if (list.empty()) return nullptr;
  auto v = json::Parse(mcp::EncodeServerConfigs(list));
  return v.ok() ? *v : json::Value(nullptr);
}

}  // namespace

global::Error McpRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<McpRoutes>& self) {
  return web::Mount(api, std::weak_ptr<McpRoutes>(self), kMcpRoutes);
}

void McpRoutes::List(web::Ctx& c) {
  // Environment and header values are outside servers' credentials: the
  // list shows their names; a value sent back unchanged keeps what is stored.
  global::ReplyOK(c, ConfigsJSON(mcp::RedactSecrets(mcp::LoadUserConfigs(Cfg(), session::GetUserID(c)))));
}

void McpRoutes::Save(web::Ctx& c) {
  const std::uint64_t user = session::GetUserID(c);
  auto parsed = json::Parse(c.Body());
  if (!parsed.ok() || !parsed->is_array()) {
    Log().Warnf("malformed body on %s", std::string(c.Path()));
    c.Status(400);
    return;
  }
  auto next = mcp::ParseServerConfigs(c.Body());
  if (!next.ok()) {
    // The decoder's text may quote the body, which holds headers and
    // environment values: the log gets the shape of the failure only.
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid MCP server config.",
                             global::Error::New("server list does not decode"));
  }
  const std::vector<mcp::ServerConfig> old = mcp::LoadUserConfigs(Cfg(), user);
  *next = mcp::RestoreRedacted(std::move(*next), old);
  if (auto err = mcp::SaveUserConfigs(Cfg(), user, *next))
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid MCP server config.", err);
  // Changed and removed servers reload at their next use.
  std::set<std::string> kept;
  if (mgr_) {
    for (const auto& s : *next) {
      kept.insert(s.Name);
      mgr_->Invalidate(user, s.Name);
    }
    for (const auto& s : old)
      if (kept.count(s.Name) == 0) mgr_->Invalidate(user, s.Name);
  }
  global::ReplyOK(c);
}

void McpRoutes::Status(web::Ctx& c) {
  const std::uint64_t user = session::GetUserID(c);
  const auto list = mcp::LoadUserConfigs(Cfg(), user);
  json::Value out = json::Value::array();
  if (mgr_) {
    mgr_->Warm(user, list);
    for (const auto& s : mgr_->Status(user, list)) out.push_back(s.ToJSON());
  }
  global::ReplyOK(c, out);
}

void McpRoutes::Restart(web::Ctx& c) {
  json::Value b;
  if (!internal::Body(c, b)) return;
  const std::uint64_t user = session::GetUserID(c);
  const std::string name = json::StringOr(b, "name");
  const auto list = mcp::LoadUserConfigs(Cfg(), user);
  const auto it = std::find_if(list.begin(), list.end(), [&](const mcp::ServerConfig& s) { return s.Name == name; });
  if (it == list.end() || !mgr_) {
    // An unknown name is the caller's mistake: answered, not logged.
    const std::string sentence = global::Sprintf("MCP server %q not found.", name);
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::Error::New(sentence), sentence), c);
    return;
  }
  auto [ctx, cancel] = context::WithTimeout(c.Context(), kMCPRestartTimeout);
  auto [status, err] = mgr_->Restart(ctx, user, *it);
  cancel();
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal,
                                    global::Sprintf("Restarting MCP server %q failed.", name), err);
  global::ReplyOK(c, status.ToJSON());
}

}  // namespace agents
