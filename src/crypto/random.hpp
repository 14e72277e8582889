#pragma once
// Random bytes for secrets and tokens from OpenSSL's CTR-DRBG: one per
// thread, seeded and reseeded from the operating system and reseeded after
// fork, drawn a few hundred bytes ahead, so a token costs no system call
// and no lock shared with other threads.
//
//   std::array<std::uint8_t, 32> secret;
//   if (!crypto::RandomBytes(secret)) return Error::New("no random bytes");

#include <cstdint>
#include <span>

namespace crypto {

/// Fills `out` with random bytes. False only when the generator cannot be
/// seeded (the bytes of `out` are then not to be used). Thread-safe.
bool RandomBytes(std::span<std::uint8_t> out);

}  // namespace crypto
