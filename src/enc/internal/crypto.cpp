#include "enc/internal/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <optional>

#include "crypto/digest.hpp"
#include "crypto/kex.hpp"
#include "global/format.hpp"

namespace enc::internal {
namespace {

using global::Error;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Moves raw key bytes into a wiped buffer and wipes the source.
SecretBytes Secret(std::string& raw) {
  SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

Error Failure(std::string_view what) { return global::Errorf("%s: %s", what, OpenSslErrorText("unknown error")); }

// One ChaCha20-Poly1305 pass in either direction; `encrypt` picks the side.
Error ChaChaRun(bool encrypt, ByteView key, ByteView nonce, ByteView in, Bytes& out) {
  if (key.size() != kChaChaKeySize) return Error::New("chacha20poly1305: bad key length");
  if (nonce.size() != kChaChaNonceSize) return Error::New("chacha20poly1305: bad nonce length");
  if (!encrypt && in.size() < kAeadTagSize) return Error::New("message authentication failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failure("chacha20poly1305");
  const std::size_t body = encrypt ? in.size() : in.size() - kAeadTagSize;
  out.resize(encrypt ? body + kAeadTagSize : body);
  int len = 0;
  if (EVP_CipherInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), encrypt ? 1 : 0,
                         nullptr) != 1) {
    return Failure("chacha20poly1305");
  }
  if (body > 0 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body)) != 1) {
    return Failure("chacha20poly1305");
  }
  if (encrypt) {
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + body) != 1) {
      return Failure("chacha20poly1305");
    }
    return {};
  }
  std::uint8_t tag[kAeadTagSize];
  std::copy(in.end() - kAeadTagSize, in.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return Failure("chacha20poly1305");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return Error::New("message authentication failed");
  }
  return {};
}

}  // namespace

std::string OpenSslErrorText(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Error RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Failure("random source");
  return {};
}

global::Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  std::optional<std::string> raw = crypto::HkdfSha256(AsText(ikm), AsText(salt), info, length);
  if (!raw) return Error::New("hkdf: derivation failed");
  return Secret(*raw);
}

global::Result<std::array<std::uint8_t, 32>> HmacSha256(ByteView key, ByteView data) {
  const std::string raw = crypto::HmacSha256(AsText(key), AsText(data));
  std::array<std::uint8_t, 32> mac{};
  if (raw.size() != mac.size()) return Failure("hmac");
  std::copy(raw.begin(), raw.end(), mac.begin());
  return mac;
}

Error ChaChaSeal(ByteView key, ByteView nonce, ByteView plaintext, Bytes& out) {
  return ChaChaRun(true, key, nonce, plaintext, out);
}

Error ChaChaOpen(ByteView key, ByteView nonce, ByteView sealed, Bytes& out) {
  return ChaChaRun(false, key, nonce, sealed, out);
}

global::Result<SecretBytes> X25519(ByteView scalar, ByteView point) {
  if (scalar.size() != kX25519KeySize || point.size() != kX25519KeySize) {
    return Error::New("x25519: bad key length");
  }
  // The crypto package refuses a derivation that yields the all-zero
  // secret (a low-order peer point), which is exactly the check the age
  // format asks for.
  std::optional<std::string> shared = crypto::X25519(AsText(scalar), AsText(point));
  if (!shared) return Error::New("x25519: key agreement failed");
  return Secret(*shared);
}

global::Result<std::array<std::uint8_t, 32>> X25519Public(ByteView scalar) {
  if (scalar.size() != kX25519KeySize) return Error::New("x25519: bad key length");
  std::optional<std::string> pub = crypto::X25519Public(AsText(scalar));
  std::array<std::uint8_t, 32> out{};
  if (!pub || pub->size() != out.size()) return Error::New("x25519: public key derivation failed");
  std::copy(pub->begin(), pub->end(), out.begin());
  return out;
}

global::Result<SecretBytes> Scrypt(std::string_view passphrase, ByteView salt, int log_n, int r, int p,
                                   std::size_t length) {
  if (log_n < 1 || log_n > 62 || r < 1 || p < 1) return Error::New("scrypt: bad parameters");
  const std::uint64_t n = std::uint64_t{1} << log_n;
  // OpenSSL checks the memory the parameters need against this ceiling;
  // give it what they need (the caller already capped the work factor).
  const std::uint64_t max_mem = 128ULL * static_cast<std::uint64_t>(r) * (n + 2 + static_cast<std::uint64_t>(p)) +
                                (1ULL << 20);
  SecretBytes out(length);
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt.data(), salt.size(), n, static_cast<std::uint64_t>(r),
                     static_cast<std::uint64_t>(p), max_mem, out.data(), out.size()) != 1) {
    return Failure("scrypt");
  }
  return out;
}

}  // namespace enc::internal
