// Media packets of the conference server's UDP port: the classifier, the
// RTP header reader with its header extensions, the keyframe scanners of
// each video codec, the RTCP feedback reader and SRTP/SRTCP unprotection,
// over the input taken as one datagram.
//
// Invariants: a parsed header lies within the packet (header, extension
// and padding); the payload lies after the header; an extension value
// lies within the extension block; an
// unprotected packet is never longer than the protected one; a packet
// protected here unprotects to the bytes it started from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtcmedia/rtp.hpp"
#include "rtcmedia/srtp.hpp"
#include "support/check.hpp"

namespace {

const rtcmedia::SrtpKey& Key() {
  static const rtcmedia::SrtpKey* key = new rtcmedia::SrtpKey{std::string(30, '\x5a')};
  return *key;
}

rtcmedia::SrtpContext& Session(rtcmedia::SrtpProfile profile) {
  auto made = rtcmedia::SrtpContext::Make(profile, Key(), true);
  FUZZ_CHECK(made.ok(), "srtp session");
  return *std::move(made).value().release();
}

rtcmedia::SrtpContext& RtpIn() {
  static rtcmedia::SrtpContext& s = Session(rtcmedia::SrtpProfile::kAes128CmSha1_80);
  return s;
}

rtcmedia::SrtpContext& RtcpIn() {
  static rtcmedia::SrtpContext& s = Session(rtcmedia::SrtpProfile::kAes128CmSha1_32);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const std::string shown(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  const rtcmedia::PacketKind kind = rtcmedia::Classify(packet);

  if (auto h = rtcmedia::ParseRtp(packet)) {
    FUZZ_CHECK(h->header_size >= 12 && h->header_size <= size, shown);
    if (h->ext_size != 0) {
      FUZZ_CHECK(h->ext_offset >= 12 && h->ext_offset + h->ext_size <= h->header_size, shown);
    }
    const auto payload = rtcmedia::RtpPayload(packet, *h);
    FUZZ_CHECK(payload.empty() || (payload.data() >= data + h->header_size && payload.data() + payload.size() <= data + size),
               shown);
    for (auto codec : {rtcmedia::VideoCodec::kVp8, rtcmedia::VideoCodec::kVp9, rtcmedia::VideoCodec::kH264,
                       rtcmedia::VideoCodec::kAv1}) {
      (void)rtcmedia::StartsKeyframe(codec, payload);
    }
    for (int id : {1, 2, 3, 4, 14, 15, 200, 255}) {
      if (auto v = rtcmedia::FindExtension(packet, *h, id)) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(v->data());
        FUZZ_CHECK(begin >= data + h->ext_offset && begin + v->size() <= data + h->ext_offset + h->ext_size, shown);
      }
    }
  }
  (void)rtcmedia::ParseFeedback(packet);

  // The same bytes as an SRTP and as an SRTCP packet of a keyed session
  // (one session for the whole run, as a transport keeps it: making one per
  // input would spend most of the time in key setup).
  {
    std::vector<std::uint8_t> buf(packet.begin(), packet.end());
    if (auto n = RtpIn().UnprotectRtp(buf.data(), buf.size()); n.ok()) FUZZ_CHECK(*n <= size, shown);
  }
  {
    std::vector<std::uint8_t> buf(packet.begin(), packet.end());
    if (auto n = RtcpIn().UnprotectRtcp(buf.data(), buf.size()); n.ok()) FUZZ_CHECK(*n <= size, shown);
  }

  // A well-formed RTP packet protected by the sender unprotects to itself.
  if (kind == rtcmedia::PacketKind::kRtp && rtcmedia::ParseRtp(packet) && size <= 1500) {
    auto out = rtcmedia::SrtpContext::Make(rtcmedia::SrtpProfile::kAes128CmSha1_80, Key(), false);
    auto in = rtcmedia::SrtpContext::Make(rtcmedia::SrtpProfile::kAes128CmSha1_80, Key(), true);
    FUZZ_CHECK(out.ok() && in.ok(), "srtp session");
    std::vector<std::uint8_t> buf(size + rtcmedia::kSrtpTrailer);
    std::memcpy(buf.data(), data, size);
    if (auto n = (*out)->ProtectRtp(buf.data(), size, buf.size()); n.ok()) {
      FUZZ_CHECK(*n >= size && *n <= buf.size(), shown);
      auto back = (*in)->UnprotectRtp(buf.data(), *n);
      FUZZ_CHECK(back.ok() && *back == size && std::memcmp(buf.data(), data, size) == 0, shown);
    }
  }
  return 0;
}
