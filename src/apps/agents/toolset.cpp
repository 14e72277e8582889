// A run's tool list and policies, and the live approval switch.

#include "apps/agents/toolset.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/tools/shell.hpp"
#include "apps/agents/tools/tools.hpp"
#include "conf/config.hpp"

namespace agents {

using internal::Log;
using internal::TrimView;

namespace {

std::set<std::string> NameSet(const std::vector<std::string>& names, bool trim) {
  std::set<std::string> out;
  for (const std::string& n : names) out.insert(trim ? std::string(TrimView(n)) : n);
  return out;
}

ToolList KeepNamed(const ToolList& tools, const std::set<std::string>& names) {
  ToolList out;
  for (const auto& t : tools)
    if (names.contains(t->Name())) out.push_back(t);
  return out;
}

}  // namespace

std::uint64_t ToolOwner(const agentcore::Tool& t) {
  const auto* p = dynamic_cast<const agentcore::OwnerProvider*>(&t);
  return p ? p->OwnerUserID() : 0;
}

bool ToolIsDisabled(const agentcore::Tool& t) {
  const auto* p = dynamic_cast<const agentcore::DisabledProvider*>(&t);
  return p && p->ToolDisabled();
}

agentcore::PolicyMode ToolDefaultPolicy(const agentcore::Tool& t) {
  if (const auto* p = dynamic_cast<const agentcore::DefaultPolicyProvider*>(&t)) {
    agentcore::PolicyMode m = p->DefaultPolicy();
    if (!m.empty()) return m;
  }
  return agentcore::kPolicyAuto;
}

std::string ToolGroup(const agentcore::Tool& t) {
  const auto* p = dynamic_cast<const tools::SourceProvider*>(&t);
  return p ? p->ToolSource() : std::string("builtin");
}

std::pair<agentcore::PolicyMode, bool> ParsePolicyMode(std::string_view text) {
  std::string w(TrimView(text));
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (w == agentcore::kPolicyAsk || w == agentcore::kPolicyAuto || w == agentcore::kPolicyDeny) return {w, true};
  return {"", false};
}

PolicyMap ParseUserPolicies(const std::vector<std::string>& entries) {
  PolicyMap out;
  for (const std::string& e : entries) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(TrimView(std::string_view(e).substr(0, eq)));
    if (key.empty()) continue;
    auto [mode, ok] = ParsePolicyMode(std::string_view(e).substr(eq + 1));
    if (!ok) continue;
    out[key] = std::move(mode);
  }
  return out;
}

std::optional<PolicyMap> ResolveUserPolicies(const ToolList& tools, const PolicyMap& user, const PolicyMap& group,
                                             bool allow_yolo) {
  if (user.empty() && group.empty()) return std::nullopt;
  PolicyMap out;
  for (const auto& t : tools) {
    const std::string name = t->Name();
    const agentcore::PolicyMode def = ToolDefaultPolicy(*t);
    const agentcore::PolicyMode* candidate = nullptr;
    if (auto it = user.find(name); it != user.end()) {
      candidate = &it->second;
    } else if (auto g = group.find(ToolGroup(*t)); g != group.end()) {
      candidate = &g->second;
    }
    if (candidate == nullptr) continue;
    // Lifting a tool that asks to running unasked is the administrator's call.
    if (*candidate == agentcore::kPolicyAuto && def == agentcore::kPolicyAsk && !allow_yolo) continue;
    out[name] = *candidate;
  }
  return out;
}

ToolList FilterOwnedTools(const ToolList& tools, std::uint64_t user) {
  ToolList out;
  for (const auto& t : tools) {
    const std::uint64_t owner = ToolOwner(*t);
    if (owner == 0 || owner == user) out.push_back(t);
  }
  return out;
}

ToolList FilterDisabledTools(const ToolList& tools) {
  ToolList out;
  for (const auto& t : tools)
    if (!ToolIsDisabled(*t)) out.push_back(t);
  return out;
}

ToolList FilterUserDisabled(const ToolList& tools, const std::vector<std::string>& names) {
  if (names.empty()) return tools;
  const std::set<std::string> off = NameSet(names, false);
  ToolList out;
  for (const auto& t : tools)
    if (!off.contains(t->Name())) out.push_back(t);
  return out;
}

