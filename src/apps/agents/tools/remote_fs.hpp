#pragma once
// The file tools of a workspace on a user's machine: read, write, edit,
// glob and grep under the local tools' names, schemas and answers, their
// file work done through the machine's transport. The read-before-write
// tracker is the local tools' one; a remote file's entry is keyed by the
// session, the machine and the file's full remote path, so it never meets
// a local one.
//
// Read, write and edit resolve the target and its root on the machine
// (realpath) and refuse a target that leads out of its root, so a link in
// the workspace cannot hand over a file outside it.
//
//   for (auto& t : janitor->RemoteFSTools("dev1", mgr->TransportFor(user, machine))) list.push_back(t);
//   (Janitor::RemoteFSTools, tools.hpp)

#include <memory>
#include <string>

#include "apps/agents/remote/remote.hpp"
#include "apps/agents/tools/tools.hpp"

namespace agents::tools {

/// Optional hint of a tool: the server (machine) it works on.
class ServerProvider {
 public:
  virtual ~ServerProvider() = default;
  virtual std::string ToolServer() const = 0;
};

/// The tracker key of a remote file: the session, a NUL byte, "m:", the
/// machine, "/" and the full remote path.
std::string RemoteKey(const std::string& session, const std::string& machine, const std::string& full_path);

/// One remote file tool over the local tool of the same name.
class RemoteFSTool final : public agentcore::Tool,
                           public agentcore::DefaultPolicyProvider,
                           public SourceProvider,
                           public ServerProvider {
 public:
  RemoteFSTool(std::string machine, std::shared_ptr<remote::Transport> tr, std::shared_ptr<ReadStateTracker> tracker,
               std::shared_ptr<const SpillStore> spill, agentcore::ToolPtr native, bool read_state);

  std::string Name() const override { return native_->Name(); }
  std::string Description() const override { return native_->Description(); }
  std::string InputSchema() const override { return native_->InputSchema(); }
  bool IsConcurrencySafe() const override { return native_->IsConcurrencySafe(); }
  /// "ask" for write and edit; else the wrapped tool's default, or none.
  agentcore::PolicyMode DefaultPolicy() const override;
  std::string ToolSource() const override { return "remote"; }
  std::string ToolServer() const override { return machine_; }
  global::Result<ToolResult> Execute(const context::Context& c, const ToolRequest& req) const override;

 private:
  struct Target;
  global::Result<Target> RemotePath(const std::string& path, const ToolRequest& req) const;
  std::pair<std::string, bool> ReadOne(const ToolRequest& req, const std::string& path, std::int64_t offset,
                                       std::int64_t limit, bool numbered) const;
  ToolResult ExecWrite(const ToolRequest& req) const;
  ToolResult ExecEdit(const ToolRequest& req) const;
  ToolResult ExecGlob(const ToolRequest& req) const;
  ToolResult ExecGrep(const ToolRequest& req) const;

  const std::string machine_;
  const std::shared_ptr<remote::Transport> tr_;
  const std::shared_ptr<ReadStateTracker> tracker_;
  const std::shared_ptr<const SpillStore> spill_;
  const agentcore::ToolPtr native_;
  const bool read_state_;
};

}  // namespace agents::tools
