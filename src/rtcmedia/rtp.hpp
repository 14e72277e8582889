#pragma once
// RTP and RTCP on the wire: telling STUN, DTLS, RTP and RTCP apart on one
// socket (RFC 7983 with RTCP multiplexed as RFC 5761 does), reading RTP
// headers and their header extensions (RFC 8285, one- and two-byte forms),
// re-stamping a forwarded packet for one receiver, and the few RTCP
// packets the forwarder writes itself.
//
//   auto h = rtcmedia::ParseRtp(packet);            // std::optional<RtpHeader>
//   auto rid = rtcmedia::FindExtension(packet, *h, rid_id);
//   rtcmedia::StreamRewriter rw(out_ssrc, out_pt, 90000);
//   if (auto out = rw.Map(h->ssrc, h->seq, h->timestamp)) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtcmedia {

/// What a datagram on the shared port carries, by its first bytes.
enum class PacketKind { kStun, kDtls, kRtp, kRtcp, kOther };

/// The kind of `packet`: first byte 0-3 STUN, 20-63 DTLS, 128-191 RTP or
/// RTCP (RTCP when the second byte is a packet type 192-223).
PacketKind Classify(std::span<const std::uint8_t> packet);

/// The fixed RTP header and where its parts lie.
struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  /// Bytes before the payload (fixed header, CSRCs, extension).
  std::size_t header_size = 0;
  /// The extension block: its profile and where its elements start.
  std::uint16_t ext_profile = 0;
  std::size_t ext_offset = 0;
  std::size_t ext_size = 0;
};

/// The header of an RTP packet (version 2); none when it is malformed or
/// its padding or extension runs past the end.
std::optional<RtpHeader> ParseRtp(std::span<const std::uint8_t> packet);

/// The value of header extension `id` (1-14 in the one-byte form, 1-255 in
/// the two-byte form); none when absent.
std::optional<std::string_view> FindExtension(std::span<const std::uint8_t> packet, const RtpHeader& h,
                                              int id);

/// The payload of `packet` whose header is `h`: after the header, before
/// any padding.
std::span<const std::uint8_t> RtpPayload(std::span<const std::uint8_t> packet, const RtpHeader& h);

/// The video codecs whose keyframes the forwarder can find in RTP.
enum class VideoCodec { kOther, kVp8, kVp9, kH264, kAv1 };

/// The codec of a negotiated MIME type ("video/VP8", case-insensitive);
/// kOther for audio and anything unknown.
VideoCodec VideoCodecOf(std::string_view mime_type);

/// True when the RTP payload `payload` is the first packet of a keyframe
/// a decoder can start from: a VP8 key frame's first partition start
/// (RFC 7741), a VP9 picture start that is not inter-predicted, in its
/// base spatial layer (RFC 9628), an H.264 SPS or IDR slice start, alone,
/// aggregated (STAP-A) or fragmented (FU-A, RFC 6184), or an AV1 packet
/// that starts a coded video sequence. Always false for kOther.
bool StartsKeyframe(VideoCodec codec, std::span<const std::uint8_t> payload);

/// Writes payload type, sequence number, timestamp and SSRC into the
/// header of `packet` (the marker bit is kept).
void StampRtp(std::span<std::uint8_t> packet, std::uint8_t payload_type, std::uint16_t seq,
              std::uint32_t timestamp, std::uint32_t ssrc);

/// Keeps one outgoing stream continuous while its source changes: each
/// source gets its own sequence and timestamp offsets, chosen when it first
/// appears so that its first packet follows the last one sent. Packets of
/// the current source older than its first forwarded one are dropped; a
/// source that comes back starts afresh. Not thread-safe.
class StreamRewriter {
 public:
  struct Out {
    std::uint16_t seq;
    std::uint32_t timestamp;
  };
  /// `clock_rate` sets the timestamp step put between two sources (a 30th
  /// of a second of media).
  explicit StreamRewriter(std::uint32_t clock_rate);

  /// The numbers for the packet (source `ssrc`, `seq`, `timestamp`), or
  /// none when it is to be dropped.
  std::optional<Out> Map(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t timestamp);

 private:
  std::uint32_t step_;
  bool started_ = false;
  std::uint32_t source_ = 0;
  std::uint16_t first_seq_ = 0;        // first forwarded seq of the source
  std::uint16_t seq_offset_ = 0;
  std::uint32_t ts_offset_ = 0;
  std::uint16_t last_seq_ = 0;         // highest sequence number sent
  std::uint32_t last_ts_ = 0;          // timestamp of that packet
};

/// An RTCP Picture Loss Indication (RFC 4585) from `sender_ssrc` about
/// `media_ssrc`.
std::string BuildPli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);

/// One reception report block (RFC 3550 §6.4.1).
struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // since the last report, in 1/256
  std::int32_t cumulative_lost = 0;
  std::uint32_t highest_seq = 0;   // extended with the cycles count
};

/// A receiver report from `sender_ssrc` with up to 31 blocks.
std::string BuildReceiverReport(std::uint32_t sender_ssrc, const std::vector<ReceptionReport>& blocks);

/// A sender report without blocks: the wall-clock time in NTP form, the
/// RTP time of the same instant, and the packets and payload octets sent.
std::string BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_time, std::uint32_t packets,
                              std::uint32_t octets);

/// A receiver estimated maximum bitrate (REMB) for `ssrcs`.
std::string BuildRemb(std::uint32_t sender_ssrc, std::uint64_t bits_per_second, const std::vector<std::uint32_t>& ssrcs);

/// Counts what arrives of one received stream for its reception reports.
class ReceptionStats {
 public:
  void Add(std::uint16_t seq);
  /// The report block since the previous call.
  ReceptionReport Report(std::uint32_t ssrc);
  std::uint64_t received() const { return received_; }

 private:
  bool started_ = false;
  std::uint32_t base_ = 0;     // first extended seq
  std::uint32_t highest_ = 0;  // highest extended seq
  std::uint64_t received_ = 0;
  std::uint32_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
};

/// The media SSRCs that PLI, FIR or NACK packets in the compound RTCP
/// `packet` name, with their kind.
struct RtcpFeedback {
  enum Kind { kPli, kFir, kNack } kind;
  std::uint32_t media_ssrc;
};
std::optional<std::vector<RtcpFeedback>> ParseFeedback(std::span<const std::uint8_t> packet);

}  // namespace rtcmedia
