#include "aichat/registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "aichat/internal/registry.hpp"

namespace aichat {

// Tools are kept as immutable snapshots: a resolution hands each wrapped
// function its own reference instead of copying the record, and a changed
// description replaces the snapshot.
struct State {
  mutable std::shared_mutex scopes_mu;
  std::vector<ScopeDescriptor> scopes;
  mutable std::shared_mutex tools_mu;
  std::vector<std::shared_ptr<const ScopeTool>> tools;
  // Set when installed, never changed: read without a lock.
  AppGate app_gate;
};

namespace {
State& Reg() { return global::SlotOf<State>().Get(); }
}  // namespace

global::Installed<State> InstallState(AppGate app_gate) {
  auto owner = global::Install<State>();
  owner->app_gate = std::move(app_gate);
  return owner;
}

void RegisterScope(ScopeDescriptor scope) {
  State& s = Reg();
  std::unique_lock lock(s.scopes_mu);
  s.scopes.push_back(std::move(scope));
}

void RegisterTool(ScopeTool tool) {
  auto snapshot = std::make_shared<const ScopeTool>(std::move(tool));
  State& s = Reg();
  std::unique_lock lock(s.tools_mu);
  s.tools.push_back(std::move(snapshot));
}

bool SetToolDescription(std::string_view name, std::string description) {
  State& s = Reg();
  std::unique_lock lock(s.tools_mu);
  for (auto& t : s.tools) {
    if (t->Name != name) continue;
    auto changed = std::make_shared<ScopeTool>(*t);
    changed->Description = std::move(description);
    t = std::move(changed);
    return true;
  }
  return false;
}

std::vector<ScopeDescriptor> ListAvailableScopes(std::uint64_t user_id) {
  State& s = Reg();
  std::vector<ScopeDescriptor> out;
  std::shared_lock lock(s.scopes_mu);
  for (const auto& d : s.scopes) {
    if (d.Hidden || !internal::AppGateOpen(d.AppID, user_id)) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<ToolInfo> ListAvailableTools(std::string_view scope, std::uint64_t user_id) {
  const bool all_tools = internal::ScopeAllTools(scope);  // before the tool lock: never both
  auto kept = internal::SelectTools([&](const ScopeTool& t) {
    return internal::ToolMatchesScope(t, scope, all_tools) && internal::AppGateOpen(t.AppID, user_id);
  });
  std::vector<ToolInfo> out;
  out.reserve(kept.size());
  for (const auto& t : kept) {
    out.push_back({.Name = t->Name,
                   .Label = t->Label.empty() ? t->Name : t->Label,
                   .UIDescription = t->UIDescription,
                   .AppID = t->AppID,
                   .AlwaysOn = t->AlwaysOn,
                   .RequiresNetwork = t->RequiresNetwork});
  }
  return out;
}

bool IsHiddenScope(std::string_view scope) {
  State& s = Reg();
  std::shared_lock lock(s.scopes_mu);
  for (const auto& d : s.scopes) {
    if (d.Key == scope) return d.Hidden;
  }
  return false;
}

namespace internal {

bool ScopeAllTools(std::string_view scope) {
  State& s = Reg();
  std::shared_lock lock(s.scopes_mu);
  for (const auto& d : s.scopes) {
    if (d.Key == scope) return d.AllTools;
  }
  return false;
}

std::optional<ScopeDescriptor> FindScope(std::string_view scope) {
  State& s = Reg();
  std::shared_lock lock(s.scopes_mu);
  for (const auto& d : s.scopes) {
    if (d.Key == scope) return d;
  }
  return std::nullopt;
}

bool ToolMatchesScope(const ScopeTool& tool, std::string_view scope, bool scope_all_tools) {
  if (scope_all_tools) return true;
  for (const auto& key : tool.Scopes) {
    if (key == scope) return true;
    if (scope.size() > key.size() && scope[key.size()] == ':' && scope.starts_with(key)) return true;
  }
  return false;
}

bool AppGateOpen(std::string_view app_id, std::uint64_t user_id) {
  if (app_id.empty()) return true;
  const AppGate& gate = Reg().app_gate;
  return gate != nullptr && gate(app_id, user_id);
}

std::vector<std::shared_ptr<const ScopeTool>> SelectTools(const std::function<bool(const ScopeTool&)>& keep) {
  State& s = Reg();
  std::vector<std::shared_ptr<const ScopeTool>> out;
  std::unordered_map<std::string_view, std::size_t> at;  // name -> position in out
  std::shared_lock lock(s.tools_mu);
  for (const auto& t : s.tools) {
    if (!keep(*t)) continue;
    auto [it, fresh] = at.try_emplace(t->Name, out.size());
    if (fresh) {
      out.push_back(t);
    } else {
      out[it->second] = t;
    }
  }
  return out;
}

}  // namespace internal
}  // namespace aichat
