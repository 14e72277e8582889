#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "apps/agents/exec/exec.hpp"
#include "childproc/childproc.hpp"
#include "global/format.hpp"

namespace agents::exec {
namespace {

// `prog` as an absolute path: as given when it holds a "/", else the first
// executable match in the PATH of `env`.
std::string LookPath(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string cand = dir + "/" + prog;
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return prog;
}

}  // namespace

std::size_t CapBuffer::Write(std::string_view b) {
  const std::size_t room = cap_ - std::min(cap_, buf_.size());
  if (b.size() <= room) {
    buf_.append(b);
  } else {
    buf_.append(b.substr(0, room));
    truncated_ = true;
  }
  return b.size();
}

global::Result<Result> RunProcess(const context::Context& parent, const RunSpec& spec, std::string* partial) {
  context::Context c = parent;
  context::CancelFn stop_timer;
  if (spec.timeout_sec > 0) {
    auto [tc, cancel] = context::WithTimeout(parent, std::chrono::seconds(spec.timeout_sec));
    c = tc;
    stop_timer = cancel;
  }
  struct TimerGuard {
    context::CancelFn& f;
    ~TimerGuard() {
      if (f) f();
    }
  } timer_guard{stop_timer};
  if (spec.argv.empty()) return global::Error::New("spawn: empty command");

  std::vector<std::string> env = spec.env;
  env.insert(env.end(), spec.extra_env.begin(), spec.extra_env.end());
  const std::string program = LookPath(spec.argv.front(), env);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return global::Errorf("spawn %s: %v", spec.argv.front(), std::strerror(errno));
  childproc::Options opts{.program = program,
                          .args = std::vector<std::string>(spec.argv.begin() + 1, spec.argv.end()),
                          .env = env,
                          .stderr_fd = out[1],
                          .stdout_fd = out[1],
                          .dir = spec.cwd};
  auto proc = childproc::Process::Start(opts);
  ::close(out[1]);
  if (!proc.ok()) {
    ::close(out[0]);
    return global::Errorf("spawn %s: %v", spec.argv.front(), proc.error());
  }
  childproc::Process& p = **proc;

  CapBuffer buf;
  std::atomic<bool> killed{false};
  global::Result<childproc::ExitStatus> status = global::Error::New("not waited");
  {
    // The watcher: the whole group gets one SIGKILL when the context ends
    // before the child has been collected.
    auto watch = c.OnCancel([&] {
      if (!killed.exchange(true)) p.KillGroup();
    });
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.Write(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    ::close(out[0]);
    p.WaitExit();
  }
  status = p.Wait();
  std::string output = buf.String();
  if (buf.Truncated()) output += "\n[output truncated at 4 MiB]";
  const bool ended = killed.load() || static_cast<bool>(c.Err());
  auto fail = [&](global::Error err) -> global::Result<Result> {
    if (partial != nullptr) *partial = output;
    return err;
  };
  if (!status.ok()) return fail(global::Errorf("%s: %v", spec.argv.front(), ended ? c.Err() : status.error()));
  const int code = status->exited ? status->code : -1;
  if (status->exited && code == 0) return Result{.Output = std::move(output), .ExitCode = 0};
  if (spec.confined && code == 126 && !spec.setup_err_path.empty() && ::access(spec.setup_err_path.c_str(), F_OK) == 0)
    return fail(global::Errorf("%w: %s", ErrSandboxSetup, FirstLine(output)));
  if (ended) {
    return fail(global::Errorf("killed after %ds: %v (partial output kept in error message only)", spec.timeout_sec,
                               c.Err() ? c.Err() : global::errs::kCanceled));
  }
  return Result{.Output = std::move(output), .ExitCode = code};
}

}  // namespace agents::exec
