#include "stunturn/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "stunturn/internal/log.hpp"
#include "stunturn/internal/sockets.hpp"

namespace stunturn {

using internal::Log;

const global::Error kErrAddressInUse = global::Error::New("address already in use");

namespace {

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kMaxStreamOut = 1 << 20;
constexpr std::size_t kMaxUsername = 513;
constexpr std::uint8_t kUdpTransport = 17;

}  // namespace

global::Result<int> OpenUdp(std::string_view address, int port) {
  auto fd = internal::BindIPv4(address, port, SOCK_DGRAM);
  if (fd.ok()) {
    int size = 1 << 21;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  return fd;
}

global::Result<int> OpenTcpListener(std::string_view address, int port) { return internal::BindIPv4(address, port, SOCK_STREAM); }

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  auto e = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  return e ? e->port : 0;
}

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

global::Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return global::Error::New("tls: no context");
  auto holder = std::make_shared<TlsContext>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
    ERR_clear_error();
    return global::Errorf("tls: %s", buf);
  }
  return holder;
}

namespace {

enum class Transport : std::uint8_t { kUdp, kTcp, kTls };

// Who sent a request: the 5-tuple of a UDP client, or one stream connection.
struct ClientKey {
  Transport transport = Transport::kUdp;
  Endpoint from;
  std::uint64_t conn = 0;
  friend auto operator<=>(const ClientKey&, const ClientKey&) = default;
};

// The way back to a client.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Send(std::string_view bytes) = 0;
  virtual bool Stream() const = 0;
};

class UdpSink final : public Sink {
 public:
  UdpSink(int fd, const Endpoint& to) : fd_(fd) { len_ = to.ToSockaddr(to_); }
  void Send(std::string_view bytes) override {
    ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), len_);
  }
  bool Stream() const override { return false; }

 private:
  int fd_;
  sockaddr_storage to_{};
  socklen_t len_ = 0;
};

// One TCP or TLS connection. Reads happen on its loop's thread; sends come
// from any thread and are buffered under the lock when the socket is full.
class Conn final : public Sink {
 public:
  Conn(int fd, int epfd, SSL* ssl, std::uint64_t id, const Endpoint& peer, clk::TimePoint now)
      : fd_(fd), epfd_(epfd), ssl_(ssl), id_(id), peer_(peer), last_active_(now) {}
  ~Conn() override {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  void Send(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (closed_ || broken_) return;
    if (out_.size() + bytes.size() > kMaxStreamOut) return;  // a slow reader loses packets, not memory
    out_.append(bytes);
    FlushLocked();
  }
  bool Stream() const override { return true; }

  // Called by the loop: reads what is there and cuts whole frames. False
  // when the connection is to be closed.
  bool ReadFrames(std::vector<std::string>& frames, clk::TimePoint now) {
    std::lock_guard lock(mu_);
    if (closed_ || broken_) return false;
    if (ssl_ && !handshaken_) {
      const int r = SSL_accept(ssl_);
      if (r != 1) {
        const int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) return true;
        if (e == SSL_ERROR_WANT_WRITE) {
          ArmOut(true);
          return true;
        }
        return false;
      }
      handshaken_ = true;
    }
    char buf[16384];
    for (;;) {
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_, buf, sizeof(buf));
        if (n <= 0) {
          const int e = SSL_get_error(ssl_, static_cast<int>(n));
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_READ) break;
          if (e == SSL_ERROR_WANT_WRITE) {
            ArmOut(true);
            break;
          }
          return false;
        }
      } else {
        n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n == 0) return false;
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          return false;
        }
      }
      last_active_ = now;
      in_.append(buf, static_cast<std::size_t>(n));
      for (;;) {
        auto len = StreamFrameLength(in_);
        if (!len) break;
        if (*len == 0) return false;  // neither STUN nor ChannelData: the stream is lost
        if (in_.size() < *len) break;
        frames.push_back(in_.substr(0, *len));
        in_.erase(0, *len);
      }
      if (in_.size() > kMaxDatagram + 24) return false;
    }
    if (!out_.empty()) FlushLocked();
    return !broken_;
  }

  bool OnWritable() {
    std::lock_guard lock(mu_);
    if (ssl_ && !handshaken_) return true;  // the read path drives the handshake
    FlushLocked();
    return !broken_;
  }

  void MarkClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  int fd() const { return fd_; }
  std::uint64_t id() const { return id_; }
  const Endpoint& peer() const { return peer_; }
  clk::TimePoint LastActive() {
    std::lock_guard lock(mu_);
    return last_active_;
  }

 private:
  void ArmOut(bool on) {
    if (on == out_armed_) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.u64 = id_;
    epoll_ctl(epfd_, EPOLL_CTL_MOD, fd_, &ev);
    out_armed_ = on;
  }

  void FlushLocked() {
    if (ssl_ && !handshaken_) return;  // sent once the handshake is done
    while (!out_.empty()) {
      ssize_t n;
      if (ssl_) {
        n = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
        if (n <= 0) {
          const int e = SSL_get_error(ssl_, static_cast<int>(n));
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            ArmOut(true);
            return;
          }
          broken_ = true;
          return;
        }
      } else {
        n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ArmOut(true);
            return;
          }
          if (errno == EINTR) continue;
          broken_ = true;
          return;
        }
      }
      out_.erase(0, static_cast<std::size_t>(n));
    }
    ArmOut(false);
  }

  int fd_;
  int epfd_;
  SSL* ssl_;
  std::uint64_t id_;
  Endpoint peer_;
  std::mutex mu_;
  bool closed_ = false;
  bool broken_ = false;
  bool handshaken_ = false;
  bool out_armed_ = false;
  std::string in_;
  std::string out_;
  clk::TimePoint last_active_;
};

