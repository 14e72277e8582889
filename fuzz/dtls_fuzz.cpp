// DTLS records that reach the conference server's port: a fresh
// rtcmedia::DtlsServer fed the input as a run of datagrams (each a 2-byte
// big-endian length and its bytes), then its retransmission timer.
//
// Invariants: a handshake with a peer whose certificate cannot match the
// expected fingerprint never completes; every datagram handed back is
// non-empty and no longer than a datagram can be.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtcmedia/dtls.hpp"
#include "support/check.hpp"

namespace {

std::shared_ptr<const rtcmedia::DtlsIdentity> Identity() {
  static auto* id = new std::shared_ptr<const rtcmedia::DtlsIdentity>([] {
    auto made = rtcmedia::DtlsIdentity::Generate();
    FUZZ_CHECK(made.ok(), "dtls identity");
    return *made;
  }());
  return *id;
}

void CheckOut(const std::vector<std::string>& out) {
  for (const auto& d : out) FUZZ_CHECK(!d.empty() && d.size() <= 65535, std::to_string(d.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  Identity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No fuzzer-made peer holds the key of this fingerprint.
  rtcmedia::DtlsServer dtls(Identity(), "sha-256 " + std::string(95, '0').replace(2, 1, ":"));
  std::size_t at = 0;
  int datagrams = 0;
  while (at + 2 <= size && datagrams < 32) {
    const std::size_t len = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const std::size_t n = std::min(len, size - at);
    CheckOut(dtls.Feed(std::span<const std::uint8_t>(data + at, n)));
    at += n;
    ++datagrams;
  }
  CheckOut(dtls.OnTimer());
  FUZZ_CHECK(!dtls.Done(), "a handshake completed against a fingerprint no peer has");
  return 0;
}
