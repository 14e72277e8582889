#pragma once
// A small STUN/TURN client over loopback UDP or TCP for the server's tests.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "stunturn/credentials.hpp"
#include "stunturn/message.hpp"

namespace stunturn::testing {

inline Endpoint Loopback(std::uint16_t port) { return Endpoint::V4(0x7f000001, port); }

class TestSocket {
 public:
  /// A UDP socket bound to 127.0.0.1, or a TCP one connected to `tcp_port`
  /// from `source` (another loopback address stands for another client).
  explicit TestSocket(int tcp_port = 0, std::uint32_t source = 0x7f000001) {
    stream_ = tcp_port != 0;
    fd_ = ::socket(AF_INET, stream_ ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    if (stream_) {
      sockaddr_storage local{};
      const unsigned local_len = Endpoint::V4(source, 0).ToSockaddr(local);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), local_len);
      const unsigned len = Loopback(static_cast<std::uint16_t>(tcp_port)).ToSockaddr(ss);
      ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    } else {
      const unsigned len = Loopback(0).ToSockaddr(ss);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    }
  }
  ~TestSocket() { ::close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  Endpoint Local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return *Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }

  void SendTo(std::string_view bytes, std::uint16_t port) {
    if (stream_) {
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    sockaddr_storage ss{};
    const unsigned len = Loopback(port).ToSockaddr(ss);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  /// One datagram, or one STUN/ChannelData frame of the stream; none
  /// within `ms`.
  std::optional<std::string> Receive(int ms = 2000, Endpoint* from = nullptr) {
    for (;;) {
      if (stream_) {
        auto len = StreamFrameLength(buffer_);
        if (len && *len > 0 && buffer_.size() >= *len) {
          std::string frame = buffer_.substr(0, *len);
          buffer_.erase(0, *len);
          return frame;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return std::nullopt;
      char buf[65536];
      sockaddr_storage ss{};
      socklen_t slen = sizeof(ss);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&ss), &slen);
      if (n <= 0) return std::nullopt;
      if (!stream_) {
        if (from) *from = *Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
        return std::string(buf, static_cast<std::size_t>(n));
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// Whether the server closes the stream within `ms` (without sending).
  bool ClosedByPeer(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[1];
    return ::recv(fd_, buf, sizeof(buf), 0) == 0;
  }

  /// Sends `m` and reads the answer of the same transaction, waiting up to
  /// `ms` for each frame.
  std::optional<Message> Ask(const Message& m, std::uint16_t port, const EncodeOptions& opts = {}, int ms = 2000) {
    SendTo(Encode(m, opts), port);
    for (int i = 0; i < 8; ++i) {
      auto got = Receive(ms);
      if (!got) return std::nullopt;
      auto d = Decode(*got);
      if (d.ok() && d->transaction == m.transaction && d->cls != Class::kIndication) return *d;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool stream_ = false;
  std::string buffer_;
};

/// A request of `method` with a fresh transaction.
inline Message Request(std::uint16_t method) {
  Message m;
  m.method = method;
  m.cls = Class::kRequest;
  m.transaction = NewTransactionID();
  return m;
}

/// A long-term-credential session: learns the realm and nonce from the
/// first 401 and signs later requests.
class TurnSession {
 public:
  /// Each answer is awaited up to `ms`.
  TurnSession(TestSocket& sock, std::uint16_t port, Credentials creds, int ms = 2000)
      : sock_(sock),
        port_(port),
        creds_(std::move(creds)),
        key_(LongTermKey(creds_.username, "", creds_.credential)),
        ms_(ms) {}

  /// Sends `m` signed (after a first unsigned round for the nonce, or again
  /// after 438); the final answer.
  std::optional<Message> Signed(Message m) {
    if (nonce_.empty()) {
      auto challenge = sock_.Ask(m, port_, {}, ms_);
      if (!challenge || !challenge->Find(attr::kNonce)) return challenge;
      nonce_ = *challenge->Find(attr::kNonce);
      if (const std::string* realm = challenge->Find(attr::kRealm)) realm_ = *realm;
      key_ = LongTermKey(creds_.username, realm_, creds_.credential);
      m.transaction = NewTransactionID();
    }
    Message s = m;
    s.Add(attr::kUsername, creds_.username);
    s.Add(attr::kRealm, realm_);
    s.Add(attr::kNonce, nonce_);
    return sock_.Ask(s, port_, {.integrity_key = key_}, ms_);
  }

  std::optional<Message> Allocate(std::optional<std::uint32_t> lifetime = std::nullopt) {
    Message m = Request(method::kAllocate);
    m.AddU32(attr::kRequestedTransport, 17u << 24);
    if (lifetime) m.AddU32(attr::kLifetime, *lifetime);
    return Signed(m);
  }

  const std::string& Key() const { return key_; }
  void ForgetNonce() { nonce_.clear(); }

 private:
  TestSocket& sock_;
  std::uint16_t port_;
  Credentials creds_;
  std::string key_;
  std::string realm_;
  std::string nonce_;
  int ms_;
};

inline int ErrorOf(const std::optional<Message>& m) {
  if (!m) return -1;
  if (m->cls == Class::kSuccess) return 0;
  auto e = m->Error();
  return e ? e->code : -2;
}

}  // namespace stunturn::testing
