#pragma once
// The agent-helper's inside: the registered path scopes and shell states of
// the agent sessions, the file ops that stay inside a scope, and the
// command runner behind "exec" and "shell".
//
//   helper::Server srv(home);
//   helper::Response resp = srv.Handle(context::Background(), request);
//
// Every failure becomes the response's error text; the server keeps
// serving. Handlers may run side by side: the lock covers only the maps,
// and scopes are replaced whole.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/agents/remote/helper/scope.hpp"
#include "apps/agents/remote/helper/wire.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents::remote::helper {

/// Output kept per command; the rest is read and dropped.
inline constexpr std::size_t kMaxOutput = 4u << 20;
/// Largest file "read" returns.
inline constexpr std::int64_t kReadCap = 8 << 20;
/// Files larger than this are skipped by "grep".
inline constexpr std::int64_t kGrepFileCap = 4 << 20;
/// Files up to this size are hashed by "snapshot"; larger ones are stamped.
inline constexpr std::int64_t kHashCap = 5 << 20;
/// Matches "grep" returns when the request names no budget.
inline constexpr std::int64_t kDefaultGrepBudget = 1000;
/// Run time of a command whose request names none.
inline constexpr int kDefaultTimeoutSec = 30;

/// The working directory and variables one agent session's commands share.
class ShellState {
 public:
  explicit ShellState(std::string base) : base_(base), cwd_(std::move(base)) {}
  /// The current directory and the variables as "name=value".
  void Snapshot(std::string& cwd, std::vector<std::string>& env) const;
  void Chdir(std::string dir);
  void SetEnv(const std::string& key, std::string value, bool unset);
  void Reset();

 private:
  mutable std::mutex mu_;
  const std::string base_;
  std::string cwd_;
  std::map<std::string, std::string> env_;
};

/// The text of `entry` before its first "=" (all of it without one).
std::string_view KvKey(std::string_view entry);
/// `base` without the keys that `overrides` set, then `overrides` in order.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides);
/// The exit code reported for a command that could not start with `code`
/// (errno), and whether one applies: 127 missing, 126 not executable.
bool SpawnExitCode(int code, int& exit_code);
/// This process's own environment.
std::vector<std::string> OwnEnv();

/// Runs one command: a new process group in `dir` with `env` (empty: the
/// helper's own), standard output and error into one buffer of at most
/// kMaxOutput bytes, killed as a group when `timeout_sec` (30 when not
/// positive) or `ctx` ends. The program is looked up in the helper's own
/// PATH when its name holds no "/".
global::Result<ExecResult> RunProcess(const context::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::int64_t timeout_sec);

class Server {
 public:
  /// `home` names the helper's own install directory's parent ("" when
  /// unknown).
  explicit Server(std::string home) : home_(std::move(home)) {}

  global::Error Register(std::string_view session, std::string_view base, const std::vector<std::string>& roots);
  /// The scope of the session key, or "session %q is not registered (send
  /// scope.register first)".
  global::Result<std::shared_ptr<const Scope>> ScopeOf(std::string_view session) const;
  /// The session's shell state, made with `base` on first use.
  std::shared_ptr<ShellState> Shell(std::string_view session, const std::string& base);

  global::Result<FileInfo> OpStat(const StatParams& p) const;
  global::Result<ReadResult> OpRead(const StatParams& p) const;
  global::Error OpWrite(const WriteParams& p) const;
  global::Result<std::vector<FileInfo>> OpList(const ListParams& p) const;
  /// Matching paths, sorted; empty means null on the wire.
  global::Result<std::vector<std::string>> OpGlob(const GlobParams& p) const;
  global::Result<std::vector<GrepMatch>> OpGrep(const GrepParams& p) const;
  global::Result<std::map<std::string, FileState>> OpSnapshot(const SnapshotParams& p) const;
  global::Result<ExecResult> OpExec(const context::Context& ctx, const ExecParams& p) const;
  global::Result<ExecResult> OpShell(const context::Context& ctx, const ShellParams& p);

  /// Runs one request through the op table and answers it.
  Response Handle(const context::Context& ctx, const Request& req);

 private:
  const std::string home_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Scope>, std::less<>> scopes_;
  std::map<std::string, std::shared_ptr<ShellState>, std::less<>> shells_;
};

/// The session key of a request's `sessionID`.
std::string_view SessionKey(std::string_view session_id);

/// Serves the protocol on `in` and `out`: the hello, then one response per
/// request, until `in` ends. Returns 0 at the end of input, 1 on a broken
/// stream.
int Serve(int in_fd, int out_fd, const std::string& home);

}  // namespace agents::remote::helper
