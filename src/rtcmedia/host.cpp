#include "rtcmedia/host.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>

#include "global/random.hpp"
#include "rtcmedia/internal_log.hpp"
#include "rtcmedia/sdp.hpp"

namespace rtcmedia {

using internal::Log;

namespace {

constexpr std::size_t kMaxSsrcsPerPeer = 64;
constexpr auto kReportEvery = std::chrono::seconds(1);
// The bitrate estimate sent to publishers: what arrived, with room to grow.
constexpr double kMinEstimate = 1e6;
constexpr double kMaxEstimate = 10e6;

// Empty when the random source fails, which the port refuses as a ufrag.
std::string RandomToken(int n) {
  auto r = global::GenerateRandomString(n);
  return r.ok() ? *r : std::string();
}

std::uint32_t RandomSsrc() {
  auto b = global::GenerateRandomBytes(4);
  std::uint32_t v = 0;
  if (b.ok()) {
    for (std::uint8_t c : *b) v = v << 8 | c;
  }
  return v == 0 ? 1 : v;
}

std::string Kind(const std::string& mime) { return mime.substr(0, mime.find('/')); }

// One participant's connection.
class MediaLink : public PeerLink, public std::enable_shared_from_this<MediaLink> {
 public:
  MediaLink(ConferenceHost& host, std::string call_id, std::string pubkey)
      : host_(host), call_id_(std::move(call_id)), pubkey_(std::move(pubkey)),
        ufrag_(RandomToken(8)), pwd_(RandomToken(24)) {}

  global::Result<std::shared_ptr<Sink>> AddTrack(const std::string& track_id, const std::string& stream_id,
                                                 const Codec& codec) override {
    std::weak_ptr<MediaLink> self = weak_from_this();
    auto sink = std::make_shared<Sink>(RandomSsrc(), std::nullopt, codec.clock_rate, [self](std::span<std::uint8_t> p) {
      if (auto l = self.lock()) l->SendRtp(p);
    });
    std::lock_guard lock(mu_);
    subs_.push_back(Sub{sink, track_id, stream_id, codec, ""});
    return sink;
  }

  void RemoveTrack(const std::shared_ptr<Sink>& sink) override {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [&](const Sub& s) { return s.sink == sink; });
  }

  bool HasRemoteDescription() const override { return has_remote_.load(); }

  bool Connected() const override {
    std::lock_guard lock(mu_);
    return transport_ && transport_->Connected();
  }

  void WriteRtcp(std::string packet) override {
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(mu_);
      t = transport_;
    }
    if (t) t->SendRtcp({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
  }

  global::Result<std::string> Answer(const std::string& offer_sdp) override {
    auto offer = ParseOffer(offer_sdp);
    if (!offer.ok()) return offer.error();
    std::lock_guard lock(mu_);
    if (!transport_) {
      std::weak_ptr<MediaLink> self = weak_from_this();
      auto t = host_.media_port().Add(
          {.local_ufrag = ufrag_, .local_pwd = pwd_, .remote_fingerprint = offer->fingerprint},
          [self](std::span<const std::uint8_t> p, const RtpHeader& h) {
            if (auto l = self.lock()) l->OnRtp(p, h);
          },
          [self](std::span<const std::uint8_t> p) {
            if (auto l = self.lock()) l->OnRtcp(p);
          },
          [self] {
            if (auto l = self.lock()) l->OnLost();
          },
          [self] {
            if (auto l = self.lock()) l->OnTick();
          });
      if (!t.ok()) return t.error();
      transport_ = *t;
      remote_fingerprint_ = offer->fingerprint;
    } else if (offer->fingerprint != remote_fingerprint_) {
      return global::Error::New("offer refused: the certificate fingerprint changed");
    }
    // Subscriptions keep their m-line while the offer keeps it; new ones
    // take the next free recvonly m-line of their kind.
    std::set<std::string> mids;
    for (const auto& m : offer->media) mids.insert(m.mid);
    std::set<std::string> taken;
    for (auto& s : subs_) {
      if (!s.mid.empty() && !mids.contains(s.mid)) s.mid.clear();
      if (!s.mid.empty()) taken.insert(s.mid);
    }
    for (auto& s : subs_) {
      if (!s.mid.empty()) continue;
      for (const auto& m : offer->media) {
        if (taken.contains(m.mid) || m.Sends() || !m.Receives() || m.kind != Kind(s.codec.mime_type)) continue;
        if (!MatchFormat(m, s.codec)) continue;
        s.mid = m.mid;
        taken.insert(m.mid);
        break;
      }
    }
    AnswerParams p{.ice_ufrag = ufrag_, .ice_pwd = pwd_, .fingerprint = host_.media_port().identity()->Fingerprint(),
                   .candidate_ips = host_.options().candidate_ips, .port = host_.port(), .session_id = session_id_};
    for (auto& s : subs_) {
      if (s.mid.empty()) continue;
      auto m = std::find_if(offer->media.begin(), offer->media.end(), [&](const auto& x) { return x.mid == s.mid; });
      const auto pt = MatchFormat(*m, s.codec);
      s.sink->set_payload_type(*pt);
      p.placements[s.mid] = Placement{s.stream_id, s.track_id, s.sink->ssrc(), *pt};
    }
    offer_ = std::make_shared<const Offer>(std::move(*offer));
    has_remote_.store(true);
    candidates_.clear();
    const std::string first_mid = offer_->media.empty() ? "" : offer_->media[0].mid;
    for (const auto& line : CandidateLines(p)) {
      candidates_.push_back(
          {{"candidate", line}, {"sdpMid", first_mid}, {"sdpMLineIndex", 0}, {"usernameFragment", ufrag_}});
    }
    return WriteAnswer(*offer_, p);
  }

  std::vector<nlohmann::json> LocalCandidates() const override {
    std::lock_guard lock(mu_);
    return candidates_;
  }

  void Close() override {
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(mu_);
      t = std::move(transport_);
      subs_.clear();
    }
    if (t) host_.media_port().Remove(t);
  }

