#include "rtcmedia/host.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "global/logging.hpp"
#include "rtcmedia/media_client.hpp"
#include "support/wait_until.hpp"

namespace rtcmedia {
namespace {

using testing::MediaClient;
using testsupport::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

const std::string kClientPwd = "clientpassword-0123456789";

std::string Offer(const MediaClient& c, const std::string& ufrag, const std::string& media) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + kClientPwd + "\r\na=fingerprint:" + c.Fingerprint() +
         "\r\na=setup:actpass\r\n" + media;
}

const std::string kPublishing =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=msid:s-a cam-a\r\n"
    "a=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=rid:f send\r\na=rid:q send\r\na=simulcast:send f;q\r\n";
const std::string kReceiving =
    "m=video 9 UDP/TLS/RTP/SAVPF 100\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtcp-mux\r\na=rtpmap:100 VP8/90000\r\na=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";

// An RTP packet naming its m-line and rid in one-byte header extensions;
// `key` makes its VP8 payload the start of a key frame, else it is a
// middle part of some frame.
Bytes Layer(const std::string& rid, std::uint32_t ssrc, std::uint16_t seq, std::uint8_t fill, bool key = false) {
  Bytes b{0x90, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0,
          static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  Bytes ext{0x10, '0', static_cast<std::uint8_t>(0x20 | (rid.size() - 1))};
  ext.insert(ext.end(), rid.begin(), rid.end());
  while (ext.size() % 4) ext.push_back(0);
  b.insert(b.end(), {0xBE, 0xDE, 0, static_cast<std::uint8_t>(ext.size() / 4)});
  b.insert(b.end(), ext.begin(), ext.end());
  b.push_back(key ? 0x10 : 0x00);  // S set for partition 0 of a key frame, else clear
  b.push_back(key ? 0x00 : 0x01);  // the frame tag: P clear on a key frame
  b.insert(b.end(), 98, fill);
  return b;
}

std::string Attr(const std::string& sdp, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(sdp, m, std::regex("a=" + name + ":([^\r\n]*)"))) return "";
  return m[1];
}

struct Member {
  std::string pubkey;
  MediaClient client;
  std::mutex mu;
  std::vector<nlohmann::json> got;
  Member(std::string pk, int port) : pubkey(std::move(pk)), client(port) {}
  SignalFn Signal() {
    return [this](const nlohmann::json& j) {
      std::lock_guard l(mu);
      got.push_back(j);
    };
  }
  int Count(const std::string& type) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& j : got) n += j.value("type", "") == type;
    return n;
  }
  std::string LastAnswer() {
    std::lock_guard l(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if (it->value("type", "") == "answer") return (*it)["sdp"]["sdp"];
    }
    return "";
  }
};

struct RtcMediaHost : ::testing::Test {
  std::unique_ptr<ConferenceHost> host =
      ConferenceHost::Start({.port = 0, .candidate_ips = {"127.0.0.1"}, .bind_address = "127.0.0.1"}, clk::Default())
          .value();

