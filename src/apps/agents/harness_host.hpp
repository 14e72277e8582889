#pragma once
// What an outside coding agent calls back into during one delegated turn:
// permission for one of its own actions (answered under the run's tool
// policies and approvals, asking the owner through the confirmation gate
// when needed), and reads and writes of files inside the task's file scope.
//
//   agents::HarnessHost host(runner, task, handle);
//   agentcore::CLITurnHost callbacks = host.Callbacks();   // lives while `host` does
//   turn.Host = &callbacks;

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/cli.hpp"
#include "agentcore/confirm.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"

namespace agents {

/// The largest file a harness read returns.
inline constexpr std::int64_t kHarnessReadCap = 8'388'608;

/// The tools whose policy governs a request of `kind`; none for an
/// unknown kind.
std::vector<std::string> PermissionKindTools(std::string_view kind);
/// "Tool", then "Action" (a title other than the name) and "Input" (as
/// code) when there are such.
std::vector<agentcore::ConfirmField> PermissionFields(const agentcore::PermissionRequest& req);
/// The agent's option for the gate's answer; cancelled when none fits.
agentcore::PermissionDecision AnswerFor(const agentcore::PermissionRequest& req, const agentcore::Decision& decision,
                                        const global::Error& err);
/// Lines `line` (from 1) onward, at most `limit` of them when above 0.
std::string WindowLines(const std::string& content, std::int64_t line, std::int64_t limit);

class HarnessHost {
 public:
  HarnessHost(Runner& runner, Session task, RunHandlePtr handle);

  /// Never an error: denied by policy, approved without asking, or asked.
  agentcore::PermissionDecision RequestPermission(const context::Context& c, const agentcore::PermissionRequest& req);
  global::Result<std::string> ReadFile(const context::Context& c, const std::string& path, std::int64_t line,
                                       std::int64_t limit);
  global::Error WriteFile(const context::Context& c, const std::string& path, const std::string& content);
  /// The three callbacks bound to this host.
  agentcore::CLITurnHost Callbacks();

 private:
  agentcore::PermissionDecision AskUser(const context::Context& c, const agentcore::PermissionRequest& req);

  Runner& runner_;
  Session task_;
  RunHandlePtr handle_;
};

}  // namespace agents
