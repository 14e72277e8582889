#include "rtcmedia/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>

#include "crypto/hex.hpp"

namespace rtcmedia {
namespace {

constexpr int kMtu = 1200;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

std::string OpenSslError(const char* what) {
  std::string s = what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

// Outgoing records: each write of the library is one datagram.
int OutWrite(BIO* b, const char* data, int len) {
  auto* out = static_cast<std::vector<std::string>*>(BIO_get_data(b));
  if (out == nullptr || len < 0) return -1;
  out->emplace_back(data, static_cast<std::size_t>(len));
  return len;
}

long OutCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    default:
      return 0;
  }
}

int OutCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  const std::string hex =
      crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n), crypto::kHexUpper);
  std::string s = "sha-256 ";
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) s.push_back(':');
    s.append(hex, i, 2);
  }
  return s;
}

std::string NormalizeFingerprint(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  // The hash name stays lower-case, as it is written.
  if (auto sp = s.find(' '); sp != std::string::npos) {
    for (std::size_t i = 0; i < sp; ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

global::Result<std::shared_ptr<DtlsIdentity>> DtlsIdentity::Generate() {
  std::shared_ptr<DtlsIdentity> id(new DtlsIdentity());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return global::Error::New(OpenSslError("dtls key"));
  X509* cert = X509_new();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("terminal-media"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) return global::Error::New(OpenSslError("dtls certificate"));

  id->ctx_ = SSL_CTX_new(DTLS_server_method());
  if (id->ctx_ == nullptr) return global::Error::New(OpenSslError("dtls context"));
  SSL_CTX_set_min_proto_version(id->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(id->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(id->ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(id->ctx_, key) != 1) {
    return global::Error::New(OpenSslError("dtls identity"));
  }
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(id->ctx_, "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32") != 0) {
    return global::Error::New(OpenSslError("dtls use_srtp"));
  }
  // Self-signed peers: the certificate is checked against the SDP's
  // fingerprint once the handshake completes.
  SSL_CTX_set_verify(id->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_options(id->ctx_, SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_read_ahead(id->ctx_, 1);

  id->out_method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtcmedia-dtls-out");
  BIO_meth_set_write(id->out_method_, OutWrite);
  BIO_meth_set_ctrl(id->out_method_, OutCtrl);
  BIO_meth_set_create(id->out_method_, OutCreate);
  id->fingerprint_ = CertificateFingerprint(cert);
  return id;
}

DtlsIdentity::~DtlsIdentity() {
  if (ctx_) SSL_CTX_free(ctx_);
  if (out_method_) BIO_meth_free(out_method_);
}

DtlsServer::DtlsServer(std::shared_ptr<const DtlsIdentity> id, std::string remote_fingerprint)
    : id_(std::move(id)), remote_fingerprint_(NormalizeFingerprint(remote_fingerprint)) {
  ssl_ = SSL_new(id_->ctx());
  BIO* in = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(id_->out_method());
  BIO_set_data(out, &out_);
  SSL_set_bio(ssl_, in, out);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  SSL_set_accept_state(ssl_);
}

DtlsServer::~DtlsServer() { SSL_free(ssl_); }

void DtlsServer::Advance() {
  if (failure_) return;
  if (!done_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl_);
      const std::string got = CertificateFingerprint(peer);
      X509_free(peer);
      if (got.empty() || got != remote_fingerprint_) {
        failure_ = global::Error::New("dtls: the peer's certificate does not match its fingerprint");
        return;
      }
      SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
      if (p == nullptr) {
        failure_ = global::Error::New("dtls: no SRTP profile negotiated");
        return;
      }
      profile_ = p->id == SRTP_AES128_CM_SHA1_32 ? SrtpProfile::kAes128CmSha1_32 : SrtpProfile::kAes128CmSha1_80;
      std::string material(2 * (kSrtpKeyLen + kSrtpSaltLen), '\0');
      if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(material.data()), material.size(),
                                     kExporterLabel, sizeof kExporterLabel - 1, nullptr, 0, 0) != 1) {
        failure_ = global::Error::New(OpenSslError("dtls: keying material export"));
        return;
      }
      keys_ = SplitKeyingMaterial(material, true);
      done_ = true;
      return;
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      failure_ = global::Error::New(OpenSslError("dtls handshake"));
    }
    return;
  }
  // After the handshake only alerts and retransmitted flights arrive.
  char sink[2048];
  while (SSL_read(ssl_, sink, sizeof sink) > 0) {
  }
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) failure_ = global::Error::New("dtls: closed by the peer");
  ERR_clear_error();
}

std::vector<std::string> DtlsServer::Feed(std::span<const std::uint8_t> datagram) {
  BIO_write(SSL_get_rbio(ssl_), datagram.data(), static_cast<int>(datagram.size()));
  Advance();
  return std::exchange(out_, {});
}

std::vector<std::string> DtlsServer::OnTimer() {
  if (!done_ && !failure_) DTLSv1_handle_timeout(ssl_);
  return std::exchange(out_, {});
}

}  // namespace rtcmedia
