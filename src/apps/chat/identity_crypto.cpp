#include "apps/chat/identity_crypto.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "crypto/kex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using global::Error;

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

global::Result<std::string> Random(std::size_t n) {
  std::string out(n, '\0');
  if (!crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), n))) {
    return Error::New("random source unavailable");
  }
  return out;
}

bool IsCanonical(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

global::Result<std::string> ParsePubkey(std::string_view text, std::string_view prefix, const char* name) {
  if (text.size() <= prefix.size()) return global::Errorf("invalid %s key format", name);
  // Only the canonical text names a key: a case variant of the same key
  // would otherwise pass comparisons made on the text.
  if (!IsCanonical(text, prefix)) return global::Errorf("invalid %s key format", name);
  auto raw = crypto::HexDecode(text.substr(prefix.size()));
  if (!raw) return global::Errorf("decode %s pubkey hex: %w", name, Error::New("invalid hex"));
  return *raw;
}

// The AES key of a box: HKDF over the shared secret, salted with both
// public keys.
global::Result<std::string> BoxKey(std::string_view shared, std::string_view ephemeral_public,
                                   std::string_view recipient_public) {
  std::string salt;
  salt.reserve(64);
  salt.append(ephemeral_public).append(recipient_public);
  auto key = crypto::HkdfSha256(shared, salt, kSealedBoxInfo, crypto::kAes256KeySize);
  if (!key) return global::Errorf("derive encryption key: %w", Error::New("hkdf failed"));
  return *key;
}

}  // namespace

KeySet::~KeySet() {
  Wipe(ed25519_private);
  Wipe(x25519_private);
}

KeyBundle::~KeyBundle() {
  Wipe(ed25519);
  Wipe(x25519);
}

global::Result<GeneratedIdentity> GenerateIdentityKeys() {
  GeneratedIdentity out;
  auto ed = crypto::Ed25519Generate();
  if (!ed) return global::Errorf("generate ed25519 keypair: %w", Error::New("key generation failed"));
  auto scalar = Random(crypto::kX25519KeySize);
  if (!scalar.ok()) return global::Errorf("generate x25519 private key: %w", scalar.error());
  auto pub = crypto::X25519Public(*scalar);
  if (!pub) return global::Errorf("derive x25519 public key: %w", Error::New("derivation failed"));
  out.keys.ed25519_public = ed->public_key;
  out.keys.ed25519_private = ed->private_key + ed->public_key;
  Wipe(ed->private_key);
  out.keys.x25519_public = *pub;
  out.keys.x25519_private = *scalar;
  Wipe(*scalar);
  out.bundle.ed25519 = crypto::HexEncode(out.keys.ed25519_private);
  out.bundle.x25519 = crypto::HexEncode(out.keys.x25519_private);
  return out;
}

global::Result<std::string> SerializeBundle(const KeyBundle& b) {
  std::string out = "{\"ed25519\":";
  json::AppendString(out, b.ed25519);
  out += ",\"x25519\":";
  json::AppendString(out, b.x25519);
  out += '}';
  return out;
}

