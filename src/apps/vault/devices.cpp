// The device-key handlers: a phone paired with a vault through a
// ten-minute enrolment token, the vault key sealed to the phone's public
// key, the user's keys listed and revoked.

#include <array>
#include <chrono>
#include <memory>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/vault.hpp"
#include "codec/base64.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "externalapi/types.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

using internal::Log;

constexpr auto kEnrollLifetime = std::chrono::minutes(10);

struct TokenBody {
  std::string Token;
  static void Describe(rec::Record<TokenBody>& r) {
    r.Name("vault.tokenBody");
    r.Field("Token", &TokenBody::Token).Json("token").Rules("required,max=128");
  }
};

struct RegisterBody {
  std::string Token;
  std::string PublicKey;
  std::string DeviceName;
  static void Describe(rec::Record<RegisterBody>& r) {
    r.Name("vault.registerBody");
    r.Field("Token", &RegisterBody::Token).Json("token").Rules("required,max=128");
    r.Field("PublicKey", &RegisterBody::PublicKey).Json("publicKey").Rules("required,max=128");
    r.Field("DeviceName", &RegisterBody::DeviceName).Json("deviceName").Rules("required,max=100");
  }
};

struct KeyBody {
  std::uint64_t KeyID = 0;
  static void Describe(rec::Record<KeyBody>& r) {
    r.Name("vault.keyBody");
    r.Field("KeyID", &KeyBody::KeyID).Json("keyId").Rules("required");
  }
};

struct SealBody {
  std::uint64_t KeyID = 0;
  std::string SealedKey;
  static void Describe(rec::Record<SealBody>& r) {
    r.Name("vault.sealBody");
    r.Field("KeyID", &SealBody::KeyID).Json("keyId").Rules("required");
    r.Field("SealedKey", &SealBody::SealedKey).Json("sealedKey").Rules("required,max=1024");
  }
};

struct ListKeysBody {
  std::uint64_t VaultID = 0;
  static void Describe(rec::Record<ListKeysBody>& r) {
    r.Name("vault.listKeysBody");
    r.Field("VaultID", &ListKeysBody::VaultID).Json("vaultId").Rules("required");
  }
};

struct KeyIDReply {
  std::uint64_t KeyID = 0;
  static void Describe(rec::Record<KeyIDReply>& r) {
    r.Name("vault.deviceKeyRegisterResp");
    r.Field("KeyID", &KeyIDReply::KeyID).Json("keyId");
  }
};

struct KeyListEntry {
  std::uint64_t ID = 0;
  std::string DeviceName;
  std::string State;
  global::Time CreatedAt;
  static void Describe(rec::Record<KeyListEntry>& r) {
    r.Name("vault.deviceKeyListEntry");
    r.Field("ID", &KeyListEntry::ID).Json("id");
    r.Field("DeviceName", &KeyListEntry::DeviceName).Json("deviceName");
    r.Field("State", &KeyListEntry::State).Json("state");
    r.Field("CreatedAt", &KeyListEntry::CreatedAt).Json("createdAt");
  }
};

struct KeyListReply {
  std::vector<KeyListEntry> Keys;
  static void Describe(rec::Record<KeyListReply>& r) {
    r.Name("vault.deviceKeyListResp");
    r.Field("Keys", &KeyListReply::Keys).Json("keys");
  }
};

}  // namespace

const global::Error kErrEnrollTokenInvalid = global::Error::New("enroll token is invalid, expired, or already used");
const global::Error kErrDeviceKeyNotFound = global::Error::New("device key not found for this user");
const global::Error kErrDeviceKeyState = global::Error::New("device key is not in the required state");

global::Result<std::string> NewURLSafeToken(std::size_t length) {
  std::string bytes(length, '\0');
  if (!crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()})) {
    return global::Error::New("no random bytes");
  }
  return codec::Base64Encode(bytes, codec::kRawURLEncoding);
}

void PurgeExpiredEnrollTokens(const db::DB& h) {
  (void)h.Exec("DELETE FROM vault_device_enroll_tokens WHERE expires_at < ?", {internal::Now()});
}

