#pragma once
// Channel payloads: a signed record encrypted under a channel (or
// conversation) key.
//
// Plaintext = the 64-byte Ed25519 signature | the JSON it signs; payload
// text = standard base64 of nonce (12) | AES-256-GCM of the plaintext with
// its tag. The receiver verifies the bytes as received and only then parses
// them. Pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace chat {

inline constexpr std::size_t kChannelKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

/// What a sender signs. `Body` is embedded as JSON, not as a quoted text.
struct SignedPayload {
  std::string Kind;
  json::Raw Body;
  std::string Sender;
  std::int64_t Seq = 0;
  std::string SentAt;  // UTC, whole seconds, "Z"
  static void Describe(rec::Record<SignedPayload>& r);
};

/// The JSON of a payload stamped with the current time; fails when `body`
/// is not one JSON value.
global::Result<std::string> BuildSignedPayload(std::string_view kind, std::string_view body,
                                               std::string_view sender, std::int64_t seq);

/// Signs with the 64-byte Ed25519 private key (seed | public key) and
/// encrypts with the 32-byte key.
global::Result<std::string> SignAndEncrypt(std::string_view kind, std::string_view body, std::string_view sender,
                                           std::int64_t seq, std::string_view ed25519_private,
                                           std::string_view key);

/// Decrypts and verifies against `sender_pubkey`, the key that must have
/// signed. The record's own "sender" member is not compared with it here:
/// callers compare the two.
global::Result<SignedPayload> DecryptAndVerify(std::string_view payload, std::string_view key,
                                               std::string_view sender_pubkey);

global::Result<std::string> EncryptWithChannelKey(std::string_view key, std::string_view plaintext);
global::Result<std::string> DecryptWithChannelKey(std::string_view key, std::string_view payload);

/// The 32 bytes of a channel key's 64-digit hex text.
global::Result<std::string> HexDecodeChannelKey(std::string_view hex);

}  // namespace chat