global::Result<KeyBundle> ParseBundle(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  if (!parsed.ok()) return global::Errorf("unmarshal private keys: %w", parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return global::Errorf("unmarshal private keys: %w", Error::New("not a JSON object"));
  KeyBundle b;
  for (auto [key, field] : {std::pair{"ed25519", &b.ed25519}, std::pair{"x25519", &b.x25519}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return global::Errorf("unmarshal private keys: %w", Error::New("member is not a text"));
    *field = it->get<std::string>();
  }
  return b;
}

global::Result<KeySet> LoadKeySet(const KeyBundle& b) {
  KeySet k;
  auto ed = crypto::HexDecode(b.ed25519);
  if (!ed) return global::Errorf("decode ed25519 private key: %w", Error::New("invalid hex"));
  if (ed->size() != 64) {
    const std::size_t n = ed->size();
    Wipe(*ed);
    return global::Errorf("ed25519 private key wrong size: %d", n);
  }
  auto x = crypto::HexDecode(b.x25519);
  if (!x) return global::Errorf("decode x25519 private key: %w", Error::New("invalid hex"));
  if (x->size() != 32) {
    const std::size_t n = x->size();
    Wipe(*x);
    return global::Errorf("x25519 private key wrong size: %d", n);
  }
  auto pub = crypto::X25519Public(*x);
  if (!pub) return global::Errorf("derive x25519 public key: %w", Error::New("derivation failed"));
  k.ed25519_private = std::move(*ed);
  k.ed25519_public = k.ed25519_private.substr(32);
  k.x25519_private = std::move(*x);
  k.x25519_public = std::move(*pub);
  return k;
}

std::string Ed25519PubkeyText(std::string_view raw) { return std::string(kEd25519Prefix) + crypto::HexEncode(raw); }
std::string X25519PubkeyText(std::string_view raw) { return std::string(kX25519Prefix) + crypto::HexEncode(raw); }

bool IsCanonicalEd25519Pubkey(std::string_view text) { return IsCanonical(text, kEd25519Prefix); }
bool IsCanonicalX25519Pubkey(std::string_view text) { return IsCanonical(text, kX25519Prefix); }

global::Result<std::string> ParseEd25519Pubkey(std::string_view text) {
  return ParsePubkey(text, kEd25519Prefix, "ed25519");
}
global::Result<std::string> ParseX25519Pubkey(std::string_view text) {
  return ParsePubkey(text, kX25519Prefix, "x25519");
}

global::Result<std::string> SealedBox(std::string_view plaintext, std::string_view recipient_public) {
  auto scalar = Random(crypto::kX25519KeySize);
  if (!scalar.ok()) return global::Errorf("generate ephemeral key: %w", scalar.error());
  auto eph_pub = crypto::X25519Public(*scalar);
  if (!eph_pub) return global::Errorf("derive ephemeral public key: %w", Error::New("derivation failed"));
  auto shared = crypto::X25519(*scalar, recipient_public);
  Wipe(*scalar);
  if (!shared) return global::Errorf("compute shared secret: %w", Error::New("bad public key or low-order point"));
  auto key = BoxKey(*shared, *eph_pub, recipient_public);
  Wipe(*shared);
  if (!key.ok()) return key.error();
  auto nonce = Random(crypto::kGcmNonceSize);
  if (!nonce.ok()) return global::Errorf("generate nonce: %w", nonce.error());
  auto sealed = crypto::Aes256GcmSeal(*key, *nonce, plaintext);
  Wipe(*key);
  if (!sealed) return global::Errorf("create gcm: %w", Error::New("seal failed"));
  std::string out;
  out.reserve(eph_pub->size() + nonce->size() + sealed->size());
  out.append(*eph_pub).append(*nonce).append(*sealed);
  return out;
}

global::Result<std::string> OpenSealedBox(std::string_view box, std::string_view recipient_private) {
  if (box.size() < crypto::kX25519KeySize + crypto::kGcmNonceSize) return Error::New("ciphertext too short");
  const std::string_view eph_pub = box.substr(0, crypto::kX25519KeySize);
  auto shared = crypto::X25519(recipient_private, eph_pub);
  if (!shared) return global::Errorf("compute shared secret: %w", Error::New("bad key or low-order point"));
  auto recipient_public = crypto::X25519Public(recipient_private);
  if (!recipient_public) {
    Wipe(*shared);
    return global::Errorf("derive recipient public key: %w", Error::New("derivation failed"));
  }
  auto key = BoxKey(*shared, eph_pub, *recipient_public);
  Wipe(*shared);
  if (!key.ok()) return key.error();
  auto plain = crypto::Aes256GcmOpen(*key, box.substr(crypto::kX25519KeySize, crypto::kGcmNonceSize),
                                     box.substr(crypto::kX25519KeySize + crypto::kGcmNonceSize));
  Wipe(*key);
  if (!plain) return global::Errorf("decrypt sealed box: %w", Error::New("message authentication failed"));
  return *plain;
}

}  // namespace chat
