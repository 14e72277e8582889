#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "childproc/childproc.hpp"

extern char** environ;

namespace testsupport {
namespace {

// Writes to a pipe whose reader is gone fail with EPIPE instead of raising
// SIGPIPE in this thread; a SIGPIPE they left pending is taken back.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~NoSigpipe() {
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec now{};
      while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult r;
  if (argv.empty()) return r;
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return r;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return r;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto child = childproc::Process::Start({.program = argv[0],
                                          .args = {argv.begin() + 1, argv.end()},
                                          .env = std::move(env),
                                          .stdin_fd = to_child[0],
                                          .stdout_fd = from_child[1]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  int in_fd = to_child[1], out_fd = from_child[0];
  // A full pipe must not block the writer while output waits to be read.
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  if (!child.ok()) {
    CloseIfOpen(in_fd);
    CloseIfOpen(out_fd);
    return r;
  }
  {
    NoSigpipe guard;
    std::size_t written = 0;
    if (input.empty()) CloseIfOpen(in_fd);
    char buf[4096];
    while (out_fd >= 0) {
      pollfd fds[2] = {{.fd = out_fd, .events = POLLIN, .revents = 0}, {.fd = in_fd, .events = POLLOUT, .revents = 0}};
      if (::poll(fds, in_fd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (in_fd >= 0 && fds[1].revents != 0) {
        const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) CloseIfOpen(in_fd);
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) {
          r.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          CloseIfOpen(out_fd);
        }
      }
    }
    CloseIfOpen(in_fd);
    CloseIfOpen(out_fd);
  }
  // The exit status is read without reaping, so the child's number stays
  // its own until childproc reaps it (and ends anything it left behind).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>((*child)->Pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  r.status = info.si_code == CLD_EXITED ? info.si_status : -1;
  (*child)->Kill();
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r;
}

}  // namespace testsupport
