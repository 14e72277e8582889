#pragma once
// Agent tools from WASM plugins of the category "agent_tool": each enabled
// plugin of the agents app becomes one tool, named by its `agent_tool_spec`
// export (or its manifest). Every call gets a fresh instance whose host
// functions are bound to the calling user, the task and its workspace: a
// per-user key-value store, a desktop notification, file calls confined to
// the workspace, and, where the manifest asks for them, the latest candle
// of a market and the value of a granted connection field.
//
//   RegisterAgentToolRecipe("brimel_agents", deps);
//   auto tools = LoadAgentToolPlugins(c, db::MainDB(), source, app.Tools());
//   for (auto& t : *tools) app.ToolRegistry().Register(t);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/tools/remote_fs.hpp"
#include "apps/agents/tools/tools.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/types/recipe.hpp"

namespace agents {

inline constexpr std::string_view kAgentToolCategory = "agent_tool";
/// The input schema of a tool that declares none.
inline constexpr std::string_view kDefaultToolSchema = R"({"type":"object","properties":{}})";
/// The most bytes fs_read hands back; longer files are cut.
inline constexpr std::size_t kPluginFsReadMax = 4194304;
/// The limit of one tool call and of one description probe.
inline constexpr std::chrono::seconds kPluginToolTimeout{120};

/// Desktop notifications of tools and download links: pushed to the user's
/// browsers as "show-desktop-notification" and handed to one sink (the
/// external API's live feed) as "desktop_notification". Thread-safe.
class DesktopNotifier {
 public:
  /// The feed's sink: the user and {"title", "message", "sessionID"}.
  using Sink = std::function<void(std::uint64_t user, const std::string& type, const json::Value& data)>;
  /// Replaces the sink; an empty one turns the hand-over off.
  void SetSink(Sink sink);
  /// Best effort: a push failure is one log line.
  void Notify(std::uint64_t user, const std::string& title, const std::string& message,
              const std::string& session) const;

 private:
  mutable std::mutex mu_;
  Sink sink_;  // under mu_
};

/// What the host functions reach: the agents store (agent_kv), the main
/// database (connections) and the notifier.
struct AgentToolHostDeps {
  db::DB store;
  db::DB main;
  std::shared_ptr<DesktopNotifier> notifier;
};

/// The context keys a tool call binds.
inline constexpr std::string_view kDepUserID = "userID";
inline constexpr std::string_view kDepWorkspacePath = "workspacePath";
inline constexpr std::string_view kDepSessionID = "sessionID";

/// The host functions of one instance: kv_get, kv_set, notify, fs_read,
/// fs_write, fs_list, then market_data when the manifest sets marketData
/// and secret_get when it grants a secret. A meta call (the probe that asks
/// the plugin for its name, description and input schema)
/// gets the same names answering nothing or an error object: no store,
/// file, market or secret is reached without a bound user.
global::Result<std::vector<pluginmgr::HostFunction>> AgentToolHostFunctions(
    const AgentToolHostDeps& deps, const pluginmgr::types::RecipeContext& ctx,
    const pluginmgr::types::PluginInfo& record);

/// `path` relative to `root`: a relative one (or an empty one) is joined to
/// the root first; "path escapes the workspace root" when the result climbs
/// out. Lexical only: the file calls then open through a confined handle.
global::Result<std::string> WorkspaceRelative(const std::string& root, const std::string& path);

/// The "agent_tool" recipe of `app_id`.
pluginmgr::types::PluginRecipe AgentToolRecipe(const std::string& app_id, AgentToolHostDeps deps);
/// Registers it with the process-wide registry (a second registration is
/// refused by the registry).
global::Error RegisterAgentToolRecipe(const std::string& app_id, AgentToolHostDeps deps);

/// A plugin instance made through the app's recipe, with a call limit.
using PluginInstanceSource = std::function<global::Result<std::unique_ptr<pluginmgr::instance::PluginInstance>>(
    const context::Context& c, const std::string& plugin_id, const pluginmgr::types::RecipeContext& rctx,
    std::chrono::milliseconds timeout)>;

/// What a plugin's `agent_tool_spec` export answers; each field optional.
struct AgentToolSpec {
  std::string name;
  std::string description;
  std::string schema;  // raw JSON text
};

class PluginTool final : public agentcore::Tool,
                         public agentcore::DefaultPolicyProvider,
                         public agentcore::OwnerProvider,
                         public tools::SourceProvider,
                         public tools::ServerProvider {
 public:
  PluginTool(PluginInstanceSource source, std::string plugin_id, AgentToolSpec spec,
             std::chrono::milliseconds timeout = kPluginToolTimeout)
      : source_(std::move(source)), plugin_id_(std::move(plugin_id)), spec_(std::move(spec)), timeout_(timeout) {}

  std::string Description() const override { return spec_.description; }
  /// Never an error: a failed instance or call is a result with IsError.
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;
  std::string InputSchema() const override {
    return spec_.schema.empty() ? std::string(kDefaultToolSchema) : spec_.schema;
  }
  bool IsConcurrencySafe() const override { return false; }
  std::string Name() const override { return spec_.name; }
  std::uint64_t OwnerUserID() const override { return 0; }
  agentcore::PolicyMode DefaultPolicy() const override { return "ask"; }
  std::string ToolSource() const override { return "plugin"; }
  std::string ToolServer() const override { return plugin_id_; }

 private:
  PluginInstanceSource source_;
  std::string plugin_id_;
  AgentToolSpec spec_;
  std::chrono::milliseconds timeout_;
};

/// The tools of the enabled "agent_tool" plugins of the agents app in `main`
/// (in ID order), each probed once for its spec. A plugin whose probe fails
/// is logged and skipped; so is a name that is empty, taken by an earlier
/// plugin or by a tool of `builtin`. Fails only when the query fails.
global::Result<std::vector<agentcore::ToolPtr>> LoadAgentToolPlugins(const context::Context& c, const db::DB& main,
                                                                     const PluginInstanceSource& source,
                                                                     const agentcore::Registry& builtin);

}  // namespace agents
