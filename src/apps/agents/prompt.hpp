#pragma once
// The system prompt of a task's model steps, block by block: who the agent
// is and how it works, its file scope, the project's other active tasks,
// its skill and the project's context files; the reading of those files
// (at most 32 KiB each, once per run); the choice of a task's model; the
// check whether its skill changed since the last request header; and the
// skill's seed files, written into the workspace when a run starts.
//
//   agents::PromptSources src = agents::DefaultPromptSources(store);
//   agents::RunContext run;                                   // one per run
//   std::string system = agents::SystemPrompt(c, src, task, skill ? &*skill : nullptr, &run);
//
// Nothing here fails the run: a scope that does not open, a failed query
// or an unreadable file leaves its block or line out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/agents/store.hpp"
#include "apps/agents/toolset.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "llm/llm.hpp"

namespace agents {

/// The most of one context file that reaches the prompt.
inline constexpr std::size_t kContextPromptMax = 32768;
/// Siblings named in the prompt; the rest are counted.
inline constexpr std::size_t kSiblingsListed = 5;

/// Where the prompt's blocks come from. DefaultPromptSources fills every
/// member from the store and the server; tests replace single ones.
struct PromptSources {
  const Store* store = nullptr;
  /// The product name of the identity line.
  std::string product_name;
  /// The task's file scope, workspace first.
  std::function<global::Result<ScopeList>(const context::Context&, const Session&)> open_scope;
  /// The task's context-file paths before the scope filter.
  std::function<global::Result<std::vector<std::string>>(const context::Context&, const Session&)> resolve_context;
  /// The browse-scope filter of the user's paths; without one the
  /// workspace's browse scope applies (ContextScopeFilter over `store`).
  std::function<std::vector<std::string>(std::uint64_t user, const std::vector<std::string>&)> scope_filter;
  /// The machine of a remote workspace; none reads the server's disk.
  std::function<std::shared_ptr<remote::Transport>(const context::Context&, const Session&)> transport;
  /// Whether a path lies in an area no context file is read from.
  std::function<bool(const std::string&)> path_denied;
};

/// Over the store: the edition's product name, OpenSessionScope,
/// ResolveContext with no working directory, SessionTransport and
/// PathScopeDenied; `scope_filter` left empty, so the workspace's browse
/// scope applies (a remote workspace drops only denied paths).
PromptSources DefaultPromptSources(const Store& store);

/// The context-files section of one run, read at its first model step and
/// kept for the rest of the run.
class RunContext {
 public:
  /// The stored section, or `read()`'s answer stored on the first call.
  std::string Get(const std::function<std::string()>& read);

 private:
  std::mutex mu_;
  std::string section_;
  bool resolved_ = false;
};

/// The whole system prompt of one model step.
std::string SystemPrompt(const context::Context& c, const PromptSources& src, const Session& task,
                         const Skill* skill, RunContext* run);
/// "## Sibling tasks" with the project's other active tasks (at most five
/// named), or "" when there are none.
std::string SiblingTaskSummary(const context::Context& c, const Store* store, const Session& task);
/// The context-files section: the run's stored one, or read now without a run.
std::string PinnedContext(const context::Context& c, const PromptSources& src, const Session& task,
                          RunContext* run);
/// The context-files section, read now.
std::string ReadContextFiles(const context::Context& c, const PromptSources& src, const Session& task);
/// The task's context-file paths (none without a workspace).
std::vector<std::string> ContextFilesFor(const context::Context& c, const PromptSources& src, const Session& task);
/// A regular file's first bytes, at most `limit` and cut on a character
/// boundary; false for anything else or any failure.
std::pair<std::string, bool> ReadLocalContextFile(const std::string& path, std::size_t limit);
/// The same through a machine's transport.
std::pair<std::string, bool> ReadRemoteContextFile(remote::Transport& t, const std::string& path, std::size_t limit);

// ---- the task's model ----

/// What choosing a model needs: the decrypted connection and the model
/// factory.
struct ModelConnection {
  std::uint64_t UserID = 0;
  std::string Service;
  json::Value Configuration = json::Value::object();
};
struct ModelSources {
  std::function<global::Result<ModelConnection>(std::uint64_t connection)> connection;
  std::function<global::Result<llm::ModelPtr>(const std::string& service, const std::string& model,
                                              const json::Value& config)>
      build;
};
/// The data-source manager's decrypted connections and the AI providers.
ModelSources DefaultModelSources();
/// The model and the provider name (the connection's service).
struct TaskModel {
  llm::ModelPtr model;
  std::string provider;
};
global::Result<TaskModel> ModelFor(const ModelSources& src, const Session& task);

/// Whether the task's skill differs from the one its latest
/// "request/header" recorded; false without one or on any failure.
bool SkillChangedSinceHeader(const context::Context& c, const Store& store, const std::string& session_id,
                             const Session& task);

// ---- seed files ----

/// Records a created file with the change tracking (tool, path, content).
using SeedRecorder = std::function<void(const context::Context&, const Session&, const std::string& tool,
                                        const std::string& path, const std::string& content)>;
/// The workspace directory of a task.
using WorkspaceOpener =
    std::function<global::Result<std::pair<DirHandle, std::string>>(const context::Context&, const Session&)>;

/// Writes each seed file that does not exist yet beneath the workspace:
/// the path trimmed and cleaned, refused when empty, absolute or climbing
/// out; parent directories made (0755) and the file created (0644)
/// exclusively, no link followed on the way, so an existing file is never
/// replaced, also when another writer races us. Problems are logged per
/// entry. The opener defaults to OpenSessionWorkspace over `store`.
void MaterializeSeedFiles(const context::Context& c, const Store& store, const Session& task,
                          const std::map<std::string, std::string>& seeds, const SeedRecorder& record = {},
                          const WorkspaceOpener& open = {});

}  // namespace agents
