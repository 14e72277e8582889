#include "apps/chat/identity.hpp"

#include <openssl/crypto.h>

#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

struct SealedKeys {
  GeneratedIdentity id;
  std::string sealed;
};

global::Result<SealedKeys> NewSealedKeys(std::uint64_t user_id) {
  auto generated = GenerateIdentityKeys();
  if (!generated.ok()) return generated.error();
  auto json_text = SerializeBundle(generated->bundle);
  if (!json_text.ok()) return json_text.error();
  auto sealed = enc::ForUser(user_id)->Encrypt(*json_text);
  OPENSSL_cleanse(json_text->data(), json_text->size());
  if (!sealed.ok()) return global::Errorf("encrypt private keys: %w", sealed.error());
  return SealedKeys{std::move(*generated), std::move(*sealed)};
}

}  // namespace

global::Result<ChatIdentity> CreateIdentityForUser(const db::DB& h, std::uint64_t user_id, std::string_view handle) {
  auto keys = NewSealedKeys(user_id);
  if (!keys.ok()) return keys.error();
  const global::Time now = global::Time::Now();
  ChatIdentity row{.UserID = user_id,
                   .PublicKey = Ed25519PubkeyText(keys->id.keys.ed25519_public),
                   .X25519PublicKey = X25519PubkeyText(keys->id.keys.x25519_public),
                   .PrivateKeysEnc = keys->sealed,
                   .Handle = std::string(handle),
                   .DMsEnabled = false,
                   .FriendReqEnabled = true,
                   .CreatedAt = now,
                   .UpdatedAt = now};
  if (auto err = h.Insert(row)) return err;
  return row;
}

global::Result<ChatIdentity> ReplaceIdentityForUser(const db::DB& h, std::uint64_t user_id, std::string_view handle) {
  auto keys = NewSealedKeys(user_id);
  if (!keys.ok()) return keys.error();
  auto row = h.First<ChatIdentity>("user_id = ?", {user_id});
  if (!row.ok()) return row.error();
  const std::string old_key = row->PublicKey;
  row->PublicKey = Ed25519PubkeyText(keys->id.keys.ed25519_public);
  row->X25519PublicKey = X25519PubkeyText(keys->id.keys.x25519_public);
  row->PrivateKeysEnc = keys->sealed;
  if (!handle.empty()) row->Handle = std::string(handle);
  row->UpdatedAt = global::Time::Now();
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto n = tx.Update(*row); !n.ok()) return n.error();
    auto owned = tx.Query("SELECT id FROM chat_servers WHERE owner_pubkey = ?", {old_key});
    if (!owned.ok()) return owned.error();
    if (owned->empty()) return {};
    std::vector<std::string> ids;
    for (const auto& r : owned->rows) ids.push_back(r[0].Text());
    if (auto n = tx.Exec("UPDATE chat_servers SET owner_pubkey = ? WHERE id IN (?)", {row->PublicKey, ids}); !n.ok()) {
      return n.error();
    }
    if (auto n = tx.Exec("UPDATE chat_members SET pubkey = ? WHERE pubkey = ? AND server_id IN (?)",
                         {row->PublicKey, old_key, ids});
        !n.ok()) {
      return n.error();
    }
    return {};
  });
  if (err) return err;
  return *row;
}

global::Result<LoadedIdentity> LoadIdentityKeysForUser(const db::DB& h, std::uint64_t user_id) {
  auto row = h.First<ChatIdentity>("user_id = ?", {user_id});
  if (!row.ok()) return global::Errorf("load identity: %w", row.error());
  auto plain = enc::ForUser(user_id)->Decrypt(row->PrivateKeysEnc);
  if (!plain.ok()) return global::Errorf("decrypt private keys: %w", plain.error());
  auto bundle = ParseBundle(*plain);
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!bundle.ok()) return global::Errorf("parse key bundle: %w", bundle.error());
  auto keys = LoadKeySet(*bundle);
  if (!keys.ok()) return global::Errorf("load key set: %w", keys.error());
  return LoadedIdentity{std::move(*keys), std::move(*row)};
}

std::string IdentityPubkeyFor(const db::DB& h, std::uint64_t user_id) {
  auto rows = h.Query("SELECT public_key FROM chat_identities WHERE user_id = ?", {user_id});
  if (!rows.ok() || rows->empty()) return {};
  return rows->rows[0][0].Text();
}

std::uint64_t UserIDForPubkey(const db::DB& h, std::string_view pubkey) {
  auto rows = h.Query("SELECT user_id FROM chat_identities WHERE public_key = ?", {std::string(pubkey)});
  if (!rows.ok() || rows->empty()) return 0;
  return static_cast<std::uint64_t>(rows->rows[0][0].Int());
}

std::string HandleForPubkey(const db::DB& h, const std::string& pubkey) {
  if (auto id = h.First<ChatIdentity>("public_key = ?", {pubkey}); id.ok() && !id->Handle.empty()) {
    return id->Handle;
  }
  if (auto m = h.First<ChatMember>("pubkey = ? AND removed_at IS NULL AND handle <> ''", {pubkey}); m.ok()) {
    return m->Handle;
  }
  return pubkey.substr(0, 12);
}

std::string AccountName(std::uint64_t user_id) {
  auto rows = db::MainDB().Query("SELECT username FROM users WHERE id = ?", {user_id});
  if (!rows.ok() || rows->empty() || rows->rows[0][0].IsNull()) return {};
  return rows->rows[0][0].Text();
}

}  // namespace chat
