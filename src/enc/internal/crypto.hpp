#pragma once
// Thin wrappers over the OpenSSL primitives this package uses. Every function
// is safe to call from any thread; failures come back as error values whose
// text names the primitive and OpenSSL's reason.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enc/internal/secret_bytes.hpp"
#include "global/error.hpp"

namespace enc::internal {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kChaChaKeySize = 32;
inline constexpr std::size_t kChaChaNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// The bytes of `b` as text, the form the crypto package takes.
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

/// The text of OpenSSL's most recent error on this thread (and clears the
/// queue), or `fallback` when the queue is empty.
std::string OpenSslErrorText(std::string_view fallback);

/// Fills `out` from the system's cryptographic random source.
global::Error RandomBytes(std::span<std::uint8_t> out);

/// HKDF-SHA256 (RFC 5869, extract then expand) of `length` bytes.
global::Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length);

/// HMAC-SHA256 of `data` under `key`.
global::Result<std::array<std::uint8_t, 32>> HmacSha256(ByteView key, ByteView data);

/// ChaCha20-Poly1305 sealing: ciphertext followed by the 16-byte tag.
global::Error ChaChaSeal(ByteView key, ByteView nonce, ByteView plaintext, Bytes& out);

/// ChaCha20-Poly1305 opening. A wrong key or altered data fails with
/// "message authentication failed".
global::Error ChaChaOpen(ByteView key, ByteView nonce, ByteView sealed, Bytes& out);

/// The X25519 function: scalar times point. Fails for low-order points
/// (an all-zero shared secret).
global::Result<SecretBytes> X25519(ByteView scalar, ByteView point);

/// The X25519 public key of `scalar` (scalar times the base point).
global::Result<std::array<std::uint8_t, 32>> X25519Public(ByteView scalar);

/// scrypt with N = 2^log_n, the given r and p, producing `length` bytes.
global::Result<SecretBytes> Scrypt(std::string_view passphrase, ByteView salt, int log_n, int r, int p,
                                   std::size_t length);

}  // namespace enc::internal
