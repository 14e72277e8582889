#pragma once
// SRTP and SRTCP (RFC 3711) for one direction of one transport, keyed from
// the DTLS-SRTP exporter (RFC 5764): AES-CM 128 with HMAC-SHA1 tags of 80
// or 32 bits. Protecting grows a packet by at most kSrtpTrailer bytes, so
// buffers keep that much room after the packet.
//
//   auto keys = rtcmedia::SplitKeyingMaterial(material, /*server=*/true);
//   auto out = rtcmedia::SrtpContext::Make(profile, keys.local, false);
//   auto len = out->ProtectRtp(buf, n, sizeof buf);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "global/error.hpp"

namespace rtcmedia {

inline constexpr std::size_t kSrtpTrailer = 144;  // the library's tag and key-id room
inline constexpr std::size_t kSrtpKeyLen = 16;
inline constexpr std::size_t kSrtpSaltLen = 14;

enum class SrtpProfile { kAes128CmSha1_80 = 1, kAes128CmSha1_32 = 2 };

/// Master key followed by master salt (30 bytes).
struct SrtpKey {
  std::string material;
};

/// The two keys of a transport from the 60 exported bytes (client key,
/// server key, client salt, server salt): `local` protects what this side
/// sends, `remote` checks what it receives.
struct SrtpKeys {
  SrtpKey local, remote;
};
SrtpKeys SplitKeyingMaterial(std::string_view exported, bool server);

/// One SRTP session; not thread-safe.
class SrtpContext {
 public:
  static global::Result<std::unique_ptr<SrtpContext>> Make(SrtpProfile profile, const SrtpKey& key, bool inbound);
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;

  /// In place: `len` bytes of `buf` (which holds `cap`) become the
  /// protected packet, whose length is returned.
  global::Result<std::size_t> ProtectRtp(std::uint8_t* buf, std::size_t len, std::size_t cap);
  global::Result<std::size_t> ProtectRtcp(std::uint8_t* buf, std::size_t len, std::size_t cap);
  /// In place: the clear packet's length, or an error for a forged,
  /// damaged or replayed one.
  global::Result<std::size_t> UnprotectRtp(std::uint8_t* buf, std::size_t len);
  global::Result<std::size_t> UnprotectRtcp(std::uint8_t* buf, std::size_t len);

 private:
  explicit SrtpContext(void* s) : session_(s) {}
  void* session_;
};

}  // namespace rtcmedia
