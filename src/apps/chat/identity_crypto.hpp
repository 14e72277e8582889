#pragma once
// Chat identity keys and the sealed box.
//
// An identity is an Ed25519 signing key and an X25519 key-agreement key.
// The private halves exist at rest only as a JSON bundle ({"ed25519": 128
// hex digits of seed and public key, "x25519": 64 hex digits of the
// scalar}) sealed with the owner's encryptor. Public keys travel as text:
// "ed25519_" or "x25519_" and 64 lower-case hex digits.
//
// The sealed box addresses a secret to an X25519 public key: ephemeral
// public key (32) | nonce (12) | AES-256-GCM of the plaintext with its tag,
// the key being HKDF-SHA256 of the shared secret with salt = ephemeral
// public key | recipient public key and info "brimel-sealed-box/v1". Other
// instances open what this one seals, so the layout is fixed.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace chat {

inline constexpr std::string_view kEd25519Prefix = "ed25519_";
inline constexpr std::string_view kX25519Prefix = "x25519_";
inline constexpr std::string_view kSealedBoxInfo = "brimel-sealed-box/v1";

/// The four keys of an identity, raw bytes. Held in memory only.
struct KeySet {
  std::string ed25519_public;   // 32
  std::string ed25519_private;  // 64: seed, then public key
  std::string x25519_public;    // 32
  std::string x25519_private;   // 32: the scalar as drawn
  ~KeySet();
};

/// The plaintext the identity row seals: lower-case hex of both private keys.
struct KeyBundle {
  std::string ed25519;
  std::string x25519;
  ~KeyBundle();
};

struct GeneratedIdentity {
  KeySet keys;
  KeyBundle bundle;
};

global::Result<GeneratedIdentity> GenerateIdentityKeys();
/// {"ed25519": ..., "x25519": ...} in that order.
global::Result<std::string> SerializeBundle(const KeyBundle& b);
global::Result<KeyBundle> ParseBundle(std::string_view json_text);
/// Decodes both members and derives the public keys again.
global::Result<KeySet> LoadKeySet(const KeyBundle& b);

/// "ed25519_<hex>" and "x25519_<hex>" of raw 32-byte keys.
std::string Ed25519PubkeyText(std::string_view raw);
std::string X25519PubkeyText(std::string_view raw);

/// Whether `text` is exactly the canonical form: the prefix and 64
/// lower-case hex digits. Texts from outside are checked with these before
/// they are compared, stored or parsed.
bool IsCanonicalEd25519Pubkey(std::string_view text);
bool IsCanonicalX25519Pubkey(std::string_view text);

/// The 32 key bytes of a public key text; refuses any text that is not in
/// canonical form.
global::Result<std::string> ParseEd25519Pubkey(std::string_view text);
global::Result<std::string> ParseX25519Pubkey(std::string_view text);

/// Seals `plaintext` to a 32-byte X25519 public key; 60 + n bytes.
global::Result<std::string> SealedBox(std::string_view plaintext, std::string_view recipient_public);
/// Opens a box with the recipient's 32-byte scalar.
global::Result<std::string> OpenSealedBox(std::string_view box, std::string_view recipient_private);

}  // namespace chat
