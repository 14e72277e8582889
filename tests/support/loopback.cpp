#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

int FreeLoopbackPort() {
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
