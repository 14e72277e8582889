#include "childproc/childproc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "global/format.hpp"

namespace childproc {
namespace {

// Only async-signal-safe calls between fork and exec: the server has other
// threads whose locks may be held at the fork.
[[noreturn]] void ChildExec(const Options& opts, char* const* argv, char* const* envp, int report_fd, int null_fd) {
  auto fail = [&](int err) {
    (void)!write(report_fd, &err, sizeof err);
    _exit(127);
  };
  if (setpgid(0, 0) != 0) fail(errno);
  // Unblock and reset what the server may have changed.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);

  const int n = static_cast<int>(opts.fds.size());
  const int first_free = 3 + n;
  // Move the inherited descriptors (and the report pipe) above the targets
  // first, so placing one cannot overwrite another.
  int moved[64];
  for (int i = 0; i < n; ++i) {
    moved[i] = fcntl(opts.fds[static_cast<std::size_t>(i)], F_DUPFD, first_free + 1);
    if (moved[i] < 0) fail(errno);
  }
  int report = fcntl(report_fd, F_DUPFD_CLOEXEC, first_free + 1);
  if (report < 0) fail(errno);
  report_fd = report;
  int err_fd = opts.stderr_fd >= 0 ? fcntl(opts.stderr_fd, F_DUPFD, first_free + 1) : null_fd;
  if (err_fd < 0) fail(errno);
  int in_fd = opts.stdin_fd >= 0 ? fcntl(opts.stdin_fd, F_DUPFD, first_free + 1) : null_fd;
  int out_fd = opts.stdout_fd >= 0 ? fcntl(opts.stdout_fd, F_DUPFD, first_free + 1) : null_fd;
  if (in_fd < 0 || out_fd < 0) fail(errno);
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail(errno);
  for (int i = 0; i < n; ++i) {
    if (dup2(moved[i], 3 + i) < 0) fail(errno);
  }
  if (!opts.dir.empty() && chdir(opts.dir.c_str()) != 0) fail(errno);
  // Everything else goes, except the report pipe (close-on-exec).
  for (int fd = first_free; fd < report_fd; ++fd) close(fd);
  if (syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0) != 0) {
    for (int fd = report_fd + 1; fd < 65536; ++fd) close(fd);
  }
  execve(opts.program.c_str(), argv, envp);
  fail(errno);
}

}  // namespace

global::Result<std::unique_ptr<Process>> Process::Start(const Options& opts) {
  if (opts.program.empty() || opts.program.front() != '/') {
    return global::Errorf("failed to start %s: not an absolute path", opts.program);
  }
  if (opts.fds.size() > 64) return global::Errorf("failed to start %s: too many descriptors", opts.program);
  std::vector<std::string> argv_s;
  argv_s.push_back(opts.program);
  argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = opts.env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return global::Errorf("failed to start %s: %s", opts.program, std::strerror(errno));
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    close(report[0]);
    close(report[1]);
    return global::Errorf("failed to start %s: %s", opts.program, std::strerror(errno));
  }
  const pid_t pid = fork();
  if (pid == 0) ChildExec(opts, argv.data(), envp.data(), report[1], null_fd);
  const int fork_err = errno;
  close(report[1]);
  close(null_fd);
  if (pid < 0) {
    close(report[0]);
    return global::Errorf("failed to start %s: %s", opts.program, std::strerror(fork_err));
  }
  // Also here, so the group exists before Start returns whatever the order.
  setpgid(pid, pid);
  int child_err = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return global::Error::WithPayload(global::Sprintf("failed to start %s: %s", opts.program, std::strerror(child_err)),
                                      ChildStartError{child_err});
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() { Kill(); }

bool Process::Running() {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // The group may still hold processes the child started.
    kill(-pid_, SIGKILL);
  }
  return !reaped_;
}

void Process::Kill() {
  std::lock_guard lk(mu_);
  // Once reaped, the number may belong to someone else's group.
  if (reaped_) return;
  kill(-pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Process::WaitExit() {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return;
  }
  // WNOWAIT leaves the child a zombie, so nobody else can own its number
  // while Kill or KillGroup may still use it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

global::Result<ExitStatus> Process::Wait() {
  WaitExit();
  std::lock_guard lk(mu_);
  if (reaped_) return global::Errorf("wait %d: already reaped", pid_);
  // The zombie still holds the group's number: what the child left running
  // ends with it.
  kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got < 0) return global::Errorf("wait %d: %s", pid_, std::strerror(errno));
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

void Process::KillGroup() { SignalGroup(SIGKILL); }

void Process::SignalGroup(int sig) {
  std::lock_guard lk(mu_);
  if (!reaped_) kill(-pid_, sig);
}

}  // namespace childproc
