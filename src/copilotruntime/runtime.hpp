#pragma once
// Agent turns through the GitHub Copilot CLI. The runtime drives the Copilot
// CLI client of the user's connection (made and owned by the Copilot CLI
// data source, which publishes it under "__sdkClient"): it opens or resumes
// the task key's session under a fixed ID, streams the assistant's text and
// reasoning to the turn, reports each complete message as a step, and lets
// the model run the turn's tools. Everything else the CLI asks permission
// for is refused.
//
//   copilotruntime::Register();                             // at start-up
//   auto rt = agentcore::CLIRuntimeFor("github_copilot_cli", handles);
//   (*rt)->RunTurn(ctx, turn, events);
//
// A runtime lives for one turn of the run engine; sessions it opened stay
// open in the CLI and are found again by their ID.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/cli.hpp"
#include "context/context.hpp"
#include "copilotcli/client.hpp"
#include "global/error.hpp"

namespace copilotruntime {

/// The service name the runtime is registered under.
inline constexpr const char* kService = "github_copilot_cli";
/// What every permission request of the CLI gets as feedback.
inline constexpr const char* kDenyFeedback = "tool is not part of this session's toolset";

/// "brimel-cli-" and the 40 lower-case hex digits of the key's SHA-1: the
/// same ID for the key in every runtime and across restarts.
std::string SessionIDForKey(const std::string& key);

/// The permission handler of every session: a refusal.
copilotcli::PermissionResult DenyAll(const copilotcli::PermissionRequest& req);

/// The turn a session's tool calls run in (runtime.cpp).
struct TurnBinding;

class Runtime : public agentcore::CLIRuntime {
 public:
  explicit Runtime(std::shared_ptr<copilotcli::CopilotCliClient> client) : client_(std::move(client)) {}
  global::Error RunTurn(const context::Context& ctx, const agentcore::CLITurn& turn,
                        const agentcore::CLITurnEvents& ev) override;

 private:
  struct SessionEntry {
    std::shared_ptr<copilotcli::Session> session;
    std::shared_ptr<TurnBinding> binding;  // the turn its tool calls run in
  };
  static constexpr std::size_t kMaxOpenSessions = 256;
  global::Result<SessionEntry> Session(const context::Context& ctx, const std::string& id,
                                       const agentcore::CLITurn& turn);

  std::shared_ptr<copilotcli::CopilotCliClient> client_;
  std::mutex mu_;  // held for a whole Session call
  std::map<std::string, SessionEntry> sessions_;
};

/// The factory: "__sdkClient" must hold the connection's
/// std::shared_ptr<copilotcli::CopilotCliClient>.
global::Result<std::shared_ptr<agentcore::CLIRuntime>> New(const agentcore::CLIConfig& handles);
/// Registers New under kService in the installed CLI registry; again is a
/// no-op.
void Register();

/// The turn's tools as the CLI takes them, each running its tool's Run
/// under `ctx` (exposed for tests).
std::vector<copilotcli::Tool> ConvertTools(const context::Context& ctx, const std::vector<agentcore::CLITool>& tools);

}  // namespace copilotruntime
