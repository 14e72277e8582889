#pragma once
// Identity rows: making, replacing and opening a local user's chat identity,
// and the lookups by user and by key. The private keys are sealed with the
// user's encryptor; the row's public key texts name the identity everywhere
// else.

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"

namespace chat {

/// Generates keys, seals the bundle and inserts the row. A second identity
/// of the same user breaks the unique index (db::kUniqueViolation).
global::Result<ChatIdentity> CreateIdentityForUser(const db::DB& h, std::uint64_t user_id, std::string_view handle);

/// New keys on the user's row; servers the old key owned and their member
/// rows move to the new key, in one transaction. The handle changes only
/// when one is given.
global::Result<ChatIdentity> ReplaceIdentityForUser(const db::DB& h, std::uint64_t user_id, std::string_view handle);

struct LoadedIdentity {
  KeySet keys;
  ChatIdentity row;
};
/// The user's row and opened keys.
global::Result<LoadedIdentity> LoadIdentityKeysForUser(const db::DB& h, std::uint64_t user_id);

/// The Ed25519 key text of the user's identity; empty without one.
std::string IdentityPubkeyFor(const db::DB& h, std::uint64_t user_id);
/// The user name of a local account; empty when it has none.
std::string AccountName(std::uint64_t user_id);
/// The local user holding the identity of `pubkey`; 0 for none.
std::uint64_t UserIDForPubkey(const db::DB& h, std::string_view pubkey);
/// The handle shown for a key: the local identity's, else a live member
/// row's with a handle, else the key's first 12 characters.
std::string HandleForPubkey(const db::DB& h, const std::string& pubkey);

}  // namespace chat
