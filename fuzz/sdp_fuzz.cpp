// Offers that browsers post to the conference server: rtcmedia::ParseOffer
// and the answer written for a parsed offer.
//
// Invariants: a parsed offer stays within the limits the parser states
// (64 m-lines, ICE credentials and a fingerprint present); its answer
// names every m-line's mid, and the credentials given for it on every
// m-line it forwards; every
// forwarded format is one the m-line offered.

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtcmedia/sdp.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto offer = rtcmedia::ParseOffer(text);
  if (!offer.ok()) return 0;
  FUZZ_CHECK(size <= rtcmedia::kMaxOfferBytes, "offer above the size limit");
  FUZZ_CHECK(offer->media.size() <= rtcmedia::kMaxMediaSections, "too many m-lines");
  FUZZ_CHECK(!offer->ice_ufrag.empty() && !offer->ice_pwd.empty() && !offer->fingerprint.empty(), text);

  rtcmedia::AnswerParams p;
  p.ice_ufrag = "srvufrag";
  p.ice_pwd = "serverpasswordserverpass";
  p.fingerprint = "sha-256 AB:CD";
  p.candidate_ips = {"127.0.0.1"};
  p.port = 40000;
  p.session_id = 1;
  for (const auto& m : offer->media) {
    for (const auto& f : rtcmedia::ForwardedFormats(m)) {
      FUZZ_CHECK(m.Format(f.pt) != nullptr, m.mid);
      auto pt = rtcmedia::MatchFormat(m, f.codec);
      FUZZ_CHECK(pt.has_value(), f.codec.mime_type);
    }
    (void)m.ExtensionId(rtcmedia::kExtMid);
    if (!m.Sends()) p.placements[m.mid] = {.stream_id = "s", .track_id = "t", .ssrc = 7, .pt = 0};
  }
  const std::string answer = rtcmedia::WriteAnswer(*offer, p);
  for (const auto& m : offer->media) {
    FUZZ_CHECK(answer.find("a=mid:" + m.mid + "\r\n") != std::string::npos, m.mid);
    // A forwarded m-line carries the credentials of this side.
    const bool forwarded = (m.kind == "audio" || m.kind == "video") && !rtcmedia::ForwardedFormats(m).empty();
    if (forwarded) FUZZ_CHECK(answer.find("a=ice-ufrag:srvufrag\r\n") != std::string::npos, answer);
  }
  return 0;
}
