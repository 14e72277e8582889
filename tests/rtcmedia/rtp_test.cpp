#include "rtcmedia/rtp.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtcmedia {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An RTP packet with an optional extension block (profile, element bytes).
Bytes Rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, std::uint16_t profile = 0,
          Bytes ext = {}, Bytes payload = {1, 2, 3}) {
  Bytes b{static_cast<std::uint8_t>(ext.empty() ? 0x80 : 0x90), pt,
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
          static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
          static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  if (!ext.empty()) {
    while (ext.size() % 4) ext.push_back(0);
    b.push_back(static_cast<std::uint8_t>(profile >> 8));
    b.push_back(static_cast<std::uint8_t>(profile));
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(ext.size() / 4));
    b.insert(b.end(), ext.begin(), ext.end());
  }
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(RtcMediaRtp, ClassifiesByTheFirstBytes) {
  struct Case {
    Bytes bytes;
    PacketKind want;
  } cases[] = {
      {{0x00, 0x01}, PacketKind::kStun},   {{0x03, 0x00}, PacketKind::kStun},
      {{0x04, 0x00}, PacketKind::kOther},  {{19, 0}, PacketKind::kOther},
      {{20, 0xfe}, PacketKind::kDtls},     {{22, 0xfe}, PacketKind::kDtls},
      {{63, 0}, PacketKind::kDtls},        {{64, 0}, PacketKind::kOther},
      {{0x80, 96}, PacketKind::kRtp},      {{0x80, 0x80 | 96}, PacketKind::kRtp},
      {{0x80, 200}, PacketKind::kRtcp},    {{0x81, 206}, PacketKind::kRtcp},
      {{0x80, 223}, PacketKind::kRtcp},    {{0x80, 224}, PacketKind::kRtp},
      {{191, 96}, PacketKind::kRtp},       {{192, 96}, PacketKind::kOther},
      {{0x80}, PacketKind::kOther},        {{}, PacketKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.bytes), c.want) << int(c.bytes.empty() ? -1 : c.bytes[0]);
  }
}

TEST(RtcMediaRtp, ReadsHeaderAndBothExtensionForms) {
  // One-byte form: id 1 "ab", padding, id 3 "q".
  auto one = Rtp(96, 7, 1000, 0xAABBCCDD, 0xBEDE, {0x11, 'a', 'b', 0x00, 0x30, 'q'});
  auto h = ParseRtp(one);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_type, 96);
  EXPECT_EQ(h->seq, 7);
  EXPECT_EQ(h->timestamp, 1000u);
  EXPECT_EQ(h->ssrc, 0xAABBCCDDu);
  EXPECT_EQ(h->header_size, one.size() - 3);
  EXPECT_EQ(FindExtension(one, *h, 1).value_or("-"), "ab");
  EXPECT_EQ(FindExtension(one, *h, 3).value_or("-"), "q");
  EXPECT_FALSE(FindExtension(one, *h, 2));

  // Two-byte form: id 20 "hello", id 3 empty.
  auto two = Rtp(100, 1, 2, 3, 0x1000, {20, 5, 'h', 'e', 'l', 'l', 'o', 3, 0});
  h = ParseRtp(two);
  ASSERT_TRUE(h);
  EXPECT_EQ(FindExtension(two, *h, 20).value_or("-"), "hello");
  EXPECT_EQ(FindExtension(two, *h, 3).value_or("-"), "");

  // An element that runs past the block is not read.
  auto cut = Rtp(96, 1, 2, 3, 0xBEDE, {0x1F, 'x', 'y'});
  h = ParseRtp(cut);
  ASSERT_TRUE(h);
  EXPECT_FALSE(FindExtension(cut, *h, 1));
}

