#include "rtcmedia/sdp.hpp"

#include <gtest/gtest.h>

namespace rtcmedia {
namespace {

// A browser's offer: a simulcast camera (f, h, q), a microphone, one
// receive-only video slot and a data channel.
std::string BrowserOffer() {
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0 1 2 3\r\n"
         "a=ice-ufrag:Wq4f\r\n"
         "a=ice-pwd:by4GZGG1lw+040DWA6hXM5Bz\r\n"
         "a=fingerprint:sha-256 7b:8b:f0:65:5f:78:e2:51:3b:ac:6f:f3:3f:46:1b:35:dc:b8:5f:64:1a:24:c2:43:f0:a1:58:d0:a1:2c:19:08\r\n"
         "a=setup:actpass\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
         "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
         "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=sendonly\r\n"
         "a=msid:stream-1 cam-1\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 goog-remb\r\n"
         "a=rtcp-fb:96 nack\r\n"
         "a=rtcp-fb:96 nack pli\r\n"
         "a=rtpmap:97 rtx/90000\r\n"
         "a=fmtp:97 apt=96\r\n"
         "a=rtpmap:98 H264/90000\r\n"
         "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
         "a=rtpmap:99 H264/90000\r\n"
         "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
         "a=rid:f send\r\na=rid:h send\r\na=rid:q send\r\n"
         "a=simulcast:send f;h;q\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:1\r\n"
         "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=sendrecv\r\n"
         "a=msid:stream-1 mic-1\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "a=ssrc:1111 cname:x\r\na=ssrc:1111 msid:stream-1 mic-1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=recvonly\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:100 VP8/90000\r\n"
         "a=rtpmap:101 H264/90000\r\n"
         "a=fmtp:101 packetization-mode=1;profile-level-id=42e01f\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:3\r\n"
         "a=sctp-port:5000\r\n";
}

TEST(RtcMediaSdp, ReadsTheBrowsersOffer) {
  auto o = ParseOffer(BrowserOffer());
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->ice_ufrag, "Wq4f");
  EXPECT_EQ(o->ice_pwd, "by4GZGG1lw+040DWA6hXM5Bz");
  EXPECT_EQ(o->fingerprint.substr(0, 16), "sha-256 7B:8B:F0");
  ASSERT_EQ(o->media.size(), 4u);
  const auto& cam = o->media[0];
  EXPECT_TRUE(cam.Sends());
  EXPECT_EQ(cam.stream_id, "stream-1");
  EXPECT_EQ(cam.track_id, "cam-1");
  EXPECT_EQ(cam.send_rids, (std::vector<std::string>{"f", "h", "q"}));
  EXPECT_EQ(cam.ExtensionId(kExtMid), 4);
  EXPECT_EQ(cam.ExtensionId(kExtRid), 10);
  ASSERT_TRUE(cam.Format(98));
  EXPECT_EQ(cam.Format(98)->codec.mime_type, "video/H264");
  EXPECT_EQ(cam.Format(98)->codec.clock_rate, 90000u);
  EXPECT_EQ(cam.Format(96)->codec.rtcp_fb, (std::vector<std::string>{"goog-remb", "nack", "nack pli"}));
  const auto& mic = o->media[1];
  EXPECT_EQ(mic.Format(111)->codec.channels, 2);
  EXPECT_EQ(mic.Format(111)->codec.fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(mic.ssrcs, (std::vector<std::uint32_t>{1111}));
  EXPECT_FALSE(o->media[2].Sends());
  EXPECT_TRUE(o->media[2].Receives());

  // Forwarded codecs drop retransmission and the old audio codec; H264
  // matches on packetization mode.
  std::vector<int> pts;
  for (const auto& f : ForwardedFormats(cam)) pts.push_back(f.pt);
  EXPECT_EQ(pts, (std::vector<int>{96, 98, 99}));
  EXPECT_EQ(ForwardedFormats(mic).size(), 1u);
  Codec h264_mode1{.mime_type = "video/H264", .clock_rate = 90000,
                   .fmtp = "packetization-mode=1;profile-level-id=42e01f"};
  EXPECT_EQ(MatchFormat(cam, h264_mode1), 98);
  EXPECT_EQ(MatchFormat(o->media[2], h264_mode1), 101);
  EXPECT_EQ(MatchFormat(o->media[2], Codec{.mime_type = "video/VP8", .clock_rate = 90000}), 100);
  EXPECT_FALSE(MatchFormat(o->media[2], Codec{.mime_type = "video/AV1", .clock_rate = 90000}));
}

TEST(RtcMediaSdp, RefusesOffersItCannotServeOrThatAreTooLarge) {
  const std::string good = BrowserOffer();
  auto without = [&](const std::string& line) {
    std::string s = good;
    s.erase(s.find(line), line.size());
    return s;
  };
  std::string many = good;
  for (int i = 0; i < 64; ++i) many += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:x" + std::to_string(i) + "\r\na=rtcp-mux\r\n";
  const std::string huge = good + "a=x:" + std::string(kMaxOfferBytes, 'x') + "\r\n";
  struct Case {
    std::string sdp;
    std::string why;
  } cases[] = {
      {without("a=ice-ufrag:Wq4f\r\n"), "no ICE credentials"},
      {without("a=ice-pwd:by4GZGG1lw+040DWA6hXM5Bz\r\n"), "no ICE credentials"},
      {without("a=fingerprint:"), "no sha-256 fingerprint"},
      {without("a=mid:1\r\n"), "without mid"},
      {"v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\na=fingerprint:sha-256 AA\r\n", "no media sections"},
      {many, "more than 64 media sections"},
      {huge, "larger than 64 KB"},
  };
  for (const auto& c : cases) {
    auto o = ParseOffer(c.sdp);
    ASSERT_FALSE(o.ok()) << c.why;
    EXPECT_NE(o.error().Text().find(c.why), std::string::npos) << o.error().Text();
  }
  std::string no_mux = good;
  no_mux.erase(no_mux.rfind("a=rtcp-mux\r\n"), 12);  // the receive-only slot's
  EXPECT_FALSE(ParseOffer(no_mux).ok());
}

TEST(RtcMediaSdp, AnswerReceivesPublishedLinesAndSendsPlacedOnes) {
  auto o = ParseOffer(BrowserOffer());
  ASSERT_TRUE(o.ok());
  AnswerParams p{.ice_ufrag = "srvU", .ice_pwd = "0123456789012345678901", .fingerprint = "sha-256 AA:BB",
                 .candidate_ips = {"203.0.113.7"}, .port = 3479, .session_id = 7};
  p.placements["2"] = Placement{"pubkey-9", "cam-9", 424242, 100};
  const std::string a = WriteAnswer(*o, p);
  auto section = [&](const std::string& mid) {
    const auto start = a.find("a=mid:" + mid + "\r\n");
    const auto end = a.find("m=", start);
    return a.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  EXPECT_NE(a.find("a=group:BUNDLE 0 1 2 3\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=ice-lite\r\n"), std::string::npos);
  EXPECT_NE(a.find("m=video 3479 UDP/TLS/RTP/SAVPF 96 98 99\r\n"), std::string::npos);
  const std::string cam = section("0");
  for (const char* want : {"a=recvonly", "a=setup:passive", "a=ice-ufrag:srvU", "a=fingerprint:sha-256 AA:BB",
                           "a=rid:f recv", "a=rid:q recv", "a=simulcast:recv f;h;q",
                           "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                           "a=candidate:1 1 udp 2130706429 203.0.113.7 3479 typ host", "a=rtcp-fb:96 nack pli"}) {
    EXPECT_NE(cam.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(cam.find("abs-send-time"), std::string::npos);
  EXPECT_EQ(cam.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
  EXPECT_EQ(cam.find("rtx"), std::string::npos);
  EXPECT_NE(section("1").find("a=recvonly"), std::string::npos);
  const std::string slot = section("2");
  for (const char* want : {"a=sendonly", "a=msid:pubkey-9 cam-9", "a=ssrc:424242 msid:pubkey-9 cam-9"}) {
    EXPECT_NE(slot.find(want), std::string::npos) << want;
  }
  EXPECT_NE(a.find("m=application 0 UDP/DTLS/SCTP"), std::string::npos);
  // Without a placement the receive-only slot stays inactive.
  p.placements.clear();
  const std::string plain = WriteAnswer(*o, p);
  const auto start = plain.find("a=mid:2\r\n");
  const std::string idle = plain.substr(start, plain.find("m=", start) - start);
  EXPECT_NE(idle.find("a=inactive"), std::string::npos);
  EXPECT_EQ(idle.find("a=sendonly"), std::string::npos);
}

}  // namespace
}  // namespace rtcmedia
