#pragma once
// Agent turns through an outside coding agent that speaks the Agent Client
// Protocol. One Handle stands for one coding-agent connection of a user: it
// starts the agent when first needed, performs the handshake, keeps one
// protocol session per task key, selects the requested model, and stops the
// process after an idle period when the agent can restore its sessions.
//
//   auto h = acpruntime::NewHandle({.Name = "claude-code", .Dial = dial});
//   config["__acp"] = h;                        // the connection's handles
//   auto rt = agentcore::CLIRuntimeFor("acp", config);
//   (*rt)->RunTurn(ctx, turn, events);
//   h->Close();                                 // also on Shutdown
//
// Lock order: dial_mu_ (held for a whole lease, dialling included) before
// mu_ (the fields); mu_ is never held while a request goes to the agent.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acpclient/conn.hpp"
#include "agentcore/cli.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"

namespace acpruntime {

using Dialer =
    std::function<global::Result<std::shared_ptr<acpclient::Conn>>(const std::vector<acpclient::Option>&)>;

struct Config {
  /// The agent's name as the connection shows it; also the model prefix.
  std::string Name;
  Dialer Dial;
  /// Offered in every session request to an agent with HTTP MCP support.
  std::vector<acpclient::McpServer> MCP;
  /// Offer the server's tools through the tool bridge.
  bool MountTools = false;
  /// Limit of the initialize exchange; 0 or less: 30 s.
  clk::Duration HandshakeTimeout{};
  /// Idle time before the process is stopped; 0: 900 s; negative: never.
  clk::Duration IdleAfter{};
  /// How long a cancelled turn waits for the agent's answer before the
  /// process is stopped; 0: 10 s.
  clk::Duration CancelAckWait{};
  /// The idle timer's clock; the real one when absent.
  const clk::Clock* Clock = nullptr;
};

struct ActiveTurn;
class ToolBridge;

class Handle : public std::enable_shared_from_this<Handle> {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  /// The handshake's result (starting the agent when needed).
  global::Result<acpclient::InitializeResult> Info(const context::Context& ctx);
  /// The agent's models: the last reported state, else a probe session in
  /// a temporary directory. No state is a valid answer.
  global::Result<std::optional<acpclient::SessionModelState>> Models(const context::Context& ctx);
  /// Forgets the task key's session; nothing is sent to the agent.
  void ReleaseSession(const std::string& key);
  /// "<Name>:".
  std::string ModelPrefix() const { return cfg_.Name + ":"; }
  /// Final: stops the agent; later leases fail.
  global::Error Close();

  /// The process's pid, 0 without one (for tests and diagnostics).
  pid_t AgentPid() const;
  /// The tool bridge, none before the first session request with
  /// MountTools or when it could not be made (for tests and diagnostics).
  std::shared_ptr<ToolBridge> Bridge() const;

 private:
  friend std::shared_ptr<Handle> NewHandle(Config cfg);
  friend class Runtime;
  struct Session {
    std::string acpID;
    std::optional<acpclient::SessionModelState> models;
    std::string curModel;
  };
  using ConnPtr = std::shared_ptr<acpclient::Conn>;

  explicit Handle(Config cfg);
  global::Result<std::pair<ConnPtr, std::function<void()>>> Lease(const context::Context& ctx);
  global::Result<ConnPtr> Redial(const context::Context& ctx);
  void ReleaseLease();
  void ArmIdleLocked();
  void RecycleIdle();
  void Recycle(const ConnPtr& c);
  acpclient::InitializeResult Capabilities() const;
  bool IsClaude() const;
  global::Result<std::pair<Session, bool>> EnsureSession(const context::Context& ctx, const ConnPtr& c,
                                                        const agentcore::CLITurn& turn);
  Session Adopt(const std::string& key, const acpclient::SessionSetup& setup);
  void ApplyModel(const context::Context& ctx, const ConnPtr& c, const std::string& key, const std::string& model);
  global::Error Explain(const global::Error& err) const;
  global::Result<std::vector<acpclient::McpServer>> McpServers(const std::string& key);
  std::shared_ptr<ToolBridge> EnsureBridge();
  /// Brings the key's bridge session in line with the turn now bound.
  void SyncMount(const std::string& key);
  /// The turn running for the key, if any.
  std::shared_ptr<ActiveTurn> TurnFor(const std::string& key) const;
  /// Drops the bridge sessions of a replaced or stopped process and closes
  /// its connection.
  static void Discard(const ConnPtr& c, const std::shared_ptr<ToolBridge>& bridge);

  // Routers given to every connection.
  void RouteUpdate(const acpclient::SessionUpdate& u);
  global::Result<acpclient::PermissionOutcome> RoutePermission(const context::Context& ctx,
                                                                const acpclient::PermissionRequest& req);
  global::Result<std::string> RouteReadFile(const context::Context& ctx, const std::string& sid,
                                            const std::string& path, std::int64_t line, std::int64_t limit);
  global::Error RouteWriteFile(const context::Context& ctx, const std::string& sid, const std::string& path,
                               const std::string& content);
  std::shared_ptr<ActiveTurn> ActiveFor(const std::string& sid) const;
  void RegisterActive(const std::string& sid, const std::shared_ptr<ActiveTurn>& t);
  void UnregisterActive(const std::string& sid, const std::shared_ptr<ActiveTurn>& t);

  Config cfg_;
  const clk::Clock& clock_;
  std::mutex dial_mu_;
  mutable std::mutex mu_;
  ConnPtr conn_;
  acpclient::InitializeResult caps_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> active_;
  std::map<std::string, std::shared_ptr<ActiveTurn>> turns_;
  std::optional<acpclient::SessionModelState> models_;
  int leases_ = 0;
  clk::Timer idle_;
  bool closed_ = false;
  std::shared_ptr<ToolBridge> bridge_;
  bool bridge_failed_ = false;
};

/// Applies the defaults and adds the handle to the process-wide set; the
/// agent is not started yet.
std::shared_ptr<Handle> NewHandle(Config cfg);
/// Closes every live handle (subscribed to Shutdown).
void CloseAll();

/// One turn through a handle.
class Runtime : public agentcore::CLIRuntime {
 public:
  explicit Runtime(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  global::Error RunTurn(const context::Context& ctx, const agentcore::CLITurn& turn,
                        const agentcore::CLITurnEvents& ev) override;

 private:
  std::shared_ptr<Handle> h_;
};

/// The runtime factory: "__acp" must hold a std::shared_ptr<Handle>.
global::Result<std::shared_ptr<agentcore::CLIRuntime>> New(const agentcore::CLIConfig& config);
/// Registers New under the service name "acp" in the installed CLI
/// registry; again is a no-op.
void Register();

struct State;
/// Installs an empty set of live handles (closed together when the server
/// shuts down) for the owner's lifetime.
global::Installed<State> InstallState();

/// The prompt blocks of a turn (exposed for tests).
std::vector<acpclient::ContentBlock> PromptBlocks(const agentcore::CLITurn& turn, bool fresh, bool claude,
                                                  bool images);

}  // namespace acpruntime