TEST(RtcMediaRtp, RefusesMalformedHeaders) {
  auto ok = Rtp(96, 1, 2, 3, 0xBEDE, {0x10, 'f'});
  ASSERT_TRUE(ParseRtp(ok));
  auto wrong_version = ok;
  wrong_version[0] = 0x50;
  auto ext_past_end = ok;
  ext_past_end[15] = 9;  // nine words of extension
  auto csrc_past_end = Rtp(96, 1, 2, 3);
  csrc_past_end[0] |= 0x0F;
  auto bad_padding = Rtp(96, 1, 2, 3);
  bad_padding[0] |= 0x20;
  bad_padding.back() = 200;
  for (const auto& b : {Bytes(ok.begin(), ok.begin() + 11), wrong_version, ext_past_end, csrc_past_end, bad_padding}) {
    EXPECT_FALSE(ParseRtp(b));
  }
}

TEST(RtcMediaRtp, StampKeepsTheMarkerAndPayload) {
  auto b = Rtp(0x80 | 96, 1, 2, 3);
  StampRtp(b, 111, 0xFFFE, 0x01020304, 0x0A0B0C0D);
  auto h = ParseRtp(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->payload_type, 111);
  EXPECT_EQ(h->seq, 0xFFFE);
  EXPECT_EQ(h->timestamp, 0x01020304u);
  EXPECT_EQ(h->ssrc, 0x0A0B0C0Du);
  EXPECT_EQ((Bytes{b.end() - 3, b.end()}), (Bytes{1, 2, 3}));
}

TEST(RtcMediaRtp, RewriterKeepsTheStreamContinuousAcrossSourceChanges) {
  StreamRewriter rw(90000);
  // Source A from seq 65534 (wraps) and ts 1000.
  auto a1 = rw.Map(0xA, 65534, 1000);
  auto a2 = rw.Map(0xA, 65535, 4000);
  auto a3 = rw.Map(0xA, 0, 7000);
  ASSERT_TRUE(a1 && a2 && a3);
  EXPECT_EQ(a3->seq, 0);
  // Switch to B whose numbers are far away: it continues right after A.
  auto b1 = rw.Map(0xB, 500, 123456);
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->seq, 1);
  EXPECT_EQ(b1->timestamp, 7000u + 3000u);
  auto b2 = rw.Map(0xB, 501, 126456);
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->seq, 2);
  EXPECT_EQ(b2->timestamp, 13000u);
  // A late B packet from before the switch point is dropped; a reordered
  // one after it keeps its place.
  EXPECT_FALSE(rw.Map(0xB, 499, 120000));
  auto b4 = rw.Map(0xB, 503, 132456);
  auto b3 = rw.Map(0xB, 502, 129456);
  ASSERT_TRUE(b3 && b4);
  EXPECT_EQ(b3->seq, 3);
  EXPECT_EQ(b4->seq, 4);
  // Back to A: it continues after the highest sent (4), not after the late one.
  auto a4 = rw.Map(0xA, 10, 50);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->seq, 5);
  EXPECT_EQ(a4->timestamp, 19000u + 3000u);
}

TEST(RtcMediaRtp, PliRoundTripsThroughTheFeedbackReader) {
  auto pli = BuildPli(0, 0x11223344);
  ASSERT_EQ(pli.size(), 12u);
  Bytes compound(pli.begin(), pli.end());
  // A NACK after it in the same compound packet.
  Bytes nack{0x81, 205, 0, 3, 0, 0, 0, 1, 0x55, 0x66, 0x77, 0x88, 0, 10, 0, 0};
  compound.insert(compound.end(), nack.begin(), nack.end());
  auto fb = ParseFeedback(compound);
  ASSERT_TRUE(fb);
  ASSERT_EQ(fb->size(), 2u);
  EXPECT_EQ((*fb)[0].kind, RtcpFeedback::kPli);
  EXPECT_EQ((*fb)[0].media_ssrc, 0x11223344u);
  EXPECT_EQ((*fb)[1].kind, RtcpFeedback::kNack);
  EXPECT_EQ((*fb)[1].media_ssrc, 0x55667788u);
  compound.pop_back();
  EXPECT_FALSE(ParseFeedback(compound));
}

}  // namespace
}  // namespace rtcmedia

