#include "rtcmedia/conference.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "global/logging.hpp"

namespace rtcmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Rtp(std::uint16_t seq, std::uint32_t ssrc) {
  return {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 0,
          static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc), 0xAB};
}

// A VP8 packet ending in `tag`, so that the receiver's copy tells which one
// it was: `key` makes it the first packet of a key frame (S set for
// partition 0, the frame tag's P bit clear), else it is a later part of
// some frame.
Bytes Vp8(std::uint16_t seq, std::uint32_t ssrc, bool key, std::uint8_t tag) {
  Bytes b = Rtp(seq, ssrc);
  b.back() = key ? 0x10 : 0x00;
  b.push_back(key ? 0x00 : 0x01);
  b.push_back(tag);
  return b;
}

// A connection that records what the forwarder does with it.
struct FakeLink : PeerLink {
  std::string pubkey;
  std::mutex mu;
  std::vector<std::string> tracks;            // "trackID/streamID" added
  std::vector<std::shared_ptr<Sink>> sinks;   // live outgoing streams
  std::vector<std::uint32_t> received_ssrcs;  // out SSRC of every packet sent to this peer
  std::vector<std::uint8_t> received_tags;    // the last byte of each
  std::vector<std::uint32_t> plis;            // media SSRC of every PLI this publisher got
  bool remote = false;
  bool closed = false;
  bool fail_add = false;
  bool unplaced = false;  // new streams wait for the receiver's offer
  std::uint32_t next_ssrc = 1000;

  global::Result<std::shared_ptr<Sink>> AddTrack(const std::string& track_id, const std::string& stream_id,
                                                 const Codec& codec) override {
    std::lock_guard lock(mu);
    if (fail_add) return global::Error::New("no transceiver");
    tracks.push_back(track_id + "/" + stream_id);
    const std::uint32_t ssrc = next_ssrc++;
    auto s = std::make_shared<Sink>(ssrc, unplaced ? std::nullopt : std::optional<std::uint8_t>(100),
                                    codec.clock_rate, [this](std::span<std::uint8_t> p) {
      std::lock_guard l(mu);
      received_ssrcs.push_back(ParseRtp(p)->ssrc);
      received_tags.push_back(p.back());
    });
    sinks.push_back(s);
    return s;
  }
  void RemoveTrack(const std::shared_ptr<Sink>& s) override {
    std::lock_guard lock(mu);
    std::erase(sinks, s);
  }
  bool HasRemoteDescription() const override { return remote; }
  void WriteRtcp(std::string packet) override {
    auto fb = ParseFeedback({reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()});
    std::lock_guard lock(mu);
    for (const auto& f : *fb) {
      if (f.kind == RtcpFeedback::kPli) plis.push_back(f.media_ssrc);
    }
  }
  global::Result<std::string> Answer(const std::string& offer) override {
    if (offer == "bad") return global::Error::New("unparsable offer");
    remote = true;
    return "answer-to:" + offer;
  }
  void Close() override { closed = true; }
};

struct RtcMediaConference : ::testing::Test {
  std::map<std::string, std::shared_ptr<FakeLink>> links;
  std::map<std::string, std::vector<nlohmann::json>> signals;
  std::mutex sig_mu;
  ConferenceServer sfu{[this](const std::string&, const std::string& pk) -> global::Result<std::shared_ptr<PeerLink>> {
    auto l = std::make_shared<FakeLink>();
    l->pubkey = pk;
    links[pk] = l;
    return std::shared_ptr<PeerLink>(l);
  }};

