#pragma once
// Key agreement, key derivation and authenticated encryption on OpenSSL:
// X25519 (RFC 7748), HKDF-SHA256 (RFC 5869), AES-256-GCM and AES-256-CTR.
//
//   auto shared = crypto::X25519(my_scalar, their_public);       // optional
//   auto key = crypto::HkdfSha256(*shared, salt, "label", 32);    // optional
//   auto box = crypto::Aes256GcmSeal(*key, nonce, plaintext);     // optional
//
// Keys, nonces and results are raw bytes in std::string. A result of none
// means bad sizes, a refused computation or a failed authentication; the
// callers name which. Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

/// The X25519 function, scalar times point (both 32 bytes). None for other
/// sizes and for a low-order point (an all-zero shared secret).
std::optional<std::string> X25519(std::string_view scalar, std::string_view point);

/// The X25519 public key of a 32-byte scalar (scalar times the base point).
std::optional<std::string> X25519Public(std::string_view scalar);

/// HKDF-SHA256, extract then expand, of `length` bytes (at most 255 x 32).
/// An empty salt means the RFC's zero salt.
std::optional<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                      std::size_t length);

/// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte
/// tag.
std::optional<std::string> Aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view aad = {});

/// Opens what Aes256GcmSeal made; none for a wrong key, nonce, data or tag.
std::optional<std::string> Aes256GcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view aad = {});

inline constexpr std::size_t kCtrIVSize = 16;

/// AES-256 in counter mode with a 16-byte initial counter block: the
/// keystream XORed onto `in`, so the same call encrypts and decrypts. No
/// authentication; the caller signs what it sends. Each thread keeps one
/// cipher context with the key schedule of the last key it used, so a run
/// of calls with one key (a cookie decoded on every request) sets only the
/// counter. None for wrong key or IV sizes or a refused call.
std::optional<std::string> Aes256Ctr(std::string_view key, std::string_view iv, std::string_view in);

}  // namespace crypto