namespace rtcmedia {
namespace {

std::uint32_t Word(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8 | static_cast<std::uint8_t>(s[at + 3]);
}

TEST(RtcMediaRtcp, ReceptionStatsCountLossAcrossTheWrap) {
  ReceptionStats st;
  for (std::uint16_t seq : {65530, 65531, 65533, 65535, 0, 1}) st.Add(seq);  // 65532 and 65534 lost
  auto r = st.Report(0x77);
  EXPECT_EQ(r.highest_seq, 65536u + 1u);
  EXPECT_EQ(r.cumulative_lost, 2);
  EXPECT_EQ(r.fraction_lost, 2 * 256 / 8);
  // Nothing lost since: the fraction goes back to 0, the total stays.
  for (std::uint16_t seq : {2, 3, 4, 5}) st.Add(seq);
  r = st.Report(0x77);
  EXPECT_EQ(r.fraction_lost, 0);
  EXPECT_EQ(r.cumulative_lost, 2);
  // A late duplicate makes more received than expected: negative loss.
  st.Add(3);
  st.Add(3);
  st.Add(3);
  EXPECT_EQ(st.Report(0x77).cumulative_lost, -1);
}

TEST(RtcMediaRtcp, ReportsAndEstimatesHaveTheirWireLayout) {
  const auto rr = BuildReceiverReport(0x01020304, {{.ssrc = 0xAA, .fraction_lost = 64, .cumulative_lost = 5,
                                                    .highest_seq = 70000}});
  ASSERT_EQ(rr.size(), 32u);
  EXPECT_EQ(static_cast<std::uint8_t>(rr[0]), 0x81);
  EXPECT_EQ(static_cast<std::uint8_t>(rr[1]), 201);
  EXPECT_EQ(Word(rr, 0) & 0xFFFF, 7u);
  EXPECT_EQ(Word(rr, 4), 0x01020304u);
  EXPECT_EQ(Word(rr, 8), 0xAAu);
  EXPECT_EQ(Word(rr, 12), (64u << 24) | 5u);
  EXPECT_EQ(Word(rr, 16), 70000u);

  const auto sr = BuildSenderReport(0xBB, 0x1122334455667788ull, 9000, 10, 12000);
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(static_cast<std::uint8_t>(sr[1]), 200);
  EXPECT_EQ(Word(sr, 8), 0x11223344u);
  EXPECT_EQ(Word(sr, 12), 0x55667788u);
  EXPECT_EQ(Word(sr, 16), 9000u);
  EXPECT_EQ(Word(sr, 20), 10u);
  EXPECT_EQ(Word(sr, 24), 12000u);

  // 2.5 Mbit/s does not fit 18 bits of mantissa: exponent 4, mantissa 156250.
  const auto remb = BuildRemb(0xCC, 2'500'000, {0x51, 0x52});
  ASSERT_EQ(remb.size(), 28u);
  EXPECT_EQ(static_cast<std::uint8_t>(remb[0]), 0x8F);
  EXPECT_EQ(remb.substr(12, 4), "REMB");
  const std::uint32_t w = Word(remb, 16);
  EXPECT_EQ(w >> 24, 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(w & 0x3FFFF) << ((w >> 18) & 0x3F), 2'500'000u);
  EXPECT_EQ(Word(remb, 20), 0x51u);
  EXPECT_EQ(Word(remb, 24), 0x52u);
  // The reader of feedback skips what it does not know.
  auto fb = ParseFeedback({reinterpret_cast<const std::uint8_t*>(remb.data()), remb.size()});
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->empty());
}

}  // namespace
}  // namespace rtcmedia

