#pragma once
// The master secret of the installation and the encryptors derived from it.
//
// Every secret kept at rest is sealed with its owner's encryptor (`ForUser`)
// or, when it belongs to no user, with the system encryptor (`ForSystem`).
// Both derive from the master secret, an age X25519 identity whose exact text
// is the key material. `Init` loads it once at start-up; `NewRotation` builds
// the old and new encryptors that a change of master secret needs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "enc/credential_store.hpp"
#include "enc/encryptor.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"

namespace enc {

struct InitOptions {
  /// Value of the server's --encryption-secret flag; empty when not given.
  /// Used exactly as given (no trimming).
  std::string encryption_secret;
  /// Where the secret is read from, and stored when generated, when the
  /// flag is empty. Not touched when the flag is set.
  CredentialStore* credential_store = nullptr;
};

/// Loads the master secret: the flag when set, else the credential store's
/// entry "brimel"/"encryption-secret", else a newly generated identity that
/// is stored there (setting the fresh-secret flag). Then parses it, and drops
/// every encryptor derived before. Every failure ends the process through
/// the fatal path (code 1000; the cause is the fatal log line); when a test
/// keeps the process alive the same ExtError comes back as the result.
/// Call once at start-up, before other threads ask for encryptors.
global::Error Init(const InitOptions& options);

/// The master secret and the encryptors derived from it.
struct Master;
/// A fresh master state (no secret loaded yet), installed until the
/// returned owner ends (start-up's services; tests). Init loads into the
/// installed one.
global::Installed<Master> InstallMaster();

/// True when the last Init generated and stored a new master secret.
bool FreshSecretGenerated();

/// A new X25519 identity in age's secret-key text (74 characters, upper
/// case). Fails with "failed to generate key pair: %v".
global::Result<std::string> GenerateEncryptionSecret();

/// The encryptor of `user_id`, derived once and cached. Safe for concurrent
/// use; concurrent first calls for one user get the same encryptor. Without a
/// loaded master secret, or when the key cannot be built, the process ends
/// through the fatal path.
EncryptorPtr ForUser(std::uint64_t user_id);

/// The system encryptor (user ID 0 with the system label), derived once.
/// Safe for concurrent use. Ends the process like ForUser on failure.
EncryptorPtr ForSystem();

/// Opens a value of the older format: standard Base64 of an age file
/// addressed to the master identity. Fails with "failed to decode base64:
/// %v", "failed to decrypt legacy ciphertext: %v" or "failed to read
/// decrypted data: %v".
global::Result<std::string> LegacyDecrypt(std::string_view text);

/// The context of one change of master secret. Each per-user function keeps
/// its own cache for the rotation's lifetime and is safe for concurrent use.
struct Rotation {
  std::function<EncryptorPtr(std::uint64_t)> OldForUser;
  std::function<EncryptorPtr(std::uint64_t)> NewForUser;
  EncryptorPtr OldSystem;
  EncryptorPtr NewSystem;
};

/// Builds a Rotation from the old and new secret texts, both of which must be
/// age X25519 identities ("old secret is not a valid age identity: %v",
/// "new secret is not a valid age identity: %v"). Leaves the process-wide
/// secret and encryptors untouched.
global::Result<Rotation> NewRotation(std::string_view old_secret, std::string_view new_secret);

}  // namespace enc
