#pragma once
// The users' outside MCP servers as agent tools: at most one live
// connection ("generation": the connection and the tools read from it) per
// user and server, reused for five minutes, reloaded when the server says
// its tool list changed, reconnected in the background when it is lost;
// call counters and a status per server.
//
//   mcp::ServerManager mgr;  // default sessions, the default clock
//   auto tools = mgr.UserTools(ctx, user, mcp::LoadUserConfigs(settings, user));
//   auto status = mgr.Status(user, list);
//   mgr.Shutdown();
//
// Thread-safe. The manager's lock is never held while talking to a
// server, sleeping or closing a connection. Background loads and
// reconnects run on the manager's own workers, at most one of each per
// user and server; Shutdown (and so the destructor) stops and joins them.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <string>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/mcp/session.hpp"
#include "apps/agents/tools/tools.hpp"
#include "clk/clock.hpp"
#include "global/json.hpp"

namespace concurrency {
class WorkerPool;
}

namespace agents::mcp {

/// How long a generation is reused.
inline constexpr std::chrono::minutes kFreshFor{5};
/// Reconnect attempts of one supervisor, and its delays.
inline constexpr int kReconnectAttempts = 10;
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};
/// Local tool names are cut to this many bytes before sanitizing.
inline constexpr std::size_t kMaxToolName = 200;

