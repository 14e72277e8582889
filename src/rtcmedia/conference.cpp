#include "rtcmedia/conference.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "rtcmedia/internal_log.hpp"

namespace rtcmedia {

using internal::Log;

namespace {
const char* const kLadder[] = {"f", "h", "q", ""};
const char* const kUnavailable = "conference_mode_unavailable";

bool IsLadderRid(const std::string& rid) { return rid == "f" || rid == "h" || rid == "q"; }

bool IsLoopback(const stunturn::Endpoint& e) {
  if (!e.v6) return (e.V4Address() >> 24) == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.ip == kV6Loopback;
}
}  // namespace

// ---- Sink ----

Sink::Sink(std::uint32_t ssrc, std::optional<std::uint8_t> payload_type, std::uint32_t clock_rate, Output out)
    : ssrc_(ssrc), payload_type_(payload_type ? *payload_type : kUnplaced), out_(std::move(out)), rewriter_(clock_rate) {
  sent_.clock_rate = clock_rate;
}

Sink::Sent Sink::Stats() {
  std::lock_guard lock(mu_);
  return sent_;
}

void Sink::Feed(std::uint32_t source) {
  std::lock_guard lock(sources_mu_);
  sources_ = {.current = source, .next = std::nullopt};
}

Sink::Sources Sink::FollowAtKeyframe(std::uint32_t source) {
  std::lock_guard lock(sources_mu_);
  if (sources_.current == source) {
    sources_.next.reset();
  } else {
    sources_.next = source;
  }
  return sources_;
}

void Sink::Replace(std::uint32_t from, std::uint32_t to) {
  std::lock_guard lock(sources_mu_);
  if (sources_.current == from) sources_.current = to;
  if (sources_.next == from) sources_.next = to;
}

Sink::Sources Sink::sources() {
  std::lock_guard lock(sources_mu_);
  return sources_;
}

void Sink::Write(std::span<const std::uint8_t> packet, bool keyframe_start) {
  const int pt = payload_type_.load(std::memory_order_relaxed);
  if (pt == kUnplaced || packet.size() > buf_.size()) return;
  auto h = ParseRtp(packet);
  if (!h) return;
  {
    std::lock_guard sources(sources_mu_);
    if (sources_.next && h->ssrc == *sources_.next) {
      // The next source's packets wait for its keyframe: before it the
      // receiver could decode nothing of them.
      if (!keyframe_start) return;
      sources_.current = std::exchange(sources_.next, std::nullopt);
    } else if (sources_.current && h->ssrc != *sources_.current) {
      return;
    }
  }
  std::lock_guard lock(mu_);
  auto out = rewriter_.Map(h->ssrc, h->seq, h->timestamp);
  if (!out) return;
  // The header extensions are the publisher's (its mid, its rid, its ids):
  // the receiver routes by SSRC, so they are left out.
  std::size_t len = packet.size();
  if (h->ext_offset != 0) {
    const std::size_t fixed = h->ext_offset - 4;
    std::memcpy(buf_.data(), packet.data(), fixed);
    std::memcpy(buf_.data() + fixed, packet.data() + h->header_size, packet.size() - h->header_size);
    buf_[0] &= static_cast<std::uint8_t>(~0x10);
    len = fixed + packet.size() - h->header_size;
  } else {
    std::memcpy(buf_.data(), packet.data(), len);
  }
  std::span<std::uint8_t> pkt(buf_.data(), len);
  StampRtp(pkt, static_cast<std::uint8_t>(pt), out->seq, out->timestamp, ssrc_);
  ++sent_.packets;
  sent_.octets += static_cast<std::uint32_t>(packet.size() - h->header_size);
  sent_.last_timestamp = out->timestamp;
  sent_.last_at = std::chrono::steady_clock::now();
  if (out_) out_(pkt);
}

// ---- Tap ----

global::Result<std::shared_ptr<Tap>> Tap::Open(const stunturn::Endpoint& to) {
  if (!IsLoopback(to) || to.port == 0) {
    return global::Error::New("tap destination " + to.Text() + " is not a loopback address");
  }
  int fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return global::Error::New(std::string("tap socket: ") + std::strerror(errno));
  sockaddr_storage ss{};
  unsigned len = to.ToSockaddr(ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return global::Error::New(std::string("tap connect: ") + std::strerror(e));
  }
  return std::shared_ptr<Tap>(new Tap(fd, to));
}

Tap::~Tap() { ::close(fd_); }

void Tap::Send(std::span<const std::uint8_t> packet) const {
  (void)::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
}

// ---- PublishedTrack ----

PublishedTrack::PublishedTrack(TrackInfo info, std::string rid, std::uint32_t ssrc,
                               std::weak_ptr<PeerLink> publisher_link)
    : info_(std::move(info)),
      rid_(std::move(rid)),
      ssrc_(ssrc),
      link_(std::move(publisher_link)),
      codec_(VideoCodecOf(info_.mime_type)),
      sinks_(std::make_shared<const Sinks>()),
      taps_(std::make_shared<const Taps>()) {}

void PublishedTrack::Forward(std::span<const std::uint8_t> packet) const {
  if (packet.size() > kMaxPacket) return;
  packets_.fetch_add(1, std::memory_order_relaxed);
  const auto sinks = sinks_.load(std::memory_order_acquire);
  if (!sinks->empty()) {
    bool keyframe_start = false;
    if (codec_ != VideoCodec::kOther) {
      if (auto h = ParseRtp(packet)) keyframe_start = StartsKeyframe(codec_, RtpPayload(packet, *h));
    }
    for (const auto& s : *sinks) s->Write(packet, keyframe_start);
  }
  const auto taps = taps_.load(std::memory_order_acquire);
  for (const auto& t : *taps) t->Send(packet);
}

namespace {
template <class T>
void AddTo(std::mutex& mu, std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<T>>>>& list,
           const std::shared_ptr<T>& v) {
  std::lock_guard lock(mu);
  auto cur = list.load();
  if (std::find(cur->begin(), cur->end(), v) != cur->end()) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<T>>>(*cur);
  next->push_back(v);
  list.store(std::move(next), std::memory_order_release);
}
template <class T>
void RemoveFrom(std::mutex& mu, std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<T>>>>& list,
                const std::shared_ptr<T>& v) {
  std::lock_guard lock(mu);
  auto cur = list.load();
  if (std::find(cur->begin(), cur->end(), v) == cur->end()) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<T>>>();
  for (const auto& x : *cur) {
    if (x != v) next->push_back(x);
  }
  list.store(std::move(next), std::memory_order_release);
}
}  // namespace

void PublishedTrack::AddSink(const std::shared_ptr<Sink>& s) { AddTo(write_mu_, sinks_, s); }
void PublishedTrack::RemoveSink(const std::shared_ptr<Sink>& s) { RemoveFrom(write_mu_, sinks_, s); }
void PublishedTrack::AddTap(const std::shared_ptr<Tap>& t) { AddTo(write_mu_, taps_, t); }
void PublishedTrack::RemoveTap(const std::shared_ptr<Tap>& t) { RemoveFrom(write_mu_, taps_, t); }

// ---- sessions ----

struct ConferenceServer::Peer {
  std::string pubkey;
  std::shared_ptr<PeerLink> link;
  SignalFn signal;
  std::map<std::string, std::shared_ptr<Sink>> sinks;  // group key → outgoing stream
  std::map<std::string, std::string> selected;         // group key → rid chosen
  std::map<std::string, std::string> prefs;            // publisher → preferred rid
  std::set<std::string> keyframed;                     // group keys asked for a keyframe once placed
  // A move to the selected layer that waits for its keyframe, the sink
  // taking the previous layer meanwhile.
  struct Wait {
    int asks = 1;  // keyframe requests so far
    std::optional<std::chrono::steady_clock::time_point> asked_at;  // set by the first tick
    std::uint64_t packets = 0;  // the layer's packets when the move began
  };
  std::map<std::string, Wait> waits;  // group key → its move
};

struct ConferenceServer::Group {
  std::string key, publisher, track_id, stream_id;
  Codec codec;
  bool is_screen = false;
  std::map<std::string, std::shared_ptr<PublishedTrack>> members;  // rid → layer
  std::vector<std::string> order;
  std::weak_ptr<PeerLink> publisher_link;
  std::map<std::string, std::chrono::steady_clock::time_point> asked;  // rid → last keyframe a subscriber asked

