#include "stunturn/peer_policy.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace stunturn {

namespace {
bool In(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}
}  // namespace

std::vector<std::uint32_t> LocalIPv4Addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (auto e = Endpoint::FromSockaddr(i->ifa_addr)) out.push_back(e->V4Address());
  }
  freeifaddrs(list);
  return out;
}

bool PeerAllowed(const PeerPolicy& policy, const Endpoint& peer) {
  if (peer.v6) return false;
  const std::uint32_t ip = peer.V4Address();
  const bool loopback = In(ip, 0x7f000000, 8);
  if (loopback) return policy.allow_loopback;
  if (peer.port == 0) return false;
  if (In(ip, 0x00000000, 8) || In(ip, 0xa9fe0000, 16) || In(ip, 0xe0000000, 4) || In(ip, 0xf0000000, 4)) {
    return false;  // unspecified, link-local, multicast, reserved and broadcast
  }
  if (In(ip, 0x0a000000, 8) || In(ip, 0xac100000, 12) || In(ip, 0xc0a80000, 16) || In(ip, 0x64400000, 10)) {
    if (!policy.allow_private) return false;
  }
  return std::find(policy.own_addresses.begin(), policy.own_addresses.end(), ip) == policy.own_addresses.end();
}

}  // namespace stunturn
