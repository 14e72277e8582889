#include "crypto/ed25519.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::optional<Ed25519KeyPair> PairOf(const Pkey& key) {
  Ed25519KeyPair out;
  out.public_key.resize(kEd25519PublicKeySize);
  out.private_key.resize(kEd25519PrivateKeySize);
  std::size_t pub_len = out.public_key.size();
  std::size_t priv_len = out.private_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &pub_len) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.private_key.data()),
                                   &priv_len) != 1 ||
      pub_len != kEd25519PublicKeySize || priv_len != kEd25519PrivateKeySize) {
    return std::nullopt;
  }
  return out;
}

// The key of the last seed or public key this thread used, kept so that a
// run of signatures or checks with one key (a sender's messages) does not
// derive the key again for each one; a derivation costs about as much as a
// signature. The cached seed is wiped when another replaces it.
class KeyCache {
 public:
  explicit KeyCache(bool is_private) : private_(is_private) {}
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() { Forget(); }

  EVP_PKEY* Get(std::string_view raw) {
    if (key_ && raw.size() == raw_.size() && CRYPTO_memcmp(raw.data(), raw_.data(), raw.size()) == 0) {
      return key_.get();
    }
    Forget();
    key_.reset(private_ ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(raw), raw.size())
                        : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(raw), raw.size()));
    if (key_) raw_.assign(raw);
    return key_.get();
  }

 private:
  void Forget() {
    if (!raw_.empty()) OPENSSL_cleanse(raw_.data(), raw_.size());
    raw_.clear();
    key_.reset();
  }

  bool private_;
  std::string raw_;
  Pkey key_;
};

EVP_PKEY* CachedPrivate(std::string_view seed) {
  thread_local KeyCache cache(true);
  return cache.Get(seed);
}

EVP_PKEY* CachedPublic(std::string_view pub) {
  thread_local KeyCache cache(false);
  return cache.Get(pub);
}

// One digest context per thread, reset for each call.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local MdCtx ctx(EVP_MD_CTX_new());
  if (ctx) EVP_MD_CTX_reset(ctx.get());
  return ctx.get();
}

}  // namespace

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  EVP_PKEY* key = CachedPublic(public_key);
  EVP_MD_CTX* ctx = ThreadMdCtx();
  if (!key || !ctx || EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx, Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

std::optional<Ed25519KeyPair> Ed25519Generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return std::nullopt;
  return PairOf(Pkey(raw));
}

std::optional<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519PrivateKeySize) return std::nullopt;
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) return std::nullopt;
  return PairOf(key);
}

std::string Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) return {};
  EVP_PKEY* key = CachedPrivate(private_key);
  EVP_MD_CTX* ctx = ThreadMdCtx();
  if (!key || !ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1) return {};
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message), message.size()) !=
          1 ||
      len != kEd25519SignatureSize) {
    return {};
  }
  return sig;
}

}  // namespace crypto