  std::string OfferFrom(Member& m, const std::string& ufrag, const std::string& media) {
    EXPECT_EQ(host->server().HandleSignal("call", m.pubkey,
                                          {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", Offer(m.client, ufrag, media)}}}},
                                          m.Signal()),
              "");
    return m.LastAnswer();
  }
  // Offer, checks and handshake as a browser makes them.
  void Connect(Member& m, const std::string& ufrag, const std::string& media) {
    const std::string answer = OfferFrom(m, ufrag, media);
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find("a=candidate:1 1 udp 2130706429 127.0.0.1 " + std::to_string(host->port()) + " typ host"),
              std::string::npos)
        << answer;
    // The same candidate follows the answer as a message of its own.
    {
      std::lock_guard l(m.mu);
      ASSERT_FALSE(m.got.empty());
      EXPECT_EQ(m.got.back(),
                (nlohmann::json{{"type", "candidate"},
                                {"candidate", {{"candidate", "candidate:1 1 udp 2130706429 127.0.0.1 " +
                                                                 std::to_string(host->port()) + " typ host"},
                                               {"sdpMid", "0"},
                                               {"sdpMLineIndex", 0},
                                               {"usernameFragment", Attr(answer, "ice-ufrag")}}}}));
    }
    ASSERT_TRUE(m.client.Check(Attr(answer, "ice-ufrag"), Attr(answer, "ice-pwd")));
    ASSERT_TRUE(m.client.Handshake()) << m.client.Error();
    EXPECT_EQ(m.client.ServerFingerprint(), Attr(answer, "fingerprint"));
  }
  // The media SSRC of the next PLI the client receives.
  static std::optional<std::uint32_t> NextPli(MediaClient& c) {
    for (int i = 0; i < 10; ++i) {
      auto p = c.ReceiveRtp(true);
      if (!p) return std::nullopt;
      auto fb = ParseFeedback(*p);
      if (fb && !fb->empty() && (*fb)[0].kind == RtcpFeedback::kPli) return (*fb)[0].media_ssrc;
    }
    return std::nullopt;
  }
};

TEST_F(RtcMediaHost, ForwardsTheChosenSimulcastLayerToASubscriberOverSrtp) {
  Member a("pub-a", host->port()), b("sub-b", host->port());
  ASSERT_NO_FATAL_FAILURE(Connect(a, "ua01", kPublishing));
  ASSERT_NO_FATAL_FAILURE(Connect(b, "ub01", kReceiving));

  // The first layer is published; the subscriber is asked for a new offer.
  ASSERT_TRUE(WaitUntil([&] {
    a.client.SendRtp(Layer("q", 0x51, 1, 0xAA));
    return host->server().TrackInfos("call").size() == 1;
  }, std::chrono::seconds(5)));
  EXPECT_EQ(host->server().TrackInfos("call")[0].key, "pub-a|cam-a|q");
  ASSERT_TRUE(WaitUntil([&] { return b.Count("renegotiate") == 1; }));
  EXPECT_EQ(NextPli(a.client), 0x51u);

  const std::string answer = OfferFrom(b, "ub01", kReceiving);
  EXPECT_NE(answer.find("a=sendonly"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=msid:pub-a cam-a"), std::string::npos);
  const std::uint32_t ssrc = std::stoul(Attr(answer, "ssrc"));
  // Now placed, the stream asks a keyframe of its own.
  EXPECT_EQ(NextPli(a.client), 0x51u);

  a.client.SendRtp(Layer("q", 0x51, 2, 0xAB));
  auto got = b.client.ReceiveRtp();
  ASSERT_TRUE(got);
  auto h = ParseRtp(*got);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ssrc, ssrc);
  EXPECT_EQ(h->payload_type, 100);  // the subscriber's own payload type
  EXPECT_EQ(got->back(), 0xAB);
  const std::uint16_t q_seq = h->seq;

  // A better layer arrives with a keyframe: a keyframe is asked of it and
  // the subscriber moves to it at that keyframe, its numbering continuing.
  a.client.SendRtp(Layer("f", 0x52, 900, 0xF0, true));
  EXPECT_EQ(NextPli(a.client), 0x52u);
  EXPECT_EQ(host->server().SelectedLayer("call", "sub-b", "pub-a|cam-a"), "f");
  a.client.SendRtp(Layer("q", 0x51, 3, 0xAC));
  a.client.SendRtp(Layer("f", 0x52, 901, 0xF1));
  std::vector<std::pair<std::uint16_t, std::uint8_t>> seen;
  while (seen.size() < 2) {
    auto p = b.client.ReceiveRtp();
    ASSERT_TRUE(p);
    seen.emplace_back(ParseRtp(*p)->seq, p->back());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                      {static_cast<std::uint16_t>(q_seq + 1), 0xF0}, {static_cast<std::uint16_t>(q_seq + 2), 0xF1}}));

  // The subscriber asks for "q": keyframe request for it; "f" flows until
  // a "q" keyframe, then "q" does.
  EXPECT_EQ(host->server().HandleSignal(
                "call", "sub-b", {{"type", "layer"}, {"layers", {{{"publisher", "pub-a"}, {"rid", "q"}}}}}, b.Signal()),
            "");
  EXPECT_EQ(NextPli(a.client), 0x51u);
  a.client.SendRtp(Layer("q", 0x51, 4, 0xAD));
  a.client.SendRtp(Layer("f", 0x52, 902, 0xF2));
  a.client.SendRtp(Layer("q", 0x51, 5, 0xAE, true));
  a.client.SendRtp(Layer("f", 0x52, 903, 0xF3));
  a.client.SendRtp(Layer("q", 0x51, 6, 0xAF));
  std::vector<std::uint8_t> fills;
  while (fills.size() < 3) {
    auto p = b.client.ReceiveRtp();
    ASSERT_TRUE(p);
    fills.push_back(p->back());
  }
  EXPECT_EQ(fills, (std::vector<std::uint8_t>{0xF2, 0xAE, 0xAF}));
  EXPECT_EQ(host->server().FlowingLayer("call", "sub-b", "pub-a|cam-a"), "q");

  // The subscriber's decoder asks a keyframe of its stream: the publisher
  // is asked for one of the layer that stream carries.
  const std::string pli = BuildPli(0x0B0B, ssrc);
  b.client.SendRtp(std::vector<std::uint8_t>(pli.begin(), pli.end()), true);
  EXPECT_EQ(NextPli(a.client), 0x51u);

  // The publisher leaves: the subscriber is asked to renegotiate.
  host->server().RemovePeer("call", "pub-a");
  EXPECT_TRUE(WaitUntil([&] { return b.Count("renegotiate") == 2; }));
  EXPECT_TRUE(host->server().TrackInfos("call").empty());
}

