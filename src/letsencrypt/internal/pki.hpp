#pragma once
// The OpenSSL work of certificate issuance: the ECDSA P-256 account key
// (SEC 1 PEM, JWK, thumbprint, ES256 signatures), the RSA-2048 certificate
// key, the certificate signing request and the reading of issued
// certificates. Each object owns its OpenSSL handle; all functions are
// thread-safe on distinct objects.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/time.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace letsencrypt::internal {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

/// The ACME account key.
class AccountKey {
 public:
  /// A fresh key from the system's secure random source.
  static global::Result<AccountKey> Generate();
  /// The first PEM block of `pem`, which must be an EC key on P-256.
  static global::Result<AccountKey> FromPEM(std::string_view pem);

  /// SEC 1 PEM ("EC PRIVATE KEY").
  global::Result<std::string> ToPEM() const;
  /// {"crv","kty","x","y"} in that (lexical) order, as compact JSON.
  const std::string& JWK() const { return jwk_; }
  /// The JWK thumbprint (RFC 7638), base64url without padding.
  const std::string& Thumbprint() const { return thumbprint_; }
  /// The ES256 signature of `data`: r and s, 32 bytes each.
  global::Result<std::string> Sign(std::string_view data) const;

 private:
  global::Error Derive();
  PKey key_;
  std::string jwk_;
  std::string thumbprint_;
};

/// A fresh RSA key and the DER form of a request for `domains` (the first
/// as common name, all as DNS names).
struct CertificateRequest {
  std::string der;
  std::string key_pem;
};
global::Result<CertificateRequest> NewCertificateRequest(const std::vector<std::string>& domains, int rsa_bits = 2048);

/// What the program reads from a certificate.
struct ParsedCertificate {
  std::string common_name;
  std::vector<std::string> dns_names;  // in certificate order
  global::Time not_before;
  global::Time not_after;
  std::string serial_hex;  // lower case, no leading zeros
  std::string der;
};

/// Decodes the first PEM block of `pem`: "failed to parse certificate PEM"
/// when there is none, "failed to parse certificate: %w" when it is no
/// certificate.
global::Result<ParsedCertificate> ParseCertificatePEM(std::string_view pem);

/// The certificate's private key and the certificate's public key match.
bool KeyMatchesCertificate(std::string_view key_pem, std::string_view cert_pem);

/// The base64url form (no padding) used throughout ACME.
std::string B64(std::string_view bytes);

}  // namespace letsencrypt::internal
