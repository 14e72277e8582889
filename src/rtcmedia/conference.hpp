#pragma once
// The selective forwarder of conference calls: one session per call, one
// peer per participant, one track group per published track with its
// simulcast layers, and for every subscriber of a group exactly one layer
// forwarded, chosen by the ladder "f", "h", "q", "" and the subscriber's
// own preference. A subscriber moved to another layer of a video group
// keeps receiving the old one until the new one's keyframe, which is asked
// for again while it is awaited (`RetryLayerSwitches`, each tick).
// Published layers can also be tapped as raw RTP over loopback UDP.
//
//   rtcmedia::ConferenceServer sfu(links);            // links: makes a peer's connection
//   sfu.SetRoomPolicy("call-1", false, "");
//   auto peer = sfu.EnsurePeer("call-1", pubkey, signal);
//   auto layer = sfu.PublishTrack("call-1", pubkey, remote);   // from the transport
//   layer->Forward(packet);                            // each packet, no lock
//
// Locks: `mu_` guards the session map only and is never held while a
// session's lock is taken; each session's lock guards that session's maps.
// Signals, keyframe requests and publish callbacks run after the session
// lock is released. The forwarding path reads copy-on-write sink and tap
// lists and takes no session lock.

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "global/error.hpp"
#include "rtcmedia/rtp.hpp"
#include "stunturn/message.hpp"

namespace rtcmedia {

/// Per publisher at most this many track groups in one session.
inline constexpr std::size_t kMaxGroupsPerPublisher = 8;
/// Per group at most this many layers.
inline constexpr std::size_t kMaxLayersPerGroup = 3;
/// Forwarding buffer per packet.
inline constexpr std::size_t kMaxPacket = 1500;
/// A subscriber's keyframe requests reach a layer's publisher at most this
/// often (from all its subscribers together).
inline constexpr std::chrono::milliseconds kSubscriberKeyframeGap{500};
/// A subscriber moved to another layer keeps receiving the old one until a
/// keyframe of the new one arrives; meanwhile that keyframe is asked again
/// this often...
inline constexpr std::chrono::milliseconds kSwitchKeyframeRetry{500};
/// ...up to this many requests in all, the first included. Then a new layer
/// that has sent since the move began is forwarded at once (the receiver's
/// own keyframe requests take over); the old layer keeps flowing while the
/// new one sends nothing, and gives way at the new one's keyframe, or
/// within kSwitchKeyframeRetry once it sends again without one.
inline constexpr int kMaxSwitchKeyframeRequests = 8;

/// A codec as negotiated for a track.
struct Codec {
  std::string mime_type;  // "video/VP8", "audio/opus", ...
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;
  std::vector<std::string> rtcp_fb;
};

/// One received layer as the transport learnt it.
struct RemoteTrack {
  std::string track_id;
  std::string stream_id;
  std::string rid;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  Codec codec;
};

/// What the broadcast needs of a published layer.
struct TrackInfo {
  std::string key;
  std::string publisher;
  std::string mime_type;
  std::uint8_t payload_type = 0;
  std::uint32_t clock_rate = 0;
  std::string fmtp_line;
  bool is_screen = false;
  friend bool operator==(const TrackInfo&, const TrackInfo&) = default;
};

/// One outgoing stream to one subscriber: every packet written is
/// re-stamped with the stream's SSRC and payload type and renumbered so a
/// change of source layer stays continuous, then handed to `out`. Until
/// its payload type is known (the receiver's offer placed the stream) it
/// writes nothing.
///
/// The stream takes the packets of one source SSRC (any, until one is
/// chosen). A source chosen to follow at a keyframe is "next": the current
/// source keeps flowing until a packet of the next one that starts a
/// keyframe is written; from that packet on the next source is the
/// current one and the old one's packets are dropped.
class Sink {
 public:
  using Output = std::function<void(std::span<std::uint8_t>)>;
  Sink(std::uint32_t ssrc, std::optional<std::uint8_t> payload_type, std::uint32_t clock_rate, Output out);
  /// `keyframe_start`: the packet is the first of a keyframe.
  void Write(std::span<const std::uint8_t> packet, bool keyframe_start = false);
  std::uint32_t ssrc() const { return ssrc_; }

