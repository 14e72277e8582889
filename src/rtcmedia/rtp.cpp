#include "rtcmedia/rtp.hpp"

#include <algorithm>
#include <cctype>

namespace rtcmedia {
namespace {

std::uint16_t Read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Write32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void Append32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

}  // namespace

PacketKind Classify(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return PacketKind::kOther;
  const std::uint8_t b = packet[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 128 && b <= 191) {
    if (packet.size() < 2) return PacketKind::kOther;
    return packet[1] >= 192 && packet[1] <= 223 ? PacketKind::kRtcp : PacketKind::kRtp;
  }
  return PacketKind::kOther;
}

std::optional<RtpHeader> ParseRtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  RtpHeader h;
  const std::uint8_t* p = packet.data();
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const std::size_t csrcs = p[0] & 0x0F;
  h.marker = (p[1] & 0x80) != 0;
  h.payload_type = p[1] & 0x7F;
  h.seq = Read16(p + 2);
  h.timestamp = Read32(p + 4);
  h.ssrc = Read32(p + 8);
  std::size_t off = 12 + 4 * csrcs;
  if (off > packet.size()) return std::nullopt;
  if (extension) {
    if (off + 4 > packet.size()) return std::nullopt;
    h.ext_profile = Read16(p + off);
    const std::size_t words = Read16(p + off + 2);
    h.ext_offset = off + 4;
    h.ext_size = 4 * words;
    off = h.ext_offset + h.ext_size;
    if (off > packet.size()) return std::nullopt;
  }
  h.header_size = off;
  if (padding) {
    const std::size_t pad = p[packet.size() - 1];
    if (pad == 0 || off + pad > packet.size()) return std::nullopt;
  }
  return h;
}

std::optional<std::string_view> FindExtension(std::span<const std::uint8_t> packet, const RtpHeader& h,
                                              int id) {
  if (h.ext_size == 0 || id <= 0) return std::nullopt;
  const bool one_byte = h.ext_profile == 0xBEDE;
  const bool two_byte = (h.ext_profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return std::nullopt;
  const std::uint8_t* p = packet.data() + h.ext_offset;
  const std::size_t n = h.ext_size;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] == 0) {  // padding between elements
      ++i;
      continue;
    }
    int elem_id;
    std::size_t len;
    if (one_byte) {
      elem_id = p[i] >> 4;
      if (elem_id == 15) break;  // reserved: stop reading
      len = (p[i] & 0x0F) + 1u;
      ++i;
    } else {
      if (i + 2 > n) break;
      elem_id = p[i];
      len = p[i + 1];
      i += 2;
    }
    if (i + len > n) break;
    if (elem_id == id) return std::string_view(reinterpret_cast<const char*>(p + i), len);
    i += len;
  }
  return std::nullopt;
}

std::span<const std::uint8_t> RtpPayload(std::span<const std::uint8_t> packet, const RtpHeader& h) {
  if (h.header_size > packet.size()) return {};
  std::size_t end = packet.size();
  if ((packet[0] & 0x20) != 0) {
    const std::size_t pad = packet[end - 1];
    end = pad <= end - h.header_size ? end - pad : h.header_size;
  }
  return packet.subspan(h.header_size, end - h.header_size);
}

VideoCodec VideoCodecOf(std::string_view mime_type) {
  std::string lower(mime_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "video/vp8") return VideoCodec::kVp8;
  if (lower == "video/vp9") return VideoCodec::kVp9;
  if (lower == "video/h264") return VideoCodec::kH264;
  if (lower == "video/av1") return VideoCodec::kAv1;
  return VideoCodec::kOther;
}

