#pragma once
// Relay sockets from a fixed UDP port range, the ports handed out in
// rotation so that consecutive allocations take consecutive ports.
//
//   stunturn::RangedRelayGenerator gen({.relay_ip = public_ip, .min = 49160, .max = 49200});
//   if (auto err = gen.Validate()) ...
//   auto sock = gen.AllocatePacketConn("udp", 0);   // Result<RelaySocket>
//
// A range with max below min, a min below 1024 or a max above 65535 is
// replaced by 49160-49200. Thread-safe: one mutex guards the cursor.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "stunturn/message.hpp"

namespace stunturn {

inline constexpr int kDefaultRelayPortMin = 49160;
inline constexpr int kDefaultRelayPortMax = 49200;

extern const global::Error kErrRelayRangeExhausted;  // "relay port range exhausted"

struct RelayPortRange {
  int min = kDefaultRelayPortMin;
  int max = kDefaultRelayPortMax;
};

/// The range as used: the default for a bad one.
RelayPortRange NormalizeRange(int min, int max);

/// A bound relay socket (non-blocking UDP) and the address handed to the
/// client: the socket's port with the public IP. The owner closes `fd`.
struct RelaySocket {
  int fd = -1;
  Endpoint relayed;
};

/// The relayed address of the bound socket `fd`: its local port with
/// `relay_ip`'s address. A socket that is not UDP is closed and refused
/// ("relay conn is not UDP").
global::Result<Endpoint> RelayAddrFor(int fd, const Endpoint& relay_ip);

class RangedRelayGenerator {
 public:
  struct Options {
    std::optional<Endpoint> relay_ip;  // the port is ignored
    std::string address = "0.0.0.0";
    int min = kDefaultRelayPortMin;
    int max = kDefaultRelayPortMax;
  };
  explicit RangedRelayGenerator(Options opts);

  /// Fails when the relay IP or the bind address is missing.
  global::Error Validate() const;
  /// The requested port when it lies in the range and is free, else the
  /// next free port of the rotation; kErrRelayRangeExhausted when every
  /// port of the range is taken. With `even`, odd ports are passed over
  /// (a client's EVEN-PORT).
  global::Result<RelaySocket> AllocatePacketConn(std::string_view network, int requested_port, bool even = false);
  /// TCP relays are not offered: always an error.
  global::Error AllocateConn(std::string_view network, int requested_port) const;

  RelayPortRange Range() const { return range_; }
  const std::optional<Endpoint>& RelayIP() const { return opts_.relay_ip; }

 private:
  global::Result<RelaySocket> Bind(int port);

  Options opts_;
  RelayPortRange range_;
  std::mutex mu_;
  int next_ = 0;
};

}  // namespace stunturn