struct Channel {
  Endpoint peer;
  clk::TimePoint expires;
};

struct Allocation {
  ClientKey client;
  std::shared_ptr<Sink> sink;
  std::string username;
  std::string key;
  int relay_fd = -1;
  Endpoint relayed;
  std::array<std::uint8_t, 12> allocate_transaction{};
  std::string allocate_response;

  // Guards everything below.
  std::mutex mu;
  clk::TimePoint expires;
  std::map<std::uint32_t, clk::TimePoint> permissions;  // peer IPv4 → expiry
  std::map<std::uint16_t, Channel> channels;
  std::map<Endpoint, std::uint16_t> channel_of_peer;
};

std::string Hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

const std::uint16_t kKnownAttributes[] = {
    attr::kMappedAddress,  attr::kUsername,           attr::kMessageIntegrity,       attr::kErrorCode,
    attr::kUnknownAttributes, attr::kChannelNumber,   attr::kLifetime,               attr::kXorPeerAddress,
    attr::kData,           attr::kRealm,              attr::kNonce,                  attr::kXorRelayedAddress,
    attr::kRequestedAddressFamily, attr::kRequestedTransport, attr::kDontFragment, attr::kXorMappedAddress,
    attr::kPriority,       attr::kUseCandidate,      attr::kEvenPort,
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts) : o_(std::move(opts)) {
    clock_ = o_.clock ? o_.clock : &clk::Default();
    nonce_key_.resize(32);
    crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(nonce_key_.data()), nonce_key_.size()});
  }

  ~Impl() { Close(); }

  global::Error Start() {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    relay_ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0 || relay_ep_ < 0) return global::Errorf("eventfd/epoll: %s", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(relay_ep_, EPOLL_CTL_ADD, wake_, &ev);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "stun-udp");
        UdpLoop();
      });
    }
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "stun-relay");
      RelayLoop();
    });
    if (o_.tcp_fd >= 0) {
      if (auto err = StartStreamLoop(o_.tcp_fd, Transport::kTcp)) return err;
    }
    if (o_.tls_fd >= 0 && o_.tls) {
      if (auto err = StartStreamLoop(o_.tls_fd, Transport::kTls)) return err;
    }
    return {};
  }

  void Close() {
    if (closed_.exchange(true)) return;
    stop_.store(true);
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    {
      std::lock_guard lock(mu_);
      for (auto& [key, a] : allocations_) ::close(a->relay_fd);
      allocations_.clear();
      by_relay_fd_.clear();
      for (int fd : closing_) ::close(fd);
      closing_.clear();
    }
    for (auto& loop : loops_) {
      for (auto& [id, c] : loop->conns) c->MarkClosed();
      loop->conns.clear();
      if (loop->ep >= 0) ::close(loop->ep);
    }
    loops_.clear();
    for (int fd : {o_.udp_fd, o_.tcp_fd, o_.tls_fd, relay_ep_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
    o_.udp_fd = o_.tcp_fd = o_.tls_fd = relay_ep_ = wake_ = -1;
  }

  void Sweep() {
    const clk::TimePoint now = clock_->Now();
    std::vector<std::shared_ptr<Allocation>> expired;
    std::vector<std::shared_ptr<Allocation>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, a] : allocations_) live.push_back(a);
      rate_.clear();
    }
    for (auto& a : live) {
      std::lock_guard lock(a->mu);
      if (a->expires <= now) {
        expired.push_back(a);
        continue;
      }
      std::erase_if(a->permissions, [&](const auto& p) { return p.second <= now; });
      for (auto it = a->channels.begin(); it != a->channels.end();) {
        if (it->second.expires <= now) {
          a->channel_of_peer.erase(it->second.peer);
          it = a->channels.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& a : expired) Remove(a);
  }

  ServerStats Stats() {
    ServerStats s;
    std::vector<std::shared_ptr<Allocation>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, a] : allocations_) live.push_back(a);
      s.dropped_requests = dropped_;
    }
    s.allocations = live.size();
    for (auto& a : live) {
      std::lock_guard lock(a->mu);
      s.permissions += a->permissions.size();
      s.channels += a->channels.size();
    }
    s.stream_connections = stream_count_.load();
    s.relayed_to_peers = to_peers_.load();
    s.relayed_to_clients = to_clients_.load();
    s.refused_credentials = refused_.load();
    return s;
  }

 private:
  struct StreamLoop {
    int listen_fd = -1;
    int ep = -1;
    Transport transport = Transport::kTcp;
    std::map<std::uint64_t, std::shared_ptr<Conn>> conns;  // loop thread only
  };

  // --- I/O loops ---

  void UdpLoop() {
    std::vector<char> buf(kMaxDatagram);
    pollfd fds[2] = {{o_.udp_fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load()) {
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (stop_.load()) break;
      for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t flen = sizeof(from);
        const ssize_t n = ::recvfrom(o_.udp_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) break;
        auto ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
        if (!ep) continue;
        ClientKey key{Transport::kUdp, *ep, 0};
        Handle(std::string_view(buf.data(), static_cast<std::size_t>(n)), key,
               [&]() -> std::shared_ptr<Sink> { return std::make_shared<UdpSink>(o_.udp_fd, *ep); });
      }
    }
  }

  void RelayLoop() {
    std::vector<char> buf(kMaxDatagram);
    epoll_event events[64];
    auto next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_.load()) {
      const int n = epoll_wait(relay_ep_, events, 64, 250);
      if (stop_.load()) break;
      {
        // Relay sockets of removed allocations close here, on the only
        // thread that reads them, so a number is never reused under a read.
        std::lock_guard lock(mu_);
        for (int fd : closing_) ::close(fd);
        closing_.clear();
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) continue;
        std::shared_ptr<Allocation> a;
        {
          std::lock_guard lock(mu_);
          auto it = by_relay_fd_.find(fd);
          if (it != by_relay_fd_.end()) a = it->second;
        }
        for (int k = 0; k < 64; ++k) {
          sockaddr_storage from{};
          socklen_t flen = sizeof(from);
          const ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                       &flen);
          if (r < 0) break;
          if (!a) continue;
          auto peer = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
          if (peer) FromPeer(*a, *peer, std::string_view(buf.data(), static_cast<std::size_t>(r)));
        }
      }
      if (std::chrono::steady_clock::now() >= next_sweep) {
        Sweep();
        next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
  }

  global::Error StartStreamLoop(int listen_fd, Transport t) {
    auto loop = std::make_unique<StreamLoop>();
    loop->listen_fd = listen_fd;
    loop->transport = t;
    loop->ep = epoll_create1(EPOLL_CLOEXEC);
    if (loop->ep < 0) return global::Errorf("epoll: %s", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // the listener; connections count from 1
    epoll_ctl(loop->ep, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.u64 = ~std::uint64_t{0};
    epoll_ctl(loop->ep, EPOLL_CTL_ADD, wake_, &ev);
    StreamLoop* raw = loop.get();
    loops_.push_back(std::move(loop));
    threads_.emplace_back([this, raw] {
      pthread_setname_np(pthread_self(), raw->transport == Transport::kTls ? "stun-tls" : "stun-tcp");
      RunStreamLoop(*raw);
    });
    return {};
  }

  void RunStreamLoop(StreamLoop& loop) {
    epoll_event events[64];
    auto next_idle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_.load()) {
      const int n = epoll_wait(loop.ep, events, 64, 500);
      if (stop_.load()) break;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == ~std::uint64_t{0}) continue;
        if (id == 0) {
          Accept(loop);
          continue;
        }
        auto it = loop.conns.find(id);
        if (it == loop.conns.end()) continue;
        std::shared_ptr<Conn> c = it->second;
        bool keep = true;
        if (events[i].events & EPOLLOUT) keep = c->OnWritable();
        if (keep && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
          std::vector<std::string> frames;
          keep = c->ReadFrames(frames, clock_->Now());
          const ClientKey key{loop.transport, c->peer(), c->id()};
          for (const std::string& f : frames) {
            Handle(f, key, [&]() -> std::shared_ptr<Sink> { return c; });
          }
        }
        if (!keep) CloseConn(loop, c);
      }
      if (std::chrono::steady_clock::now() >= next_idle) {
        next_idle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const clk::TimePoint now = clock_->Now();
        std::vector<std::shared_ptr<Conn>> idle;
        for (auto& [id, c] : loop.conns) {
          if (now - c->LastActive() >= o_.limits.stream_idle && !OwnsAllocation(loop.transport, *c)) {
            idle.push_back(c);
          }
        }
        for (auto& c : idle) CloseConn(loop, c);
      }
    }
  }

  void Accept(StreamLoop& loop) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      const int fd = ::accept4(loop.listen_fd, reinterpret_cast<sockaddr*>(&from), &flen, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      auto ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!ep || stream_count_.load() >= static_cast<std::size_t>(o_.limits.stream_connections) ||
          !TakeStreamSlot(*ep)) {
        ::close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      SSL* ssl = nullptr;
      if (loop.transport == Transport::kTls) {
        ssl = SSL_new(o_.tls->get());
        if (!ssl) {
          GiveStreamSlot(*ep);
          ::close(fd);
          continue;
        }
        SSL_set_fd(ssl, fd);
      }
      const std::uint64_t id = next_conn_.fetch_add(1);
      auto c = std::make_shared<Conn>(fd, loop.ep, ssl, id, *ep, clock_->Now());
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      if (epoll_ctl(loop.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        GiveStreamSlot(*ep);
        continue;  // c closes fd
      }
      loop.conns.emplace(id, std::move(c));
      stream_count_.fetch_add(1);
    }
  }

  // One source address holds at most its share of the stream connections,
  // over the TCP and TLS listeners together, so that one client cannot
  // take every slot.
  bool TakeStreamSlot(const Endpoint& from) {
    Endpoint source = from;
    source.port = 0;
    std::lock_guard lock(stream_mu_);
    int& n = stream_sources_[source];
    if (n >= o_.limits.stream_connections_per_source) {
      if (n == 0) stream_sources_.erase(source);
      return false;
    }
    ++n;
    return true;
  }

  void GiveStreamSlot(const Endpoint& from) {
    Endpoint source = from;
    source.port = 0;
    std::lock_guard lock(stream_mu_);
    auto it = stream_sources_.find(source);
    if (it == stream_sources_.end()) return;
    if (--it->second <= 0) stream_sources_.erase(it);
  }

  void CloseConn(StreamLoop& loop, const std::shared_ptr<Conn>& c) {
    epoll_ctl(loop.ep, EPOLL_CTL_DEL, c->fd(), nullptr);
    c->MarkClosed();
    if (loop.conns.erase(c->id()) > 0) {
      stream_count_.fetch_sub(1);
      GiveStreamSlot(c->peer());
    }
    // The connection's allocation ends with it.
    std::shared_ptr<Allocation> a;
    {
      std::lock_guard lock(mu_);
      auto it = allocations_.find(ClientKey{loop.transport, c->peer(), c->id()});
      if (it != allocations_.end()) a = it->second;
    }
    if (a) Remove(a);
  }

  bool OwnsAllocation(Transport t, const Conn& c) {
    std::lock_guard lock(mu_);
    return allocations_.count(ClientKey{t, c.peer(), c.id()}) > 0;
  }

  // --- dispatch ---

  template <class MakeSink>
  void Handle(std::string_view packet, const ClientKey& from, MakeSink&& make_sink) {
    if (LooksLikeChannelData(packet)) {
      FromClientChannelData(from, packet);
      return;
    }
    auto m = Decode(packet);
    if (!m.ok()) return;
    if (m->fingerprint_offset && !CheckFingerprint(packet, *m)) return;
    if (m->cls == Class::kIndication) {
      if (m->method == method::kSend) FromClientSend(from, *m);
      return;
    }
    if (m->cls != Class::kRequest) return;
    if (!Admit(from.from)) return;
    std::shared_ptr<Sink> sink = make_sink();
    HandleRequest(packet, *m, from, sink);
  }

  // Counts a request of `from`'s address in the current second.
  bool Admit(const Endpoint& from) {
    Endpoint ip = from;
    ip.port = 0;
    std::lock_guard lock(mu_);
    auto it = rate_.find(ip);
    if (it == rate_.end()) {
      if (rate_.size() >= static_cast<std::size_t>(o_.limits.rate_table_size)) {
        ++dropped_;
        return false;
      }
      it = rate_.emplace(ip, 0).first;
    }
    if (++it->second > o_.limits.requests_per_second) {
      ++dropped_;
      return false;
    }
    return true;
  }

  void Reply(Sink& sink, const Message& r, std::optional<std::string_view> key = std::nullopt) {
    Message out = r;
    if (!o_.software.empty()) out.Add(attr::kSoftware, o_.software);
    sink.Send(Encode(out, {.integrity_key = key, .fingerprint = true}));
  }

  void ReplyError(Sink& sink, const Message& req, int code, std::string_view reason,
                  std::optional<std::string_view> key = std::nullopt) {
    Message r = ResponseTo(req, Class::kError);
    r.AddError(code, reason);
    Reply(sink, r, key);
  }

  void HandleRequest(std::string_view packet, const Message& req, const ClientKey& from,
                     const std::shared_ptr<Sink>& sink) {
    if (auto unknown = req.UnknownRequired(kKnownAttributes); !unknown.empty()) {
      Message r = ResponseTo(req, Class::kError);
      r.AddError(420, "Unknown Attribute");
      r.Add(attr::kUnknownAttributes, EncodeUnknownAttributes(unknown));
      Reply(*sink, r);
      return;
    }
    if (req.method == method::kBinding) {
      Message r = ResponseTo(req, Class::kSuccess);
      r.AddAddress(attr::kXorMappedAddress, from.from);
      Reply(*sink, r);
      return;
    }
    const bool turn = req.method == method::kAllocate || req.method == method::kRefresh ||
                      req.method == method::kCreatePermission || req.method == method::kChannelBind;
    if (!turn || !o_.relay) {
      ReplyError(*sink, req, 400, "Bad Request");
      return;
    }
    std::string username;
    auto key = Authenticate(packet, req, from, *sink, username);
    if (!key) return;
    switch (req.method) {
      case method::kAllocate:
        OnAllocate(req, from, sink, username, *key);
        break;
      case method::kRefresh:
        OnRefresh(req, from, *sink, username, *key);
        break;
      case method::kCreatePermission:
        OnCreatePermission(req, from, *sink, username, *key);
        break;
      default:
        OnChannelBind(req, from, *sink, username, *key);
        break;
    }
  }

  std::string NewNonce(const Endpoint& from) {
    const auto expiry = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>((clock_->Now() + o_.limits.nonce_lifetime).time_since_epoch())
            .count());
    Endpoint ip = from;
    ip.port = 0;
    const std::string head = Hex64(expiry);
    return head + crypto::HmacSha256Hex(nonce_key_, {head, ip.Text()}).substr(0, 16);
  }

  bool NonceValid(std::string_view nonce, const Endpoint& from) {
    if (nonce.size() != 32) return false;
    Endpoint ip = from;
    ip.port = 0;
    const std::string head(nonce.substr(0, 16));
    if (crypto::HmacSha256Hex(nonce_key_, {head, ip.Text()}).substr(0, 16) != nonce.substr(16)) return false;
    std::uint64_t expiry = 0;
    for (char ch : head) {
      const int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1;
      if (d < 0) return false;
      expiry = expiry * 16 + static_cast<std::uint64_t>(d);
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    return static_cast<std::int64_t>(expiry) > now;
  }

  void Challenge(Sink& sink, const Message& req, const Endpoint& from, int code, std::string_view reason) {
    Message r = ResponseTo(req, Class::kError);
    r.AddError(code, reason);
    r.Add(attr::kRealm, o_.realm);
    r.Add(attr::kNonce, NewNonce(from));
    Reply(sink, r);
  }

  // The long-term key of an authenticated request, or none when an error
  // was answered.
  std::optional<std::string> Authenticate(std::string_view packet, const Message& req, const ClientKey& from, Sink& sink,
                                          std::string& username) {
    if (!req.integrity_offset) {
      Challenge(sink, req, from.from, 401, "Unauthorized");
      return std::nullopt;
    }
    const std::string* user = req.Find(attr::kUsername);
    const std::string* nonce = req.Find(attr::kNonce);
    const std::string* realm = req.Find(attr::kRealm);
    if (!user || !nonce || (!realm && !o_.realm.empty()) || user->size() > kMaxUsername) {
      ReplyError(sink, req, 400, "Bad Request");
      return std::nullopt;
    }
    if (!NonceValid(*nonce, from.from)) {
      Challenge(sink, req, from.from, 438, "Stale Nonce");
      return std::nullopt;
    }
    std::optional<std::string> key;
    if (o_.auth) key = o_.auth(*user, o_.realm, from.from);
    if (!key || !CheckIntegrity(packet, req, *key)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      Challenge(sink, req, from.from, 401, "Unauthorized");
      return std::nullopt;
    }
    username = *user;
    return key;
  }

  std::chrono::seconds LifetimeOf(const Message& req) const {
    auto asked = req.U32(attr::kLifetime);
    if (!asked) return o_.limits.default_lifetime;
    const std::chrono::seconds s{*asked};
    if (s == std::chrono::seconds::zero()) return s;
    return std::clamp(s, o_.limits.default_lifetime, o_.limits.max_lifetime);
  }

  std::shared_ptr<Allocation> Find(const ClientKey& from) {
    std::lock_guard lock(mu_);
    auto it = allocations_.find(from);
    return it == allocations_.end() ? nullptr : it->second;
  }

  void OnAllocate(const Message& req, const ClientKey& from, const std::shared_ptr<Sink>& sink,
                  const std::string& username, const std::string& key) {
    if (auto existing = Find(from)) {
      if (existing->allocate_transaction == req.transaction) {
        sink->Send(existing->allocate_response);
      } else {
        ReplyError(*sink, req, 437, "Allocation Mismatch", key);
      }
      return;
    }
    auto transport = req.Find(attr::kRequestedTransport);
    if (!transport || transport->size() != 4) {
      ReplyError(*sink, req, 400, "Bad Request", key);
      return;
    }
    if (static_cast<std::uint8_t>((*transport)[0]) != kUdpTransport) {
      ReplyError(*sink, req, 442, "Unsupported Transport Protocol", key);
      return;
    }
    if (auto family = req.Find(attr::kRequestedAddressFamily); family && (family->empty() || (*family)[0] != 1)) {
      ReplyError(*sink, req, 440, "Address Family not Supported", key);
      return;
    }
    // EVEN-PORT is honoured; reserving the next port for a later
    // allocation is not offered.
    const std::string* even_port = req.Find(attr::kEvenPort);
    if (even_port && (even_port->size() != 1 || (static_cast<std::uint8_t>((*even_port)[0]) & 0x80) != 0)) {
      ReplyError(*sink, req, 508, "Insufficient Capacity", key);
      return;
    }
    const std::chrono::seconds lifetime =
        LifetimeOf(req) == std::chrono::seconds::zero() ? o_.limits.default_lifetime : LifetimeOf(req);
    auto a = std::make_shared<Allocation>();
    {
      std::lock_guard lock(mu_);
      if (allocations_.count(from)) {
        ReplyError(*sink, req, 437, "Allocation Mismatch", key);
        return;
      }
      Endpoint ip = from.from;
      ip.port = 0;
      int per_user = 0, per_source = 0;
      for (auto& [k, other] : allocations_) {
        if (other->username == username) ++per_user;
        Endpoint oip = k.from;
        oip.port = 0;
        if (oip == ip) ++per_source;
      }
      if (per_user >= o_.limits.allocations_per_username || per_source >= o_.limits.allocations_per_source) {
        ReplyError(*sink, req, 486, "Allocation Quota Reached", key);
        return;
      }
      if (allocations_.size() >= static_cast<std::size_t>(o_.limits.allocations_total)) {
        ReplyError(*sink, req, 508, "Insufficient Capacity", key);
        return;
      }
      auto relay = o_.relay->AllocatePacketConn("udp", 0, even_port != nullptr);
      if (!relay.ok()) {
        Log().Warnf("relay allocation for %s failed: %s", from.from.Text(), relay.error().Text());
        ReplyError(*sink, req, 508, "Insufficient Capacity", key);
        return;
      }
      a->client = from;
      a->sink = sink;
      a->username = username;
      a->key = key;
      a->relay_fd = relay->fd;
      a->relayed = relay->relayed;
      a->allocate_transaction = req.transaction;
      a->expires = clock_->Now() + lifetime;
      Message r = ResponseTo(req, Class::kSuccess);
      r.AddAddress(attr::kXorRelayedAddress, a->relayed);
      r.AddU32(attr::kLifetime, static_cast<std::uint32_t>(lifetime.count()));
      r.AddAddress(attr::kXorMappedAddress, from.from);
      if (!o_.software.empty()) r.Add(attr::kSoftware, o_.software);
      a->allocate_response = Encode(r, {.integrity_key = key, .fingerprint = true});
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = a->relay_fd;
      epoll_ctl(relay_ep_, EPOLL_CTL_ADD, a->relay_fd, &ev);
      allocations_.emplace(from, a);
      by_relay_fd_.emplace(a->relay_fd, a);
    }
    sink->Send(a->allocate_response);
  }

  void OnRefresh(const Message& req, const ClientKey& from, Sink& sink, const std::string& username,
                 const std::string& key) {
    auto a = Find(from);
    if (!a) {
      ReplyError(sink, req, 437, "Allocation Mismatch", key);
      return;
    }
    if (a->username != username) {
      ReplyError(sink, req, 441, "Wrong Credentials", key);
      return;
    }
    const std::chrono::seconds lifetime = LifetimeOf(req);
    if (lifetime == std::chrono::seconds::zero()) {
      Remove(a);
    } else {
      std::lock_guard lock(a->mu);
      a->expires = clock_->Now() + lifetime;
    }
    Message r = ResponseTo(req, Class::kSuccess);
    r.AddU32(attr::kLifetime, static_cast<std::uint32_t>(lifetime.count()));
    Reply(sink, r, key);
  }

  // The allocation of an authenticated request, or none when an error was answered.
  std::shared_ptr<Allocation> OwnAllocation(const Message& req, const ClientKey& from, Sink& sink,
                                            const std::string& username, const std::string& key) {
    auto a = Find(from);
    if (!a) {
      ReplyError(sink, req, 437, "Allocation Mismatch", key);
      return nullptr;
    }
    if (a->username != username) {
      ReplyError(sink, req, 441, "Wrong Credentials", key);
      return nullptr;
    }
    return a;
  }

  // 0 when every peer may be reached, else the error code to answer.
  int CheckPeers(const std::vector<Endpoint>& peers) const {
    for (const Endpoint& p : peers) {
      if (p.v6) return 443;
    }
    for (const Endpoint& p : peers) {
      if (!PeerAllowed(o_.peers, p)) return 403;
    }
    return 0;
  }

  void OnCreatePermission(const Message& req, const ClientKey& from, Sink& sink, const std::string& username,
                          const std::string& key) {
    auto a = OwnAllocation(req, from, sink, username, key);
    if (!a) return;
    auto peers = req.Addresses(attr::kXorPeerAddress);
    if (!peers || peers->empty()) {
      ReplyError(sink, req, 400, "Bad Request", key);
      return;
    }
    if (int code = CheckPeers(*peers)) {
      ReplyError(sink, req, code, code == 403 ? "Forbidden" : "Peer Address Family Mismatch", key);
      return;
    }
    {
      std::lock_guard lock(a->mu);
      std::size_t fresh = 0;
      for (const Endpoint& p : *peers) fresh += a->permissions.count(p.V4Address()) ? 0 : 1;
      if (a->permissions.size() + fresh > static_cast<std::size_t>(o_.limits.permissions_per_allocation)) {
        ReplyError(sink, req, 508, "Insufficient Capacity", key);
        return;
      }
      const clk::TimePoint until = clock_->Now() + o_.limits.permission_lifetime;
      for (const Endpoint& p : *peers) a->permissions[p.V4Address()] = until;
    }
    Reply(sink, ResponseTo(req, Class::kSuccess), key);
  }

  void OnChannelBind(const Message& req, const ClientKey& from, Sink& sink, const std::string& username,
                     const std::string& key) {
    auto a = OwnAllocation(req, from, sink, username, key);
    if (!a) return;
    const std::string* number = req.Find(attr::kChannelNumber);
    auto peer = req.Address(attr::kXorPeerAddress);
    if (!number || number->size() != 4 || !peer) {
      ReplyError(sink, req, 400, "Bad Request", key);
      return;
    }
    const auto channel = static_cast<std::uint16_t>((static_cast<std::uint8_t>((*number)[0]) << 8) |
                                                    static_cast<std::uint8_t>((*number)[1]));
    if (channel < kChannelMin || channel > kChannelMax) {
      ReplyError(sink, req, 400, "Bad Request", key);
      return;
    }
    if (int code = CheckPeers({*peer})) {
      ReplyError(sink, req, code, code == 403 ? "Forbidden" : "Peer Address Family Mismatch", key);
      return;
    }
    {
      std::lock_guard lock(a->mu);
      auto by_number = a->channels.find(channel);
      auto by_peer = a->channel_of_peer.find(*peer);
      if ((by_number != a->channels.end() && by_number->second.peer != *peer) ||
          (by_peer != a->channel_of_peer.end() && by_peer->second != channel)) {
        ReplyError(sink, req, 400, "Bad Request", key);
        return;
      }
      const bool fresh_channel = by_number == a->channels.end();
      const bool fresh_permission = a->permissions.count(peer->V4Address()) == 0;
      if ((fresh_channel && a->channels.size() >= static_cast<std::size_t>(o_.limits.channels_per_allocation)) ||
          (fresh_permission &&
           a->permissions.size() >= static_cast<std::size_t>(o_.limits.permissions_per_allocation))) {
        ReplyError(sink, req, 508, "Insufficient Capacity", key);
        return;
      }
      const clk::TimePoint now = clock_->Now();
      a->channels[channel] = Channel{*peer, now + o_.limits.channel_lifetime};
      a->channel_of_peer[*peer] = channel;
      a->permissions[peer->V4Address()] = now + o_.limits.permission_lifetime;
    }
    Reply(sink, ResponseTo(req, Class::kSuccess), key);
  }

  // --- data ---

  void SendToPeer(const Allocation& a, const Endpoint& peer, std::string_view data) {
    sockaddr_storage ss{};
    const socklen_t len = peer.ToSockaddr(ss);
    if (::sendto(a.relay_fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) >= 0) {
      to_peers_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void FromClientSend(const ClientKey& from, const Message& m) {
    auto a = Find(from);
    if (!a) return;
    auto peer = m.Address(attr::kXorPeerAddress);
    const std::string* data = m.Find(attr::kData);
    if (!peer || !data || peer->v6) return;
    {
      std::lock_guard lock(a->mu);
      auto it = a->permissions.find(peer->V4Address());
      if (it == a->permissions.end() || it->second <= clock_->Now()) return;
    }
    SendToPeer(*a, *peer, *data);
  }

  void FromClientChannelData(const ClientKey& from, std::string_view packet) {
    const auto channel = static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet[0]) << 8) |
                                                    static_cast<std::uint8_t>(packet[1]));
    const std::size_t len = (static_cast<std::uint8_t>(packet[2]) << 8) | static_cast<std::uint8_t>(packet[3]);
    if (packet.size() < 4 + len) return;
    auto a = Find(from);
    if (!a) return;
    Endpoint peer;
    {
      std::lock_guard lock(a->mu);
      const clk::TimePoint now = clock_->Now();
      auto it = a->channels.find(channel);
      if (it == a->channels.end() || it->second.expires <= now) return;
      peer = it->second.peer;
      auto p = a->permissions.find(peer.V4Address());
      if (p == a->permissions.end() || p->second <= now) return;
    }
    SendToPeer(*a, peer, packet.substr(4, len));
  }

  void FromPeer(Allocation& a, const Endpoint& peer, std::string_view data) {
    std::optional<std::uint16_t> channel;
    {
      std::lock_guard lock(a.mu);
      const clk::TimePoint now = clock_->Now();
      auto p = a.permissions.find(peer.V4Address());
      if (peer.v6 || p == a.permissions.end() || p->second <= now) return;
      auto c = a.channel_of_peer.find(peer);
      if (c != a.channel_of_peer.end()) {
        auto ch = a.channels.find(c->second);
        if (ch != a.channels.end() && ch->second.expires > now) channel = c->second;
      }
    }
    if (channel) {
      a.sink->Send(EncodeChannelData(*channel, data, a.sink->Stream()));
    } else {
      Message ind;
      ind.method = method::kData;
      ind.cls = Class::kIndication;
      ind.transaction = NewTransactionID();
      ind.AddAddress(attr::kXorPeerAddress, peer);
      ind.Add(attr::kData, std::string(data));
      a.sink->Send(Encode(ind));
    }
    to_clients_.fetch_add(1, std::memory_order_relaxed);
  }

  void Remove(const std::shared_ptr<Allocation>& a) {
    std::lock_guard lock(mu_);
    auto it = allocations_.find(a->client);
    if (it == allocations_.end() || it->second != a) return;
    allocations_.erase(it);
    by_relay_fd_.erase(a->relay_fd);
    epoll_ctl(relay_ep_, EPOLL_CTL_DEL, a->relay_fd, nullptr);
    closing_.push_back(a->relay_fd);
  }

  ServerOptions o_;
  const clk::Clock* clock_;
  std::string nonce_key_;
  int wake_ = -1;
  int relay_ep_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<StreamLoop>> loops_;
  std::atomic<std::uint64_t> next_conn_{1};
  std::atomic<std::size_t> stream_count_{0};
  // Open stream connections per source address (port 0); the accepting
  // and closing loop threads share it.
  std::mutex stream_mu_;
  std::map<Endpoint, int> stream_sources_;
  std::atomic<std::uint64_t> to_peers_{0};
  std::atomic<std::uint64_t> to_clients_{0};
  std::atomic<std::uint64_t> refused_{0};

  // Guards the tables below.
  std::mutex mu_;
  std::map<ClientKey, std::shared_ptr<Allocation>> allocations_;
  std::map<int, std::shared_ptr<Allocation>> by_relay_fd_;
  std::vector<int> closing_;
  std::map<Endpoint, int> rate_;
  std::uint64_t dropped_ = 0;
};

global::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  if (opts.udp_fd < 0) {
    for (int fd : {opts.tcp_fd, opts.tls_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return global::Error::New("no UDP socket");
  }
  if (opts.tls_fd >= 0 && !opts.tls) {
    ::close(opts.tls_fd);
    opts.tls_fd = -1;
  }
  if (opts.relay) {
    if (auto err = opts.relay->Validate()) {
      for (int fd : {opts.udp_fd, opts.tcp_fd, opts.tls_fd}) {
        if (fd >= 0) ::close(fd);
      }
      return err;
    }
  }
  auto impl = std::make_unique<Impl>(std::move(opts));
  if (auto err = impl->Start()) {
    impl->Close();
    return err;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
void Server::Close() { impl_->Close(); }
void Server::Sweep() { impl_->Sweep(); }
ServerStats Server::Stats() const { return impl_->Stats(); }

}  // namespace stunturn
