#pragma once
// Sealing of secrets at rest with AES-256-GCM under keys derived from the
// master secret.
//
// Sealed text: standard Base64 (padded) of the 12-byte nonce, the ciphertext
// and the 16-byte tag; no additional data. An empty plaintext seals to 40
// characters.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace enc {

/// HKDF context labels; fixed for the life of every installation (changing
/// them makes all sealed data unreadable).
inline constexpr std::string_view kUserKeyLabel = "brimel-user-enc-v1";      // 18 bytes
inline constexpr std::string_view kSystemKeyLabel = "brimel-system-enc-v1";  // 20 bytes

/// One AES-256-GCM key. Immutable; safe to use from any number of threads at
/// once. The key is wiped when the last holder drops it.
class Encryptor {
 public:
  /// An encryptor over a 32-byte key. Fails with "failed to create AES
  /// cipher: %v" or "failed to create GCM: %v".
  static global::Result<std::shared_ptr<const Encryptor>> New(std::span<const std::uint8_t> key);

  /// Seals `plaintext` under a fresh random nonce; the same input gives a
  /// different output each time. Fails with "failed to generate nonce: %v".
  global::Result<std::string> Encrypt(std::string_view plaintext) const;

  /// Opens sealed text. Fails with "failed to decode base64: %v",
  /// "ciphertext too short" (fewer than 12 bytes) or "failed to decrypt: %v"
  /// (wrong key, altered or truncated data).
  global::Result<std::string> Decrypt(std::string_view sealed) const;

  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;
  ~Encryptor();

 private:
  Encryptor() = default;
  std::array<std::uint8_t, 32> key_{};
};

using EncryptorPtr = std::shared_ptr<const Encryptor>;

/// The encryptor of `user_id` under `secret_text` with `label`: the first 32
/// bytes of HKDF-SHA256 with the secret text's bytes (exactly as given) as
/// input key material, the user ID as 8 big-endian bytes as salt and the
/// label as info. The system key is user ID 0 with kSystemKeyLabel.
global::Result<EncryptorPtr> DeriveEncryptor(std::string_view secret_text, std::uint64_t user_id,
                                             std::string_view label);

}  // namespace enc
