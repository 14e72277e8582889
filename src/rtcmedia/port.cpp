#include "rtcmedia/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtcmedia/internal_log.hpp"

namespace rtcmedia {

using internal::Log;

namespace {
constexpr std::size_t kMinUfrag = 4;
constexpr std::size_t kMinPwd = 22;
constexpr auto kTickEvery = std::chrono::milliseconds(100);
constexpr std::size_t kMaxStun = 1280;
constexpr std::size_t kMaxAddressesPerTransport = 8;

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Sends one datagram to `to`, from the local address `from` when known
// (else the kernel picks the source, as for any unbound reply).
bool SendFrom(int fd, const void* data, std::size_t len, const stunturn::Endpoint& to,
              const std::optional<stunturn::Endpoint>& from) {
  sockaddr_storage ss{};
  const unsigned sl = to.ToSockaddr(ss);
  iovec iov{const_cast<void*>(data), len};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sl;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  if (from && !from->v6 && !to.v6) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from->V4Address());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  return ::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0;
}

// The local address a received datagram came to, from its IP_PKTINFO: for
// a datagram sent to one of the machine's addresses that address, for one
// sent to a broadcast address the receiving interface's own.
std::optional<stunturn::Endpoint> ArrivalAddress(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return stunturn::Endpoint::V4(ntohl(info.ipi_spec_dst.s_addr), 0);
  }
  return std::nullopt;
}
}  // namespace

// ---- Transport ----

void Transport::SetHandlers(RtpHandler rtp, RtcpHandler rtcp, LostHandler lost, TickHandler tick) {
  on_rtp_ = std::move(rtp);
  on_rtcp_ = std::move(rtcp);
  on_lost_ = std::move(lost);
  on_tick_ = std::move(tick);
}

std::optional<stunturn::Endpoint> Transport::Remote() const {
  std::lock_guard lock(send_mu_);
  return remote_;
}

std::optional<stunturn::Endpoint> Transport::Local() const {
  std::lock_guard lock(send_mu_);
  return local_;
}

bool Transport::SendRtp(std::span<const std::uint8_t> packet) { return Send(packet, false); }
bool Transport::SendRtcp(std::span<const std::uint8_t> packet) { return Send(packet, true); }

bool Transport::Send(std::span<const std::uint8_t> packet, bool rtcp) {
  std::lock_guard lock(send_mu_);
  if (!srtp_out_ || !remote_ || packet.size() > 1500) return false;
  std::memcpy(send_buf_.data(), packet.data(), packet.size());
  auto n = rtcp ? srtp_out_->ProtectRtcp(send_buf_.data(), packet.size(), send_buf_.size())
                : srtp_out_->ProtectRtp(send_buf_.data(), packet.size(), send_buf_.size());
  if (!n.ok()) return false;
  return SendFrom(fd_, send_buf_.data(), *n, *remote_, local_);
}

// ---- MediaPort ----

global::Result<std::unique_ptr<MediaPort>> MediaPort::Open(int port, const clk::Clock& clock,
                                                            const std::string& bind_address) {
  auto id = DtlsIdentity::Generate();
  if (!id.ok()) return id.error();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, bind_address.c_str(), &a.sin_addr) != 1) {
    return global::Error::New("bad media address " + bind_address + ":" + std::to_string(port));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return global::Error::New(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return global::Error::New(std::string("bind: ") + std::strerror(e));
  }
  // Each datagram says which of the machine's addresses it came to, so
  // the answer leaves from that one.
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    const int e = errno;
    ::close(fd);
    return global::Error::New(std::string("IP_PKTINFO: ") + std::strerror(e));
  }
  const int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return global::Error::New(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<MediaPort>(new MediaPort(fd, ntohs(a.sin_port), wake, clock, *id));
}

