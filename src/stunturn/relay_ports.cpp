#include "stunturn/relay_ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "global/format.hpp"
#include "stunturn/internal/sockets.hpp"

namespace stunturn {

const global::Error kErrRelayRangeExhausted = global::Error::New("relay port range exhausted");

RelayPortRange NormalizeRange(int min, int max) {
  if (max < min || min < 1024 || max > 65535) return {};
  return {min, max};
}

global::Result<Endpoint> RelayAddrFor(int fd, const Endpoint& relay_ip) {
  int type = 0;
  socklen_t tlen = sizeof(type);
  sockaddr_storage local{};
  socklen_t llen = sizeof(local);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    ::close(fd);
    return global::Error::New("relay conn is not UDP");
  }
  auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!e) {
    ::close(fd);
    return global::Error::New("relay conn is not UDP");
  }
  Endpoint out = relay_ip;
  out.port = e->port;
  return out;
}

RangedRelayGenerator::RangedRelayGenerator(Options opts)
    : opts_(std::move(opts)), range_(NormalizeRange(opts_.min, opts_.max)) {}

global::Error RangedRelayGenerator::Validate() const {
  if (!opts_.relay_ip) return global::Error::New("ranged relay generator: relay IP unset");
  if (opts_.address.empty()) return global::Error::New("ranged relay generator: bind address unset");
  return {};
}

global::Result<RelaySocket> RangedRelayGenerator::Bind(int port) {
  auto fd = internal::BindIPv4(opts_.address, port, SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  auto relayed = RelayAddrFor(*fd, *opts_.relay_ip);
  if (!relayed.ok()) return relayed.error();
  return RelaySocket{*fd, *relayed};
}

global::Result<RelaySocket> RangedRelayGenerator::AllocatePacketConn(std::string_view network, int requested_port, bool even) {
  if (network != "udp" && network != "udp4") return global::Errorf("relay network %q not supported", network);
  if (auto err = Validate()) return err;
  std::lock_guard lock(mu_);
  if (requested_port >= range_.min && requested_port <= range_.max && (!even || requested_port % 2 == 0)) {
    auto s = Bind(requested_port);
    if (s.ok()) return s;
  }
  const int span = range_.max - range_.min + 1;
  for (int attempt = 0; attempt < span; ++attempt) {
    const int port = range_.min + next_;
    next_ = (next_ + 1) % span;
    if (even && port % 2 != 0) continue;
    auto s = Bind(port);
    if (s.ok()) return s;
  }
  return kErrRelayRangeExhausted;
}

global::Error RangedRelayGenerator::AllocateConn(std::string_view, int) const {
  return global::Error::New("tcp relay allocation not supported");
}

}  // namespace stunturn