  SignalFn SignalTo(const std::string& pk) {
    return [this, pk](const nlohmann::json& j) {
      std::lock_guard lock(sig_mu);
      signals[pk].push_back(j);
    };
  }
  void Join(const std::string& pk, bool connected = true) {
    ASSERT_FALSE(sfu.EnsurePeer("c", pk, SignalTo(pk)));
    links[pk]->remote = connected;
  }
  std::shared_ptr<PublishedTrack> Publish(const std::string& pk, const std::string& track, const std::string& rid,
                                          std::uint32_t ssrc, const std::string& stream = "s",
                                          const std::string& mime = "video/VP8") {
    return sfu.PublishTrack("c", pk, RemoteTrack{.track_id = track, .stream_id = stream, .rid = rid, .ssrc = ssrc,
                                                 .payload_type = 96,
                                                 .codec = {.mime_type = mime, .clock_rate = 90000}});
  }
  int Renegotiations(const std::string& pk) {
    int n = 0;
    for (const auto& j : signals[pk]) n += j.value("type", "") == "renegotiate";
    return n;
  }
};

TEST_F(RtcMediaConference, LadderPicksPreferenceThenBestThenFirstCustomRid) {
  auto layer = std::make_shared<PublishedTrack>(TrackInfo{}, "", 1, std::weak_ptr<PeerLink>());
  struct Case {
    std::vector<std::string> present;
    std::string preferred;
    std::optional<std::string> want;
  } cases[] = {
      {{"f", "h", "q"}, "", "f"},   {{"f", "h", "q"}, "q", "q"}, {{"h", "q"}, "f", "h"},
      {{"q"}, "h", "q"},            {{""}, "", ""},              {{"", "q"}, "", "q"},
      {{"hi", "lo"}, "", "hi"},     {{"lo", "hi"}, "x", "lo"},   {{}, "f", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::shared_ptr<PublishedTrack>> members;
    for (const auto& r : c.present) members[r] = layer;
    EXPECT_EQ(ConferenceServer::Best(members, c.present, c.preferred), c.want) << c.preferred;
  }
}

TEST_F(RtcMediaConference, SubscribersClimbTheLadderAsLayersArriveWithOneKeyframeRequestEach) {
  Join("pub");
  Join("sub");
  auto q = Publish("pub", "cam", "q", 30);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  EXPECT_EQ(Renegotiations("sub"), 1);  // a new outgoing track on a connected peer
  auto h = Publish("pub", "cam", "h", 20);
  auto f = Publish("pub", "cam", "f", 10);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "f");
  EXPECT_EQ(links["pub"]->plis, (std::vector<std::uint32_t>{30, 20, 10}));
  EXPECT_EQ(Renegotiations("sub"), 1);  // switching needs no new offer
  EXPECT_EQ(links["sub"]->tracks, (std::vector<std::string>{"cam/pub"}));

  // The layer flowing before reaches the subscriber until the selected
  // one's keyframe, then only the selected one, all re-stamped with the
  // subscriber's SSRC.
  q->Forward(Vp8(1, 30, false, 0x31));
  f->Forward(Vp8(1, 10, false, 0x11));
  f->Forward(Vp8(2, 10, true, 0x12));
  q->Forward(Vp8(2, 30, false, 0x32));
  f->Forward(Vp8(3, 10, false, 0x13));
  EXPECT_EQ(links["sub"]->received_tags, (Bytes{0x31, 0x12, 0x13}));
  EXPECT_EQ(links["sub"]->received_ssrcs, (std::vector<std::uint32_t>{1000, 1000, 1000}));
  EXPECT_TRUE(links["pub"]->received_ssrcs.empty());  // never its own tracks
}