TEST_F(RtcMediaHost, PublishersGetReceptionReportsAndAnEstimateAndSubscribersSenderReports) {
  Member a("pub-a", host->port()), b("sub-b", host->port());
  ASSERT_NO_FATAL_FAILURE(Connect(a, "ua03", kPublishing));
  ASSERT_NO_FATAL_FAILURE(Connect(b, "ub03", kReceiving));
  a.client.SendRtp(Layer("q", 0x61, 99, 0xAA));  // once: the reports count every packet
  ASSERT_TRUE(WaitUntil([&] { return host->server().TrackInfos("call").size() == 1; }, std::chrono::seconds(5)));
  const std::string answer = OfferFrom(b, "ub03", kReceiving);
  const std::uint32_t ssrc = std::stoul(Attr(answer, "ssrc"));
  // Sequence numbers 100-119 with every fifth one missing.
  int sent = 0;
  for (std::uint16_t seq = 100; seq < 120; ++seq) {
    if (seq % 5 == 0) continue;
    a.client.SendRtp(Layer("q", 0x61, seq, 0xAB));
    ++sent;
  }
  // Within a report interval or two, both sides hear from the host.
  bool rr = false, remb = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(rr && remb) && std::chrono::steady_clock::now() < until) {
    auto p = a.client.ReceiveRtp(true);
    if (!p) continue;
    for (std::size_t off = 0; off + 8 <= p->size();) {
      const std::size_t len = 4 * ((static_cast<std::size_t>((*p)[off + 2]) << 8 | (*p)[off + 3]) + 1);
      if ((*p)[off + 1] == 201 && ((*p)[off] & 0x1F) >= 1) {
        const auto* blk = p->data() + off + 8;
        const std::uint32_t media = blk[0] << 24 | blk[1] << 16 | blk[2] << 8 | blk[3];
        const std::uint32_t lost = blk[5] << 16 | blk[6] << 8 | blk[7];
        const std::uint32_t highest = blk[10] << 8 | blk[11];
        if (media == 0x61 && highest == 119) {
          EXPECT_EQ(lost, 4u);  // 100, 105, 110 and 115 after the first, 99
          rr = true;
        }
      }
      if ((*p)[off + 1] == 206 && ((*p)[off] & 0x1F) == 15) remb = true;
      off += len;
    }
  }
  EXPECT_TRUE(rr);
  EXPECT_TRUE(remb);
  bool sr = false;
  while (!sr && std::chrono::steady_clock::now() < until + std::chrono::seconds(2)) {
    auto p = b.client.ReceiveRtp(true);
    if (!p || (*p)[1] != 200) continue;
    const auto* d = p->data();
    EXPECT_EQ(static_cast<std::uint32_t>(d[4] << 24 | d[5] << 16 | d[6] << 8 | d[7]), ssrc);
    EXPECT_EQ(static_cast<int>(d[20] << 24 | d[21] << 16 | d[22] << 8 | d[23]), sent);
    sr = true;
  }
  EXPECT_TRUE(sr);
}

