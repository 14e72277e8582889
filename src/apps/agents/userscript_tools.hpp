#pragma once
// Agent tools from users' JavaScript scripts: a row of "agent_tool_specs"
// names a script of its owner and gives the tool's name, description,
// input schema and file grant ("none", "read" or "rw"). The app's script
// manager runs such scripts in the "agent_tool" runtime, whose setup gives
// the script `args`, `log`, `notify`, `kvGet`, `kvSet`, `httpFetch` and, by
// grant, `fsRead`, `fsList` and `fsWrite` on the task's workspace.
//
//   auto mgr = NewAgentScriptManager(app, deps);
//   auto tools = LoadUserscriptTools(store, mgr, app.Tools());

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agentcore/tools.hpp"
#include "appcore/app.hpp"
#include "apps/agents/tools/fetch.hpp"
#include "apps/agents/tools/tools.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "userscripts/manager.hpp"

namespace agents {

class DesktopNotifier;

inline constexpr std::string_view kAgentToolScriptCategory = "agent_tool";
/// The limit of one script tool run, and the most bytes of its result's
/// JSON and of one fsRead.
inline constexpr std::chrono::seconds kUserscriptToolTimeout{30};
inline constexpr std::size_t kUserscriptResultCap = 1048576;
inline constexpr std::size_t kUserscriptReadMax = 1048576;

/// One script tool (table "agent_tool_specs").
struct AgentToolSpecMeta {
  std::uint64_t ScriptID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Description;
  std::string Schema;
  std::string FsGrant = "none";
  bool Pure = false;
  bool Enabled = true;
  static void Describe(rec::Record<AgentToolSpecMeta>& r);
};

/// Creates or migrates the table on the agents store.
global::Error MigrateAgentToolSpecs(const db::DB& h);

/// What the runtime's functions reach.
struct ScriptToolDeps {
  db::DB store;
  std::shared_ptr<DesktopNotifier> notifier;
  std::shared_ptr<const tools::HTTPFetchTool> fetch;  // none: no httpFetch
};

/// The setup of the "agent_tool" runtime: reads "sessionID", "fsRoot",
/// "fsGrant" and "args" from `vars` and injects the functions. A "read" or
/// "rw" grant without a workspace fails with "fs grant requires a session
/// workspace"; the workspace handle is closed when the context is disposed.
global::Error AgentToolSetup(const ScriptToolDeps& deps, userscripts::ExecutionContext& ctx, std::uint64_t user,
                             const userscripts::Variables& vars);

/// The app's script manager with the "agent_tool" runtime on the
/// interpreter engine.
std::shared_ptr<userscripts::AppScriptManager> NewAgentScriptManager(const apps::BasicApp& app, ScriptToolDeps deps);

/// `v` unchanged, unless its JSON is longer than kUserscriptResultCap:
/// "script result is %d bytes, cap %d — return a summary instead of raw data".
global::Result<userscripts::Value> CapUserscriptResult(const userscripts::Value& v);

class UserscriptTool final : public agentcore::Tool,
                             public agentcore::DefaultPolicyProvider,
                             public agentcore::OwnerProvider,
                             public tools::SourceProvider {
 public:
  UserscriptTool(std::shared_ptr<const userscripts::AppScriptManager> mgr, const AgentToolSpecMeta& spec);

  std::string Description() const override { return desc_; }
  /// Never an error: every failure is "userscript failed: <cause>" with
  /// IsError. Runs only for the tool's owner.
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;
  std::string InputSchema() const override;
  bool IsConcurrencySafe() const override { return false; }
  std::string Name() const override { return name_; }
  std::uint64_t OwnerUserID() const override { return owner_; }
  agentcore::PolicyMode DefaultPolicy() const override { return grant_ == "rw" ? "ask" : "auto"; }
  std::string ToolSource() const override { return "userscript"; }

 private:
  std::shared_ptr<const userscripts::AppScriptManager> mgr_;
  std::uint64_t script_ = 0, owner_ = 0;
  std::string name_, desc_, schema_, grant_;
};

/// The tools of every enabled row of every user, in the database's order;
/// a name that is empty, taken by an earlier row or by `builtin` is skipped.
global::Result<std::vector<agentcore::ToolPtr>> LoadUserscriptTools(
    const db::DB& store, const std::shared_ptr<const userscripts::AppScriptManager>& mgr,
    const agentcore::Registry& builtin);

}  // namespace agents
