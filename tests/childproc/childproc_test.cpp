#include "childproc/childproc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace childproc {
namespace {

using testing::HasSubstr;

// Reads `fd` until end of file.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void CloseWrite() {
    close(w);
    w = -1;
  }
};

// Runs a shell script whose output goes to its descriptor 3.
std::string RunScript(const std::string& script, std::vector<std::string> env = {}) {
  Pipe out;
  auto p = Process::Start({.program = "/bin/sh", .args = {"-c", script}, .env = std::move(env), .fds = {out.w}});
  EXPECT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  return ReadAll(out.r);
}

TEST(Process, WorkingDirectoryAndExitStatus) {
  Pipe out;
  auto p = Process::Start({.program = "/bin/sh", .args = {"-c", "pwd >&3; exit 7"}, .fds = {out.w}, .dir = "/usr"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  EXPECT_EQ(ReadAll(out.r), "/usr\n");
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE((*p)->Wait().ok()) << "the status is gone once reaped";

  auto killed = Process::Start({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.ok());
  auto ks = (*killed)->Wait();
  ASSERT_TRUE(ks.ok());
  EXPECT_FALSE(ks->exited);
  EXPECT_EQ(ks->signal, SIGKILL);

  auto missing = Process::Start({.program = "/bin/sh", .args = {"-c", "true"}, .dir = "/no/such/dir"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Text(), HasSubstr("No such file or directory"));
}

TEST(Process, ChildSeesOnlyTheGivenEnvironment) {
  ASSERT_EQ(setenv("CHILDPROC_SECRET", "s3cret", 1), 0);
  EXPECT_EQ(RunScript("env >&3", {"A=1", "B=two words"}), "A=1\nB=two words\nPWD=" + std::string(get_current_dir_name()) + "\n");
  unsetenv("CHILDPROC_SECRET");
}

TEST(Process, ChildGetsOnlyTheListedDescriptors) {
  // A descriptor of the server that is not close-on-exec must not reach the child.
  int leaked = fcntl(0, F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  Pipe extra;
  Pipe out;
  auto p = Process::Start({.program = "/bin/sh",
                           .args = {"-c", "echo hi >&4; exec /bin/ls -1 /proc/self/fd >&3"},
                           .fds = {out.w, extra.w}});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  extra.CloseWrite();
  std::string fds = ReadAll(out.r);
  EXPECT_EQ(ReadAll(extra.r), "hi\n");
  close(leaked);
  // 0-2, 3 and 4, and the directory ls reads.
  EXPECT_THAT(fds, testing::StartsWith("0\n1\n2\n3\n4\n"));
  EXPECT_EQ(std::count(fds.begin(), fds.end(), '\n'), 6) << fds;
  EXPECT_THAT(fds, testing::Not(HasSubstr(std::to_string(leaked) + "\n"))) << fds;
}

TEST(Process, KillEndsTheWholeGroup) {
  Pipe out;
  // The shell starts a grandchild that would outlive it, and reports its pid.
  auto p = Process::Start(
      {.program = "/bin/sh", .args = {"-c", "sleep 300 3>&- & echo $! >&3; exec 3>&-; wait"}, .fds = {out.w}});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  const pid_t grandchild = std::atoi(ReadAll(out.r).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(getpgid(grandchild), (*p)->Group());
  EXPECT_NE((*p)->Group(), getpgrp());
  EXPECT_TRUE((*p)->Running());
  (*p)->Kill();
  EXPECT_FALSE((*p)->Running());
  // The grandchild was killed too; once init reaps it, it is gone.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, DestructionKillsTheChild) {
  pid_t pid;
  {
    auto p = Process::Start({.program = "/bin/sleep", .args = {"300"}});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pid = (*p)->Pid();
  }
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, RunningTurnsFalseWhenTheChildExits) {
  Pipe out;
  auto p = Process::Start({.program = "/bin/sh", .args = {"-c", "exit 0"}, .fds = {out.w}});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  ReadAll(out.r);  // end of file: the shell is gone
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !(*p)->Running();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

TEST(Process, StartFailures) {
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {"/nonexistent/prog", "failed to start /nonexistent/prog: No such file or directory"},
      {"/tmp", "failed to start /tmp: Permission denied"},
      {"sh", "failed to start sh: not an absolute path"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start({.program = c.program});
    ASSERT_FALSE(p.ok()) << c.program;
    EXPECT_EQ(p.error().Text(), c.text);
  }
}

TEST(Process, StandardStreamsAndWaitingForExit) {
  // Standard input and output through pipes; the exited child stays
  // unreaped until Kill, so its group number cannot be reused meanwhile.
  Pipe in, out;
  auto p = Process::Start({.program = "/bin/sh",
                           .args = {"-c", "read line; echo \"got $line\"; exit 7"},
                           .stdin_fd = in.r,
                           .stdout_fd = out.w});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  out.CloseWrite();
  ASSERT_EQ(write(in.w, "ping\n", 5), 5);
  EXPECT_EQ(ReadAll(out.r), "got ping\n");
  (*p)->WaitExit();
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>((*p)->Pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, (*p)->Pid()) << "still a zombie, not reaped";
  EXPECT_EQ(info.si_status, 7);
  (*p)->KillGroup();
  (*p)->Kill();
  EXPECT_FALSE((*p)->Running());
  (*p)->WaitExit();  // returns at once once reaped
}

}  // namespace
}  // namespace childproc