/// Counters of one user's server; they outlive generations.
class GenStats {
 public:
  void Record(bool failed, const std::string& text, std::int64_t now_ms);
  struct Snapshot {
    std::int64_t calls = 0, errors = 0, last_call = 0;
    std::string last_error, last_connect_err;
  };
  Snapshot Read() const;
  void SetConnectError(std::string text);

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

/// One remote tool as an agent tool. Execute answers every outcome as a
/// result ("mcp call failed: %v" when the call itself failed).
class McpTool final : public agentcore::Tool,
                      public agentcore::DefaultPolicyProvider,
                      public agentcore::DisabledProvider,
                      public tools::SourceProvider {
 public:
  struct Spec {
    std::shared_ptr<ServerSession> session;
    ToolDef def;
    std::string name, server;
    agentcore::PolicyMode policy;
    bool pinned = false, disabled = false;
    std::function<void()> mark_dead;
    std::shared_ptr<GenStats> stats;
    const clk::Clock* clock = nullptr;
  };
  explicit McpTool(Spec s) : s_(std::move(s)) {}

  std::string Name() const override { return s_.name; }
  std::string Description() const override;
  std::string InputSchema() const override;
  bool IsConcurrencySafe() const override { return true; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;
  agentcore::PolicyMode DefaultPolicy() const override { return s_.policy; }
  std::string ToolSource() const override { return "mcp"; }
  std::string ToolServer() const { return s_.server; }
  bool ToolPinned() const { return s_.pinned; }
  bool ToolDisabled() const override { return s_.disabled; }
  /// The server's name for the tool.
  const std::string& RemoteName() const { return s_.def.Name; }

 private:
  Spec s_;
};

struct ToolStatus {
  std::string name;
  agentcore::PolicyMode policy;
  bool disabled = false, pinned = false;
};

struct ServerStatus {
  std::string name, transport;
  bool enabled = false;
  std::string policy;
  /// "disabled", "dead", "stale", "connected", "error", "connecting" or "idle".
  std::string state;
  std::int64_t toolCount = 0, loadedAt = 0, calls = 0, errors = 0, lastCallAt = 0;
  std::string lastError;
  std::vector<ToolStatus> tools;
  /// The JSON object shown to clients ("lastError" and "tools" left out
  /// when empty).
  json::Value ToJSON() const;
};

class ServerManager {
 public:
  explicit ServerManager(SessionFactory factory = DefaultSessionFactory(), const clk::Clock& clock = clk::Default());
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  using ToolList = std::vector<std::shared_ptr<McpTool>>;

  /// The tools of the user's enabled, valid and reachable servers,
  /// connecting where needed; a local name already given is not repeated.
  ToolList UserTools(const context::Context& ctx, std::uint64_t user, const std::vector<ServerConfig>& list);
  /// The tools of generations already loaded; starts background loads for
  /// the others and never waits.
  ToolList UserToolsSnapshot(std::uint64_t user, const std::vector<ServerConfig>& list);
  /// Starts background loads where a server has no fresh generation.
  void Warm(std::uint64_t user, const std::vector<ServerConfig>& list);
  /// One status per entry, in list order.
  std::vector<ServerStatus> Status(std::uint64_t user, const std::vector<ServerConfig>& list);
  /// Drops the server's generation and loads a new one now: the status
  /// after the attempt and the load's error.
  std::pair<ServerStatus, global::Error> Restart(const context::Context& ctx, std::uint64_t user,
                                                 const ServerConfig& cfg);
  /// Drops and closes the server's generation; counters stay.
  void Invalidate(std::uint64_t user, const std::string& name);
  /// Closes every connection and cuts short the loads under way; returns
  /// once they and the background work have ended, so no server process
  /// it started is left running (a stdio server that ignores its closed
  /// input and SIGTERM is killed after kTermGrace). Not from a session's
  /// hook.
  void Shutdown();

 private:
  struct Generation;
  struct LoadResult;

  static std::string KeyOf(std::uint64_t user, const std::string& name);
  bool Fresh(const Generation* g) const;
  bool ShutDown();
  std::shared_ptr<GenStats> StatsFor(const std::string& key);
  global::Result<ToolList> ServerTools(const context::Context& ctx, const std::string& key, const ServerConfig& cfg);
  global::Result<LoadResult> LoadGeneration(const context::Context& ctx, const std::string& key,
                                            const ServerConfig& cfg);
  global::Result<LoadResult> LoadGenerationUnder(const context::Context& ctx, const std::string& key,
                                                 const ServerConfig& cfg, const std::shared_ptr<Generation>& prev);
  void KickLoad(const std::string& key, const ServerConfig& cfg);
  void OnToolsChanged(const std::string& key, const ServerConfig& cfg);
  void MarkDead(const std::string& key, const ServerSession* session);
  void Supervise(const std::string& key, const ServerSession* dead, const ServerConfig& cfg,
                 const std::stop_token& stop);
  ServerStatus StatusFor(std::uint64_t user, const ServerConfig& cfg);
  /// The tools of the list's enabled, valid entries as `tools_of` gives
  /// them, invalid and failing entries logged, a local name given once.
  ToolList Collect(const std::vector<ServerConfig>& list,
                   const std::function<global::Result<ToolList>(const ServerConfig&)>& tools_of);
  /// Runs `fn` on a worker of `workers_` with the workers' stop token,
  /// which Shutdown stops; false (nothing runs) when the manager has no
  /// room for it or is shut down.
  bool Spawn(std::function<void(std::stop_token)> fn);

  // What the sessions' hooks reach the manager through; emptied by the
  // destructor, so a connection that outlives the manager finds nobody.
  struct Guard {
    std::shared_mutex mu;
    ServerManager* self = nullptr;
  };
  /// A hook body that runs only while the manager lives.
  static std::function<void()> Hook(const std::shared_ptr<Guard>& g, std::function<void(ServerManager&)> fn);

  const SessionFactory factory_;
  std::shared_ptr<Guard> guard_ = std::make_shared<Guard>();
  bool closed_ = false;  // guarded by mu_
  const clk::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Generation>> sessions_;
  std::map<std::string, bool> refreshing_;
  std::map<std::string, bool> supervising_;
  std::map<std::string, std::shared_ptr<GenStats>> stats_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int loads_ = 0;  // LoadGeneration calls under way, guarded by tasks_mu_
  // The parent of background loads; Shutdown ends it.
  std::pair<context::Context, context::CancelFn> background_ = context::WithCancel(context::Background());
  // Background loads and reconnect supervisors.
  std::unique_ptr<concurrency::WorkerPool> workers_;
};

}  // namespace agents::mcp
