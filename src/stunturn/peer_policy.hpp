#pragma once
// Which peers a relay may send to. A client could otherwise use the relay
// to reach this host's own services or the networks behind it, so
// loopback, link-local, multicast, unspecified, reserved and broadcast
// addresses and this host's own addresses are refused, and private and
// shared (carrier NAT) ranges unless the administrator allows them. The
// relay is IPv4 only; IPv6 peers are refused by the caller with 443.

#include <cstdint>
#include <vector>

#include "stunturn/message.hpp"

namespace stunturn {

struct PeerPolicy {
  /// 10/8, 172.16/12, 192.168/16 and 100.64/10.
  bool allow_private = false;
  /// Tests only: loopback peers (127/8), also when they are own addresses.
  bool allow_loopback = false;
  /// This host's addresses (host order), public relay IP included.
  std::vector<std::uint32_t> own_addresses;
};

/// The IPv4 addresses of this host's interfaces (host order).
std::vector<std::uint32_t> LocalIPv4Addresses();

/// Whether `peer` may receive relayed data.
bool PeerAllowed(const PeerPolicy& policy, const Endpoint& peer);

}  // namespace stunturn