TEST_F(RtcMediaHost, AChangedFingerprintOrABadOfferIsRefused) {
  Member a("m-a", host->port());
  MediaClient other(host->port());
  ASSERT_FALSE(OfferFrom(a, "ua02", kPublishing).empty());
  const auto data = nlohmann::json{{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", Offer(other, "ua02", kPublishing)}}}};
  logging::Capture cap;
  EXPECT_EQ(host->server().HandleSignal("call", "m-a", data, a.Signal()), "conference_mode_unavailable");
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Calls SFU: answer for m-a failed: offer refused: the certificate fingerprint changed"));
  EXPECT_EQ(host->server().HandleSignal("call", "m-a", {{"type", "offer"}, {"sdp", {{"type", "offer"}, {"sdp", "v=0\r\n"}}}},
                                        a.Signal()),
            "conference_mode_unavailable");
}

}  // namespace
}  // namespace rtcmedia

namespace rtcmedia {
namespace {

TEST(RtcMediaStart, AnnouncesThePublicAddressOrLanAddressesAndLogsAPortFailure) {
  {
    logging::Capture cap;
    auto host = StartConferenceServer({.port = 0, .public_host = "media.example.org", .public_ip = "198.51.100.4",
                                       .bind_address = "127.0.0.1"},
                                      clk::Default());
    ASSERT_TRUE(host);
    EXPECT_EQ(host->options().candidate_ips, (std::vector<std::string>{"198.51.100.4"}));
    EXPECT_TRUE(cap.Contains(logging::Level::kInfo,
                             "Calls SFU: conference mode listening on udp:" + std::to_string(host->port())));
    EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "LAN candidates only"));
  }
  struct Case {
    StartOptions opts;
    std::string warning;
  } cases[] = {
      {{.port = 0, .bind_address = "127.0.0.1"},
       "Calls SFU: no public hostname configured (ddns/letsencrypt unset) — SFU advertises LAN candidates only"},
      {{.port = 0, .public_host = "nowhere.invalid", .bind_address = "127.0.0.1"},
       "Calls SFU: \"nowhere.invalid\" unresolvable — SFU advertises LAN candidates only"},
  };
  for (const auto& c : cases) {
    logging::Capture cap;
    auto host = StartConferenceServer(c.opts, clk::Default());
    ASSERT_TRUE(host);  // still starts
    EXPECT_TRUE(cap.Contains(logging::Level::kWarn, c.warning)) << cap.Text();
    EXPECT_EQ(host->options().candidate_ips, LocalAddresses());
  }

  logging::Capture cap;
  auto first = StartConferenceServer({.port = 0, .public_host = "h", .public_ip = "192.0.2.1", .bind_address = "127.0.0.1"},
                                     clk::Default());
  ASSERT_TRUE(first);
  auto second = StartConferenceServer(
      {.port = first->port(), .public_host = "h", .public_ip = "192.0.2.1", .bind_address = "127.0.0.1"}, clk::Default());
  EXPECT_FALSE(second);
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Calls SFU: UDP mux on " + std::to_string(first->port()) +
                                                       " failed: bind: Address already in use — conference mode "
                                                       "unavailable (restart required)"))
      << cap.Text();
}

}  // namespace
}  // namespace rtcmedia