  std::optional<std::string> BestLocked(const std::string& preferred) const {
    return Best(members, order, preferred);
  }
};

struct ConferenceServer::Session {
  std::mutex mu;
  std::string call_id;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::map<std::string, std::shared_ptr<Group>> groups;
  std::map<std::string, std::shared_ptr<PublishedTrack>> published;
  bool stream = false;
  std::string broadcaster;
  std::map<std::string, std::string> screen_streams;
  PublishFn on_publish;
};

// Work that runs once the session lock is released.
struct ConferenceServer::After {
  std::vector<std::pair<std::shared_ptr<PeerLink>, std::string>> rtcp;
  std::vector<SignalFn> renegotiate;
  std::vector<std::shared_ptr<PeerLink>> close;
  std::function<void()> publish;

  void Run() {
    for (auto& [link, pkt] : rtcp) link->WriteRtcp(std::move(pkt));
    for (auto& sig : renegotiate) {
      if (sig) sig(nlohmann::json{{"type", "renegotiate"}});
    }
    for (auto& link : close) link->Close();
    if (publish) publish();
  }
};

ConferenceServer::ConferenceServer(LinkFactory links) : links_(std::move(links)) {}

ConferenceServer::~ConferenceServer() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) EndSession(id);
}

std::optional<std::string> ConferenceServer::Best(
    const std::map<std::string, std::shared_ptr<PublishedTrack>>& members, const std::vector<std::string>& order,
    const std::string& preferred) {
  if (!preferred.empty() && members.contains(preferred)) return preferred;
  for (const char* rid : kLadder) {
    if (members.contains(rid)) return std::string(rid);
  }
  for (const auto& rid : order) {
    if (members.contains(rid)) return rid;
  }
  return std::nullopt;
}

