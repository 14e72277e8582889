#pragma once
// The per-user tools a run gathers besides the registry's (the in-process
// tools the system's apps offer on the terminal MCP server, here "app"
// tools) and the tool catalogue: every tool with its source, server, schema
// and the policy in force for the user, served as GET /tools.
//
//   auto tools = agents::CollectInternalTools(user, AppEnabledCheck(), MemoryCardsEnabled(user));
//   auto [policy, pinned] = agents::EffectiveToolPolicy(*tool, pins, groups);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/toolset.hpp"
#include "apps/agents/tools/remote_fs.hpp"
#include "apps/agents/tools/tools.hpp"
#include "global/json.hpp"
#include "mcp/types.hpp"
#include "web/app.hpp"

namespace agents {

class AgentsApp;

/// "auto" for a scope whose last dotted part is exactly "read", else "ask".
agentcore::PolicyMode ScopePolicy(std::string_view scope);

/// One in-process app tool as an agent tool, invoked for the calling user
/// (the task's owner) only.
class InternalAppTool final : public agentcore::Tool,
                              public agentcore::DefaultPolicyProvider,
                              public tools::SourceProvider,
                              public tools::ServerProvider {
 public:
  explicit InternalAppTool(::mcp::InternalTool t) : t_(std::move(t)), policy_(ScopePolicy(t_.Scope)) {}
  std::string Description() const override { return t_.Description; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;
  std::string InputSchema() const override;
  bool IsConcurrencySafe() const override { return policy_ == "auto"; }
  std::string Name() const override { return t_.Name; }
  agentcore::PolicyMode DefaultPolicy() const override { return policy_; }
  std::string ToolSource() const override { return "app"; }
  std::string ToolServer() const override { return t_.AppID; }

 private:
  ::mcp::InternalTool t_;
  agentcore::PolicyMode policy_;
};

/// Whether an app is enabled for a user.
using AppEnabledFn = std::function<bool(std::string_view app_id, std::uint64_t user)>;
/// The program's app registry's check; empty without a registry.
AppEnabledFn AppEnabledCheck();

/// The in-process tools of every app enabled for `user`, in the terminal
/// MCP server's app order, without "agentmem_" tools while memory cards are
/// off. Empty without the MCP server or an enabled check.
ToolList CollectInternalTools(std::uint64_t user, const AppEnabledFn& enabled, bool memory_cards);

/// The user's "memory.cards" (default true).
bool MemoryCardsEnabled(std::uint64_t user);

/// The policy in force and whether a pin set it: a valid pin of the tool's
/// name, else a valid group policy of its source, else the tool's own
/// default (as it states it), else "auto".
std::pair<agentcore::PolicyMode, bool> EffectiveToolPolicy(const agentcore::Tool& tool, const PolicyMap& pins,
                                                           const PolicyMap& groups);

/// One catalogue row: {"name", "description", "source", "policy", "schema",
/// "server", "pinned" (only when true), "disabled" (only when true)}.
json::Value ToolInfo(const agentcore::Tool& tool, const PolicyMap& pins, const PolicyMap& groups,
                     const std::vector<std::string>& disabled);

/// The catalogue of `user`: {"tools", "execBackend", "groupPolicies" (left
/// out when empty)}: the registry's tools, then the user's own (`per_user`,
/// a name already present skipped), those of other owners left out, sorted
/// by name. With `remote` the five file tools' rows are those of the
/// machine's variants (their disabled flags kept).
json::Value ToolCatalogue(const agentcore::Registry& registry, const ToolList& per_user, std::uint64_t user,
                          const ToolList& remote = {});

/// GET /tools (with the optional "workspaceID") over the app, which
/// outlives the object.
class ToolCatalogueRoutes {
 public:
  explicit ToolCatalogueRoutes(const AgentsApp& app) : app_(&app) {}
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<ToolCatalogueRoutes>& self);
  /// Whom a request acts for: the cookie session's user unless set.
  void SetUserOf(std::function<std::uint64_t(web::Ctx&)> user) { user_of_ = std::move(user); }
  void Tools(web::Ctx& c);

 private:
  const AgentsApp* app_;
  std::function<std::uint64_t(web::Ctx&)> user_of_;
};

}  // namespace agents
