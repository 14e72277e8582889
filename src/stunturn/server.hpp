#pragma once
// A STUN and TURN server (RFC 8489, RFC 8656) on one UDP socket and
// optional TCP and TLS listeners.
//
//   auto udp = stunturn::OpenUdp("0.0.0.0", 3478);           // kErrAddressInUse when taken
//   stunturn::ServerOptions o{.udp_fd = *udp, .auth = ..., .relay = generator};
//   auto server = stunturn::Server::Start(std::move(o));     // owns the sockets
//   ...
//   (*server)->Close();                                       // joins its threads
//
// Binding requests are answered without credentials. With a relay
// generator the server also serves Allocate, Refresh, CreatePermission,
// ChannelBind, Send indications and ChannelData, authenticated by the
// long-term credential mechanism: the auth handler gives the key of a user
// name, and nonces carry their own expiry and a MAC, so they need no table
// (an expired one is answered 438). Allocations last 600 s unless the
// client asks for more (up to 3600 s), permissions 300 s and channel
// bindings 600 s; the sweep, once a second, removes what expired.
//
// Threads: two read the UDP socket, one reads the relay sockets and
// sweeps, one per stream listener accepts and serves its non-blocking
// connections on epoll. The allocation table has one lock; each
// allocation's permissions and channels have their own, and nothing is
// sent while the table lock is held. Every table is bounded (Limits).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "stunturn/message.hpp"
#include "stunturn/peer_policy.hpp"
#include "stunturn/relay_ports.hpp"

namespace stunturn {

/// Wrapped when a listener's port is held by another socket.
extern const global::Error kErrAddressInUse;

/// A bound non-blocking UDP socket on `address`:`port` (0 picks one).
global::Result<int> OpenUdp(std::string_view address, int port);
/// A listening non-blocking TCP socket.
global::Result<int> OpenTcpListener(std::string_view address, int port);
/// The port a socket is bound to; 0 on failure.
int BoundPort(int fd);

/// A TLS server context (TLS 1.2 at least) with one certificate chain and
/// its key, read from PEM files.
class TlsContext;
global::Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_file, const std::string& key_file);

/// The long-term key of a user name, or none to refuse; called on the I/O
/// threads for every authenticated request.
using AuthHandler =
    std::function<std::optional<std::string>(std::string_view username, std::string_view realm, const Endpoint& from)>;

struct Limits {
  int allocations_per_username = 5;
  int allocations_per_source = 10;
  int allocations_total = 1000;
  int permissions_per_allocation = 32;
  int channels_per_allocation = 32;
  /// Requests (not data) per source address and second; more are dropped.
  int requests_per_second = 500;
  /// Source addresses counted at once; others' requests wait for the next second.
  int rate_table_size = 8192;
  /// Open TCP and TLS connections, in all and from one source address.
  int stream_connections = 512;
  int stream_connections_per_source = 16;
  /// A stream connection that owns no allocation and sent nothing for this long is closed.
  std::chrono::seconds stream_idle{120};
  std::chrono::seconds default_lifetime{600};
  std::chrono::seconds max_lifetime{3600};
  std::chrono::seconds permission_lifetime{300};
  std::chrono::seconds channel_lifetime{600};
  std::chrono::seconds nonce_lifetime{600};
};

struct ServerOptions {
  int udp_fd = -1;  // required
  int tcp_fd = -1;  // listening TCP socket or -1
  int tls_fd = -1;  // listening TCP socket for TLS or -1 (needs `tls`)
  std::shared_ptr<TlsContext> tls;
  std::string realm;
  std::string software = "terminal";
  AuthHandler auth;
  /// None: STUN only; TURN requests are answered 400.
  std::shared_ptr<RangedRelayGenerator> relay;
  PeerPolicy peers;
  Limits limits;
  /// Expiry times; the real clock when null.
  const clk::Clock* clock = nullptr;
};

struct ServerStats {
  std::size_t allocations = 0;
  std::size_t permissions = 0;
  std::size_t channels = 0;
  std::size_t stream_connections = 0;
  std::uint64_t relayed_to_peers = 0;
  std::uint64_t relayed_to_clients = 0;
  std::uint64_t dropped_requests = 0;
  /// Signed requests answered 401 (unknown or expired user name, wrong key).
  std::uint64_t refused_credentials = 0;
};

class Server {
 public:
  /// Takes the sockets of `opts` (closed on failure too) and starts the threads.
  static global::Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops the threads and closes every socket; later calls do nothing.
  void Close();
  /// Removes the expired allocations, permissions and channels (the relay
  /// thread calls it every second; tests call it after moving the clock).
  void Sweep();
  ServerStats Stats() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stunturn