std::shared_ptr<ConferenceServer::Session> ConferenceServer::Get(const std::string& call_id, bool create) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(call_id);
  if (it != sessions_.end()) return it->second;
  if (!create) return nullptr;
  auto s = std::make_shared<Session>();
  s->call_id = call_id;
  sessions_.emplace(call_id, s);
  return s;
}

bool ConferenceServer::HasSession(const std::string& call_id) const { return Get(call_id, false) != nullptr; }

void ConferenceServer::SetRoomPolicy(const std::string& call_id, bool stream, const std::string& broadcaster) {
  auto s = Get(call_id, true);
  std::lock_guard lock(s->mu);
  s->stream = stream;
  s->broadcaster = broadcaster;
}

void ConferenceServer::SetScreenStream(const std::string& call_id, const std::string& pubkey,
                                       const std::string& stream_id) {
  auto s = Get(call_id, true);
  std::lock_guard lock(s->mu);
  if (stream_id.empty()) {
    s->screen_streams.erase(pubkey);
  } else {
    s->screen_streams[pubkey] = stream_id;
  }
}

void ConferenceServer::SetOnPublish(const std::string& call_id, PublishFn fn) {
  auto s = Get(call_id, static_cast<bool>(fn));
  if (!s) return;
  std::lock_guard lock(s->mu);
  s->on_publish = std::move(fn);
}

void ConferenceServer::RequestKeyframe(const Group& g, const PublishedTrack& layer, After& after) {
  auto link = layer.publisher_link();
  if (!link) link = g.publisher_link.lock();
  if (!link) return;
  after.rtcp.emplace_back(std::move(link), BuildPli(0, layer.ssrc()));
}

bool ConferenceServer::SubscribeLocked(Session& s, Peer& p, Group& g, After& after) {
  (void)s;
  if (p.sinks.contains(g.key)) return false;
  auto pref = p.prefs.find(g.publisher);
  auto rid = g.BestLocked(pref == p.prefs.end() ? std::string() : pref->second);
  if (!rid) return false;
  auto sink = p.link->AddTrack(g.track_id, g.stream_id, g.codec);
  if (!sink.ok()) {
    Log().Errorf("Calls SFU: subscribe %s to %s failed: %v", p.pubkey, g.key, sink.error().Text());
    return false;
  }
  p.sinks[g.key] = *sink;
  p.selected[g.key] = *rid;
  auto& layer = g.members.at(*rid);
  (*sink)->Feed(layer->ssrc());
  layer->AddSink(*sink);
  RequestKeyframe(g, *layer, after);
  return true;
}

