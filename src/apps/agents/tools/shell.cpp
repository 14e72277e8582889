#include "apps/agents/tools/shell.hpp"

#include "apps/agents/remote/shell_provider.hpp"
#include "apps/agents/tools/internal/util.hpp"
#include "global/format.hpp"

namespace agents::tools {

ShellTool::ShellTool(std::shared_ptr<exec::Provider> prov, ModeFn mode, NetworkFn network)
    : prov_(std::move(prov)), mode_(std::move(mode)), network_(std::move(network)) {}

std::shared_ptr<ShellTool> NewShellTool(std::shared_ptr<exec::Provider> prov, ModeFn mode, NetworkFn network) {
  return std::make_shared<ShellTool>(std::move(prov), std::move(mode), std::move(network));
}

std::shared_ptr<ShellTool> NewRemoteShellTool(std::shared_ptr<remote::ShellProvider> prov, ModeFn mode,
                                              NetworkFn network, std::shared_ptr<const SpillStore> spill) {
  auto tool = NewShellTool(std::move(prov), std::move(mode), std::move(network));
  tool->WithSpill(std::move(spill));
  return tool;
}

ShellTool& ShellTool::WithSpill(std::shared_ptr<const SpillStore> spill) {
  spill_ = std::move(spill);
  return *this;
}

std::shared_ptr<ShellTool> ShellTool::WithMode(ModeFn mode) const {
  auto copy = std::make_shared<ShellTool>(prov_, std::move(mode), network_);
  copy->spill_ = spill_;
  return copy;
}

exec::Mode ShellTool::Mode() const { return mode_ ? mode_() : exec::Mode(exec::kWorkspaceWrite); }

std::string ShellTool::Description() const {
  const exec::Mode m = Mode();
  const char* label = m == exec::kReadOnly           ? "read-only (no writes persist)"
                      : m == exec::kWorkspaceWrite   ? "writes allowed inside the workspace roots only"
                      : m == exec::kDangerFullAccess ? "UNSANDBOXED — admin-enabled danger-full-access mode"
                                                     : "";
  return std::string("Run a shell command inside the session's sandboxed environment (") + label + "). " +
         "Use for builds, tests, git, and other tool invocations. " +
         "Working directory is the session workspace; the command runs with bash -c. " +
         "In confined modes, writes persist only inside the session's mounted roots (its workspace plus the project's "
         "roots).";
}

std::string ShellTool::InputSchema() const {
  return R"({"type":"object","properties":{)"
         R"("command":{"type":"string","description":"Shell command line, executed with bash -c"},)"
         R"("timeoutSec":{"type":"integer","minimum":0,"description":"Optional timeout in seconds"}},)"
         R"("required":["command"]})";
}

global::Result<ToolResult> ShellTool::Execute(const context::Context& c, const ToolRequest& req) const {
  std::string command;
  std::int64_t timeout = 0;
  ToolResult fail;
  if (!DecodeArgs(req, {{"command", &command}, {"timeoutSec", &timeout}}, fail)) return fail;
  const std::string cmd(internal::Trim(command));
  if (cmd.empty()) return Fail("shell: command must not be empty");
  if (timeout < 0) return Fail("shell: timeoutSec must be >= 0");
  if (req.WorkspacePath.empty()) return Fail("shell: session has no workspace path bound");
  std::vector<std::string> binds;
  for (const auto& r : req.Roots) binds.push_back(r.Path);
  if (binds.empty()) binds.push_back(req.WorkspacePath);
  exec::Request er{.SessionID = req.SessionID,
                   .Cwd = req.WorkspacePath,
                   .Argv = {"bash", "-c", cmd},
                   .Mode = Mode(),
                   .Network = network_ ? network_() : false,
                   .Binds = std::move(binds),
                   .TimeoutSec = timeout};
  auto r = prov_->Run(req.Signal, er);
  if (!r.ok()) return Fail("shell: " + r.error().Text());
  std::string_view trimmed = internal::Trim(r->Output);
  std::string text = global::Sprintf("exit=%d\n%s", r->ExitCode, trimmed.empty() ? std::string_view("(no output)") : trimmed);
  if (spill_ && r->Output.size() > kSpillThreshold) {
    if (const std::int64_t id = spill_->Put(req.SessionID, r->Output); id > 0) {
      std::string_view head = std::string_view(r->Output).substr(0, kSpillThreshold);
      const std::size_t nl = head.rfind('\n');
      if (nl != std::string_view::npos && nl > kSpillThreshold / 2) {
        head = head.substr(0, nl);
      } else {
        head = internal::CutUTF8(r->Output, kSpillThreshold);
      }
      head = internal::TrimNewlines(head);
      text = global::Sprintf("exit=%d\n%s\n%s", r->ExitCode, head,
                             SpillNote(global::Sprintf("%d bytes of output", r->Output.size()), id));
    }
  }
  if (r->Enforcement == "none") {
    text += "\n[sandbox: none — danger-full-access]";
  } else if (r->Enforcement == "partial") {
    text += "\n[sandbox: partial enforcement — some requested restrictions are unsupported by this kernel]";
  }
  return ToolResult{.Text = std::move(text), .IsError = r->ExitCode != 0};
}

}  // namespace agents::tools
