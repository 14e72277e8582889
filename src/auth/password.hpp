#pragma once
// Password hashing with Argon2id (RFC 9106) in the encoded form
// "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>" (salt and key
// in standard Base64 without padding). A stored hash is always checked with
// the parameters written in it, so hashes made under another default stay
// valid.
//
//   auto hash = auth::HashPassword(password);           // default parameters
//   auto check = auth::CheckHash(password, *hash);      // check->match
//
// All functions are pure apart from the random salt and may run in parallel;
// each call needs `Memory` KiB for its duration.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace auth {

struct Argon2Params {
  std::uint32_t Memory = 0;       // KiB
  std::uint32_t Iterations = 0;   // passes
  std::uint8_t Parallelism = 0;   // lanes
  std::uint32_t SaltLength = 0;   // bytes
  std::uint32_t KeyLength = 0;    // bytes
  bool operator==(const Argon2Params&) const = default;
};

/// 2 GiB, one pass: for machines with room to spare.
inline constexpr Argon2Params kStrongParams{
    .Memory = 2 * 1024 * 1024, .Iterations = 1, .Parallelism = 4, .SaltLength = 16, .KeyLength = 32};
/// 64 MiB, three passes: everywhere else.
inline constexpr Argon2Params kLightParams{
    .Memory = 64 * 1024, .Iterations = 3, .Parallelism = 4, .SaltLength = 16, .KeyLength = 32};

/// The strong set when there are at least 4 logical processors and the
/// process's own resident memory is at least 3 GiB, else the light set.
Argon2Params ChooseDefaultParams(unsigned logical_cpus, std::uint64_t process_memory_bytes);

/// The default set, chosen once for the process on first use (call it at
/// start so that the choice sees the start-up footprint). Thread-safe.
const Argon2Params& DefaultParams();

/// The encoded hash of `secret` under `params` (the default set when null)
/// with a new random salt. Fails with the random source's or Argon2's error.
global::Result<std::string> HashPassword(std::string_view secret, const Argon2Params* params = nullptr);

struct DecodedHash {
  Argon2Params params;  // SaltLength and KeyLength are the decoded lengths
  std::string salt;
  std::string key;
};

/// Reads an encoded hash. Fails with "argon2id: hash is not in the correct
/// format", "argon2id: incompatible variant of argon2", "argon2id:
/// incompatible version of argon2", a number-reading error or a Base64 error.
global::Result<DecodedHash> DecodeHash(std::string_view encoded);

struct HashCheck {
  bool match = false;
  Argon2Params params;  // as read from the hash
};

/// Derives a key from `secret` with the hash's salt and parameters and
/// compares it with the stored key in constant time. A hash that does not
/// decode is an error, never a match.
global::Result<HashCheck> CheckHash(std::string_view secret, std::string_view encoded);

}  // namespace auth
