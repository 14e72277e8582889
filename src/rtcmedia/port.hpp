#pragma once
// The one UDP port of the conference server. Every participant's
// transport shares it: datagrams are told apart by their first byte (STUN,
// DTLS, RTP/RTCP), a STUN Binding request whose USERNAME starts with a
// transport's ufrag and whose MESSAGE-INTEGRITY checks with its password
// binds the sender's address to that transport (ICE-lite, RFC 8445 §2.5),
// and DTLS and SRTP are accepted only from bound addresses. A transport
// whose peer sent no valid check for the consent period loses its
// addresses (RFC 7675). Every reply leaves from the local address the
// peer's datagram arrived on (IP_PKTINFO), so a machine with several
// addresses answers each candidate pair from the address the peer checked.
//
//   auto port = rtcmedia::MediaPort::Open(0, clk::Default());
//   auto t = (*port)->Add({.local_ufrag = u, .local_pwd = p, .remote_fingerprint = fp});
//   t->SetHandlers(on_rtp, on_rtcp);                  // called on the port's thread
//   t->SendRtp(packet);                               // any thread, once Connected()
//
// Threads: one I/O thread per port reads, checks, decrypts and hands
// packets to the handlers; sending works from any thread (each transport's
// outbound SRTP state has a lock of its own). The address table is read
// without a lock (copy on write).

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "rtcmedia/dtls.hpp"
#include "rtcmedia/rtp.hpp"
#include "rtcmedia/srtp.hpp"
#include "stunturn/message.hpp"

namespace rtcmedia {

inline constexpr std::chrono::seconds kConsentPeriod{30};

struct TransportConfig {
  std::string local_ufrag;
  std::string local_pwd;
  /// The peer's certificate fingerprint from its SDP ("sha-256 AB:..").
  std::string remote_fingerprint;
};

class MediaPort;

class Transport {
 public:
  using RtpHandler = std::function<void(std::span<const std::uint8_t> packet, const RtpHeader& h)>;
  using RtcpHandler = std::function<void(std::span<const std::uint8_t> packet)>;
  using LostHandler = std::function<void()>;

  explicit Transport(TransportConfig cfg) : cfg_(std::move(cfg)) {}
  using TickHandler = std::function<void()>;
  /// Replaces the handlers; only before packets flow (tests). They are
  /// called on the port's thread.
  void SetHandlers(RtpHandler rtp, RtcpHandler rtcp, LostHandler lost = {}, TickHandler tick = {});
  /// True once DTLS completed and SRTP is keyed.
  bool Connected() const { return connected_.load(); }
  const TransportConfig& config() const { return cfg_; }
  /// Protects and sends to the nominated address; false when not
  /// connected or the packet does not fit.
  bool SendRtp(std::span<const std::uint8_t> packet);
  bool SendRtcp(std::span<const std::uint8_t> packet);
  /// The address the peer's checks nominated.
  std::optional<stunturn::Endpoint> Remote() const;
  /// The local address (port 0) those checks arrived on; packets to the
  /// peer leave from it.
  std::optional<stunturn::Endpoint> Local() const;

 private:
  friend class MediaPort;
  bool Send(std::span<const std::uint8_t> packet, bool rtcp);

  const TransportConfig cfg_;
  // Set by the port.
  int fd_ = -1;
  std::atomic<bool> connected_{false};
  // Port thread only.
  std::unique_ptr<DtlsServer> dtls_;
  std::unique_ptr<SrtpContext> srtp_in_;
  clk::TimePoint last_check_{};
  bool failed_ = false;
  RtpHandler on_rtp_;
  RtcpHandler on_rtcp_;
  LostHandler on_lost_;
  TickHandler on_tick_;
  // Senders.
  mutable std::mutex send_mu_;
  std::unique_ptr<SrtpContext> srtp_out_;
  std::optional<stunturn::Endpoint> remote_;
  std::optional<stunturn::Endpoint> local_;
  std::array<std::uint8_t, 1500 + kSrtpTrailer + 4> send_buf_{};
};

class MediaPort {
 public:
  /// Binds UDP `bind_address`:`port` (0: the system picks) and starts the
  /// I/O thread.
  static global::Result<std::unique_ptr<MediaPort>> Open(int port, const clk::Clock& clock,
                                                          const std::string& bind_address = "0.0.0.0");
  ~MediaPort();
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;

  int port() const { return port_; }
  const std::shared_ptr<const DtlsIdentity>& identity() const { return identity_; }
  /// CPU time the port's I/O thread used so far.
  std::chrono::nanoseconds IoCpuTime();

  /// A new transport for one peer with its handlers (set before any packet
  /// can reach it); refused when the ufrag is in use or the credentials are
  /// too short (ufrag 4, password 22 characters at least).
  global::Result<std::shared_ptr<Transport>> Add(TransportConfig cfg, Transport::RtpHandler rtp = {},
                                                 Transport::RtcpHandler rtcp = {}, Transport::LostHandler lost = {},
                                                 Transport::TickHandler tick = {});
  /// Ends the I/O thread; no handler runs afterwards.
  void Stop();
  /// Forgets the transport and every address bound to it.
  void Remove(const std::shared_ptr<Transport>& t);

 private:
  MediaPort(int fd, int port, int wake_fd, const clk::Clock& clock, std::shared_ptr<const DtlsIdentity> id);
  void Run(std::stop_token st);
  // `local` is the address the datagram was sent to, none when the
  // kernel did not say.
  void OnDatagram(std::span<std::uint8_t> data, const stunturn::Endpoint& from,
                  const std::optional<stunturn::Endpoint>& local);
  void OnStun(std::span<const std::uint8_t> data, const stunturn::Endpoint& from,
              const std::optional<stunturn::Endpoint>& local);
  void Tick();
  /// False when the transport has its most addresses already.
  bool Bind(const stunturn::Endpoint& ep, const std::shared_ptr<Transport>& t);
  void SendTo(std::string_view data, const stunturn::Endpoint& to,
              const std::optional<stunturn::Endpoint>& from) const;

  using AddressMap = std::map<stunturn::Endpoint, std::shared_ptr<Transport>>;

  const int fd_;
  const int port_;
  const int wake_fd_;
  const clk::Clock& clock_;
  std::shared_ptr<const DtlsIdentity> identity_;
  std::mutex mu_;  // guards `by_ufrag_` and writers of `by_address_`
  std::map<std::string, std::shared_ptr<Transport>> by_ufrag_;
  std::atomic<std::shared_ptr<const AddressMap>> by_address_;
  clk::TimePoint last_tick_{};
  std::jthread thread_;
};

}  // namespace rtcmedia