void ConferenceServer::SettleLocked(Peer& p, const Group& g) {
  auto sink_it = p.sinks.find(g.key);
  if (sink_it == p.sinks.end()) return;
  const auto& sink = sink_it->second;
  const auto src = sink->sources();
  if (!src.next) p.waits.erase(g.key);
  for (const auto& [rid, layer] : g.members) {
    if (src.current == layer->ssrc() || src.next == layer->ssrc()) {
      layer->AddSink(sink);
    } else {
      layer->RemoveSink(sink);
    }
  }
}

const PublishedTrack* ConferenceServer::FlowingLocked(const Peer& p, const Group& g) {
  auto sink_it = p.sinks.find(g.key);
  if (sink_it == p.sinks.end()) return nullptr;
  const auto current = sink_it->second->sources().current;
  for (const auto& [rid, layer] : g.members) {
    if (current == layer->ssrc()) return layer.get();
  }
  return nullptr;
}

const PublishedTrack* ConferenceServer::SelectedLocked(const Peer& p, const Group& g) {
  auto sel = p.selected.find(g.key);
  if (sel == p.selected.end()) return nullptr;
  auto layer = g.members.find(sel->second);
  return layer == g.members.end() ? nullptr : layer->second.get();
}

const PublishedTrack* ConferenceServer::KeyframeSourceLocked(const Peer& p, const Group& g) {
  if (const PublishedTrack* flowing = FlowingLocked(p, g)) return flowing;
  return SelectedLocked(p, g);
}

void ConferenceServer::SwitchLayerLocked(Session& s, Peer& p, Group& g, const std::string& rid, After& after) {
  (void)s;
  auto sink_it = p.sinks.find(g.key);
  if (sink_it == p.sinks.end()) return;
  auto target = g.members.find(rid);
  if (target == g.members.end()) return;
  SettleLocked(p, g);
  auto& selected = p.selected[g.key];
  if (selected == rid) return;
  selected = rid;
  const auto& sink = sink_it->second;
  const auto& layer = target->second;
  bool ask = true;
  if (!sink->placed() || !layer->FindsKeyframes()) {
    // Nothing reaches the receiver yet, or its keyframes cannot be told:
    // it takes the new layer at once.
    sink->Feed(layer->ssrc());
    p.waits.erase(g.key);
  } else if (sink->FollowAtKeyframe(layer->ssrc()).next) {
    // The old layer flows until the new one's keyframe: the receiver could
    // decode none of the new one's frames before it.
    p.waits[g.key] = Peer::Wait{.asks = 1, .asked_at = std::nullopt, .packets = layer->packets()};
  } else {
    p.waits.erase(g.key);  // back to the layer still flowing
    ask = false;
  }
  SettleLocked(p, g);
  if (ask) RequestKeyframe(g, *layer, after);
}

global::Error ConferenceServer::EnsurePeer(const std::string& call_id, const std::string& pubkey,
                                           SignalFn signal) {
  auto s = Get(call_id, true);
  After after;
  {
    std::lock_guard lock(s->mu);
    if (s->peers.contains(pubkey)) return {};
    auto link = links_ ? links_(call_id, pubkey) : global::Result<std::shared_ptr<PeerLink>>(
                                                       global::Error::New("no media transport"));
    if (!link.ok()) return link.error();
    auto p = std::make_shared<Peer>();
    p->pubkey = pubkey;
    p->link = *link;
    p->signal = std::move(signal);
    s->peers.emplace(pubkey, p);
    for (auto& [key, g] : s->groups) {
      if (g->publisher != pubkey) SubscribeLocked(*s, *p, *g, after);
    }
  }
  after.Run();
  return {};
}