 private:
  struct Sub {
    std::shared_ptr<Sink> sink;
    std::string track_id, stream_id;
    Codec codec;
    std::string mid;
  };

  void SendRtp(std::span<const std::uint8_t> p) {
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(mu_);
      t = transport_;
    }
    if (t) t->SendRtp(p);
  }

  // The port's thread.
  void OnRtp(std::span<const std::uint8_t> p, const RtpHeader& h) {
    if (auto it = layers_.find(h.ssrc); it != layers_.end()) {
      if (it->second) {
        auto& in = inbound_[h.ssrc];
        in.stats.Add(h.seq);
        in.bytes += p.size();
        it->second->Forward(p);
      }
      return;
    }
    if (layers_.size() >= kMaxSsrcsPerPeer) return;
    std::shared_ptr<const Offer> offer;
    {
      std::lock_guard lock(mu_);
      offer = offer_;
    }
    if (!offer) return;
    const MediaSection* section = nullptr;
    int mid_id = 0, rid_id = 0;
    for (const auto& m : offer->media) {
      if (!mid_id) mid_id = m.ExtensionId(kExtMid);
      if (!rid_id) rid_id = m.ExtensionId(kExtRid);
    }
    const auto mid = FindExtension(p, h, mid_id);
    for (const auto& m : offer->media) {
      const bool by_mid = mid && m.mid == *mid;
      const bool by_ssrc = std::find(m.ssrcs.begin(), m.ssrcs.end(), h.ssrc) != m.ssrcs.end();
      if ((by_mid || by_ssrc) && m.Sends()) section = &m;
    }
    if (section == nullptr) return;  // not yet identifiable: wait for a packet that names its m-line
    const PayloadFormat* format = section->Format(h.payload_type);
    if (format == nullptr) return;
    const auto rid = FindExtension(p, h, rid_id);
    if (!section->send_rids.empty() && !rid) return;  // a simulcast layer names its rid
    RemoteTrack rt{.track_id = section->track_id.empty() ? section->mid : section->track_id,
                   .stream_id = section->stream_id,
                   .rid = rid ? std::string(*rid) : "",
                   .ssrc = h.ssrc,
                   .payload_type = h.payload_type,
                   .codec = format->codec};
    auto layer = host_.server().PublishTrack(call_id_, pubkey_, rt);
    layers_[h.ssrc] = layer;  // a refused layer stays refused
    if (layer) {
      auto& in = inbound_[h.ssrc];
      in.stats.Add(h.seq);
      in.bytes += p.size();
      layer->Forward(p);
    }
  }

