#include "rtcmedia/srtp.hpp"

#include <srtp2/srtp.h>

#include <mutex>

namespace rtcmedia {
namespace {

// The library keeps one crypto kernel per process; it is set up once, the
// first time a session is made, and lives until the process ends.
global::Error InitLibrary() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return global::Error::New("srtp library init failed: " + std::to_string(status));
  return {};
}

global::Error Failed(const char* what, srtp_err_status_t st) {
  return global::Error::New(std::string(what) + " failed: status " + std::to_string(st));
}

}  // namespace

SrtpKeys SplitKeyingMaterial(std::string_view m, bool server) {
  SrtpKeys k;
  if (m.size() < 2 * (kSrtpKeyLen + kSrtpSaltLen)) return k;
  const auto client_key = m.substr(0, kSrtpKeyLen);
  const auto server_key = m.substr(kSrtpKeyLen, kSrtpKeyLen);
  const auto client_salt = m.substr(2 * kSrtpKeyLen, kSrtpSaltLen);
  const auto server_salt = m.substr(2 * kSrtpKeyLen + kSrtpSaltLen, kSrtpSaltLen);
  const std::string client = std::string(client_key) + std::string(client_salt);
  const std::string srv = std::string(server_key) + std::string(server_salt);
  k.local.material = server ? srv : client;
  k.remote.material = server ? client : srv;
  return k;
}

global::Result<std::unique_ptr<SrtpContext>> SrtpContext::Make(SrtpProfile profile, const SrtpKey& key,
                                                                bool inbound) {
  if (auto err = InitLibrary()) return err;
  if (key.material.size() != kSrtpKeyLen + kSrtpSaltLen) return global::Error::New("srtp key: wrong length");
  srtp_policy_t policy{};
  if (profile == SrtpProfile::kAes128CmSha1_32) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  }
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);  // SRTCP keeps the 80-bit tag
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = reinterpret_cast<unsigned char*>(const_cast<char*>(key.material.data()));
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // retransmissions reuse their sequence number
  srtp_t session = nullptr;
  if (auto st = srtp_create(&session, &policy); st != srtp_err_status_ok) return Failed("srtp_create", st);
  return std::unique_ptr<SrtpContext>(new SrtpContext(session));
}

SrtpContext::~SrtpContext() { srtp_dealloc(static_cast<srtp_t>(session_)); }

global::Result<std::size_t> SrtpContext::ProtectRtp(std::uint8_t* buf, std::size_t len, std::size_t cap) {
  if (len + SRTP_MAX_TRAILER_LEN > cap) return global::Error::New("srtp: no room for the tag");
  int n = static_cast<int>(len);
  if (auto st = srtp_protect(static_cast<srtp_t>(session_), buf, &n); st != srtp_err_status_ok) {
    return Failed("srtp protect", st);
  }
  return static_cast<std::size_t>(n);
}

global::Result<std::size_t> SrtpContext::ProtectRtcp(std::uint8_t* buf, std::size_t len, std::size_t cap) {
  if (len + SRTP_MAX_TRAILER_LEN + 4 > cap) return global::Error::New("srtcp: no room for the tag");
  int n = static_cast<int>(len);
  if (auto st = srtp_protect_rtcp(static_cast<srtp_t>(session_), buf, &n); st != srtp_err_status_ok) {
    return Failed("srtcp protect", st);
  }
  return static_cast<std::size_t>(n);
}

global::Result<std::size_t> SrtpContext::UnprotectRtp(std::uint8_t* buf, std::size_t len) {
  int n = static_cast<int>(len);
  if (auto st = srtp_unprotect(static_cast<srtp_t>(session_), buf, &n); st != srtp_err_status_ok) {
    return Failed("srtp unprotect", st);
  }
  return static_cast<std::size_t>(n);
}

global::Result<std::size_t> SrtpContext::UnprotectRtcp(std::uint8_t* buf, std::size_t len) {
  int n = static_cast<int>(len);
  if (auto st = srtp_unprotect_rtcp(static_cast<srtp_t>(session_), buf, &n); st != srtp_err_status_ok) {
    return Failed("srtcp unprotect", st);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace rtcmedia