std::shared_ptr<PublishedTrack> ConferenceServer::PublishTrack(const std::string& call_id,
                                                               const std::string& pubkey,
                                                               const RemoteTrack& track) {
  auto s = Get(call_id, false);
  if (!s) return nullptr;
  After after;
  std::shared_ptr<PublishedTrack> layer;
  {
    std::lock_guard lock(s->mu);
    auto self = s->peers.find(pubkey);
    if (self == s->peers.end()) return nullptr;
    if (s->stream && pubkey != s->broadcaster) {
      Log().Infof("Calls SFU: dropping viewer track from %s in stream call %s", pubkey, call_id);
      return nullptr;
    }
    const std::string group_key = pubkey + "|" + track.track_id;
    auto git = s->groups.find(group_key);
    const bool existed = git != s->groups.end();
    std::shared_ptr<Group> g;
    if (existed) {
      g = git->second;
      if (!g->members.contains(track.rid) && g->members.size() >= kMaxLayersPerGroup) {
        Log().Infof("Calls SFU: dropping layer %q of track %s from %s in call %s — per-track layer cap (%d) reached",
                    track.rid, track.track_id, pubkey, call_id, kMaxLayersPerGroup);
        return nullptr;
      }
    } else {
      std::size_t own = 0;
      for (const auto& [k, other] : s->groups) own += other->publisher == pubkey ? 1 : 0;
      if (own >= kMaxGroupsPerPublisher) {
        Log().Infof("Calls SFU: dropping track %s from %s in call %s — per-peer track cap (%d) reached",
                    track.track_id, pubkey, call_id, kMaxGroupsPerPublisher);
        return nullptr;
      }
      g = std::make_shared<Group>();
      g->key = group_key;
      g->publisher = pubkey;
      g->track_id = track.track_id;
      auto screen = s->screen_streams.find(pubkey);
      g->is_screen = screen != s->screen_streams.end() && screen->second == track.stream_id;
      g->stream_id = g->is_screen ? track.stream_id : pubkey;
      g->codec = track.codec;
      g->publisher_link = self->second->link;
      s->groups.emplace(group_key, g);
    }
    TrackInfo info{.key = track.rid.empty() ? group_key : group_key + "|" + track.rid,
                   .publisher = pubkey,
                   .mime_type = track.codec.mime_type,
                   .payload_type = track.payload_type,
                   .clock_rate = track.codec.clock_rate,
                   .fmtp_line = track.codec.fmtp,
                   .is_screen = g->is_screen};
    layer = std::make_shared<PublishedTrack>(info, track.rid, track.ssrc, self->second->link);
    if (std::find(g->order.begin(), g->order.end(), track.rid) == g->order.end()) g->order.push_back(track.rid);
    if (auto old = g->members.find(track.rid); old != g->members.end()) {
      // A replaced layer hands its subscribers to the new one.
      for (const auto& sink : *old->second->sinks()) {
        sink->Replace(old->second->ssrc(), layer->ssrc());
        layer->AddSink(sink);
      }
    }
    g->members[track.rid] = layer;
    s->published[info.key] = layer;

    for (auto& [key, p] : s->peers) {
      if (key == pubkey) continue;
      if (p->sinks.contains(group_key)) {
        auto pref = p->prefs.find(pubkey);
        auto best = g->BestLocked(pref == p->prefs.end() ? std::string() : pref->second);
        if (best && *best != p->selected[group_key]) SwitchLayerLocked(*s, *p, *g, *best, after);
      } else if (SubscribeLocked(*s, *p, *g, after) && p->link->HasRemoteDescription()) {
        after.renegotiate.push_back(p->signal);
      }
    }
    if (!existed && s->on_publish) {
      after.publish = [fn = s->on_publish, info] { fn(info); };
    }
  }
  after.Run();
  return layer;
}

