#pragma once
// Registry lookups shared by the listings, the resolution and the prompt.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "aichat/registry.hpp"

namespace aichat::internal {

/// AllTools of the first scope with that key; false for an unknown key.
bool ScopeAllTools(std::string_view scope);
/// Whether `tool` is offered in `scope`: all-tools scope, one of its keys
/// equal to it, or the scope beginning with a key and a colon.
bool ToolMatchesScope(const ScopeTool& tool, std::string_view scope, bool scope_all_tools);
/// A copy of the first scope with that key.
std::optional<ScopeDescriptor> FindScope(std::string_view scope);
/// Whether the app gate lets `app_id` through for the user (empty: always).
bool AppGateOpen(std::string_view app_id, std::uint64_t user_id);

/// Walks the tools in registration order under the tool lock (read) and
/// keeps those `keep` accepts, merged by name (the last registration wins at
/// the first one's place). The returned records are immutable snapshots.
std::vector<std::shared_ptr<const ScopeTool>> SelectTools(
    const std::function<bool(const ScopeTool&)>& keep);

}  // namespace aichat::internal
