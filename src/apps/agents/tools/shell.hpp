#pragma once
// The shell tool: one command line per call through the session's exec
// provider, long output kept in the spill store with only its head shown.

#include <functional>
#include <memory>
#include <string>

#include "apps/agents/exec/exec.hpp"
#include "apps/agents/tools/tools.hpp"

namespace agents::remote {
class ShellProvider;
}

namespace agents::tools {

using ModeFn = std::function<exec::Mode()>;
using NetworkFn = std::function<bool()>;

/// Optional hint of a shell-like tool: a copy of it whose sandbox mode
/// comes from `mode`.
class ModeBinder {
 public:
  virtual ~ModeBinder() = default;
  virtual agentcore::ToolPtr BindMode(ModeFn mode) const = 0;
};

class ShellTool final : public agentcore::Tool,
                        public agentcore::DefaultPolicyProvider,
                        public SourceProvider,
                        public std::enable_shared_from_this<ShellTool> {
 public:
  /// An absent mode function means "workspace-write", an absent network
  /// function no network.
  ShellTool(std::shared_ptr<exec::Provider> prov, ModeFn mode, NetworkFn network);
  /// Sets the spill store on this tool and returns it.
  ShellTool& WithSpill(std::shared_ptr<const SpillStore> spill);
  /// A copy whose mode comes from `mode`; this tool is unchanged.
  std::shared_ptr<ShellTool> WithMode(ModeFn mode) const;
  exec::Mode Mode() const;

  std::string Name() const override { return "shell"; }
  std::string ToolSource() const override { return "shell"; }
  bool IsConcurrencySafe() const override { return false; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAsk; }
  std::string Description() const override;
  std::string InputSchema() const override;
  global::Result<ToolResult> Execute(const context::Context& c, const ToolRequest& req) const override;

 private:
  std::shared_ptr<exec::Provider> prov_;
  ModeFn mode_;
  NetworkFn network_;
  std::shared_ptr<const SpillStore> spill_;
};

std::shared_ptr<ShellTool> NewShellTool(std::shared_ptr<exec::Provider> prov, ModeFn mode, NetworkFn network);
/// The shell tool of one workspace on a machine: its commands run in the
/// machine's helper shell through `prov`, long output spilled to `spill`.
std::shared_ptr<ShellTool> NewRemoteShellTool(std::shared_ptr<remote::ShellProvider> prov, ModeFn mode,
                                              NetworkFn network, std::shared_ptr<const SpillStore> spill);

}  // namespace agents::tools