// A subscriber's decoder asking for a keyframe reaches the publisher of
// the layer its stream carries, the layer's requests spaced out whoever
// asks; a stream it does not receive asks nothing.
TEST_F(RtcMediaConference, SubscribersKeyframeRequestsReachTheSelectedLayersPublisherSpacedOut) {
  Join("pub");
  Join("sub");
  Join("other");
  links["other"]->next_ssrc = 2000;  // its streams numbered apart from the subscriber's
  auto q = Publish("pub", "cam", "q", 30);
  auto f = Publish("pub", "cam", "f", 10);
  ASSERT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "f");
  f->Forward(Vp8(1, 10, true, 0));
  ASSERT_EQ(sfu.FlowingLayer("c", "sub", "pub|cam"), "f");
  ASSERT_EQ(sfu.FlowingLayer("c", "other", "pub|cam"), "f");
  auto& plis = links["pub"]->plis;
  plis.clear();
  const std::uint32_t sub_stream = links["sub"]->sinks.at(0)->ssrc();
  const std::uint32_t other_stream = links["other"]->sinks.at(0)->ssrc();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  sfu.KeyframeWanted("c", "sub", sub_stream, t0);
  EXPECT_EQ(plis, (std::vector<std::uint32_t>{10}));
  // Within the gap neither the same subscriber nor another one asks again.
  sfu.KeyframeWanted("c", "sub", sub_stream, t0 + kSubscriberKeyframeGap / 2);
  sfu.KeyframeWanted("c", "other", other_stream, t0 + kSubscriberKeyframeGap / 2);
  EXPECT_EQ(plis, (std::vector<std::uint32_t>{10}));
  sfu.KeyframeWanted("c", "other", other_stream, t0 + kSubscriberKeyframeGap);
  EXPECT_EQ(plis, (std::vector<std::uint32_t>{10, 10}));

  // After a switch the request goes to the new layer, which has its own gap.
  sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
  q->Forward(Vp8(1, 30, true, 0));
  plis.clear();
  sfu.KeyframeWanted("c", "sub", sub_stream, t0 + kSubscriberKeyframeGap + std::chrono::milliseconds(1));
  EXPECT_EQ(plis, (std::vector<std::uint32_t>{30}));

  // Streams that are not the asker's, or no stream at all, ask nothing.
  plis.clear();
  const auto later = t0 + 10 * kSubscriberKeyframeGap;
  sfu.KeyframeWanted("c", "sub", other_stream, later);
  sfu.KeyframeWanted("c", "sub", 0xDEAD, later);
  sfu.KeyframeWanted("c", "nobody", sub_stream, later);
  sfu.KeyframeWanted("other-call", "sub", sub_stream, later);
  EXPECT_TRUE(plis.empty());
}

TEST_F(RtcMediaConference, LayerPreferencesSwitchAtOnceAndClearingKeepsTheLayer) {
  Join("pub");
  Join("sub");
  for (auto [rid, ssrc] : {std::pair{"f", 1u}, {"h", 2u}, {"q", 3u}}) Publish("pub", "cam", rid, ssrc);
  links["pub"]->plis.clear();

  EXPECT_EQ(sfu.HandleSignal("c", "sub", {{"type", "layer"}, {"layers", {{{"publisher", "pub"}, {"rid", "q"}}}}},
                             SignalTo("sub")),
            "");
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  EXPECT_EQ(links["pub"]->plis, (std::vector<std::uint32_t>{3}));
  sfu.HandleSignal("c", "sub", {{"type", "layer"}, {"layers", {{{"publisher", "pub"}, {"rid", "auto"}}}}}, {});
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  sfu.HandleSignal("c", "sub", {{"type", "layer"}, {"layers", nlohmann::json::array()}}, {});
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  EXPECT_EQ(links["pub"]->plis.size(), 1u);
  // A new preference moves the subscriber at once.
  sfu.SetLayerPrefs("c", "sub", {{"pub", "h"}});
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "h");
}

TEST_F(RtcMediaConference, EndingLayersMoveSubscribersDownAndTheLastRemovesTheGroup) {
  Join("pub");
  Join("sub");
  auto f = Publish("pub", "cam", "f", 1);
  auto h = Publish("pub", "cam", "h", 2);
  auto q = Publish("pub", "cam", "q", 3);
  sfu.ExpireTrack("c", f);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "h");
  sfu.ExpireTrack("c", h);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  ASSERT_EQ(sfu.TrackInfos("c").size(), 1u);
  EXPECT_EQ(sfu.TrackInfos("c")[0].key, "pub|cam|q");
  // Nothing flows of the layer moved to before its keyframe.
  q->Forward(Vp8(4, 3, false, 4));
  q->Forward(Vp8(5, 3, true, 5));
  EXPECT_EQ(links["sub"]->received_tags, (Bytes{5}));
  sfu.ExpireTrack("c", q);
  EXPECT_TRUE(sfu.TrackInfos("c").empty());
  q->Forward(Vp8(6, 3, true, 6));
  EXPECT_EQ(links["sub"]->received_tags, (Bytes{5}));
}

