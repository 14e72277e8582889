#include "enc/encryptor.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "enc/internal/base64.hpp"
#include "enc/internal/crypto.hpp"
#include "global/format.hpp"

namespace enc {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: looking the algorithm up per call costs a provider query.
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

static_assert(kUserKeyLabel.size() == 18 && kSystemKeyLabel.size() == 20);

}  // namespace

global::Result<EncryptorPtr> Encryptor::New(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return global::Errorf("failed to create AES cipher: crypto/aes: invalid key size %d", key.size());
  const EVP_CIPHER* cipher = AesGcm();
  if (cipher == nullptr) {
    return global::Errorf("failed to create AES cipher: %s", internal::OpenSslErrorText("AES-256-GCM unavailable"));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceSize)) {
    return global::Errorf("failed to create GCM: %s", internal::OpenSslErrorText("bad nonce size"));
  }
  std::shared_ptr<Encryptor> e(new Encryptor());
  std::copy(key.begin(), key.end(), e->key_.begin());
  return EncryptorPtr(std::move(e));
}

Encryptor::~Encryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

global::Result<std::string> Encryptor::Encrypt(std::string_view plaintext) const {
  // OpenSSL counts bytes in int.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) {
    return global::Error::New("failed to encrypt: plaintext too large");
  }
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  if (global::Error err = internal::RandomBytes(std::span(out).first(kNonceSize))) {
    return global::Errorf("failed to generate nonce: %v", err);
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* body = out.data() + kNonceSize;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), AesGcm(), key_.data(), out.data(), nullptr) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, body + plaintext.size()) != 1) {
    return global::Errorf("failed to encrypt: %s", internal::OpenSslErrorText("unknown error"));
  }
  return internal::Base64Encode(out);
}

global::Result<std::string> Encryptor::Decrypt(std::string_view sealed) const {
  auto data = internal::Base64Decode(sealed);
  if (!data.ok()) return global::Errorf("failed to decode base64: %v", data.error());
  if (data->size() < kNonceSize) return global::Error::New("ciphertext too short");
  if (data->size() < kNonceSize + kTagSize) {
    return global::Error::New("failed to decrypt: message authentication failed");
  }
  const std::size_t body_size = data->size() - kNonceSize - kTagSize;
  if (body_size > static_cast<std::size_t>(INT_MAX)) return global::Error::New("failed to decrypt: ciphertext too large");
  const std::uint8_t* body = data->data() + kNonceSize;
  std::string plain(body_size, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), AesGcm(), key_.data(), data->data(), nullptr) != 1 ||
      (body_size > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(body + body_size)) != 1) {
    return global::Errorf("failed to decrypt: %s", internal::OpenSslErrorText("unknown error"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + body_size, &len) != 1) {
    internal::OpenSslErrorText("");
    OPENSSL_cleanse(plain.data(), plain.size());
    return global::Error::New("failed to decrypt: message authentication failed");
  }
  return plain;
}

global::Result<EncryptorPtr> DeriveEncryptor(std::string_view secret_text, std::uint64_t user_id,
                                             std::string_view label) {
  std::uint8_t salt[8];
  for (int i = 7; i >= 0; --i) {
    salt[i] = static_cast<std::uint8_t>(user_id);
    user_id >>= 8;
  }
  auto key = internal::HkdfSha256(
      std::span(reinterpret_cast<const std::uint8_t*>(secret_text.data()), secret_text.size()), salt, label, 32);
  if (!key.ok()) return global::Errorf("failed to derive key: %v", key.error());
  return Encryptor::New(key->span());
}

}  // namespace enc
