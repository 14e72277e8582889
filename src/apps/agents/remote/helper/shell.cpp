// The agent-helper's commands: "exec", the per-session shell states of
// "shell", and the runner both end in.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "apps/agents/remote/helper/server.hpp"
#include "childproc/childproc.hpp"
#include "clk/clock.hpp"
#include "global/format.hpp"

extern char** environ;

namespace agents::remote::helper {

void ShellState::Snapshot(std::string& cwd, std::vector<std::string>& env) const {
  std::lock_guard lock(mu_);
  cwd = cwd_;
  env.clear();
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
}

void ShellState::Chdir(std::string dir) {
  std::lock_guard lock(mu_);
  cwd_ = std::move(dir);
}

void ShellState::SetEnv(const std::string& key, std::string value, bool unset) {
  std::lock_guard lock(mu_);
  if (unset) {
    env_.erase(key);
  } else {
    env_[key] = std::move(value);
  }
}

void ShellState::Reset() {
  std::lock_guard lock(mu_);
  cwd_ = base_;
  env_.clear();
}

std::string_view KvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  if (overrides.empty()) return base;
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const auto& b : base) {
    const auto key = KvKey(b);
    bool overridden = false;
    for (const auto& o : overrides) {
      if (KvKey(o) == key) {
        overridden = true;
        break;
      }
    }
    if (!overridden) out.push_back(b);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

bool SpawnExitCode(int code, int& exit_code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      exit_code = 127;
      return true;
    case EACCES:
    case EPERM:
    case ENOEXEC:
      exit_code = 126;
      return true;
    default:
      return false;
  }
}

std::vector<std::string> OwnEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// The program for `name` in the helper's own search path: an existing
// non-directory with an execute bit; empty when there is none.
std::string LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      if (candidate.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) candidate = std::string(cwd) + "/" + candidate;
      }
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Keeps the first kMaxOutput bytes of everything written to it.
struct CapBuffer {
  std::string buf;
  bool truncated = false;
  void Write(const char* p, std::size_t n) {
    const std::size_t room = kMaxOutput - buf.size();
    if (n > room) {
      truncated = true;
      n = room;
    }
    buf.append(p, n);
  }
};

}  // namespace

global::Result<ExecResult> RunProcess(const context::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::int64_t timeout_sec) {
  if (argv.empty()) return global::Error::New("empty argv");
  const auto limit = std::chrono::seconds(timeout_sec > 0 ? timeout_sec : kDefaultTimeoutSec);
  auto [run_ctx, cancel] = context::WithTimeout(ctx, limit);
  ExecResult result;

  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    program = LookPath(program);
    if (program.empty()) {
      cancel();
      result.ExitCode = 127;
      return result;
    }
  } else if (program.front() != '/') {
    program = CleanAbs(dir.empty() ? "/" : dir, program);
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    cancel();
    return global::Errorf("spawn %s: %s", argv[0], SysText(errno));
  }
  files::UniqueFd read_end(pipe_fds[0]);
  files::UniqueFd write_end(pipe_fds[1]);
  childproc::Options opts;
  opts.program = program;
  opts.args.assign(argv.begin() + 1, argv.end());
  opts.env = env.empty() ? OwnEnv() : env;
  opts.stdout_fd = write_end.Get();
  opts.stderr_fd = write_end.Get();
  opts.dir = dir;
  auto started = childproc::Process::Start(opts);
  write_end.Reset();
  if (!started.ok()) {
    cancel();
    int code = 0;
    if (const auto* f = started.error().As<childproc::ChildStartError>(); f && SpawnExitCode(f->code, code)) {
      result.ExitCode = code;
      return result;
    }
    return global::Errorf("spawn %s: %v", argv[0], started.error());
  }
  auto& proc = *started;

  // Read until every writer has closed the pipe; kill the group once when
  // the deadline or the request ends, then keep reading what is left for a
  // moment (a process that left the group may hold the pipe for ever).
  CapBuffer out;
  bool killed = false;
  auto kill_once = [&] {
    if (killed) return;
    proc->KillGroup();
    killed = true;
  };
  clk::TimePoint killed_at{};
  char buf[64 * 1024];
  for (;;) {
    if (!killed && run_ctx.IsDone()) {
      kill_once();
      killed_at = clk::Default().Now();
    }
    if (killed && clk::Default().Now() - killed_at > std::chrono::seconds(2)) break;
    pollfd pfd{read_end.Get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(read_end.Get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    out.Write(buf, static_cast<std::size_t>(got));
  }
  // The output may close before the command ends: wait for its end within
  // the deadline too, without reaping it yet.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(proc->Pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid != 0) break;
    if (run_ctx.IsDone()) kill_once();
    ::usleep(20 * 1000);
  }
  auto status = proc->Wait();
  const bool expired = run_ctx.IsDone();
  cancel();

  result.Output = std::move(out.buf);
  if (out.truncated) {
    result.Output += "\n[output truncated at 4 MiB]";
    result.Truncated = true;
  }
  if (!status.ok()) {
    if (expired) {
      result.TimedOut = true;
      return result;
    }
    return global::Errorf("%s: %v", argv[0], status.error());
  }
  if (status->exited && status->code == 0) return result;
  result.ExitCode = status->exited ? status->code : -1;
  result.TimedOut = expired;
  return result;
}

global::Result<ExecResult> Server::OpExec(const context::Context& ctx, const ExecParams& p) const {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  std::string dir = (*scope)->Base();
  if (!p.Cwd.empty()) {
    auto c = (*scope)->CheckDir(p.Cwd);
    if (!c.ok()) return c.error();
    dir = c->resolved;
  }
  std::vector<std::string> env = p.Env.empty() ? std::vector<std::string>{} : MergeEnv(OwnEnv(), p.Env);
  return RunProcess(ctx, dir, p.Argv, env, p.TimeoutSec);
}

global::Result<ExecResult> Server::OpShell(const context::Context& ctx, const ShellParams& p) {
  auto scope = ScopeOf(p.SessionID);
  if (!scope.ok()) return scope.error();
  auto state = Shell(p.SessionID, (*scope)->Base());
  if (p.Action == "cd") {
    auto c = (*scope)->CheckDir(p.Dir);
    if (!c.ok()) return c.error();
    state->Chdir(c->resolved);
    return ExecResult{};
  }
  if (p.Action == "env") {
    if (p.Key.empty()) return global::Error::New("env: key is required");
    state->SetEnv(p.Key, p.Value, p.Unset);
    return ExecResult{};
  }
  if (p.Action == "reset") {
    state->Reset();
    return ExecResult{};
  }
  if (p.Action == "run" || p.Action.empty()) {
    std::string cwd;
    std::vector<std::string> vars;
    state->Snapshot(cwd, vars);
    return RunProcess(ctx, cwd, p.Argv, MergeEnv(OwnEnv(), vars), p.TimeoutSec);
  }
  return global::Errorf("unknown shell action %q", p.Action);
}

}  // namespace agents::remote::helper