  struct Sources {
    std::optional<std::uint32_t> current, next;
  };
  /// Makes `source` the current source at once, dropping any next one.
  void Feed(std::uint32_t source);
  /// Makes `source` the next source; when it is the current one already,
  /// drops the next one instead. Returns the sources as they are then: a
  /// keyframe of the previous next source may have switched it just before.
  Sources FollowAtKeyframe(std::uint32_t source);
  /// A source that restarted under another SSRC: `from`, current or next,
  /// becomes `to`.
  void Replace(std::uint32_t from, std::uint32_t to);
  Sources sources();
  /// The receiver's payload type; from then on packets flow.
  void set_payload_type(std::uint8_t pt) { payload_type_.store(pt); }
  bool placed() const { return payload_type_.load() != kUnplaced; }

  /// What the stream sent, for its sender reports.
  struct Sent {
    std::uint32_t packets = 0, octets = 0;
    std::uint32_t last_timestamp = 0;
    std::chrono::steady_clock::time_point last_at{};
    std::uint32_t clock_rate = 0;
  };
  Sent Stats();

 private:
  static constexpr int kUnplaced = -1;
  const std::uint32_t ssrc_;
  std::atomic<int> payload_type_;
  Output out_;
  std::mutex mu_;  // a switch can overlap the old layer's last packet
  StreamRewriter rewriter_;
  // Apart from `mu_`, which is held while a packet is written out: the
  // forwarder changes the sources under its session lock.
  std::mutex sources_mu_;
  Sources sources_;
  Sent sent_;
  std::array<std::uint8_t, kMaxPacket> buf_{};
};

/// A UDP socket connected to a loopback address that receives a layer's
/// packets unchanged.
class Tap {
 public:
  /// Refuses any destination that is not a loopback address.
  static global::Result<std::shared_ptr<Tap>> Open(const stunturn::Endpoint& to);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;
  void Send(std::span<const std::uint8_t> packet) const;
  const stunturn::Endpoint& to() const { return to_; }

 private:
  Tap(int fd, stunturn::Endpoint to) : fd_(fd), to_(to) {}
  int fd_;
  stunturn::Endpoint to_;
};

/// What the forwarder needs of one participant's connection; the media
/// port's transports implement it, tests use fakes.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  /// A new outgoing stream for the group `track_id` of `stream_id`.
  virtual global::Result<std::shared_ptr<Sink>> AddTrack(const std::string& track_id,
                                                         const std::string& stream_id, const Codec& codec) = 0;
  virtual void RemoveTrack(const std::shared_ptr<Sink>& sink) = 0;
  /// True once an offer of the participant was applied.
  virtual bool HasRemoteDescription() const = 0;
  /// Sends compound RTCP to the participant.
  virtual void WriteRtcp(std::string packet) = 0;
  /// The local ICE candidates of the last answer, each as the "candidate"
  /// member of a signalling message (candidate, sdpMid, sdpMLineIndex,
  /// usernameFragment).
  virtual std::vector<nlohmann::json> LocalCandidates() const { return {}; }
  /// True once media can flow to the participant.
  virtual bool Connected() const { return true; }
  /// Applies the participant's offer and gives the answer.
  virtual global::Result<std::string> Answer(const std::string& offer_sdp) = 0;
  virtual void Close() = 0;
};

/// Makes the connection of a new peer (call ID, pubkey).
using LinkFactory =
    std::function<global::Result<std::shared_ptr<PeerLink>>(const std::string&, const std::string&)>;
/// Sends one signalling message to a member.
using SignalFn = std::function<void(const nlohmann::json&)>;
/// Told about the first layer of each new group.
using PublishFn = std::function<void(const TrackInfo&)>;

