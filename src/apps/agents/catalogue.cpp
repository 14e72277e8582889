// The app tools of the terminal MCP server as agent tools, and the tool
// catalogue with the policies in force.

#include "apps/agents/catalogue.hpp"

#include <algorithm>
#include <set>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/mcp/manager.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "global/readjson.hpp"
#include "global/slot.hpp"
// Angle brackets: the quoted form would find the app's own mcp/manager.hpp
// beside this file.
#include <mcp/manager.hpp>
#include "session/session.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace agents {

namespace {

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string ServerOf(const agentcore::Tool& t) {
  if (const auto* s = dynamic_cast<const tools::ServerProvider*>(&t)) return s->ToolServer();
  if (const auto* m = dynamic_cast<const mcp::McpTool*>(&t)) return m->ToolServer();
  return {};
}

bool PinnedByTool(const agentcore::Tool& t) {
  const auto* m = dynamic_cast<const mcp::McpTool*>(&t);
  return m != nullptr && m->ToolPinned();
}

}  // namespace

agentcore::PolicyMode ScopePolicy(std::string_view scope) {
  const std::string s = Trimmed(scope);
  const auto dot = s.rfind('.');
  return dot != std::string::npos && s.substr(dot + 1) == "read" ? "auto" : "ask";
}

global::Result<agentcore::ToolResult> InternalAppTool::Execute(const context::Context& c,
                                                               const agentcore::ToolRequest& req) const {
  if (!t_.Invoke) return agentcore::ToolResult{.Text = "tool has no in-process form", .IsError = true};
  // The task's owner is the only user the tool acts for.
  auto [text, is_error] = t_.Invoke(c, req.UserID, req.Args.empty() ? std::string_view("{}") : req.Args);
  return agentcore::ToolResult{.Text = std::move(text), .IsError = is_error};
}

std::string InternalAppTool::InputSchema() const {
  return Trimmed(t_.InputSchema).empty() ? std::string(kDefaultToolSchema) : t_.InputSchema;
}

AppEnabledFn AppEnabledCheck() {
  // Tests of the bare services run without the program's app registry.
  if (global::SlotOf<apps::State>().Installed() == nullptr || apps::Get() == nullptr) return {};
  return [](std::string_view app, std::uint64_t user) {
    apps::Registry* r = apps::Get();
    return r != nullptr && r->IsEnabled(app, user);
  };
}

ToolList CollectInternalTools(std::uint64_t user, const AppEnabledFn& enabled, bool memory_cards) {
  ToolList out;
  if (!enabled || global::SlotOf<::mcp::Registry>().Installed() == nullptr) return out;
  ::mcp::Manager* server = ::mcp::GetManager();
  if (server == nullptr) return out;
  for (const std::string& app : server->InternalToolApps()) {
    if (!enabled(app, user)) continue;
    for (auto& t : server->InternalToolsForApp(app)) {
      if (t.AppID != app) continue;
      if (!memory_cards && t.Name.starts_with("agentmem_")) continue;
      out.push_back(std::make_shared<InternalAppTool>(std::move(t)));
    }
  }
  return out;
}

bool MemoryCardsEnabled(std::uint64_t user) { return conf::Instance(kAppID).Get(user, kMemoryCards); }

std::pair<agentcore::PolicyMode, bool> EffectiveToolPolicy(const agentcore::Tool& tool, const PolicyMap& pins,
                                                           const PolicyMap& groups) {
  if (auto it = pins.find(tool.Name()); it != pins.end()) {
    if (auto [mode, ok] = ParsePolicyMode(it->second); ok) return {mode, true};
  }
  if (auto it = groups.find(ToolGroup(tool)); it != groups.end()) {
    if (auto [mode, ok] = ParsePolicyMode(it->second); ok) return {mode, false};
  }
  if (const auto* d = dynamic_cast<const agentcore::DefaultPolicyProvider*>(&tool)) return {d->DefaultPolicy(), false};
  return {"auto", false};
}

