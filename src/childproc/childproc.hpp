#pragma once
// Starting helper programs (the headless browser, ...) as child processes.
//
//   int to_child[2], from_child[2];  // pipes, O_CLOEXEC
//   auto p = childproc::Process::Start({
//       .program = "/usr/bin/chromium",
//       .args = {"--headless", "--remote-debugging-pipe"},
//       .env = {"PATH=/usr/bin:/bin", "HOME=/tmp/x"},
//       .fds = {to_child[0], from_child[1]},  // the child's 3 and 4
//   });
//   ...
//   p->Kill();  // the whole process group; also on destruction
//
// The child gets a process group of its own (so everything it starts can be
// ended together), exactly the environment given (nothing of the server's,
// so no secret leaks into it), /dev/null as standard input, output and error
// unless told otherwise, the listed descriptors as 3, 4, ... and no other
// descriptor of the server. No parent-death signal is set: Linux ties it to
// the thread that started the child, and a pool thread ending would kill a
// child that is still in use. Thread-safe: one Process may be used from
// several threads.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/error.hpp"

namespace childproc {

struct Options {
  /// Absolute path of the program; never looked up in PATH.
  std::string program;
  /// Arguments after argv[0] (which is the program's path).
  std::vector<std::string> args;
  /// The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  /// Descriptors of this process that the child gets as 3, 4, ... in order.
  std::vector<int> fds;
  /// The child's standard error: this descriptor; -1 for /dev/null.
  int stderr_fd = -1;
  /// The child's standard input and output: these descriptors; -1 for
  /// /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  /// The child's working directory; empty keeps the server's. A directory
  /// that cannot be entered fails Start.
  std::string dir;
};

/// Payload of a Start error that the child itself met after the fork
/// (entering `dir`, executing the program): its errno, so callers can tell
/// a missing program from one that may not run.
struct ChildStartError {
  int code = 0;
};

/// How a reaped child ended.
struct ExitStatus {
  /// Exited on its own with `code`; otherwise killed by `signal`.
  bool exited = false;
  int code = 0;
  int signal = 0;
};

class Process {
 public:
  /// Starts the program. Fails with "failed to start <program>: <reason>"
  /// (a program that does not exist or cannot be executed is reported here,
  /// not as an early exit).
  static global::Result<std::unique_ptr<Process>> Start(const Options& opts);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  /// The process group (the child's own pid).
  pid_t Group() const { return pid_; }
  /// True while the child has not exited (reaps it when it has).
  bool Running();
  /// Kills the whole process group with SIGKILL and reaps the child. Safe to
  /// call more than once.
  void Kill();
  /// Blocks until the child has exited, without reaping it: its number and
  /// group stay reserved, so a later Kill still reaches only processes it
  /// started. Returns at once when it was reaped already.
  void WaitExit();
  /// SIGKILL to the whole process group without reaping; nothing once the
  /// child was reaped.
  void KillGroup();
  /// `sig` to the whole process group without reaping; nothing once the
  /// child was reaped.
  void SignalGroup(int sig);
  /// Blocks until the child has exited and reaps it, killing what is left
  /// of its group first. Fails when it was reaped already (by Kill or
  /// Running), since its status is then gone.
  global::Result<ExitStatus> Wait();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}

  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace childproc
