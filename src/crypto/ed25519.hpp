#pragma once
// Ed25519 signatures (RFC 8032, pure: no context, no pre-hash) on OpenSSL.
//
//   auto key = crypto::Ed25519Generate();                     // std::optional
//   std::string sig = crypto::Ed25519Sign(key->private_key, message);
//   bool ok = crypto::Ed25519Verify(key->public_key, message, sig);
//
// Keys and signatures are raw bytes in std::string: 32-byte public keys,
// 32-byte private seeds, 64-byte signatures. Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string public_key;   // 32 bytes
  std::string private_key;  // 32-byte seed
};

/// True when `signature` (64 bytes) is a valid signature of `message` by
/// `public_key` (32 bytes). Keys or signatures of another size are invalid.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

/// A new random key pair, or none when OpenSSL cannot make one.
std::optional<Ed25519KeyPair> Ed25519Generate();

/// The key pair of a 32-byte seed, or none for another size.
std::optional<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);

/// The 64-byte signature of `message` with the 32-byte seed; empty when the
/// seed has another size or OpenSSL fails.
std::string Ed25519Sign(std::string_view private_key, std::string_view message);

}  // namespace crypto