global::Result<DeviceEnrollStart> EnrollStartDB(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id) {
  PurgeExpiredEnrollTokens(h);
  if (!internal::VaultAccessibleByUser(h, vault_id, user_id)) return internal::kErrVaultNotOwned;
  auto v = h.First<types::Vault>("id = ? AND deleted_at IS NULL", {vault_id});
  if (!v.ok()) return v.error().Is(global::errs::kNotFound) ? internal::kErrVaultNotOwned : v.error();
  auto token = NewURLSafeToken(kTokenBytes);
  if (!token.ok()) return token.error();
  const global::Time now = internal::Now();
  types::VaultDeviceEnrollToken row{.Token = *token,
                                    .UserID = user_id,
                                    .VaultID = vault_id,
                                    .State = "pending",
                                    .CreatedAt = now,
                                    .ExpiresAt = now.Add(kEnrollLifetime)};
  if (auto err = h.Insert(row)) return err;
  return DeviceEnrollStart{.Token = *token, .VaultName = v->Name};
}

DeviceEnrollStatus EnrollStatusDB(const db::DB& h, std::uint64_t user_id, const std::string& token) {
  PurgeExpiredEnrollTokens(h);
  auto row = h.First<types::VaultDeviceEnrollToken>("token = ?", {token});
  if (!row.ok() || row->UserID != user_id) return {.State = "expired"};
  if (row->ExpiresAt.Before(internal::Now())) {
    (void)h.Exec("DELETE FROM vault_device_enroll_tokens WHERE token = ?", {token});
    return {.State = "expired"};
  }
  if (row->State == "registered") {
    auto key = internal::FirstOrdered<types::VaultDeviceKey>(
        h, "user_id = ? AND vault_id = ? AND state IN ('pending', 'active')", {user_id, row->VaultID}, "\"id\" DESC");
    if (key.ok()) {
      return {.State = "registered", .KeyID = key->ID, .PublicKey = key->PublicKey, .DeviceName = key->DeviceName};
    }
  }
  return {.State = "pending"};
}

global::Result<types::VaultDeviceKey> RegisterDeviceKeyDB(const db::DB& h, std::uint64_t user_id,
                                                          const std::string& token, const std::string& public_key,
                                                          const std::string& device_name, std::uint64_t api_key_id) {
  PurgeExpiredEnrollTokens(h);
  const global::Time now = internal::Now();
  // One conditional update claims the token, so a token registers one key.
  auto claimed = h.Exec(
      "UPDATE vault_device_enroll_tokens SET state = "
      "'registered' WHERE token = ? AND user_id = ? AND "
      "state = 'pending' AND expires_at > ?",
      {token, user_id, now});
  if (!claimed.ok()) return claimed.error();
  if (*claimed != 1) return kErrEnrollTokenInvalid;
  auto row = h.First<types::VaultDeviceEnrollToken>("token = ?", {token});
  if (!row.ok()) return row.error();
  types::VaultDeviceKey key{.UserID = row->UserID,
                            .VaultID = row->VaultID,
                            .DeviceName = device_name,
                            .PublicKey = public_key,
                            .State = "pending",
                            .APIKeyID = api_key_id,
                            .CreatedAt = now,
                            .UpdatedAt = now};
  if (auto err = h.Insert(key)) return err;
  return key;
}

global::Error SealDeviceKeyDB(const db::DB& h, std::uint64_t user_id, std::uint64_t key_id,
                              const std::string& sealed_key) {
  auto key = h.First<types::VaultDeviceKey>("id = ? AND user_id = ?", {key_id, user_id});
  if (!key.ok()) return key.error().Is(global::errs::kNotFound) ? kErrDeviceKeyNotFound : key.error();
  // Only a key still awaiting its seal takes one, also against a racing
  // delete or second seal.
  auto n = h.Exec(
      "UPDATE vault_device_keys SET sealed_key = ?, state = "
      "'active', updated_at = ? WHERE id = ? AND state = "
      "'pending'",
      {sealed_key, internal::Now(), key_id});
  if (!n.ok()) return n.error();
  return *n == 1 ? global::Error{} : kErrDeviceKeyState;
}

global::Result<std::vector<types::VaultDeviceKey>> ListDeviceKeysDB(const db::DB& h, std::uint64_t user_id,
                                                                    std::uint64_t vault_id) {
  return h.Find<types::VaultDeviceKey>("user_id = ? AND vault_id = ?", {user_id, vault_id}, {.order = "\"id\" DESC"});
}

