// The shared test helpers do what the other test programs rely on: ports
// that can be bound, listeners that take connections and give the port back
// when they go, temporary directories that vanish with their contents.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// True when a TCP connection to 127.0.0.1:port is accepted by the kernel.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A server a test stops and starts again on its port must find it free,
// and two test processes must never be handed one port: the port is outside
// the range outgoing connections take theirs from, and another process asking
// for ports of the same range never gets it.
TEST(Loopback, AFreePortStaysThisProcesssAndOutOfTheEphemeralRange) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  int low = 0, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  if (low > 0) EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
  EXPECT_NE(FreeLoopbackPort(), port) << "a second call in the same process";

  // Another process asking for ports of a small range of its own gets the
  // others and then one the system picks, never the one this process holds
  // (without the claim it would, in nearly every run: it is free to bind).
  constexpr int kFirst = 11000, kCount = 3;
  const int held = FreeLoopbackPortIn(kFirst, kCount);
  ASSERT_GE(held, kFirst);
  ASSERT_LT(held, kFirst + kCount);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    char verdict = 'n';
    for (int i = 0; i < 20; ++i) {
      if (FreeLoopbackPortIn(kFirst, kCount) == held) verdict = 'y';
    }
    (void)!::write(fds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char verdict = 0;
  ASSERT_EQ(::read(fds[0], &verdict, 1), 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 'n') << "another process was handed port " << held;
}

TEST(Loopback, FreePortCanBeBoundAndListenedOn) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  EXPECT_FALSE(Connects(port)) << "nothing listens on the free port";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // As the servers of the tests do: an earlier process's connections on
  // the port may still linger in TIME_WAIT.
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(Connects(port));
  ::close(fd);
}

TEST(Loopback, ListenerHoldsItsPortUntilItGoes) {
  int port = 0;
  {
    LoopbackListener taken;
    port = taken.Port();
    ASSERT_GT(port, 0);
    EXPECT_GE(taken.Fd(), 0);
    EXPECT_TRUE(Connects(port));
    // A second bind on the held port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  EXPECT_FALSE(Connects(port)) << "the port is closed with the listener";
}

TEST(TempDirTest, WritesBelowItselfAndIsRemovedWithItsContents) {
  std::string path;
  std::string file;
  {
    TempDir dir;
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(dir / "a.txt", path + "/a.txt");
    file = dir.Write("deep/er/a.txt", std::string("one\0two", 7));
    EXPECT_EQ(file, path + "/deep/er/a.txt");
    EXPECT_EQ(ReadFile(file), std::string("one\0two", 7));
    WriteFile(file, "replaced");
    EXPECT_EQ(ReadFile(file), "replaced");
    TempDir other;
    EXPECT_NE(other.Path(), path) << "each object has its own directory";
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What the interoperability checks rely on: the exit status, the output
// without its last line end, the environment of the moment (NODE_PATH is
// set just before a node peer starts) and standard error kept out.
TEST(RunProcessTest, ReportsStatusOutputAndEnvironment) {
  ::setenv("TERMINAL_RUN_PROCESS_PROBE", "seen", 1);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"output and status", {"/bin/sh", "-c", "printf 'a b\\n\\n'; echo oops >&2; exit 3"}, "", 3, "a b"},
      {"arguments as written", {"/usr/bin/printf", "%s|", "two words", "$HOME", ";"}, "", 0, "two words|$HOME|;|"},
      {"input", {"/usr/bin/tr", "a-z", "A-Z"}, "quiet\n", 0, "QUIET"},
      {"environment at the call", {"/bin/sh", "-c", "echo $TERMINAL_RUN_PROCESS_PROBE"}, "", 0, "seen"},
      {"ended by a signal", {"/bin/sh", "-c", "kill -9 $$"}, "", -1, ""},
      {"missing program", {"/nonexistent/program"}, "", -1, ""},
      {"relative path", {"sh", "-c", "true"}, "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunProcess(c.argv, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  ::unsetenv("TERMINAL_RUN_PROCESS_PROBE");
}

// A child that echoes its input as it reads fills its output pipe long
// before it has read a large input; written first and read afterwards,
// both ends would wait for each other for ever.
TEST(RunProcessTest, LargeInputEchoedBackWhileItIsWritten) {
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  const ProcessResult r = RunProcess({"/bin/cat"}, input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size() + 1, input.size());
  EXPECT_EQ(r.out + "\n", input);
}

// A child that exits without reading its input: the write fails and the
// test program goes on (SIGPIPE would end it).
TEST(RunProcessTest, ChildThatIgnoresItsInputDoesNotEndTheProgram) {
  const ProcessResult r = RunProcess({"/bin/sh", "-c", "exec 0<&-; echo done"}, std::string(4u << 20, 'x'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE is left for a later write";
}

// The condition is met by another thread; one never met gives up at its
// limit instead of waiting for ever.
TEST(WaitUntilTest, SeesAnotherThreadsProgressAndGivesUpAtItsLimit) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
  setter.join();

  int looks = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++looks == 3; })) << "looked again until it held";
  EXPECT_EQ(looks, 3);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace testsupport