/// One received layer.
class PublishedTrack {
 public:
  using Sinks = std::vector<std::shared_ptr<Sink>>;
  using Taps = std::vector<std::shared_ptr<Tap>>;

  PublishedTrack(TrackInfo info, std::string rid, std::uint32_t ssrc, std::weak_ptr<PeerLink> publisher_link);

  /// Writes the packet to every sink and, unchanged, to every tap.
  void Forward(std::span<const std::uint8_t> packet) const;
  /// True when a sink moving to this layer can wait for its keyframes (the
  /// codec's keyframes can be found in its packets).
  bool FindsKeyframes() const { return codec_ != VideoCodec::kOther; }

  void AddSink(const std::shared_ptr<Sink>& s);
  void RemoveSink(const std::shared_ptr<Sink>& s);
  void AddTap(const std::shared_ptr<Tap>& t);
  void RemoveTap(const std::shared_ptr<Tap>& t);
  std::shared_ptr<const Sinks> sinks() const { return sinks_.load(); }
  std::shared_ptr<const Taps> taps() const { return taps_.load(); }

  const TrackInfo& info() const { return info_; }
  const std::string& rid() const { return rid_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::shared_ptr<PeerLink> publisher_link() const { return link_.lock(); }
  /// Packets forwarded so far.
  std::uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }

 private:
  TrackInfo info_;
  std::string rid_;
  std::uint32_t ssrc_;
  std::weak_ptr<PeerLink> link_;
  VideoCodec codec_;
  mutable std::atomic<std::uint64_t> packets_{0};
  std::mutex write_mu_;  // writers of the lists; readers never take it
  std::atomic<std::shared_ptr<const Sinks>> sinks_;
  std::atomic<std::shared_ptr<const Taps>> taps_;
};

/// A tap as the broadcast holds it.
struct TapInput {
  TrackInfo info;
  std::shared_ptr<Tap> conn;
};

class ConferenceServer {
 public:
  explicit ConferenceServer(LinkFactory links);
  ~ConferenceServer();
  ConferenceServer(const ConferenceServer&) = delete;
  ConferenceServer& operator=(const ConferenceServer&) = delete;

  /// A stream call lets only `broadcaster` publish. Affects tracks that
  /// arrive afterwards.
  void SetRoomPolicy(const std::string& call_id, bool stream, const std::string& broadcaster);
  /// Records (or, with an empty stream ID, removes) the member's screen
  /// stream; affects tracks that arrive afterwards.
  void SetScreenStream(const std::string& call_id, const std::string& pubkey, const std::string& stream_id);
  void SetOnPublish(const std::string& call_id, PublishFn fn);

  /// The member's peer, made (and subscribed to every other member's
  /// groups) when missing.
  global::Error EnsurePeer(const std::string& call_id, const std::string& pubkey, SignalFn signal);

  /// Takes one received layer of `pubkey`; null when it is not forwarded
  /// (a viewer in a stream call, the group cap, no such peer).
  std::shared_ptr<PublishedTrack> PublishTrack(const std::string& call_id, const std::string& pubkey,
                                               const RemoteTrack& track);
  /// The layer's source ended.
  void ExpireTrack(const std::string& call_id, const std::shared_ptr<PublishedTrack>& layer);

  /// Preferences publisher → rid; "f", "h" and "q" set, anything else
  /// clears. Then every subscribed group with a preference moves to it.
  void SetLayerPrefs(const std::string& call_id, const std::string& pubkey,
                     const std::map<std::string, std::string>& prefs);

  /// One signalling message from a member: "" on success, else the code
  /// "conference_mode_unavailable".
  std::string HandleSignal(const std::string& call_id, const std::string& pubkey, const nlohmann::json& data,
                           SignalFn signal);