namespace {

bool Vp8KeyframeStart(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  const std::uint8_t b0 = p[0];
  const bool start = (b0 & 0x10) != 0 && (b0 & 0x07) == 0;  // S set, partition 0
  if (!start) return false;
  std::size_t off = 1;
  if ((b0 & 0x80) != 0) {  // X: the extension byte and what it announces
    if (p.size() < 2) return false;
    const std::uint8_t x = p[1];
    off = 2;
    if ((x & 0x80) != 0) {  // I: picture ID, 7 or 15 bits
      if (off >= p.size()) return false;
      off += (p[off] & 0x80) != 0 ? 2 : 1;
    }
    if ((x & 0x40) != 0) ++off;           // L: TL0PICIDX
    if ((x & 0x30) != 0) ++off;           // T or K: TID/Y/KEYIDX
  }
  if (off >= p.size()) return false;
  return (p[off] & 0x01) == 0;  // the frame tag's P bit: 0 for a key frame
}

bool Vp9KeyframeStart(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  const std::uint8_t b0 = p[0];
  const bool inter = (b0 & 0x40) != 0;        // P
  const bool begins = (b0 & 0x08) != 0;       // B
  if (inter || !begins) return false;
  if ((b0 & 0x20) == 0) return true;          // no layer indices: a single layer
  std::size_t off = 1;
  if ((b0 & 0x80) != 0) {                     // I: picture ID
    if (off >= p.size()) return false;
    off += (p[off] & 0x80) != 0 ? 2 : 1;
  }
  if (off >= p.size()) return false;
  return ((p[off] >> 1) & 0x07) == 0;         // spatial layer 0
}

bool H264StartsKeyframeNal(std::uint8_t type) { return type == 5 || type == 7; }  // IDR slice, SPS

bool H264KeyframeStart(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  const std::uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) return H264StartsKeyframeNal(type);
  if (type == 24) {  // STAP-A: 16-bit sizes, each followed by one NAL unit
    std::size_t off = 1;
    while (off + 2 < p.size()) {
      const std::size_t size = static_cast<std::size_t>(p[off] << 8 | p[off + 1]);
      off += 2;
      if (size == 0 || off + size > p.size()) return false;
      if (H264StartsKeyframeNal(p[off] & 0x1F)) return true;
      off += size;
    }
    return false;
  }
  if (type == 28) {  // FU-A: the start fragment names the unit's type
    if (p.size() < 2) return false;
    return (p[1] & 0x80) != 0 && H264StartsKeyframeNal(p[1] & 0x1F);
  }
  return false;
}

bool Av1KeyframeStart(std::span<const std::uint8_t> p) {
  if (p.empty()) return false;
  const std::uint8_t b0 = p[0];
  return (b0 & 0x80) == 0 && (b0 & 0x08) != 0;  // not a continuation (Z), new coded video sequence (N)
}

}  // namespace

bool StartsKeyframe(VideoCodec codec, std::span<const std::uint8_t> payload) {
  switch (codec) {
    case VideoCodec::kVp8: return Vp8KeyframeStart(payload);
    case VideoCodec::kVp9: return Vp9KeyframeStart(payload);
    case VideoCodec::kH264: return H264KeyframeStart(payload);
    case VideoCodec::kAv1: return Av1KeyframeStart(payload);
    case VideoCodec::kOther: return false;
  }
  return false;
}

void StampRtp(std::span<std::uint8_t> packet, std::uint8_t payload_type, std::uint16_t seq,
              std::uint32_t timestamp, std::uint32_t ssrc) {
  if (packet.size() < 12) return;
  std::uint8_t* p = packet.data();
  p[1] = static_cast<std::uint8_t>((p[1] & 0x80) | (payload_type & 0x7F));
  Write16(p + 2, seq);
  Write32(p + 4, timestamp);
  Write32(p + 8, ssrc);
}

StreamRewriter::StreamRewriter(std::uint32_t clock_rate) : step_(clock_rate >= 30 ? clock_rate / 30 : 1) {}

std::optional<StreamRewriter::Out> StreamRewriter::Map(std::uint32_t ssrc, std::uint16_t seq,
                                                       std::uint32_t timestamp) {
  if (!started_) {
    started_ = true;
    source_ = ssrc;
    first_seq_ = seq;
    seq_offset_ = 0;
    ts_offset_ = 0;
    last_seq_ = seq;
    last_ts_ = timestamp;
    return Out{seq, timestamp};
  }
  if (ssrc != source_) {
    source_ = ssrc;
    first_seq_ = seq;
    seq_offset_ = static_cast<std::uint16_t>(last_seq_ + 1 - seq);
    ts_offset_ = last_ts_ + step_ - timestamp;
  } else if (static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - first_seq_)) < 0) {
    return std::nullopt;  // from before this source was picked
  }
  Out out{static_cast<std::uint16_t>(seq + seq_offset_), timestamp + ts_offset_};
  if (static_cast<std::int16_t>(static_cast<std::uint16_t>(out.seq - last_seq_)) > 0) {
    last_seq_ = out.seq;
    last_ts_ = out.timestamp;
  }
  return out;
}

std::string BuildPli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  std::string s;
  s.push_back(static_cast<char>(0x81));  // V=2, FMT=1 (PLI)
  s.push_back(static_cast<char>(206));   // payload-specific feedback
  s.push_back(0);
  s.push_back(2);  // length in words minus one
  Append32(s, sender_ssrc);
  Append32(s, media_ssrc);
  return s;
}