// The layer moves of one subscriber "sub" of the group "pub|cam" with the
// layers "f" (SSRC 10) and "q" (SSRC 30), "f" flowing to it at the start.
struct RtcMediaLayerMove : RtcMediaConference {
  std::shared_ptr<PublishedTrack> f, q;
  const std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  void SetUp() override {
    Join("pub");
    Join("sub");
    f = Publish("pub", "cam", "f", 10);
    q = Publish("pub", "cam", "q", 30);
    ASSERT_EQ(sfu.FlowingLayer("c", "sub", "pub|cam"), "f");
    links["pub"]->plis.clear();
  }
  std::optional<std::string> Flowing() { return sfu.FlowingLayer("c", "sub", "pub|cam"); }
  const std::vector<std::uint32_t>& Plis() { return links["pub"]->plis; }
  const Bytes& Tags() { return links["sub"]->received_tags; }
  // Ticks of the subscriber's connection at t0 + i * interval for i in [from, to].
  void Ticks(int from, int to, std::chrono::milliseconds interval = kSwitchKeyframeRetry) {
    for (int i = from; i <= to; ++i) sfu.RetryLayerSwitches("c", "sub", t0 + i * interval);
  }
};

TEST_F(RtcMediaLayerMove, OldLayerFlowsUntilTheNewOnesKeyframeAskedAgainUntilItCame) {
  sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  EXPECT_EQ(Flowing(), "f");
  EXPECT_EQ(Plis(), (std::vector<std::uint32_t>{30}));

  f->Forward(Vp8(1, 10, false, 0x11));
  q->Forward(Vp8(1, 30, false, 0x31));  // undecodable without its keyframe
  f->Forward(Vp8(2, 10, true, 0x12));   // a keyframe of the old layer changes nothing
  // The first tick starts the clock, ticks within the interval ask nothing,
  // each full interval asks once.
  sfu.RetryLayerSwitches("c", "sub", t0);
  sfu.RetryLayerSwitches("c", "sub", t0 + kSwitchKeyframeRetry / 2);
  EXPECT_EQ(Plis().size(), 1u);
  Ticks(1, 2);
  EXPECT_EQ(Plis(), (std::vector<std::uint32_t>{30, 30, 30}));
  EXPECT_EQ(Flowing(), "f");

  q->Forward(Vp8(2, 30, true, 0x32));  // the switch happens exactly here
  EXPECT_EQ(Flowing(), "q");
  f->Forward(Vp8(3, 10, false, 0x13));
  q->Forward(Vp8(3, 30, false, 0x33));
  EXPECT_EQ(Tags(), (Bytes{0x11, 0x12, 0x32, 0x33}));
  // Nothing is asked again, and the old layer no longer holds the stream.
  Ticks(3, 3 + 2 * kMaxSwitchKeyframeRequests);
  EXPECT_EQ(Plis().size(), 3u);
  EXPECT_TRUE(f->sinks()->empty());
  EXPECT_EQ(Flowing(), "q");
}