  // The port's thread: a subscriber's decoder that misses a keyframe asks
  // for one; the publisher of the layer it receives is asked in turn.
  void OnRtcp(std::span<const std::uint8_t> p) {
    auto fb = ParseFeedback(p);
    if (!fb) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& f : *fb) {
      if (f.kind == RtcpFeedback::kPli || f.kind == RtcpFeedback::kFir) {
        host_.server().KeyframeWanted(call_id_, pubkey_, f.media_ssrc, now);
      }
    }
  }

  // The port's thread, every tick: the participant's layer moves that wait
  // for a keyframe ask again; once a second, reports to the participant
  // about what it publishes (reception and a bitrate estimate) and about
  // what it receives (sender reports).
  void OnTick() {
    if (!announced_) {
      announced_ = true;  // the first tick of a connected transport
      host_.server().RequestKeyframesForPlaced(call_id_, pubkey_);
    }
    const auto now = std::chrono::steady_clock::now();
    host_.server().RetryLayerSwitches(call_id_, pubkey_, now);
    if (now - last_report_ < kReportEvery) return;
    const double elapsed = std::chrono::duration<double>(now - last_report_).count();
    last_report_ = now;
    std::string compound;
    std::vector<ReceptionReport> blocks;
    std::vector<std::uint32_t> ssrcs;
    std::uint64_t bytes = 0;
    for (auto& [ssrc, in] : inbound_) {
      blocks.push_back(in.stats.Report(ssrc));
      ssrcs.push_back(ssrc);
      bytes += std::exchange(in.bytes, 0);
    }
    if (!blocks.empty()) {
      compound += BuildReceiverReport(rtcp_ssrc_, blocks);
      const double measured = elapsed > 0 ? static_cast<double>(bytes) * 8 / elapsed : 0;
      const auto estimate = static_cast<std::uint64_t>(std::clamp(measured * 1.5, kMinEstimate, kMaxEstimate));
      compound += BuildRemb(rtcp_ssrc_, estimate, ssrcs);
    }
    std::vector<std::shared_ptr<Sink>> sinks;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subs_) {
        if (!s.mid.empty()) sinks.push_back(s.sink);
      }
    }
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t ntp_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count()) + 2208988800ull;
    const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(wall % std::chrono::seconds(1)).count();
    const std::uint64_t ntp = ntp_seconds << 32 | (static_cast<std::uint64_t>(frac) << 32) / 1000000000ull;
    for (const auto& sink : sinks) {
      const auto sent = sink->Stats();
      if (sent.packets == 0) continue;
      const double since = std::chrono::duration<double>(now - sent.last_at).count();
      const auto rtp_time = sent.last_timestamp + static_cast<std::uint32_t>(since * sent.clock_rate);
      compound += BuildSenderReport(sink->ssrc(), ntp, rtp_time, sent.packets, sent.octets);
    }
    if (compound.empty()) return;
    std::shared_ptr<Transport> t;
    {
      std::lock_guard lock(mu_);
      t = transport_;
    }
    if (t) t->SendRtcp({reinterpret_cast<const std::uint8_t*>(compound.data()), compound.size()});
  }

  void OnLost() {
    for (auto& [ssrc, layer] : layers_) {
      if (layer) host_.server().ExpireTrack(call_id_, layer);
    }
    layers_.clear();
    inbound_.clear();
  }

  ConferenceHost& host_;
  const std::string call_id_, pubkey_, ufrag_, pwd_;
  const std::uint64_t session_id_ = RandomSsrc();
  std::atomic<bool> has_remote_{false};
  mutable std::mutex mu_;  // after the session lock, never before it
  std::shared_ptr<Transport> transport_;
  std::string remote_fingerprint_;
  std::shared_ptr<const Offer> offer_;
  std::vector<Sub> subs_;
  std::vector<nlohmann::json> candidates_;
  struct Inbound {
    ReceptionStats stats;
    std::uint64_t bytes = 0;
  };
  // The port thread only.
  std::map<std::uint32_t, std::shared_ptr<PublishedTrack>> layers_;
  std::map<std::uint32_t, Inbound> inbound_;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
  const std::uint32_t rtcp_ssrc_ = RandomSsrc();
  bool announced_ = false;
};

}  // namespace

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

global::Result<std::unique_ptr<ConferenceHost>> ConferenceHost::Start(HostOptions opts, const clk::Clock& clock) {
  auto port = MediaPort::Open(opts.port, clock, opts.bind_address);
  if (!port.ok()) return port.error();
  return std::unique_ptr<ConferenceHost>(new ConferenceHost(std::move(opts), std::move(*port)));
}

std::unique_ptr<ConferenceHost> StartConferenceServer(const StartOptions& opts, const clk::Clock& clock) {
  HostOptions h{.port = opts.port, .bind_address = opts.bind_address};
  if (!opts.public_host.empty() && opts.public_ip) {
    h.candidate_ips = {*opts.public_ip};
  } else {
    if (opts.public_host.empty()) {
      Log().Warnf(
          "Calls SFU: no public hostname configured (ddns/letsencrypt unset) — SFU advertises LAN candidates only");
    } else {
      Log().Warnf("Calls SFU: %q unresolvable — SFU advertises LAN candidates only", opts.public_host);
    }
    h.candidate_ips = LocalAddresses();
  }
  auto host = ConferenceHost::Start(std::move(h), clock);
  if (!host.ok()) {
    Log().Errorf("Calls SFU: UDP mux on %d failed: %v — conference mode unavailable (restart required)", opts.port,
                 host.error().Text());
    return nullptr;
  }
  Log().Infof("Calls SFU: conference mode listening on udp:%d", (*host)->port());
  return std::move(*host);
}

ConferenceHost::ConferenceHost(HostOptions opts, std::unique_ptr<MediaPort> port)
    : opts_(std::move(opts)), port_(std::move(port)) {
  server_ = std::make_unique<ConferenceServer>(
      [this](const std::string& call_id, const std::string& pubkey) -> global::Result<std::shared_ptr<PeerLink>> {
        return std::shared_ptr<PeerLink>(std::make_shared<MediaLink>(*this, call_id, pubkey));
      });
}

ConferenceHost::~ConferenceHost() {
  port_->Stop();    // no packet reaches the forwarder from here on
  server_.reset();  // closes every connection
  port_.reset();
}

}  // namespace rtcmedia