global::Error DeleteDeviceKeyDB(const db::DB& h, std::uint64_t user_id, std::uint64_t key_id) {
  auto key = h.First<types::VaultDeviceKey>("id = ? AND user_id = ?", {key_id, user_id});
  if (!key.ok()) return key.error().Is(global::errs::kNotFound) ? kErrDeviceKeyNotFound : key.error();
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec(
        "UPDATE vault_device_keys SET sealed_key = '', state = "
        "'revoked', updated_at = ? WHERE id = ?",
        {internal::Now(), key_id});
    if (!n.ok()) return n.error();
    auto d = tx.Exec(
        "DELETE FROM vault_unlock_challenges WHERE key_id = ? AND "
        "state = 'pending'",
        {key_id});
    return d.ok() ? global::Error{} : d.error();
  });
}

void VaultApp::DeviceKeyEnrollStart(web::Ctx& c) {
  ListKeysBody body;
  if (!global::ReadJSON(c, body)) return;
  auto r = EnrollStartDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.VaultID);
  if (!r.ok()) {
    if (r.error().Is(internal::kErrVaultNotOwned)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start device enrollment.", r.error());
    }
    return;
  }
  global::ReplyOK(c, *r);
}

void VaultApp::DeviceKeyEnrollStatus(web::Ctx& c) {
  TokenBody body;
  if (!global::ReadJSON(c, body)) return;
  global::ReplyOK(c, EnrollStatusDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.Token));
}

void VaultApp::DeviceKeysRegister(web::Ctx& c) {
  RegisterBody body;
  if (!global::ReadJSON(c, body)) return;
  auto key = RegisterDeviceKeyDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.Token, body.PublicKey,
                                 body.DeviceName, CallingAPIKeyID(c));
  if (!key.ok()) {
    if (key.error().Is(kErrEnrollTokenInvalid)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Enroll token is invalid or expired.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to register device key.", key.error());
    }
    return;
  }
  global::ReplyOK(c, KeyIDReply{.KeyID = key->ID});
}

void VaultApp::DeviceKeySeal(web::Ctx& c) {
  SealBody body;
  if (!global::ReadJSON(c, body)) return;
  if (auto err = SealDeviceKeyDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.KeyID, body.SealedKey)) {
    if (err.Is(kErrDeviceKeyNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Device key not found.");
    } else if (err.Is(kErrDeviceKeyState)) {
      global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Device key is not awaiting a seal.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to seal device key.", err);
    }
    return;
  }
  global::ReplyOK(c);
}

void VaultApp::DeviceKeysList(web::Ctx& c) {
  ListKeysBody body;
  if (!global::ReadJSON(c, body)) return;
  auto keys = ListDeviceKeysDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.VaultID);
  if (!keys.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list device keys.", keys.error());
    return;
  }
  KeyListReply out;
  out.Keys.reserve(keys->size());
  for (const auto& k : *keys) {
    out.Keys.push_back({.ID = k.ID, .DeviceName = k.DeviceName, .State = k.State, .CreatedAt = k.CreatedAt});
  }
  global::ReplyOK(c, out);
}

void VaultApp::DeviceKeyDelete(web::Ctx& c) {
  KeyBody body;
  if (!global::ReadJSON(c, body)) return;
  if (auto err = DeleteDeviceKeyDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.KeyID)) {
    if (err.Is(kErrDeviceKeyNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Device key not found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete device key.", err);
    }
    return;
  }
  global::ReplyOK(c);
}

void DeviceEnrollStart::Describe(rec::Record<DeviceEnrollStart>& r) {
  r.Name("vault.deviceEnrollStartResp");
  r.Field("Token", &DeviceEnrollStart::Token).Json("token");
  r.Field("VaultName", &DeviceEnrollStart::VaultName).Json("vaultName");
}

void DeviceEnrollStatus::Describe(rec::Record<DeviceEnrollStatus>& r) {
  r.Name("vault.deviceEnrollStatusResp");
  r.Field("State", &DeviceEnrollStatus::State).Json("state");
  r.Field("KeyID", &DeviceEnrollStatus::KeyID).Json("keyId").OmitEmpty();
  r.Field("PublicKey", &DeviceEnrollStatus::PublicKey).Json("publicKey").OmitEmpty();
  r.Field("DeviceName", &DeviceEnrollStatus::DeviceName).Json("deviceName").OmitEmpty();
}

}  // namespace vault