// The requests stop at the cap. A layer that sent without a keyframe is
// then forwarded at once; while one sends nothing the old layer flows, and
// it gives way at the new one's keyframe, or an interval after the new one
// sends again without one.
TEST_F(RtcMediaLayerMove, RequestsStopAtTheCapThenASendingLayerFlowsAndASilentOneWaits) {
  enum Then { kSentBefore, kKeyframeAfter, kDeltaAfter };
  const int cap = kMaxSwitchKeyframeRequests;
  for (const Then then : {kSentBefore, kKeyframeAfter, kDeltaAfter}) {
    SCOPED_TRACE(then);
    sfu.SetLayerPrefs("c", "sub", {{"pub", "f"}});
    f->Forward(Vp8(1, 10, true, 0));
    sfu.RetryLayerSwitches("c", "sub", t0);
    ASSERT_EQ(Flowing(), "f");
    links["pub"]->plis.clear();
    links["sub"]->received_tags.clear();
    logging::Capture log;

    sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
    if (then == kSentBefore) q->Forward(Vp8(1, 30, false, 0x31));
    Ticks(0, cap - 1);
    EXPECT_EQ(Plis(), std::vector<std::uint32_t>(cap, 30));
    EXPECT_EQ(Flowing(), "f");
    Ticks(cap, 3 * cap);
    EXPECT_EQ(Plis().size(), static_cast<std::size_t>(cap));
    const bool gave_up = log.Contains(logging::Level::kInfo, "Calls SFU: no keyframe of layer \"q\" of pub|cam for sub after " +
                                                                 std::to_string(cap) + " requests; switching without one");
    EXPECT_EQ(gave_up, then == kSentBefore);
    EXPECT_EQ(Flowing(), then == kSentBefore ? "q" : "f");

    f->Forward(Vp8(2, 10, false, 0x12));
    q->Forward(Vp8(2, 30, then == kKeyframeAfter, 0x32));
    f->Forward(Vp8(3, 10, false, 0x13));
    if (then == kDeltaAfter) {
      EXPECT_EQ(Flowing(), "f");
      sfu.RetryLayerSwitches("c", "sub", t0 + (3 * cap) * kSwitchKeyframeRetry + kSwitchKeyframeRetry / 2);
      EXPECT_EQ(Flowing(), "f");  // not before the interval is over
      Ticks(3 * cap + 1, 3 * cap + 1);
    }
    q->Forward(Vp8(3, 30, false, 0x33));
    f->Forward(Vp8(4, 10, false, 0x14));
    const Bytes want[] = {{0x32, 0x33}, {0x12, 0x32, 0x33}, {0x12, 0x13, 0x33}};
    EXPECT_EQ(Tags(), want[then]);
    EXPECT_EQ(Flowing(), "q");
    EXPECT_EQ(Plis().size(), static_cast<std::size_t>(cap));
  }
}

TEST_F(RtcMediaLayerMove, MovingBackToTheFlowingLayerCancelsTheWaitWithoutARequest) {
  sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
  sfu.RetryLayerSwitches("c", "sub", t0);
  // The decoder's own requests meanwhile are about the layer it receives.
  const std::uint32_t stream = links["sub"]->sinks.at(0)->ssrc();
  sfu.KeyframeWanted("c", "sub", stream, t0);
  EXPECT_EQ(Plis(), (std::vector<std::uint32_t>{30, 10}));

  sfu.SetLayerPrefs("c", "sub", {{"pub", "f"}});
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "f");
  q->Forward(Vp8(1, 30, true, 0x31));
  f->Forward(Vp8(1, 10, false, 0x11));
  EXPECT_EQ(Tags(), (Bytes{0x11}));
  EXPECT_EQ(Flowing(), "f");
  EXPECT_TRUE(q->sinks()->empty());
  Ticks(1, 2 * kMaxSwitchKeyframeRequests);
  EXPECT_EQ(Plis().size(), 2u);
}

TEST_F(RtcMediaLayerMove, EndingLayersDuringAWaitFallBack) {
  // The awaited layer ends: the subscriber chooses again, here the layer
  // it still receives, which needs no keyframe.
  auto h = Publish("pub", "cam", "h", 20);
  sfu.SetLayerPrefs("c", "sub", {{"pub", "h"}});
  ASSERT_EQ(Plis(), (std::vector<std::uint32_t>{20}));
  sfu.ExpireTrack("c", h);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "f");
  EXPECT_EQ(Flowing(), "f");
  EXPECT_EQ(Plis().size(), 1u);
  f->Forward(Vp8(1, 10, false, 0x11));
  Ticks(0, 2 * kMaxSwitchKeyframeRequests);
  EXPECT_EQ(Plis().size(), 1u);

  // The flowing layer ends while the move waits: the move still waits
  // for its keyframe, asking again, and nothing undecodable flows.
  sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
  sfu.ExpireTrack("c", f);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "q");
  EXPECT_EQ(Flowing(), std::nullopt);
  q->Forward(Vp8(1, 30, false, 0x31));
  Ticks(2 * kMaxSwitchKeyframeRequests + 1, 2 * kMaxSwitchKeyframeRequests + 2);
  EXPECT_EQ(Plis(), (std::vector<std::uint32_t>{20, 30, 30}));
  q->Forward(Vp8(2, 30, true, 0x32));
  EXPECT_EQ(Tags(), (Bytes{0x11, 0x32}));
  EXPECT_EQ(Flowing(), "q");
}