  /// Asks a keyframe for every stream of the member that its offer placed
  /// and its connection can carry, once per stream: the one asked at
  /// subscribing went nowhere while the stream was not placed. Called after
  /// each answer and when the connection comes up.
  void RequestKeyframesForPlaced(const std::string& call_id, const std::string& pubkey);

  /// The subscriber's decoder asked for a keyframe (PLI or FIR) of its
  /// stream `sink_ssrc`: the publisher of the layer feeding that stream is
  /// asked, at most once per layer within kSubscriberKeyframeGap. A
  /// subscriber that applied its answer after the keyframe asked at
  /// placing went by, or that lost one, decodes again only this way.
  void KeyframeWanted(const std::string& call_id, const std::string& subscriber, std::uint32_t sink_ssrc,
                      std::chrono::steady_clock::time_point now);

  /// The subscriber's periodic work (called every tick of its connection):
  /// its moves to another layer that still wait for that layer's keyframe
  /// ask for it again, every kSwitchKeyframeRetry and at most
  /// kMaxSwitchKeyframeRequests times, then give up waiting as that
  /// constant tells. The first call after a move only starts its clock.
  void RetryLayerSwitches(const std::string& call_id, const std::string& subscriber,
                          std::chrono::steady_clock::time_point now);

  void RemovePeer(const std::string& call_id, const std::string& pubkey);
  void EndSession(const std::string& call_id);

  std::vector<TrackInfo> TrackInfos(const std::string& call_id) const;
  bool AttachTap(const std::string& call_id, const std::string& published_key, const std::shared_ptr<Tap>& tap);
  void DetachTapsFor(const std::string& call_id, const std::vector<TapInput>& inputs);
  /// Asks the publisher of a tapped stream for a keyframe: a reader that
  /// starts in the middle of a stream (a broadcast's transcoder) decodes
  /// nothing before one.
  void RequestTapKeyframe(const std::string& call_id, const std::string& published_key);

  /// The rid chosen for `subscriber` from the group `group_key`; none
  /// when not subscribed. While the move to it waits for its keyframe the
  /// previous layer still flows.
  std::optional<std::string> SelectedLayer(const std::string& call_id, const std::string& subscriber,
                                           const std::string& group_key) const;
  /// The rid whose packets reach `subscriber` from the group now; none when
  /// not subscribed or when the layer it received has ended.
  std::optional<std::string> FlowingLayer(const std::string& call_id, const std::string& subscriber,
                                          const std::string& group_key) const;
  bool HasSession(const std::string& call_id) const;

  /// The layer a group forwards for `preferred`: it when present, else the
  /// first of "f", "h", "q", "", else the first rid that appeared; empty
  /// optional when the group has none.
  static std::optional<std::string> Best(const std::map<std::string, std::shared_ptr<PublishedTrack>>& members,
                                         const std::vector<std::string>& order, const std::string& preferred);

 private:
  struct Session;
  struct Peer;
  struct Group;
  struct After;

  std::shared_ptr<Session> Get(const std::string& call_id, bool create) const;
  bool SubscribeLocked(Session& s, Peer& p, Group& g, After& after);
  void SwitchLayerLocked(Session& s, Peer& p, Group& g, const std::string& rid, After& after);
  void RequestKeyframe(const Group& g, const PublishedTrack& layer, After& after);
  // Puts the subscriber's sink on exactly the layers it takes packets of
  // and forgets a wait its keyframe ended.
  static void SettleLocked(Peer& p, const Group& g);
  // The layer whose packets reach the subscriber's stream; null when none.
  static const PublishedTrack* FlowingLocked(const Peer& p, const Group& g);
  // The layer the subscriber chose; null when it chose none or that layer
  // ended.
  static const PublishedTrack* SelectedLocked(const Peer& p, const Group& g);
  // The layer a keyframe for the subscriber's stream is asked of: the one
  // flowing (while a move waits, the old one), else the one chosen.
  static const PublishedTrack* KeyframeSourceLocked(const Peer& p, const Group& g);

  LinkFactory links_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace rtcmedia
