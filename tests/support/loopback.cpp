#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

// A socket bound to 127.0.0.1:0, with the port the system chose; -1 when
// the socket cannot be made or bound.
int BindLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Ports handed out for servers a test starts come from a range below the
// system's ephemeral ports (no outgoing connection of any process takes
// them) and above the call relay ranges' start, and each is claimed with a
// lock on a file of its own, so parallel test processes never pick the same
// one. The claim lasts as long as this process: a test that stops a server
// and starts it again on its port finds the port still free.
constexpr int kClaimFirst = 12000;
constexpr int kClaimCount = 8000;  // up to 19999, below the relay ranges

// The lock file's descriptor on success (kept open for the process's life);
// -1 when another process holds the port or the file cannot be made.
int ClaimPortFile(const std::string& dir, int port) {
  const std::string path = dir + "/" + std::to_string(port) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port is free to listen on now.
bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() { return FreeLoopbackPortIn(kClaimFirst, kClaimCount); }

int FreeLoopbackPortIn(int first, int count) {
  std::error_code ec;
  const std::string dir = (std::filesystem::temp_directory_path(ec) / "terminal-test-ports").string();
  if (::mkdir(dir.c_str(), 01777) == 0) (void)::chmod(dir.c_str(), 01777);
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    const int fd = ClaimPortFile(dir, port);
    if (fd < 0) continue;
    // The descriptor stays open on purpose: closing it would give the port
    // to the next test process while this one still uses it.
    if (CanBind(port)) return port;
    ::close(fd);
  }
  // Every claimed port taken: one the system picks, as a last resort.
  int port = 0;
  int fd = BindLoopback(port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

RefusingLoopbackPort::RefusingLoopbackPort() {
  fd_ = BindLoopback(port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind a socket on 127.0.0.1");
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackListener::LoopbackListener() {
  fd_ = BindLoopback(port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind a socket on 127.0.0.1");
  if (::listen(fd_, 1) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