// A layer published again under a new SSRC takes over its subscribers:
// the flowing one flows on at once, the awaited one is still awaited.
TEST_F(RtcMediaLayerMove, ARepublishedLayerKeepsItsPlaceInAMove) {
  sfu.SetLayerPrefs("c", "sub", {{"pub", "q"}});
  auto f2 = Publish("pub", "cam", "f", 11);
  auto q2 = Publish("pub", "cam", "q", 31);
  EXPECT_EQ(Flowing(), "f");
  f->Forward(Vp8(1, 10, false, 0x10));   // the old SSRCs no longer reach the stream
  f2->Forward(Vp8(1, 11, false, 0x11));
  q2->Forward(Vp8(1, 31, false, 0x31));
  q->Forward(Vp8(1, 30, true, 0x30));
  EXPECT_EQ(Flowing(), "f");
  q2->Forward(Vp8(2, 31, true, 0x32));
  f2->Forward(Vp8(2, 11, false, 0x12));
  EXPECT_EQ(Tags(), (Bytes{0x11, 0x32}));
  EXPECT_EQ(Flowing(), "q");
}

// Where keyframes cannot be told apart (audio, codecs unknown) or nothing
// reaches the receiver yet, a move is immediate.
TEST_F(RtcMediaConference, MovesAreImmediateWithoutKeyframesToWaitFor) {
  struct Case {
    std::string mime;
    bool placed;
    bool waits;
  } cases[] = {
      {"video/VP8", true, true},   {"video/H264", true, true}, {"video/VP9", true, true},
      {"video/AV1", true, true},   {"audio/opus", true, false}, {"video/X-NEW", true, false},
      {"video/VP8", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime + (c.placed ? " placed" : " unplaced"));
    const std::string pub = "pub" + std::to_string(n), sub = "sub" + std::to_string(n);
    const std::uint32_t base = 100 * static_cast<std::uint32_t>(++n);
    Join(pub);
    Join(sub);
    links[sub]->unplaced = !c.placed;
    Publish(pub, "t", "f", base + 1, "s", c.mime);
    Publish(pub, "t", "q", base + 2, "s", c.mime);
    ASSERT_EQ(sfu.FlowingLayer("c", sub, pub + "|t"), "f");
    sfu.SetLayerPrefs("c", sub, {{pub, "q"}});
    EXPECT_EQ(sfu.SelectedLayer("c", sub, pub + "|t"), "q");
    EXPECT_EQ(sfu.FlowingLayer("c", sub, pub + "|t"), c.waits ? "f" : "q");
  }
}

TEST_F(RtcMediaConference, NinthTrackOfOnePublisherIsDroppedAndTheEighthForwarded) {
  logging::Capture cap;
  Join("pub");
  Join("sub");
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(Publish("pub", "t" + std::to_string(i), "", i)) << i;
  EXPECT_FALSE(Publish("pub", "t9", "", 9));
  EXPECT_TRUE(Publish("pub", "t8", "", 88));  // a known track is not a new group
  EXPECT_EQ(sfu.TrackInfos("c").size(), 8u);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Calls SFU: dropping track t9 from pub in call c — per-peer track cap (8) reached"));
  // A fourth layer of one group is refused as well.
  EXPECT_TRUE(Publish("pub", "t1", "f", 11));
  EXPECT_TRUE(Publish("pub", "t1", "h", 12));
  EXPECT_FALSE(Publish("pub", "t1", "q", 13));
}

