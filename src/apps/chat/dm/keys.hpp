#pragma once
// The DM key of a conversation and the identifiers derived from a pair of
// identities. A DM key is 32 random bytes (the AES-256-GCM key of every
// payload of the conversation). It exists in three forms: raw, in memory
// only; at rest, its 64 lower-case hex digits sealed with the owning
// user's encryptor; wrapped, the sealed box of the raw bytes to the peer's
// X25519 key in standard base64 (124 characters), inside each envelope.
//
// Pure functions apart from the encryptor look-up; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace chat {

inline constexpr std::size_t kDMKeySize = 32;
inline constexpr std::string_view kDMConversationPrefix = "dm_";

/// 16 characters of [a-zA-Z0-9]; the Unix time in nanoseconds when the
/// random source fails.
std::string GenerateDMID();
global::Result<std::string> GenerateDMKey();
global::Result<std::string> EncryptDMKeyForUser(std::uint64_t user_id, std::string_view key);
global::Result<std::string> DecryptDMKeyForUser(std::uint64_t user_id, std::string_view sealed);
/// `peer_x25519` is the peer's raw 32-byte public key.
global::Result<std::string> WrapDMKeyForPeer(std::string_view key, std::string_view peer_x25519);
/// `x25519_private` is the local identity's raw 32-byte scalar.
global::Result<std::string> UnwrapDMKey(std::string_view wrapped, std::string_view x25519_private);

/// "dmreq_" and 32 hex digits of SHA-256(initiator | 0x00 | recipient);
/// directional.
std::string DMRequestID(std::string_view initiator, std::string_view recipient);
/// "dmclosed_" and the digits of the request id of the pair in byte
/// order; the same for both orders.
std::string DMClosedMarkerID(std::string_view a, std::string_view b);

}  // namespace chat