void ConferenceServer::ExpireTrack(const std::string& call_id, const std::shared_ptr<PublishedTrack>& layer) {
  auto s = Get(call_id, false);
  if (!s || !layer) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->published.find(layer->info().key);
    if (pit == s->published.end() || pit->second != layer) return;
    s->published.erase(pit);
    // The published key is the group key, then "|" and the rid when there is one.
    const std::string& pkey = layer->info().key;
    const std::string group_key =
        layer->rid().empty() ? pkey : pkey.substr(0, pkey.size() - layer->rid().size() - 1);
    auto git = s->groups.find(group_key);
    if (git == s->groups.end()) return;
    auto g = git->second;
    g->members.erase(layer->rid());
    for (auto& [key, p] : s->peers) {
      auto sink = p->sinks.find(group_key);
      if (sink == p->sinks.end()) continue;
      layer->RemoveSink(sink->second);
      auto sel = p->selected.find(group_key);
      // A subscriber whose old layer ended while it waits for the new one's
      // keyframe keeps waiting; one whose chosen layer ended chooses again,
      // and the layer it still receives may be that choice.
      if (sel == p->selected.end() || sel->second != layer->rid()) continue;
      auto pref = p->prefs.find(g->publisher);
      auto best = g->BestLocked(pref == p->prefs.end() ? std::string() : pref->second);
      if (!best) continue;
      SwitchLayerLocked(*s, *p, *g, *best, after);
    }
    if (g->members.empty()) s->groups.erase(git);
  }
  after.Run();
}

void ConferenceServer::SetLayerPrefs(const std::string& call_id, const std::string& pubkey,
                                     const std::map<std::string, std::string>& prefs) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->peers.find(pubkey);
    if (pit == s->peers.end()) return;
    auto& p = *pit->second;
    for (const auto& [publisher, rid] : prefs) {
      if (IsLadderRid(rid)) {
        p.prefs[publisher] = rid;
      } else {
        p.prefs.erase(publisher);
      }
    }
    for (const auto& [group_key, sink] : p.sinks) {
      auto git = s->groups.find(group_key);
      if (git == s->groups.end()) continue;
      auto pref = p.prefs.find(git->second->publisher);
      if (pref == p.prefs.end()) continue;
      if (auto best = git->second->BestLocked(pref->second)) SwitchLayerLocked(*s, p, *git->second, *best, after);
    }
  }
  after.Run();
}

std::string ConferenceServer::HandleSignal(const std::string& call_id, const std::string& pubkey,
                                           const nlohmann::json& data, SignalFn signal) {
  if (!data.is_object()) return kUnavailable;
  if (auto err = EnsurePeer(call_id, pubkey, signal)) {
    Log().Errorf("Calls SFU: peer %s creation failed: %v", pubkey, err.Text());
    return kUnavailable;
  }
  const std::string type = data.contains("type") && data["type"].is_string() ? data["type"].get<std::string>() : "";
  if (type == "layer") {
    std::map<std::string, std::string> prefs;
    if (auto it = data.find("layers"); it != data.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto pub = e.find("publisher");
        if (pub == e.end() || !pub->is_string() || pub->get<std::string>().empty()) continue;
        auto rid = e.find("rid");
        prefs[pub->get<std::string>()] = rid != e.end() && rid->is_string() ? rid->get<std::string>() : "";
      }
    }
    SetLayerPrefs(call_id, pubkey, prefs);
    return "";
  }
  if (type == "offer") {
    auto sdp = data.find("sdp");
    if (sdp == data.end() || !sdp->is_object() || !sdp->contains("sdp") || !(*sdp)["sdp"].is_string()) {
      return kUnavailable;
    }
    std::shared_ptr<PeerLink> link;
    if (auto s = Get(call_id, false)) {
      std::lock_guard lock(s->mu);
      if (auto p = s->peers.find(pubkey); p != s->peers.end()) link = p->second->link;
    }
    if (!link) return kUnavailable;
    auto answer = link->Answer((*sdp)["sdp"].get<std::string>());
    if (!answer.ok()) {
      Log().Errorf("Calls SFU: answer for %s failed: %v", pubkey, answer.error().Text());
      return kUnavailable;
    }
    if (signal) {
      signal(nlohmann::json{{"type", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", *answer}}}});
      for (auto& c : link->LocalCandidates()) signal(nlohmann::json{{"type", "candidate"}, {"candidate", std::move(c)}});
    }
    RequestKeyframesForPlaced(call_id, pubkey);
    return "";
  }
  if (type == "candidate") {
    // An ICE-lite server learns its peers' addresses from their checks.
    return "";
  }
  return kUnavailable;
}

void ConferenceServer::RequestKeyframesForPlaced(const std::string& call_id, const std::string& pubkey) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->peers.find(pubkey);
    if (pit == s->peers.end() || !pit->second->link->Connected()) return;
    auto& p = *pit->second;
    for (const auto& [group_key, sink] : p.sinks) {
      if (!sink->placed() || p.keyframed.contains(group_key)) continue;
      p.keyframed.insert(group_key);
      auto g = s->groups.find(group_key);
      if (g == s->groups.end() || !p.selected.contains(group_key)) continue;
      SettleLocked(p, *g->second);
      if (const PublishedTrack* layer = KeyframeSourceLocked(p, *g->second)) RequestKeyframe(*g->second, *layer, after);
    }
  }
  after.Run();
}