namespace rtcmedia {
namespace {

TEST(RtcMediaRtp, PayloadLeavesOutHeaderAndPadding) {
  // Padding bit, two bytes of payload and three of padding (the last
  // byte counts them).
  const std::vector<std::uint8_t> padded{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 8, 0, 0, 3};
  auto h = ParseRtp(padded);
  ASSERT_TRUE(h);
  const auto p = RtpPayload(padded, *h);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), (std::vector<std::uint8_t>{7, 8}));
}

TEST(RtcMediaRtp, FindsTheStartsOfKeyframesPerCodec) {
  struct Case {
    const char* mime;
    std::vector<std::uint8_t> payload;
    bool want;
    const char* what;
  } cases[] = {
      {"video/VP8", {0x10, 0x00, 0x9D}, true, "VP8 partition 0 start, key frame"},
      {"video/vp8", {0x10, 0x00}, true, "MIME type in any case"},
      {"video/VP8", {0x10, 0x01}, false, "VP8 inter frame"},
      {"video/VP8", {0x00, 0x00}, false, "VP8 continuation"},
      {"video/VP8", {0x11, 0x00}, false, "VP8 start of partition 1"},
      {"video/VP8", {0x90, 0x80, 0x12, 0x00}, true, "VP8 with a 7-bit picture ID"},
      {"video/VP8", {0x90, 0x80, 0x12, 0x01}, false, "VP8 with a 7-bit picture ID, inter frame"},
      {"video/VP8", {0x90, 0xE0, 0x81, 0x02, 0x05, 0x20, 0x00}, true, "VP8 15-bit picture ID, TL0PICIDX, TID"},
      {"video/VP8", {0x90, 0xE0, 0x81, 0x02, 0x05, 0x20, 0x01}, false, "the same, inter frame"},
      {"video/VP8", {0x90, 0x80, 0x81}, false, "VP8 descriptor cut short"},
      {"video/VP8", {}, false, "VP8 empty payload"},
      {"video/VP9", {0x08}, true, "VP9 picture start, not predicted"},
      {"video/VP9", {0x48}, false, "VP9 inter-predicted"},
      {"video/VP9", {0x00}, false, "VP9 middle of a frame"},
      {"video/VP9", {0xA8, 0x12, 0x00}, true, "VP9 with picture ID, spatial layer 0"},
      {"video/VP9", {0xA8, 0x12, 0x02}, false, "VP9 spatial layer 1"},
      {"video/VP9", {0xA8, 0x81, 0x02, 0x00}, true, "VP9 15-bit picture ID"},
      {"video/H264", {0x65, 0x88}, true, "H264 IDR slice"},
      {"video/H264", {0x67, 0x42}, true, "H264 SPS"},
      {"video/H264", {0x41, 0x9A}, false, "H264 non-IDR slice"},
      {"video/H264", {0x18, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE}, true, "H264 STAP-A with SPS and PPS"},
      {"video/H264", {0x18, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x41, 0x9A}, false, "H264 STAP-A SEI and slice"},
      {"video/H264", {0x18, 0x00, 0x09, 0x67}, false, "H264 STAP-A with a size past the end"},
      {"video/H264", {0x7C, 0x85, 0x88}, true, "H264 FU-A start of an IDR slice"},
      {"video/H264", {0x7C, 0x45, 0x88}, false, "H264 FU-A end of an IDR slice"},
      {"video/H264", {0x7C, 0x81, 0x9A}, false, "H264 FU-A start of a non-IDR slice"},
      {"video/AV1", {0x18, 0x0A}, true, "AV1 new coded video sequence"},
      {"video/AV1", {0x10, 0x32}, false, "AV1 within a sequence"},
      {"video/AV1", {0x98, 0x32}, false, "AV1 continuation element"},
      {"audio/opus", {0x10, 0x00}, false, "audio has no keyframes"},
      {"video/H265", {0x26, 0x01}, false, "an unknown codec"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsKeyframe(VideoCodecOf(c.mime), c.payload), c.want) << c.what;
  }
}

}  // namespace
}  // namespace rtcmedia
