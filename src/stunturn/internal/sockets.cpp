#include "stunturn/internal/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "global/format.hpp"
#include "stunturn/server.hpp"

namespace stunturn::internal {

global::Result<int> BindIPv4(std::string_view address, int port, int type) {
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &addr) != 1) {
    return global::Errorf("listen address %q is not IPv4", address);
  }
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return global::Errorf("socket: %s", std::strerror(errno));
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return global::Errorf("bind %s:%d: %w", address, port, kErrAddressInUse);
    return global::Errorf("bind %s:%d: %s", address, port, std::strerror(e));
  }
  if (type == SOCK_STREAM && ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) return global::Errorf("listen %s:%d: %w", address, port, kErrAddressInUse);
    return global::Errorf("listen %s:%d: %s", address, port, std::strerror(e));
  }
  return fd;
}


}  // namespace stunturn::internal
