#include "crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/hex.hpp"

namespace crypto {

namespace {

// One HMAC context per digest and thread, re-keyed on every call: that saves
// the allocation and algorithm lookup that dominate short messages.
class MacContext {
 public:
  explicit MacContext(const char* digest) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (mac_ == nullptr) return;
    ctx_ = EVP_MAC_CTX_new(mac_);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~MacContext() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;

  std::string Compute(std::string_view key, std::initializer_list<std::string_view> parts) {
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    bool ok = ctx_ != nullptr && EVP_MAC_init(ctx_, k, key.size(), nullptr) == 1;
    for (std::string_view part : parts) {
      if (ok && !part.empty()) {
        ok = EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
      }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (ok) ok = EVP_MAC_final(ctx_, out, &len, sizeof out) == 1;
    if (!ok) return {};
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  thread_local MacContext ctx("SHA256");
  return ctx.Compute(key, parts);
}

std::string HmacSha256Hex(std::string_view key, std::initializer_list<std::string_view> parts) {
  return HexEncode(HmacSha256(key, parts));
}

std::string HmacSha1(std::string_view key, std::string_view message) {
  thread_local MacContext ctx("SHA1");
  return ctx.Compute(key, {message});
}

}  // namespace crypto