ToolList AppendRunTools(const ToolList& base, const ToolList& extra) {
  ToolList out = base;
  std::set<std::string> seen;
  for (const auto& t : base) seen.insert(t->Name());
  for (const auto& t : extra)
    if (seen.insert(t->Name()).second) out.push_back(t);
  std::stable_sort(out.begin(), out.end(),
                   [](const agentcore::ToolPtr& a, const agentcore::ToolPtr& b) { return a->Name() < b->Name(); });
  return out;
}

ToolList WithRemoteTools(const ToolList& tools, const ToolList& remote) {
  std::map<std::string, agentcore::ToolPtr> by_name;
  for (const auto& r : remote) by_name.emplace(r->Name(), r);
  ToolList out = tools;
  for (auto& t : out)
    if (auto it = by_name.find(t->Name()); it != by_name.end()) t = it->second;
  return out;
}

ToolList WithShellMode(const ToolList& tools, const std::string& mode) {
  const tools::ModeFn fixed = [mode] { return exec::Mode(mode); };
  ToolList out = tools;
  for (auto& t : out) {
    if (const auto* shell = dynamic_cast<const tools::ShellTool*>(t.get())) {
      t = shell->WithMode(fixed);
    } else if (const auto* binder = dynamic_cast<const tools::ModeBinder*>(t.get())) {
      t = binder->BindMode(fixed);
    }
  }
  return out;
}

ToolSetSources SettingsToolSources() {
  ToolSetSources s;
  s.disabled_tools = [](std::uint64_t user) { return conf::Instance(kAppID).Get(user, kToolsDisabled); };
  s.tool_policies = [](std::uint64_t user) { return conf::Instance(kAppID).Get(user, kToolsPolicies); };
  s.group_policies = [](std::uint64_t user) { return conf::Instance(kAppID).Get(user, kToolsGroupPolicies); };
  s.allow_yolo = [] { return conf::Instance(kAppID).Get(0, kExecAllowYolo); };
  return s;
}

RunToolSet AssembleRunTools(const context::Context& c, const ToolSetSources& src, const Session& task,
                            const RunToolOptions& opts, std::uint64_t user) {
  RunToolSet out;
  ToolList list = src.registry ? src.registry->List() : ToolList{};
  if (src.mcp_tools_snapshot || src.mcp_tools) {
    ToolList mcp = src.mcp_tools_snapshot ? src.mcp_tools_snapshot(c, user) : src.mcp_tools(c, user);
    list = FilterDisabledTools(AppendRunTools(list, mcp));
  }
  list = FilterOwnedTools(list, user);
  if (src.disabled_tools) list = FilterUserDisabled(list, src.disabled_tools(user));
  if (!task.SkillID.empty() && src.get_skill) {
    auto skill = src.get_skill(c, user, task.SkillID);
    if (!skill.ok()) {
      Log().Warnf("skill %s for %s: %v", task.SkillID, task.ID, skill.error());
    } else {
      if (!skill->ToolAllowlist.empty()) list = KeepNamed(list, NameSet(skill->ToolAllowlist, true));
      out.skill = std::move(skill).value();
    }
  }
  if (out.skill && src.seed_files) src.seed_files(c, task, out.skill->SeedFiles);
  if (src.override_tools)
    if (auto replaced = src.override_tools(c, task)) list = std::move(*replaced);
  if (!opts.enabled_tools.empty()) list = KeepNamed(list, NameSet(opts.enabled_tools, false));
  if (src.remote_tools) {
    auto [remote, ok] = src.remote_tools(task);
    if (ok) list = WithRemoteTools(list, remote);
  }
  if (!opts.sandbox_mode.empty()) list = WithShellMode(list, opts.sandbox_mode);
  out.tools = std::move(list);
  const PolicyMap user_map = src.tool_policies ? ParseUserPolicies(src.tool_policies(user)) : PolicyMap{};
  const PolicyMap group_map = src.group_policies ? ParseUserPolicies(src.group_policies(user)) : PolicyMap{};
  const bool yolo = src.allow_yolo ? src.allow_yolo() : false;
  out.policies = ResolveUserPolicies(out.tools, user_map, group_map, yolo);
  return out;
}

bool SetLiveApprovals(const context::Context& c, const Store& store, LiveRuns& runs,
                      const std::function<bool()>& allow_yolo, std::uint64_t user, const std::string& session,
                      bool on) {
  if (on && (!allow_yolo || !allow_yolo())) return false;
  auto owner = store.SessionUserID(c, session);
  if (!owner.ok() || *owner != user) return false;
  return runs.SetAutoApprove(session, on);
}

}  // namespace agents