std::string BuildReceiverReport(std::uint32_t sender_ssrc, const std::vector<ReceptionReport>& blocks) {
  const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
  std::string s;
  s.push_back(static_cast<char>(0x80 | n));
  s.push_back(static_cast<char>(201));
  const std::size_t words = 1 + 6 * n;  // length in words minus one
  s.push_back(static_cast<char>(words >> 8));
  s.push_back(static_cast<char>(words));
  Append32(s, sender_ssrc);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = blocks[i];
    Append32(s, b.ssrc);
    const std::int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
    Append32(s, static_cast<std::uint32_t>(b.fraction_lost) << 24 | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
    Append32(s, b.highest_seq);
    Append32(s, 0);  // jitter
    Append32(s, 0);  // last SR
    Append32(s, 0);  // delay since last SR
  }
  return s;
}

std::string BuildSenderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_time, std::uint32_t packets,
                              std::uint32_t octets) {
  std::string s;
  s.push_back(static_cast<char>(0x80));
  s.push_back(static_cast<char>(200));
  s.push_back(0);
  s.push_back(6);
  Append32(s, ssrc);
  Append32(s, static_cast<std::uint32_t>(ntp >> 32));
  Append32(s, static_cast<std::uint32_t>(ntp));
  Append32(s, rtp_time);
  Append32(s, packets);
  Append32(s, octets);
  return s;
}

std::string BuildRemb(std::uint32_t sender_ssrc, std::uint64_t bps, const std::vector<std::uint32_t>& ssrcs) {
  const std::size_t n = std::min<std::size_t>(ssrcs.size(), 255);
  std::uint32_t exp = 0;
  while ((bps >> exp) > 0x3FFFF) ++exp;
  const std::uint32_t mantissa = static_cast<std::uint32_t>(bps >> exp);
  std::string s;
  s.push_back(static_cast<char>(0x80 | 15));
  s.push_back(static_cast<char>(206));
  const std::size_t words = 4 + n;
  s.push_back(static_cast<char>(words >> 8));
  s.push_back(static_cast<char>(words));
  Append32(s, sender_ssrc);
  Append32(s, 0);
  s += "REMB";
  Append32(s, static_cast<std::uint32_t>(n) << 24 | exp << 18 | mantissa);
  for (std::size_t i = 0; i < n; ++i) Append32(s, ssrcs[i]);
  return s;
}

void ReceptionStats::Add(std::uint16_t seq) {
  if (!started_) {
    started_ = true;
    base_ = highest_ = seq;
    received_ = 1;
    return;
  }
  ++received_;
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(highest_)));
  if (delta > 0) highest_ += static_cast<std::uint32_t>(delta);
}

ReceptionReport ReceptionStats::Report(std::uint32_t ssrc) {
  ReceptionReport r;
  r.ssrc = ssrc;
  if (!started_) return r;
  r.highest_seq = highest_;
  const std::uint32_t expected = highest_ - base_ + 1;
  r.cumulative_lost = static_cast<std::int32_t>(static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_));
  const std::int64_t expected_interval = static_cast<std::int64_t>(expected) - expected_prior_;
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  const std::int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0) {
    r.fraction_lost = static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
  }
  expected_prior_ = expected;
  received_prior_ = received_;
  return r;
}

std::optional<std::vector<RtcpFeedback>> ParseFeedback(std::span<const std::uint8_t> packet) {
  std::vector<RtcpFeedback> out;
  std::size_t off = 0;
  while (off < packet.size()) {
    if (off + 4 > packet.size() || (packet[off] >> 6) != 2) return std::nullopt;
    const std::uint8_t* p = packet.data() + off;
    const std::size_t len = 4 * (static_cast<std::size_t>(Read16(p + 2)) + 1);
    if (off + len > packet.size()) return std::nullopt;
    const int fmt = p[0] & 0x1F;
    if (len >= 12) {
      const std::uint32_t media = Read32(p + 8);
      if (p[1] == 206 && fmt == 1) out.push_back({RtcpFeedback::kPli, media});
      if (p[1] == 206 && fmt == 4 && len >= 20) out.push_back({RtcpFeedback::kFir, Read32(p + 12)});
      if (p[1] == 205 && fmt == 1) out.push_back({RtcpFeedback::kNack, media});
    }
    off += len;
  }
  return out;
}

}  // namespace rtcmedia
