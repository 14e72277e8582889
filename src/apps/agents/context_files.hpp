#pragma once
// The context files of a workspace: the project's pinned files and every
// AGENTS.md from the project root down to the working directory, read for
// display; and the project's context rule, a Jsonnet expression over the
// project, the workspace, the roots and the working directory that names
// further files.
//
//   auto list = agents::ResolveContext(c, store, user, workspace, "");   // pinned first, then outermost AGENTS.md
//   auto keep = agents::ContextScopeFilter(c, store, user, workspace);
//   for (const auto& p : keep(*list)) ReadWorkspaceContextFile(c, store, user, workspace, p);

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/agents/store.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace agents {

/// The most of a context file that is shown.
inline constexpr std::size_t kContextFileMax = 262144;

/// One context file as shown.
struct ContextFile {
  std::string Path;
  std::string Content;
  bool Truncated = false;
  bool Unreadable = false;
  bool Binary = false;
};
/// {"path", "content"} and each flag that is set.
json::Value ToJSON(const ContextFile& f);

/// The pinned files that exist, then each existing AGENTS.md of the chain
/// from the project root containing the workspace (else the workspace)
/// down to `cwd` ("" the workspace; relative to it unless absolute); each
/// path once. A remote workspace is looked at through its machine.
global::Result<std::vector<std::string>> ResolveContext(const context::Context& c, const Store& store,
                                                        std::uint64_t user, const std::string& workspace,
                                                        const std::string& cwd);
/// The filter the routes apply: a remote workspace drops only the server's
/// denied paths; otherwise the browse scope's filter of the user.
std::function<std::vector<std::string>(const std::vector<std::string>&)> ContextScopeFilter(
    const context::Context& c, const Store& store, std::uint64_t user, const std::string& workspace);
/// One file, read through the workspace's machine or from the server's
/// disk (inside the browse scope); any failure gives an unreadable entry.
ContextFile ReadWorkspaceContextFile(const context::Context& c, const Store& store, std::uint64_t user,
                                     const std::string& workspace, const std::string& path);

/// Evaluates a context rule with the locals projectID, workspaceID, roots
/// and cwd: imports refused, the stack capped, two seconds at most. The
/// result must be null, a string or a list of strings.
global::Result<std::vector<std::string>> EvalContextExpr(const context::Context& c, const Store& store,
                                                         std::uint64_t user, const std::string& project,
                                                         const std::string& workspace, const std::string& expr);

}  // namespace agents