TEST_F(RtcMediaConference, StreamCallsForwardOnlyTheBroadcaster) {
  logging::Capture cap;
  sfu.SetRoomPolicy("c", true, "host");
  Join("host");
  Join("viewer");
  EXPECT_FALSE(Publish("viewer", "cam", "", 1));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Calls SFU: dropping viewer track from viewer in stream call c"));
  EXPECT_TRUE(Publish("host", "cam", "", 2));
  EXPECT_EQ(links["viewer"]->tracks, (std::vector<std::string>{"cam/host"}));
  EXPECT_TRUE(links["host"]->tracks.empty());
}

TEST_F(RtcMediaConference, ScreenTracksCarryTheirRegisteredStreamID) {
  Join("pub");
  sfu.SetScreenStream("c", "pub", "screen-1");
  Publish("pub", "cam", "", 1, "camera-stream");
  Publish("pub", "scr", "", 2, "screen-1");
  Join("late");  // subscribed at once to both groups, without renegotiation
  EXPECT_EQ(links["late"]->tracks, (std::vector<std::string>{"cam/pub", "scr/screen-1"}));
  EXPECT_EQ(Renegotiations("late"), 0);
  auto infos = sfu.TrackInfos("c");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos[0].is_screen);
  EXPECT_TRUE(infos[1].is_screen);
  // Removed: a later screen track is an ordinary one.
  sfu.SetScreenStream("c", "pub", "");
  Publish("pub", "scr2", "", 3, "screen-1");
  EXPECT_EQ(links["late"]->tracks.back(), "scr2/pub");
}

TEST_F(RtcMediaConference, RemovingAPublisherRenegotiatesEveryConnectedPeerOnce) {
  Join("pub");
  Join("a");
  Join("b", false);  // never sent an offer
  Publish("pub", "cam", "", 1);
  Publish("pub", "mic", "", 2);
  const int before_a = Renegotiations("a");
  sfu.RemovePeer("c", "pub");
  EXPECT_TRUE(links["pub"]->closed);
  EXPECT_EQ(Renegotiations("a") - before_a, 2);  // one per removed group
  EXPECT_EQ(Renegotiations("b"), 0);
  EXPECT_TRUE(links["a"]->sinks.empty());
  EXPECT_TRUE(sfu.TrackInfos("c").empty());
  sfu.RemovePeer("c", "pub");  // twice is harmless
  sfu.RemovePeer("nope", "pub");
}

