#pragma once
// Running the agents' shell commands. Every backend serves one contract,
// `Provider`; the native one, `LandlockManager`, starts the server program
// again in its hidden helper mode for each command, which confines itself
// with Linux Landlock and then runs the command.
//
//   exec::LandlockManager ll;
//   if (auto err = ll.Available(ctx)) ...;            // wraps ErrBackendUnavailable
//   auto r = ll.Run(ctx, {.Cwd = ws, .Argv = {"bash", "-c", "make"},
//                         .Mode = exec::kWorkspaceWrite, .Binds = {ws}});

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/agents/exec/helper.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents::exec {

using Mode = std::string;
inline constexpr const char* kReadOnly = "read-only";
inline constexpr const char* kWorkspaceWrite = "workspace-write";
inline constexpr const char* kDangerFullAccess = "danger-full-access";

/// The backend cannot serve the request: "exec backend unavailable".
extern const global::Error ErrBackendUnavailable;
/// The confined child could not set its rules up: "landlock sandbox setup failed".
extern const global::Error ErrSandboxSetup;

/// The helper mode's first argument and the variable naming its plan file.
inline constexpr const char* kHelperArg = "__agents-landlock-helper__";
inline constexpr const char* kPlanEnv = "KVT_AGENTS_LANDLOCK_PLAN";
/// The helper's own small program, looked for beside the running executable.
inline constexpr const char* kHelperProgram = "terminal-landlock-helper";
/// Output kept per command.
inline constexpr std::size_t kOutputCap = 4 * 1024 * 1024;

struct Request {
  std::string SessionID;
  /// Absolute working directory.
  std::string Cwd;
  /// Program and arguments; never empty.
  std::vector<std::string> Argv;
  std::string Mode;
  bool Network = false;
  /// Absolute paths exposed (writable in "workspace-write"), workspace first.
  std::vector<std::string> Binds;
  /// 0 or less: no deadline beyond the caller's context.
  std::int64_t TimeoutSec = 0;
};

struct Result {
  /// Standard output and error together, in the order written.
  std::string Output;
  int ExitCode = 0;
  /// "full", "partial" or "none".
  std::string Enforcement;
};

class Provider {
 public:
  virtual ~Provider() = default;
  /// No error when commands can be served; else an error wrapping
  /// ErrBackendUnavailable that says why.
  virtual global::Error Available(const context::Context& c) = 0;
  virtual std::string Name() const = 0;
  /// Frees what the backend holds for the session.
  virtual global::Error ReleaseSession(const context::Context& c, const std::string& session) = 0;
  /// A non-zero exit is a result, not an error; an error means the command
  /// could not be started or collected or was killed. The output collected
  /// is returned beside an error where known.
  virtual global::Result<Result> Run(const context::Context& c, const Request& req, std::string* partial = nullptr) = 0;
};

/// The kernel's Landlock ABI (0 without Landlock), or an error when the
/// probe itself failed.
using Probe = std::function<global::Result<int>()>;
/// The Linux probe (landlock_create_ruleset with the version flag).
global::Result<int> ProbeABI();

struct LandlockOptions {
  /// Defaults to ProbeABI.
  Probe probe;
  /// The program started in helper mode; by default the small helper
  /// program installed beside this process's executable
  /// (kHelperProgram), else this executable itself.
  std::string self_exe;
};

/// The native sandbox. Thread-safe; the probe runs once.
class LandlockManager final : public Provider {
 public:
  explicit LandlockManager(LandlockOptions opts = {});
  global::Error Available(const context::Context& c) override;
  std::string Name() const override { return "landlock"; }
  global::Error ReleaseSession(const context::Context&, const std::string&) override { return {}; }
  global::Result<Result> Run(const context::Context& c, const Request& req, std::string* partial = nullptr) override;
  /// The kernel's ABI version (probed once).
  int ABI();

 private:
  void ProbeOnce();
  LandlockOptions opts_;
  std::once_flag probe_once_;
  int abi_ = 0;
  global::Error abi_err_;
};

/// The plan handed to the confined child.
struct Plan {
  std::string mode;
  std::vector<std::string> roots;
  bool network = false;
  /// The server's own files: the child grants nothing on them, not even
  /// where they lie inside a root or a system directory it may read.
  std::vector<std::string> deny;
};
global::Result<Plan> BuildPlan(const Request& req);
/// One JSON object with "<", ">" and "&" escaped, and a newline.
std::string EncodePlan(const Plan& p);
global::Result<Plan> DecodePlan(std::string_view text);
/// "full" when ABI >= 3 and (network allowed or ABI >= 4), else "partial".
std::string LevelFor(int abi, bool network);
/// The child's environment: the listed names of `environ` in order, then
/// TERM=dumb, NO_COLOR=1 and LC_ALL=C.
std::vector<std::string> SandboxedEnv(const std::vector<std::string>& environ);
/// The server's environment without KVT_* and without names holding KEY,
/// SECRET, TOKEN or PASSWORD (the unconfined mode's environment).
std::vector<std::string> UnconfinedEnv(const std::vector<std::string>& environ);
/// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnv();
/// The text up to the first newline, trimmed.
std::string FirstLine(std::string_view s);

/// Collects a child's output up to kOutputCap; writes beyond it are
/// dropped yet reported as written.
class CapBuffer {
 public:
  explicit CapBuffer(std::size_t cap = kOutputCap) : cap_(cap) {}
  std::size_t Write(std::string_view b);
  const std::string& String() const { return buf_; }
  bool Truncated() const { return truncated_; }

 private:
  std::size_t cap_;
  std::string buf_;
  bool truncated_ = false;
};

struct RunSpec {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> extra_env;
  bool confined = false;
  std::int64_t timeout_sec = 0;
  /// The helper's set-up error file (confined runs).
  std::string setup_err_path;
};

/// Runs one child in a process group of its own, output and errors into
/// one buffer, the whole group killed once when `c` ends (or the time-out
/// passes). `partial` receives the output beside an error.
global::Result<Result> RunProcess(const context::Context& c, const RunSpec& spec, std::string* partial = nullptr);

}  // namespace agents::exec
