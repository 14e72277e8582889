#pragma once
// The server's side of an agent-helper process: started in an SSH session
// of a connection, checked by its hello, then one request at a time in
// lockstep. A process that misbehaves in any way (a broken pipe, a
// deadline passing inside an exchange, a wrong response number) is
// abandoned for good: every later call fails with `ErrHelperGone`, and the
// transport hands the connection back to plain shell commands.
//
//   auto h = StartHelper(ctx, ssh_client, home, conn);
//   auto t = (*h)->AsTransport();   // the remote Transport over the helper
//   auto info = t->Stat(home + "/notes.txt");

#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <vector>

#include "apps/agents/remote/deploy.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/remote/remote.hpp"
#include "apps/agents/remote/ssh.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents::remote {

/// "helper process gone": every call on an abandoned helper, and the call
/// that abandoned it.
extern const global::Error ErrHelperGone;
/// Wrapped by the start of a helper whose hello speaks another protocol:
/// "helper protocol version N, server speaks 1 — redeploy needed".
extern const global::Error ErrVersionSkew;

/// Time the helper has to send its hello after it was started.
inline constexpr std::chrono::seconds kHelperHelloLimit{10};
/// Deadline of each file operation of the helper's transport.
inline constexpr std::chrono::seconds kHelperOpLimit{15};

/// Output of one command in a session's shell state.
struct ShellRunResult {
  std::string Output;
  int ExitCode = -1;
  bool Truncated = false;
  bool TimedOut = false;
  global::Error Err;
};

/// Transports that run commands in a session's shell state (the helper's
/// while it runs); callers find them with dynamic_cast.
class ShellSessionRunner {
 public:
  virtual ~ShellSessionRunner() = default;
  virtual ShellRunResult ShellRun(const context::Context& c, const std::string& session, const std::string& dir,
                                  const std::vector<std::string>& argv, int timeout_s) = 0;
};
/// Transports that can forget a session's shell state.
class ShellSessionReleaser {
 public:
  virtual ~ShellSessionReleaser() = default;
  virtual global::Error ReleaseShellSession(const context::Context& c, const std::string& session) = 0;
};
/// Transports that confine a session's file operations to its roots.
class SessionScopeRegistrar {
 public:
  virtual ~SessionScopeRegistrar() = default;
  virtual global::Error RegisterSessionScope(const context::Context& c, const std::string& session,
                                             const std::string& base, const std::vector<std::string>& roots) = 0;
};

/// One running helper process. Thread-safe: exchanges are serialised.
class HelperProcess final : public HelperClient, public std::enable_shared_from_this<HelperProcess> {
 public:
  ~HelperProcess() override;

  /// One exchange: `params` is the op's encoded parameter record (empty:
  /// none); on success `result`, when given, receives the encoded result
  /// (empty when the helper sent none). A caller whose context ends while
  /// it waits for its turn gets the context's error and leaves the process
  /// alone; one whose context ends inside its exchange, and every broken
  /// or out-of-step exchange, abandons the process (`ErrHelperGone`). A
  /// refusal by the helper comes back as its trimmed error text.
  global::Error Call(const context::Context& c, const std::string& op, const std::string& params,
                     std::string* result = nullptr);
  /// Registers a session's path scope once per process.
  global::Error RegisterScope(const context::Context& c, const std::string& key, const std::string& base,
                              const std::vector<std::string>& roots);
  /// Runs a command in the session's shell state; the helper bounds it by
  /// `timeout_s`, the caller's context bounds the exchange.
  ShellRunResult ShellRun(const context::Context& c, const std::string& session, const std::string& dir,
                          const std::vector<std::string>& argv, int timeout_s);
  /// Sets or unsets one variable of the session's shell state.
  global::Error ShellEnv(const context::Context& c, const std::string& session, const std::string& key,
                         const std::string& value, bool unset);
  /// Forgets the session's shell state.
  global::Error ShellReset(const context::Context& c, const std::string& session);

  /// The helper's transport; its failures that abandon the process drop the
  /// helper from `conn` (when it still holds it) and give `ErrConnLost`.
  std::shared_ptr<Transport> AsTransport() override;
  /// Ends the process's session; idempotent.
  void Close() override;
  /// True once abandoned or closed; `LastError` says why it was abandoned.
  bool Closed() const;
  global::Error LastError() const;
  const std::string& Home() const { return home_; }
  /// The number the next request gets.
  std::int64_t NextID() const;

 private:
  friend global::Result<std::shared_ptr<HelperProcess>> StartHelper(const context::Context&,
                                                                     const std::shared_ptr<SshClient>&,
                                                                     const std::string&, std::weak_ptr<Conn>,
                                                                     const clk::Clock&);
  HelperProcess(std::shared_ptr<SshStream> stream, std::string home, std::weak_ptr<Conn> conn)
      : stream_(std::move(stream)), home_(std::move(home)), conn_(std::move(conn)) {}
  global::Error Gone(global::Error reason);  // with mu_ held and the turn taken

  std::shared_ptr<SshStream> stream_;
  const std::string home_;
  const std::weak_ptr<Conn> conn_;

  mutable std::mutex mu_;
  std::condition_variable turn_cv_;
  bool busy_ = false;  // an exchange holds the turn
  std::int64_t next_id_ = 0;
  std::set<std::string> known_;
  bool closed_ = false;
  global::Error last_err_;
};

/// Starts "<home>/.brimel-agent/helper --serve" (the path quoted for the
/// remote shell) on a new session of `client` and waits at most
/// `kHelperHelloLimit` on `clock` for its hello. Failures: the session's
/// error, "start helper: <cause>", "helper hello: <cause>" (the deadline
/// error when no hello came), or `ErrVersionSkew`; the session is closed.
global::Result<std::shared_ptr<HelperProcess>> StartHelper(const context::Context& c,
                                                           const std::shared_ptr<SshClient>& client,
                                                           const std::string& home, std::weak_ptr<Conn> conn = {},
                                                           const clk::Clock& clock = clk::Default());

/// The login directory of the machine, as its shell's HOME says. Fails with
/// the transport's error, "$HOME probe exited N" or "$HOME probe returned
/// empty".
global::Result<std::string> ProbeHome(Transport& t);
/// The version the installed helper prints, or empty when none answers.
std::string ProbeHelperVersion(Transport& t, const std::string& home);
/// Puts the helper for the platform into "<home>/.brimel-agent" as
/// "helper-<version>" (0755) and points the link "helper" at it; `t` is
/// the plain-shell transport, since no helper runs yet.
global::Error DeployHelper(Transport& t, const Platform& p, const std::string& home, const HelperBuild& build);
/// Runs after every dial: probes the platform, the home directory and the
/// installed version, installs the current helper when allowed, starts it
/// and makes it the connection's helper, reporting "helper" to the state
/// sink. Any failure is logged, leaves the connection on plain shell and
/// reports "exec-fallback".
void EnsureHelper(std::shared_ptr<Conn> conn, MachineConfig cfg);

}  // namespace agents::remote