TEST_F(RtcMediaConference, SignalsAnswerOffersAndRefuseTheMalformed) {
  std::vector<nlohmann::json> got;
  auto sig = [&](const nlohmann::json& j) { got.push_back(j); };
  struct Case {
    nlohmann::json data;
    std::string want;
  } cases[] = {
      {"not an object", "conference_mode_unavailable"},
      {{{"type", "offer"}}, "conference_mode_unavailable"},
      {{{"type", "offer"}, {"sdp", "text"}}, "conference_mode_unavailable"},
      {{{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "bad"}}}}, "conference_mode_unavailable"},
      {{{"type", "dance"}}, "conference_mode_unavailable"},
      {{{"type", "candidate"}, {"candidate", "x"}}, ""},
      {{{"type", "layer"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sfu.HandleSignal("c", "m", c.data, sig), c.want) << c.data.dump();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(sfu.HandleSignal("c", "m", {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0"}}}}, sig), "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (nlohmann::json{{"type", "answer"}, {"sdp", {{"type", "answer"}, {"sdp", "answer-to:v=0"}}}}));
}

TEST_F(RtcMediaConference, FailedSubscriptionsAreLoggedAndRetriedWithTheNextLayer) {
  logging::Capture cap;
  Join("pub");
  Join("sub");
  links["sub"]->fail_add = true;
  Publish("pub", "cam", "q", 1);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), std::nullopt);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Calls SFU: subscribe sub to pub|cam failed: no transceiver"));
  links["sub"]->fail_add = false;
  Publish("pub", "cam", "h", 2);
  EXPECT_EQ(sfu.SelectedLayer("c", "sub", "pub|cam"), "h");
}

TEST_F(RtcMediaConference, PublishCallbackSeesEachNewGroupOnceAndTapsGetRawPackets) {
  std::vector<TrackInfo> seen;
  sfu.SetOnPublish("c", [&](const TrackInfo& i) { seen.push_back(i); });
  Join("pub");
  auto f = Publish("pub", "cam", "f", 1);
  Publish("pub", "cam", "h", 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "pub|cam|f");
  EXPECT_EQ(seen[0].mime_type, "video/VP8");

  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  auto tap = Tap::Open(stunturn::Endpoint::V4(INADDR_LOOPBACK, ntohs(a.sin_port)));
  ASSERT_TRUE(tap.ok());
  EXPECT_FALSE(sfu.AttachTap("c", "pub|cam|q", *tap));
  EXPECT_FALSE(sfu.AttachTap("other", "pub|cam|f", *tap));
  ASSERT_TRUE(sfu.AttachTap("c", "pub|cam|f", *tap));
  auto pkt = Rtp(77, 1);
  f->Forward(pkt);
  Bytes buf(1500);
  timeval tv{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto n = ::recv(rx, buf.data(), buf.size(), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(pkt.size()));
  buf.resize(n);
  EXPECT_EQ(buf, pkt);  // unchanged: same SSRC and numbers
  sfu.DetachTapsFor("c", {TapInput{.info = seen[0], .conn = *tap}});
  EXPECT_TRUE(f->taps()->empty());
  ::close(rx);

  // Clearing the callback of an unknown call makes no session.
  sfu.SetOnPublish("ghost", nullptr);
  EXPECT_FALSE(sfu.HasSession("ghost"));
}

TEST(RtcMediaTap, WritesOnlyToLoopback) {
  for (auto ep : {stunturn::Endpoint::V4(0x0A000001, 5000), stunturn::Endpoint::V4(0, 5000),
                  stunturn::Endpoint::V4(0x7F000001, 0)}) {
    EXPECT_FALSE(Tap::Open(ep).ok()) << ep.Text();
  }
  EXPECT_TRUE(Tap::Open(stunturn::Endpoint::V4(0x7F000001, 5000)).ok());
}

TEST_F(RtcMediaConference, EndSessionClosesEveryPeerAndForgetsTheCall) {
  Join("a");
  Join("b");
  auto t = Publish("a", "mic", "", 1);
  sfu.EndSession("c");
  EXPECT_TRUE(links["a"]->closed && links["b"]->closed);
  EXPECT_FALSE(sfu.HasSession("c"));
  EXPECT_TRUE(t->sinks()->empty());
  EXPECT_TRUE(sfu.TrackInfos("c").empty());
}

}  // namespace
}  // namespace rtcmedia

namespace rtcmedia {
namespace {

TEST(RtcMediaSink, RestampsAndLeavesOutThePublishersHeaderExtensions) {
  std::vector<Bytes> out;
  Sink unplaced(7, std::nullopt, 90000, [&](std::span<std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  // V=2 with X, marker and pt 96, seq 5, ts 9, ssrc 0x51; a one-byte
  // extension block (mid "0", rid "f"); payload 1 2 3.
  const Bytes in{0x90, 0x80 | 96, 0, 5, 0, 0, 0, 9, 0, 0, 0, 0x51, 0xBE, 0xDE, 0, 1, 0x10, '0', 0x20, 'f', 1, 2, 3};
  unplaced.Write(in);
  EXPECT_TRUE(out.empty());  // no payload type yet: nothing leaves
  unplaced.set_payload_type(111);
  unplaced.Write(in);
  ASSERT_EQ(out.size(), 1u);
  const Bytes want{0x80, 0x80 | 111, 0, 5, 0, 0, 0, 9, 0, 0, 0, 7, 1, 2, 3};
  EXPECT_EQ(out[0], want);
  const auto sent = unplaced.Stats();
  EXPECT_EQ(sent.packets, 1u);
  EXPECT_EQ(sent.octets, 3u);
}

}  // namespace
}  // namespace rtcmedia
