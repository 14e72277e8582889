#pragma once
// The DTLS 1.2 side of DTLS-SRTP (RFC 5763, 5764): a self-signed ECDSA
// certificate whose SHA-256 fingerprint goes into the SDP, and one server
// handshake per transport driven by datagrams, with use_srtp and the
// keying material exported once it completes. The peer's certificate must
// match the fingerprint of its SDP.
//
//   auto id = rtcmedia::DtlsIdentity::Generate();
//   rtcmedia::DtlsServer dtls(*id, "sha-256 AB:CD:...");
//   for (auto& out : dtls.Feed(datagram)) send(out);
//   if (dtls.Done()) keys = dtls.Keys();

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "rtcmedia/srtp.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_st X509;

namespace rtcmedia {

/// "sha-256 " and the colon-separated upper-case hex digest of the DER.
std::string CertificateFingerprint(X509* cert);

class DtlsIdentity {
 public:
  static global::Result<std::shared_ptr<DtlsIdentity>> Generate();
  ~DtlsIdentity();
  DtlsIdentity(const DtlsIdentity&) = delete;
  DtlsIdentity& operator=(const DtlsIdentity&) = delete;
  /// As it goes into "a=fingerprint:".
  const std::string& Fingerprint() const { return fingerprint_; }
  SSL_CTX* ctx() const { return ctx_; }
  const BIO_METHOD* out_method() const { return out_method_; }

 private:
  DtlsIdentity() = default;
  SSL_CTX* ctx_ = nullptr;
  BIO_METHOD* out_method_ = nullptr;
  std::string fingerprint_;
};

class DtlsServer {
 public:
  DtlsServer(std::shared_ptr<const DtlsIdentity> id, std::string remote_fingerprint);
  ~DtlsServer();
  DtlsServer(const DtlsServer&) = delete;
  DtlsServer& operator=(const DtlsServer&) = delete;

  /// Takes one received datagram; the datagrams to send back.
  std::vector<std::string> Feed(std::span<const std::uint8_t> datagram);
  /// Retransmits a flight when its timer ran out.
  std::vector<std::string> OnTimer();

  bool Done() const { return done_; }
  /// Set when the handshake failed or the peer's certificate did not match.
  const global::Error& Failure() const { return failure_; }
  /// The negotiated profile and keys; valid once Done.
  SrtpProfile Profile() const { return profile_; }
  const SrtpKeys& Keys() const { return keys_; }

 private:
  void Advance();

  std::shared_ptr<const DtlsIdentity> id_;
  std::string remote_fingerprint_;
  SSL* ssl_ = nullptr;
  std::vector<std::string> out_;
  bool done_ = false;
  global::Error failure_;
  SrtpProfile profile_ = SrtpProfile::kAes128CmSha1_80;
  SrtpKeys keys_;
};

/// Upper-cases the hex of a fingerprint line for comparing ("sha-256 ab:..").
std::string NormalizeFingerprint(std::string_view text);

}  // namespace rtcmedia