void ConferenceServer::KeyframeWanted(const std::string& call_id, const std::string& subscriber,
                                      std::uint32_t sink_ssrc, std::chrono::steady_clock::time_point now) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->peers.find(subscriber);
    if (pit == s->peers.end()) return;
    auto& p = *pit->second;
    for (const auto& [group_key, sink] : p.sinks) {
      if (sink->ssrc() != sink_ssrc) continue;
      auto g = s->groups.find(group_key);
      if (g == s->groups.end()) return;
      SettleLocked(p, *g->second);
      // The decoder lost what it receives: while a move waits, the old layer.
      const PublishedTrack* layer = KeyframeSourceLocked(p, *g->second);
      if (layer == nullptr) return;
      auto [last, fresh] = g->second->asked.try_emplace(layer->rid(), now);
      if (!fresh) {
        if (now - last->second < kSubscriberKeyframeGap && now >= last->second) return;
        last->second = now;
      }
      RequestKeyframe(*g->second, *layer, after);
      break;
    }
  }
  after.Run();
}

void ConferenceServer::RetryLayerSwitches(const std::string& call_id, const std::string& subscriber,
                                          std::chrono::steady_clock::time_point now) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->peers.find(subscriber);
    if (pit == s->peers.end()) return;
    auto& p = *pit->second;
    std::vector<std::string> keys;
    for (const auto& [group_key, wait] : p.waits) keys.push_back(group_key);
    for (const auto& group_key : keys) {
      auto g = s->groups.find(group_key);
      auto sink = p.sinks.find(group_key);
      if (g == s->groups.end() || sink == p.sinks.end()) {
        p.waits.erase(group_key);
        continue;
      }
      SettleLocked(p, *g->second);  // a keyframe may have ended the wait
      auto w = p.waits.find(group_key);
      if (w == p.waits.end()) continue;
      auto& wait = w->second;
      const PublishedTrack* target = SelectedLocked(p, *g->second);
      if (target == nullptr) continue;
      if (!wait.asked_at) {
        wait.asked_at = now;
        continue;
      }
      if (now - *wait.asked_at < kSwitchKeyframeRetry && now >= *wait.asked_at) continue;
      wait.asked_at = now;
      if (wait.asks < kMaxSwitchKeyframeRequests) {
        ++wait.asks;
        RequestKeyframe(*g->second, *target, after);
      } else if (target->packets() != wait.packets) {
        // No keyframe came of a layer that is sending: forwarded at once,
        // the receiver's decoder asks for what it misses.
        Log().Infof("Calls SFU: no keyframe of layer %q of %s for %s after %d requests; switching without one",
                    target->rid(), group_key, subscriber, wait.asks);
        sink->second->Feed(target->ssrc());
        SettleLocked(p, *g->second);
      }
    }
  }
  after.Run();
}

