// The shared test helpers do what the other test programs rely on: ports
// that can be bound, listeners that take connections and give the port back
// when they go, temporary directories that vanish with their contents.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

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

TEST(Loopback, FreePortCanBeBoundAndListenedOn) {
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  EXPECT_FALSE(Connects(port)) << "nothing listens on the free port";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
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

}  // namespace
}  // namespace testsupport