json::Value ToolInfo(const agentcore::Tool& tool, const PolicyMap& pins, const PolicyMap& groups,
                     const std::vector<std::string>& disabled) {
  auto [policy, pinned] = EffectiveToolPolicy(tool, pins, groups);
  json::Value row = {{"name", tool.Name()},       {"description", tool.Description()}, {"source", ToolGroup(tool)},
                     {"policy", policy},          {"schema", tool.InputSchema()},      {"server", ServerOf(tool)}};
  if (pinned || PinnedByTool(tool)) row["pinned"] = true;
  if (ToolIsDisabled(tool) || std::find(disabled.begin(), disabled.end(), tool.Name()) != disabled.end())
    row["disabled"] = true;
  return row;
}

json::Value ToolCatalogue(const agentcore::Registry& registry, const ToolList& per_user, std::uint64_t user,
                          const ToolList& remote) {
  conf::Config& cfg = conf::Instance(kAppID);
  const ToolList tools = FilterOwnedTools(AppendRunTools(registry.List(), per_user), user);
  const std::vector<std::string> disabled = cfg.Get(user, kToolsDisabled);
  const PolicyMap pins = ParseUserPolicies(cfg.Get(user, kToolsPolicies));
  const PolicyMap groups = ParseUserPolicies(cfg.Get(user, kToolsGroupPolicies));
  std::map<std::string, agentcore::ToolPtr> variants;
  for (const auto& r : remote)
    if (r) variants[r->Name()] = r;
  json::Value rows = json::Value::array();
  for (const auto& t : tools) {
    json::Value row = ToolInfo(*t, pins, groups, disabled);
    if (auto it = variants.find(t->Name()); it != variants.end()) {
      const bool was_disabled = row.contains("disabled");
      row = ToolInfo(*it->second, pins, groups, {});
      row.erase("disabled");
      if (was_disabled) row["disabled"] = true;
    }
    rows.push_back(std::move(row));
  }
  json::Value out = {{"tools", std::move(rows)}, {"execBackend", Trimmed(cfg.Get(0, kExecBackend))}};
  if (!groups.empty()) out["groupPolicies"] = json::Value(groups);
  return out;
}

namespace {

// The remote file tools of the user's workspace on a machine, or none.
ToolList RemoteFileTools(const AgentsApp& app, const context::Context& c, std::uint64_t user,
                         const std::string& workspace) {
  if (app.GetStore() == nullptr || app.GetRunner() == nullptr || !app.Machines()) return {};
  Session probe;
  probe.UserID = user;
  probe.WorkspaceID = workspace;
  auto [list, on_machine] = app.RemoteTools(probe);
  if (!on_machine) return {};
  static constexpr std::string_view kFileTools[] = {"read", "write", "edit", "glob", "grep"};
  ToolList out;
  for (const auto& t : list)
    if (std::find(std::begin(kFileTools), std::end(kFileTools), t->Name()) != std::end(kFileTools)) out.push_back(t);
  (void)c;
  return out;
}

}  // namespace

namespace {

constexpr web::Route<ToolCatalogueRoutes> kCatalogueRoutes[] = {
    {"GET", "/tools", &ToolCatalogueRoutes::Tools},
};

}  // namespace

global::Error ToolCatalogueRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<ToolCatalogueRoutes>& self) {
  return web::Mount(api, std::weak_ptr<ToolCatalogueRoutes>(self), kCatalogueRoutes);
}

void ToolCatalogueRoutes::Tools(web::Ctx& c) {
  const AgentsApp& app = *app_;
  const std::uint64_t user = user_of_ ? user_of_(c) : session::GetUserID(c);
  if (app.GetRunner() == nullptr) {
    global::ReplyOK(c, json::Value{{"tools", json::Value::array()},
                                   {"execBackend", Trimmed(conf::Instance(kAppID).Get(0, kExecBackend))}});
    return;
  }
  const ToolSetSources src = app.RunToolSources();
  ToolList per_user = src.mcp_tools_snapshot ? src.mcp_tools_snapshot(c.Context(), user) : ToolList{};
  const std::string workspace(c.Query("workspaceID"));
  ToolList remote = workspace.empty() ? ToolList{} : RemoteFileTools(app, c.Context(), user, workspace);
  global::ReplyOK(c, ToolCatalogue(app.Tools(), per_user, user, remote));
}

}  // namespace agents
