#include "crypto/digest.hpp"

#include <cstdint>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/hex.hpp"

namespace crypto {

namespace {

// A digest context per algorithm and thread, on an algorithm fetched once.
// EVP_Digest looks the algorithm up and makes a context on every call,
// which for a short message costs more than the hashing.
class DigestContext {
 public:
  explicit DigestContext(const char* name) : md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~DigestContext() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  std::string Compute(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md_ == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx_, out, &len) != 1) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// HMAC contexts per digest and thread, each keeping the key it was last
// keyed with. The program MACs with few keys over and over (cookie and
// token keys, the caller's API secret), and keying is most of the cost of a
// short message: OpenSSL copies the key and hashes both pads. A context
// already keyed with the same bytes is only reset. The least recently used
// of kSlots contexts takes a new key.
class MacContexts {
 public:
  explicit MacContexts(const char* digest) : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
    if (mac_ == nullptr) return;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    for (Slot& s : slots_) {
      s.ctx = EVP_MAC_CTX_new(mac_);
      if (s.ctx != nullptr && EVP_MAC_CTX_set_params(s.ctx, params) != 1) {
        EVP_MAC_CTX_free(s.ctx);
        s.ctx = nullptr;
      }
    }
  }
  ~MacContexts() {
    for (Slot& s : slots_) {
      Forget(s);
      EVP_MAC_CTX_free(s.ctx);
    }
    EVP_MAC_free(mac_);
  }
  MacContexts(const MacContexts&) = delete;
  MacContexts& operator=(const MacContexts&) = delete;

  std::string Compute(std::string_view key, std::initializer_list<std::string_view> parts) {
    bool keyed = false;
    Slot& slot = SlotFor(key, keyed);
    bool ok = slot.ctx != nullptr;
    if (ok && keyed) {
      ok = EVP_MAC_init(slot.ctx, nullptr, 0, nullptr) == 1;
    } else if (ok) {
      Forget(slot);
      // OpenSSL wants a non-null key pointer even for an empty key.
      static const unsigned char kNoKey = 0;
      const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
      ok = EVP_MAC_init(slot.ctx, k, key.size(), nullptr) == 1;
      if (ok) {
        slot.key.assign(key);
        slot.keyed = true;
      }
    }
    for (std::string_view part : parts) {
      if (ok && !part.empty()) {
        ok = EVP_MAC_update(slot.ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
      }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (ok) ok = EVP_MAC_final(slot.ctx, out, &len, sizeof out) == 1;
    if (!ok) {
      // A context in an unknown state is keyed afresh next time.
      Forget(slot);
      return {};
    }
    return std::string(reinterpret_cast<const char*>(out), len);
  }

 private:
  static constexpr std::size_t kSlots = 4;

  struct Slot {
    EVP_MAC_CTX* ctx = nullptr;
    std::string key;
    bool keyed = false;
    std::uint64_t used = 0;
  };

  static bool Same(const std::string& a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
  }

  static void Forget(Slot& s) {
    if (!s.key.empty()) OPENSSL_cleanse(s.key.data(), s.key.size());
    s.key.clear();
    s.keyed = false;
  }

  // The slot keyed with `key` (`keyed` set), else the least recently used
  // one.
  Slot& SlotFor(std::string_view key, bool& keyed) {
    Slot* pick = &slots_[0];
    keyed = false;
    for (Slot& s : slots_) {
      if (s.keyed && Same(s.key, key)) {
        pick = &s;
        keyed = true;
        break;
      }
      if (s.used < pick->used) pick = &s;
    }
    pick->used = ++clock_;
    return *pick;
  }

  EVP_MAC* mac_;
  Slot slots_[kSlots];
  std::uint64_t clock_ = 0;
};

}  // namespace

std::string Sha256(std::string_view data) {
  thread_local DigestContext ctx("SHA256");
  return ctx.Compute(data);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Stream::Sha256Stream() {
  auto* ctx = EVP_MD_CTX_new();
  ctx_ = ctx;
  ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(other.ctx_), ok_(other.ok_) {
  other.ctx_ = nullptr;
  other.ok_ = false;
}

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = other.ctx_;
    ok_ = other.ok_;
    other.ctx_ = nullptr;
    other.ok_ = false;
  }
  return *this;
}

void Sha256Stream::Update(std::string_view data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1;
}

std::string Sha256Stream::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const bool done = ok_ && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == kSha256Size;
  ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  if (!done) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256Stream::FinishHex() {
  std::string raw = Finish();
  return raw.empty() ? std::string() : HexEncode(raw);
}

std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  thread_local MacContexts ctx("SHA256");
  return ctx.Compute(key, parts);
}

std::string HmacSha256Hex(std::string_view key, std::initializer_list<std::string_view> parts) {
  return HexEncode(HmacSha256(key, parts));
}

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HmacSha1(std::string_view key, std::string_view message) {
  thread_local MacContexts ctx("SHA1");
  return ctx.Compute(key, {message});
}

}  // namespace crypto