void ConferenceServer::RemovePeer(const std::string& call_id, const std::string& pubkey) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto pit = s->peers.find(pubkey);
    if (pit == s->peers.end()) return;
    auto peer = pit->second;
    s->peers.erase(pit);
    after.close.push_back(peer->link);
    for (const auto& [group_key, sink] : peer->sinks) {
      if (auto g = s->groups.find(group_key); g != s->groups.end()) {
        for (auto& [rid, layer] : g->second->members) layer->RemoveSink(sink);
      }
    }
    s->screen_streams.erase(pubkey);
    for (auto git = s->groups.begin(); git != s->groups.end();) {
      if (git->second->publisher != pubkey) {
        ++git;
        continue;
      }
      for (const auto& [rid, layer] : git->second->members) s->published.erase(layer->info().key);
      for (auto& [key, p] : s->peers) {
        auto sink = p->sinks.find(git->first);
        if (sink == p->sinks.end()) continue;
        p->link->RemoveTrack(sink->second);
        p->sinks.erase(sink);
        p->selected.erase(git->first);
        p->keyframed.erase(git->first);
        p->waits.erase(git->first);
        if (p->link->HasRemoteDescription()) after.renegotiate.push_back(p->signal);
      }
      git = s->groups.erase(git);
    }
  }
  after.Run();
}

void ConferenceServer::EndSession(const std::string& call_id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(call_id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  After after;
  {
    std::lock_guard lock(s->mu);
    for (auto& [k, p] : s->peers) after.close.push_back(p->link);
    for (auto& [k, layer] : s->published) {
      for (const auto& sink : *layer->sinks()) layer->RemoveSink(sink);
      for (const auto& tap : *layer->taps()) layer->RemoveTap(tap);
    }
    s->peers.clear();
    s->groups.clear();
    s->published.clear();
  }
  after.Run();
}

std::vector<TrackInfo> ConferenceServer::TrackInfos(const std::string& call_id) const {
  std::vector<TrackInfo> out;
  auto s = Get(call_id, false);
  if (!s) return out;
  std::lock_guard lock(s->mu);
  for (const auto& [key, g] : s->groups) {
    if (auto rid = g->BestLocked("")) out.push_back(g->members.at(*rid)->info());
  }
  return out;
}

bool ConferenceServer::AttachTap(const std::string& call_id, const std::string& published_key,
                                 const std::shared_ptr<Tap>& tap) {
  auto s = Get(call_id, false);
  if (!s || !tap) return false;
  std::lock_guard lock(s->mu);
  auto it = s->published.find(published_key);
  if (it == s->published.end()) return false;
  it->second->AddTap(tap);
  return true;
}

void ConferenceServer::DetachTapsFor(const std::string& call_id, const std::vector<TapInput>& inputs) {
  auto s = Get(call_id, false);
  if (!s) return;
  std::lock_guard lock(s->mu);
  for (const auto& in : inputs) {
    if (!in.conn) continue;
    if (auto it = s->published.find(in.info.key); it != s->published.end()) it->second->RemoveTap(in.conn);
  }
}

void ConferenceServer::RequestTapKeyframe(const std::string& call_id, const std::string& published_key) {
  auto s = Get(call_id, false);
  if (!s) return;
  After after;
  {
    std::lock_guard lock(s->mu);
    auto layer = s->published.find(published_key);
    if (layer == s->published.end()) return;
    for (const auto& [key, g] : s->groups) {
      for (const auto& [rid, member] : g->members) {
        if (member == layer->second) RequestKeyframe(*g, *member, after);
      }
    }
  }
  after.Run();
}

std::optional<std::string> ConferenceServer::SelectedLayer(const std::string& call_id, const std::string& subscriber,
                                                           const std::string& group_key) const {
  auto s = Get(call_id, false);
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  auto p = s->peers.find(subscriber);
  if (p == s->peers.end()) return std::nullopt;
  auto sel = p->second->selected.find(group_key);
  if (sel == p->second->selected.end()) return std::nullopt;
  return sel->second;
}

std::optional<std::string> ConferenceServer::FlowingLayer(const std::string& call_id, const std::string& subscriber,
                                                          const std::string& group_key) const {
  auto s = Get(call_id, false);
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  auto p = s->peers.find(subscriber);
  auto g = s->groups.find(group_key);
  if (p == s->peers.end() || g == s->groups.end()) return std::nullopt;
  if (const PublishedTrack* layer = FlowingLocked(*p->second, *g->second)) return layer->rid();
  return std::nullopt;
}

}  // namespace rtcmedia
