#include "letsencrypt/internal/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace letsencrypt::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The last OpenSSL error as text (the queue is cleared).
std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

global::Error SslFail(std::string_view what) { return global::Errorf("%s: %s", what, SslError()); }

Bio MemBio(std::string_view data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

global::Result<std::string> FixedBytes(const BIGNUM* bn, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width) != width) {
    return global::Error::New("number too large for its field");
  }
  return out;
}

global::Time AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return global::Time::FromUnix(static_cast<std::int64_t>(timegm(&tm)));
}

}  // namespace

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string B64(std::string_view bytes) { return codec::Base64Encode(bytes, codec::kRawURLEncoding); }

global::Result<AccountKey> AccountKey::Generate() {
  AccountKey k;
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k.key_) return SslFail("generating P-256 key");
  if (auto err = k.Derive()) return err;
  return k;
}

global::Result<AccountKey> AccountKey::FromPEM(std::string_view pem) {
  Bio in = MemBio(pem);
  AccountKey k;
  k.key_.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!k.key_) return SslFail("reading account key");
  if (!EVP_PKEY_is_a(k.key_.get(), "EC")) return global::Error::New("account key is not an EC key");
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k.key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    return global::Error::New("account key is not on P-256");
  }
  if (auto err = k.Derive()) return err;
  return k;
}

global::Error AccountKey::Derive() {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    return SslFail("reading public key");
  }
  Bn bx(x), by(y);
  auto xs = FixedBytes(bx.get(), 32);
  auto ys = FixedBytes(by.get(), 32);
  if (!xs.ok()) return xs.error();
  if (!ys.ok()) return ys.error();
  // Members in lexical order and no white space: the thumbprint's input.
  jwk_ = R"({"crv":"P-256","kty":"EC","x":")" + B64(*xs) + R"(","y":")" + B64(*ys) + R"("})";
  thumbprint_ = B64(crypto::Sha256(jwk_));
  return {};
}

global::Result<std::string> AccountKey::ToPEM() const {
  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(out.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslFail("encoding account key");
  }
  return BioText(out.get());
}

global::Result<std::string> AccountKey::Sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return SslFail("signing");
  }
  std::string der(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return SslFail("signing");
  }
  // JWS wants r and s side by side, not the DER sequence OpenSSL makes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (!sig) return SslFail("decoding signature");
  auto r = FixedBytes(ECDSA_SIG_get0_r(sig), 32);
  auto s = FixedBytes(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  if (!r.ok()) return r.error();
  if (!s.ok()) return s.error();
  return *r + *s;
}

global::Result<CertificateRequest> NewCertificateRequest(const std::vector<std::string>& domains, int rsa_bits) {
  if (domains.empty()) return global::Error::New("no domains for the certificate request");
  PKey key(EVP_RSA_gen(static_cast<unsigned>(rsa_bits)));
  if (!key) return SslFail("generating RSA key");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(domains[0].c_str()), -1, -1, 0) != 1) {
    return SslFail("setting common name");
  }
  std::string san;
  for (const auto& d : domains) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) return SslFail("building subject alternative names");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return SslFail("adding extensions");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return SslFail("signing certificate request");
  }
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return SslFail("encoding certificate request");
  CertificateRequest out;
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  Bio pem(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslFail("encoding certificate key");
  }
  out.key_pem = BioText(pem.get());
  return out;
}

global::Result<ParsedCertificate> ParseCertificatePEM(std::string_view pem) {
  // Find the first block by hand so "no PEM at all" and "a block that is no
  // certificate" stay apart.
  Bio in = MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return global::Error::New("failed to parse certificate PEM");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return global::Errorf("failed to parse certificate: %w", SslFail("x509"));

  ParsedCertificate out;
  out.der = std::move(der);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) out.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  out.not_before = AsnTime(X509_get0_notBefore(cert.get()));
  out.not_after = AsnTime(X509_get0_notAfter(cert.get()));
  Bn serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (serial) {
    char* hex = BN_bn2hex(serial.get());
    out.serial_hex = hex;
    OPENSSL_free(hex);
    for (auto& c : out.serial_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (out.serial_hex.size() > 1 && out.serial_hex[0] == '0') out.serial_hex.erase(0, 1);
  }
  return out;
}

bool KeyMatchesCertificate(std::string_view key_pem, std::string_view cert_pem) {
  Bio kin = MemBio(key_pem);
  PKey key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr));
  Bio cin = MemBio(cert_pem);
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || !cert) return false;
  return X509_check_private_key(cert.get(), key.get()) == 1;
}

}  // namespace letsencrypt::internal
