#include "crypto/kex.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A failed call leaves OpenSSL's error queue filled; the callers report
// their own reason, so the queue is emptied here.
std::nullopt_t Fail() {
  ERR_clear_error();
  return std::nullopt;
}

// One cipher context per thread, reset for each call: creating and freeing
// one per message costs more than the cipher on short messages.
EVP_CIPHER_CTX* ThreadCipherCtx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (ctx) EVP_CIPHER_CTX_reset(ctx.get());
  return ctx.get();
}

const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return kCipher;
}

}  // namespace

std::optional<std::string> X25519(std::string_view scalar, std::string_view point) {
  if (scalar.size() != kX25519KeySize || point.size() != kX25519KeySize) return std::nullopt;
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(scalar), scalar.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, Bytes(point), point.size()));
  if (!priv || !peer) return Fail();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail();
  }
  std::string shared(kX25519KeySize, '\0');
  std::size_t len = shared.size();
  // OpenSSL refuses a derivation that yields the all-zero secret (a
  // low-order peer point).
  if (EVP_PKEY_derive(ctx.get(), Bytes(shared), &len) != 1 || len != kX25519KeySize) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return Fail();
  }
  return shared;
}

std::optional<std::string> X25519Public(std::string_view scalar) {
  if (scalar.size() != kX25519KeySize) return std::nullopt;
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(scalar), scalar.size()));
  if (!priv) return Fail();
  std::string pub(kX25519KeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), Bytes(pub), &len) != 1 || len != pub.size()) return Fail();
  return pub;
}

std::optional<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      std::size_t length) {
  if (length == 0 || length > 255 * 32) return std::nullopt;
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Fail();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail();
  // OpenSSL wants non-const pointers in its parameter table; it only reads them.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), Bytes(out), out.size(), params) != 1) return Fail();
  return out;
}

std::optional<std::string> Aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view aad) {
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize) return std::nullopt;
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  if (!ctx || !Aes256Gcm()) return Fail();
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, Aes256Gcm(), Bytes(key), Bytes(nonce), nullptr) != 1) return Fail();
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail();
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, Bytes(out), &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Fail();
  }
  if (EVP_EncryptFinal_ex(ctx, Bytes(out) + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, Bytes(out) + plaintext.size()) != 1) {
    return Fail();
  }
  return out;
}

std::optional<std::string> Aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view aad) {
  if (key.size() != kAes256KeySize || nonce.size() != kGcmNonceSize || sealed.size() < kGcmTagSize) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  if (!ctx || !Aes256Gcm()) return Fail();
  const std::size_t body = sealed.size() - kGcmTagSize;
  std::string out(body, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, Aes256Gcm(), Bytes(key), Bytes(nonce), nullptr) != 1) return Fail();
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail();
  }
  if (body > 0 && EVP_DecryptUpdate(ctx, Bytes(out), &len, Bytes(sealed), static_cast<int>(body)) != 1) {
    return Fail();
  }
  unsigned char tag[kGcmTagSize];
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, Bytes(out) + body, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail();
  }
  return out;
}

namespace {

// The counter-mode context of one thread, keyed with the last key it was
// given; the copy of that key is wiped when it changes and when the thread
// ends.
class CtrContext {
 public:
  CtrContext() = default;
  CtrContext(const CtrContext&) = delete;
  CtrContext& operator=(const CtrContext&) = delete;
  ~CtrContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

  std::optional<std::string> Apply(std::string_view key, std::string_view iv, std::string_view in) {
    if (!ctx_) return Fail();
    const bool rekey = !keyed_ || key != key_;
    if (EVP_EncryptInit_ex(ctx_.get(), rekey ? EVP_aes_256_ctr() : nullptr, nullptr, rekey ? Bytes(key) : nullptr,
                           Bytes(iv)) != 1) {
      keyed_ = false;
      return Fail();
    }
    if (rekey) {
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
      keyed_ = true;
    }
    std::string out(in.size(), '\0');
    int len = 0;
    if (!in.empty() && EVP_EncryptUpdate(ctx_.get(), Bytes(out), &len, Bytes(in), static_cast<int>(in.size())) != 1) {
      keyed_ = false;
      return Fail();
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_{EVP_CIPHER_CTX_new()};
  std::string key_;
  bool keyed_ = false;
};

}  // namespace

std::optional<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view in) {
  if (key.size() != kAes256KeySize || iv.size() != kCtrIVSize) return std::nullopt;
  thread_local CtrContext ctx;
  return ctx.Apply(key, iv, in);
}

}  // namespace crypto