MediaPort::MediaPort(int fd, int port, int wake_fd, const clk::Clock& clock, std::shared_ptr<const DtlsIdentity> id)
    : fd_(fd),
      port_(port),
      wake_fd_(wake_fd),
      clock_(clock),
      identity_(std::move(id)),
      by_address_(std::make_shared<const AddressMap>()) {
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void MediaPort::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

MediaPort::~MediaPort() {
  Stop();
  ::close(fd_);
  ::close(wake_fd_);
}

std::chrono::nanoseconds MediaPort::IoCpuTime() {
  clockid_t id;
  timespec ts{};
  if (::pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

global::Result<std::shared_ptr<Transport>> MediaPort::Add(TransportConfig cfg, Transport::RtpHandler rtp,
                                                           Transport::RtcpHandler rtcp, Transport::LostHandler lost,
                                                           Transport::TickHandler tick) {
  if (cfg.local_ufrag.size() < kMinUfrag || cfg.local_pwd.size() < kMinPwd ||
      cfg.local_ufrag.find(':') != std::string::npos) {
    return global::Error::New("media transport: ufrag or password too short");
  }
  auto t = std::make_shared<Transport>(std::move(cfg));
  t->fd_ = fd_;
  t->SetHandlers(std::move(rtp), std::move(rtcp), std::move(lost), std::move(tick));
  t->dtls_ = std::make_unique<DtlsServer>(identity_, t->cfg_.remote_fingerprint);
  t->last_check_ = clock_.Now();
  std::lock_guard lock(mu_);
  if (!by_ufrag_.emplace(t->cfg_.local_ufrag, t).second) {
    return global::Error::New("media transport: ufrag already in use");
  }
  return t;
}

void MediaPort::Remove(const std::shared_ptr<Transport>& t) {
  if (!t) return;
  std::lock_guard lock(mu_);
  if (auto it = by_ufrag_.find(t->cfg_.local_ufrag); it != by_ufrag_.end() && it->second == t) by_ufrag_.erase(it);
  auto next = std::make_shared<AddressMap>();
  for (const auto& [ep, owner] : *by_address_.load()) {
    if (owner != t) next->emplace(ep, owner);
  }
  by_address_.store(std::move(next));
}

bool MediaPort::Bind(const stunturn::Endpoint& ep, const std::shared_ptr<Transport>& t) {
  std::lock_guard lock(mu_);
  auto cur = by_address_.load();
  if (auto it = cur->find(ep); it != cur->end() && it->second == t) return true;
  std::size_t own = 0;
  for (const auto& [e, owner] : *cur) own += owner == t ? 1 : 0;
  if (own >= kMaxAddressesPerTransport) return false;
  auto next = std::make_shared<AddressMap>(*cur);
  (*next)[ep] = t;
  by_address_.store(std::move(next));
  return true;
}

void MediaPort::SendTo(std::string_view data, const stunturn::Endpoint& to,
                       const std::optional<stunturn::Endpoint>& from) const {
  (void)SendFrom(fd_, data.data(), data.size(), to, from);
}

void MediaPort::Run(std::stop_token st) {
  std::array<std::uint8_t, 2048> buf{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) + 64> control{};
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!st.stop_requested()) {
    ::poll(fds, 2, static_cast<int>(kTickEvery.count()));
    for (;;) {
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      auto from = stunturn::Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      if (from) OnDatagram({buf.data(), static_cast<std::size_t>(n)}, *from, ArrivalAddress(msg));
    }
    const auto now = clock_.Now();
    if (now - last_tick_ >= kTickEvery || now < last_tick_) {
      last_tick_ = now;
      Tick();
    }
  }
}

void MediaPort::OnDatagram(std::span<std::uint8_t> data, const stunturn::Endpoint& from,
                           const std::optional<stunturn::Endpoint>& local) {
  const PacketKind kind = Classify(data);
  if (kind == PacketKind::kStun) {
    OnStun(data, from, local);
    return;
  }
  const auto table = by_address_.load(std::memory_order_acquire);
  auto it = table->find(from);
  if (it == table->end()) return;  // only addresses that passed a check
  Transport& t = *it->second;
  if (t.failed_) return;
  switch (kind) {
    case PacketKind::kDtls: {
      for (const auto& out : t.dtls_->Feed(data)) SendTo(out, from, local);
      if (t.dtls_->Failure()) {
        t.failed_ = true;
        Log().Infof("Calls SFU: DTLS with %s failed: %v", from.Text(), t.dtls_->Failure().Text());
        return;
      }
      if (t.dtls_->Done() && !t.srtp_in_) {
        auto in = SrtpContext::Make(t.dtls_->Profile(), t.dtls_->Keys().remote, true);
        auto out = SrtpContext::Make(t.dtls_->Profile(), t.dtls_->Keys().local, false);
        if (!in.ok() || !out.ok()) {
          t.failed_ = true;
          Log().Errorf("Calls SFU: SRTP for %s failed: %v", from.Text(), (in.ok() ? out.error() : in.error()).Text());
          return;
        }
        t.srtp_in_ = std::move(*in);
        {
          std::lock_guard lock(t.send_mu_);
          t.srtp_out_ = std::move(*out);
        }
        t.connected_.store(true);
      }
      return;
    }
    case PacketKind::kRtp: {
      if (!t.srtp_in_) return;
      auto n = t.srtp_in_->UnprotectRtp(data.data(), data.size());
      if (!n.ok()) return;
      std::span<const std::uint8_t> clear(data.data(), *n);
      auto h = ParseRtp(clear);
      if (h && t.on_rtp_) t.on_rtp_(clear, *h);
      return;
    }
    case PacketKind::kRtcp: {
      if (!t.srtp_in_) return;
      auto n = t.srtp_in_->UnprotectRtcp(data.data(), data.size());
      if (n.ok() && t.on_rtcp_) t.on_rtcp_({data.data(), *n});
      return;
    }
    default:
      return;
  }
}

void MediaPort::OnStun(std::span<const std::uint8_t> data, const stunturn::Endpoint& from,
                       const std::optional<stunturn::Endpoint>& local) {
  if (data.size() > kMaxStun) return;
  const std::string_view raw = AsText(data);
  auto m = stunturn::Decode(raw);
  if (!m.ok() || m->method != stunturn::method::kBinding || m->cls != stunturn::Class::kRequest) return;
  const std::string* user = m->Find(stunturn::attr::kUsername);
  if (user == nullptr) return;
  const std::string local_ufrag = user->substr(0, user->find(':'));
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = by_ufrag_.find(local_ufrag); it != by_ufrag_.end()) t = it->second;
  }
  if (!t) return;  // not ours: no answer that would confirm the port
  if (m->fingerprint_offset && !stunturn::CheckFingerprint(raw, *m)) return;
  if (!stunturn::CheckIntegrity(raw, *m, t->cfg_.local_pwd)) {
    stunturn::Message err = stunturn::ResponseTo(*m, stunturn::Class::kError);
    err.AddError(401, "Unauthorized");
    SendTo(stunturn::Encode(err, {.fingerprint = true}), from, local);
    return;
  }
  if (!Bind(from, t)) return;  // a peer has only so many candidates
  t->last_check_ = clock_.Now();
  {
    std::lock_guard lock(t->send_mu_);
    if (!t->remote_ || m->Find(stunturn::attr::kUseCandidate) != nullptr) {
      t->remote_ = from;
      t->local_ = local;
    }
  }
  stunturn::Message ok = stunturn::ResponseTo(*m, stunturn::Class::kSuccess);
  ok.AddAddress(stunturn::attr::kXorMappedAddress, from);
  SendTo(stunturn::Encode(ok, {.integrity_key = t->cfg_.local_pwd, .fingerprint = true}), from, local);
}

void MediaPort::Tick() {
  const auto now = clock_.Now();
  const auto table = by_address_.load();
  std::vector<std::shared_ptr<Transport>> seen;
  for (const auto& [ep, t] : *table) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    if (!t->dtls_->Done() && !t->failed_) {
      if (auto remote = t->Remote()) {
        const auto local = t->Local();
        for (const auto& out : t->dtls_->OnTimer()) SendTo(out, *remote, local);
      }
    }
    if (t->connected_.load() && t->on_tick_) t->on_tick_();
    if (now - t->last_check_ > kConsentPeriod) {
      Log().Infof("Calls SFU: no consent from %s for %ds — transport closed", ep.Text(),
                  static_cast<int>(kConsentPeriod.count()));
      Remove(t);
      t->connected_.store(false);
      {
        std::lock_guard lock(t->send_mu_);
        t->srtp_out_.reset();
        t->remote_.reset();
        t->local_.reset();
      }
      if (t->on_lost_) t->on_lost_();
    }
  }
}

}  // namespace rtcmedia
