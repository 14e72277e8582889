#pragma once
// The file scope of a task and one file-access interface over it: the
// workspace (a confined directory handle on the server, or a path on the
// user's machine reached through its transport) and, for a local
// workspace, the project's mounted roots.
//
//   auto scope = agents::OpenSessionScope(c, store, task);   // workspace first
//   if (!scope.ok()) ...
//   agents::ScopeCloser close(*scope);                         // closed on every way out
//   auto fs = agents::FsForRef(c, store, task, (*scope)[0].Path, (*scope)[0].Root);
//   auto st = (*fs)->Stat("src/main.cpp");

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "apps/agents/remote/remote.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/tools/scope.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents {

using agentcore::DirHandle;
using agentcore::RootRef;

/// The workspace first (no handle when it is remote; then it is the only
/// entry), then the mounted roots.
using ScopeList = std::vector<RootRef>;

/// Drops every handle of the list.
void CloseScope(ScopeList& scope);

/// Closes a scope list when it goes out of scope.
class ScopeCloser {
 public:
  explicit ScopeCloser(ScopeList& s) : s_(s) {}
  ~ScopeCloser() { CloseScope(s_); }
  ScopeCloser(const ScopeCloser&) = delete;
  ScopeCloser& operator=(const ScopeCloser&) = delete;

 private:
  ScopeList& s_;
};

/// The task's scope: its remote workspace alone, or its local workspace
/// followed by the project's roots that pass the browse scope (each once,
/// the unopenable ones skipped with a log line).
global::Result<ScopeList> OpenSessionScope(const context::Context& c, const Store& store, const Session& task,
                                           const clk::Clock& clock = clk::Default());
/// The task's local workspace: the stored path, or the task's own
/// directory (`<app data>/workspaces/<task>`, created on first use).
global::Result<std::pair<DirHandle, std::string>> OpenSessionWorkspace(const context::Context& c,
                                                                       const Store& store, const Session& task);
/// The one-entry scope of a remote workspace once its path answers;
/// offline answers are retried for 5 seconds under a 10-second deadline.
global::Result<ScopeList> OpenRemoteScope(const context::Context& c, const Store& store, const Session& task,
                                          const AgentWorkspace& w, const clk::Clock& clock = clk::Default());

/// The transport of the user's machine; none for an empty ID or without one.
std::shared_ptr<remote::Transport> MachineTransport(const Store& store, std::uint64_t user,
                                                    const std::string& machine);
/// The transport of the machine of the task's workspace, if any.
std::shared_ptr<remote::Transport> SessionTransport(const context::Context& c, const Store& store,
                                                    const Session& task);

/// One regular file of a walk; times in Unix nanoseconds.
struct WalkEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;
  /// The content's SHA-256 when the walk computed it (a machine's helper
  /// does; its times have whole seconds only), else empty.
  std::string Hash;
  bool operator==(const WalkEntry&) const = default;
};

/// A file's state without its hash; a missing file is Exists false.
struct WsFileState {
  bool Exists = false;
  std::int64_t Size = 0;
  std::int64_t Mtime = 0;  // Unix nanoseconds
  bool operator==(const WsFileState&) const = default;
};

/// Whether a "/"-separated segment is ".git", "node_modules" or "__pycache__".
bool HasWalkNoiseSegment(std::string_view rel);
/// Every regular file below the root, outside noise directories; links
/// and other irregular files are left out.
global::Result<std::vector<WalkEntry>> WalkWorkspace(const DirHandle& root);

/// File work on paths relative to one root of a scope.
class FsAccess {
 public:
  virtual ~FsAccess() = default;
  virtual global::Result<std::string> ReadFile(const std::string& rel, std::int64_t limit) = 0;
  /// A missing file is no error.
  virtual global::Error Remove(const std::string& rel) = 0;
  virtual global::Result<WsFileState> Stat(const std::string& rel) = 0;
  virtual global::Result<std::vector<WalkEntry>> Walk() = 0;
  virtual global::Error WriteFile(const std::string& rel, const std::string& bytes) = 0;
};

/// Over a confined handle.
std::unique_ptr<FsAccess> RootFS(DirHandle root);
/// Over a machine's directory; commands run for `session`.
std::unique_ptr<FsAccess> RemoteFS(std::shared_ptr<remote::Transport> t, std::string root, std::string session);

/// The access of one scope entry: local with a handle, else through the
/// task's machine ("remote workspace %s has no transport").
global::Result<std::unique_ptr<FsAccess>> FsForRef(const context::Context& c, const Store& store, const Session& task,
                                                   const std::string& path, const DirHandle& root);
/// The access of a root path stored with a change: "" means the
/// workspace; "change root %q is no longer mounted" when it is not in the list.
global::Result<std::unique_ptr<FsAccess>> FsForRow(const context::Context& c, const Store& store, const Session& task,
                                                   const ScopeList& scope, const std::string& root_path);
/// The access of a file tool's target: the resolved handle, else the
/// stored-root rule over the scope's roots.
global::Result<std::unique_ptr<FsAccess>> FsForRoot(const context::Context& c, const Store& store,
                                                    const Session& task, const tools::Scope& scope,
                                                    const DirHandle& resolved, const std::string& root_path);

}  // namespace agents
