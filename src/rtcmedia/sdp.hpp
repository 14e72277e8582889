#pragma once
// The SDP a browser offers for one bundled WebRTC connection (RFC 8866,
// 8829, 8843, 8853, 8285) and the answer of an ICE-lite forwarder: every
// m-line on the one transport, codecs as offered, published m-lines
// received and subscription m-lines sent.
//
//   auto offer = rtcmedia::ParseOffer(text);          // Result<Offer>
//   std::string answer = rtcmedia::WriteAnswer(*offer, params);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "rtcmedia/conference.hpp"

namespace rtcmedia {

inline constexpr std::size_t kMaxOfferBytes = 64 * 1024;
inline constexpr std::size_t kMaxMediaSections = 64;

inline constexpr char kExtMid[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr char kExtRid[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kExtRepairedRid[] = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

struct PayloadFormat {
  std::uint8_t pt = 0;
  Codec codec;
};

struct MediaSection {
  std::string kind;  // "audio", "video", "application"
  std::string proto;
  std::string mid;
  std::string direction = "sendrecv";
  std::string stream_id, track_id;  // a=msid
  std::vector<PayloadFormat> formats;
  std::map<int, std::string> extmap;  // id → URI
  std::vector<std::string> send_rids;
  std::vector<std::uint32_t> ssrcs;
  bool rtcp_mux = false;

  /// The browser sends media on it.
  bool Sends() const { return direction == "sendrecv" || direction == "sendonly"; }
  bool Receives() const { return direction == "sendrecv" || direction == "recvonly"; }
  const PayloadFormat* Format(std::uint8_t pt) const;
  /// The id of the extension with `uri`, 0 when not offered.
  int ExtensionId(const std::string& uri) const;
};

struct Offer {
  std::string ice_ufrag, ice_pwd, fingerprint;
  std::vector<MediaSection> media;
};

/// Refuses offers above 64 KB or 64 m-lines, without ICE credentials or a
/// SHA-256 fingerprint, and any m-line that is not bundled RTP over one
/// transport with rtcp-mux.
global::Result<Offer> ParseOffer(const std::string& sdp);

/// What one recvonly m-line of the offer carries out of the forwarder.
struct Placement {
  std::string stream_id, track_id;
  std::uint32_t ssrc = 0;
  std::uint8_t pt = 0;  // the offer's payload type for the codec
};

struct AnswerParams {
  std::string ice_ufrag, ice_pwd, fingerprint;  // fingerprint as "sha-256 AB:.."
  std::vector<std::string> candidate_ips;
  int port = 0;
  std::uint64_t session_id = 0;
  std::map<std::string, Placement> placements;  // mid → what it sends
};

/// The codecs kept from an m-line: opus, VP8, VP9, H264 and AV1 as offered;
/// retransmission, redundancy and FEC formats are left out.
std::vector<PayloadFormat> ForwardedFormats(const MediaSection& m);

std::string WriteAnswer(const Offer& offer, const AnswerParams& p);

/// The host candidate lines of an answer ("candidate:1 1 udp ... typ host"),
/// one per address, as the answer writes them.
std::vector<std::string> CandidateLines(const AnswerParams& p);

/// The offer's payload type for a codec of the same name and clock rate
/// (and, for H264, the same packetization-mode and profile).
std::optional<std::uint8_t> MatchFormat(const MediaSection& m, const Codec& codec);

}  // namespace rtcmedia
