// The unlock-challenge handlers: a computer asks a paired phone to unlock a
// vault, the phone sees the pending requests and approves or denies one,
// the computer reads the answer. Challenges live 120 seconds.

#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/vault.hpp"
#include "db/dialect.hpp"
#include "db/store.hpp"
#include "externalapi/types.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

using internal::Log;

constexpr auto kChallengeLifetime = std::chrono::seconds(120);
constexpr std::int64_t kMaxPendingChallenges = 5;

struct ChallengeBody {
  std::uint64_t KeyID = 0;
  std::uint64_t VaultID = 0;
  std::string PcPubKey;
  static void Describe(rec::Record<ChallengeBody>& r) {
    r.Name("vault.challengeBody");
    r.Field("KeyID", &ChallengeBody::KeyID).Json("keyId").Rules("required");
    r.Field("VaultID", &ChallengeBody::VaultID).Json("vaultId").Rules("required");
    r.Field("PcPubKey", &ChallengeBody::PcPubKey).Json("pcPubKey").Rules("required,max=128");
  }
};

struct RespondBody {
  std::string EphemeralPub;
  std::string Ciphertext;
  static void Describe(rec::Record<RespondBody>& r) {
    r.Name("vault.respondBody");
    r.Field("EphemeralPub", &RespondBody::EphemeralPub).Json("ephemeralPub").Rules("required,max=128");
    r.Field("Ciphertext", &RespondBody::Ciphertext).Json("ciphertext").Rules("required,max=1024");
  }
};

// The answer of a refused respond or deny.
void ReplyChallengeErr(web::Ctx& c, const global::Error& err) {
  if (err.Is(kErrChallengeNotFound)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Challenge not found or expired.");
  } else if (err.Is(kErrDeviceKeyState)) {
    global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Challenge already answered.");
  } else {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update unlock challenge.", err);
  }
}

// The one conditional update of an answer: the caller's pending, unexpired
// challenge of a device key that the calling API key registered.
global::Error AnswerChallenge(const db::DB& h, std::uint64_t user_id, std::uint64_t api_key_id, const std::string& id,
                              const std::string& set, db::Args set_args) {
  PurgeExpiredUnlockChallenges(h);
  db::Args args = std::move(set_args);
  for (db::Value v : db::Args{id, user_id, internal::Now(), api_key_id}) args.push_back(std::move(v));
  auto n = h.Exec("UPDATE vault_unlock_challenges SET " + set +
                      " WHERE id = ? AND user_id = ? AND state = 'pending' AND expires_at > ? AND key_id IN "
                      "(SELECT id FROM vault_device_keys WHERE api_key_id = ? AND api_key_id <> 0)",
                  args);
  if (!n.ok()) return n.error();
  if (*n == 1) return {};
  // Answered already, when the challenge is still there for this phone.
  auto there = h.Count<types::VaultUnlockChallenge>(
      "id = ? AND user_id = ? AND key_id IN (SELECT id FROM vault_device_keys WHERE api_key_id = ? AND api_key_id "
      "<> 0)",
      {id, user_id, api_key_id});
  if (!there.ok()) return there.error();
  return *there > 0 ? kErrDeviceKeyState : kErrChallengeNotFound;
}

}  // namespace

const global::Error kErrTooManyChallenges = global::Error::New("too many pending unlock challenges");
const global::Error kErrChallengeNotFound = global::Error::New("unlock challenge not found or expired");

void PurgeExpiredUnlockChallenges(const db::DB& h) {
  (void)h.Exec("DELETE FROM vault_unlock_challenges WHERE expires_at < ?", {internal::Now()});
}

global::Result<types::VaultUnlockChallenge> CreateUnlockChallengeDB(const db::DB& h, std::uint64_t user_id,
                                                                    std::uint64_t key_id, std::uint64_t vault_id,
                                                                    const std::string& pc_pub_key) {
  PurgeExpiredUnlockChallenges(h);
  types::VaultUnlockChallenge ch;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    // The user's keys are locked, so concurrent requests count one after
    // another and a burst cannot pass the limit.
    auto locked = tx.Query(
        "SELECT id FROM vault_device_keys WHERE user_id = ? ORDER BY id" + db::ForUpdate(tx.GetDialect()), {user_id});
    if (!locked.ok()) return locked.error();
    auto key = tx.First<types::VaultDeviceKey>("id = ? AND user_id = ? AND vault_id = ?", {key_id, user_id, vault_id});
    if (!key.ok()) return key.error().Is(global::errs::kNotFound) ? kErrDeviceKeyNotFound : key.error();
    if (key->State != "active") return kErrDeviceKeyState;
    auto pending = tx.Count<types::VaultUnlockChallenge>("user_id = ? AND state = 'pending'", {user_id});
    if (!pending.ok()) return pending.error();
    if (*pending >= kMaxPendingChallenges) return kErrTooManyChallenges;
    auto id = NewURLSafeToken(kTokenBytes);
    if (!id.ok()) return id.error();
    const global::Time now = internal::Now();
    ch = {.ID = *id,
          .KeyID = key_id,
          .UserID = user_id,
          .VaultID = vault_id,
          .PcPubKey = pc_pub_key,
          .State = "pending",
          .CreatedAt = now,
          .ExpiresAt = now.Add(kChallengeLifetime)};
    return tx.Insert(ch);
  });
  if (err) return err;
  return ch;
}

DeviceChallengeStatus UnlockChallengeStatusDB(const db::DB& h, std::uint64_t user_id, const std::string& id) {
  PurgeExpiredUnlockChallenges(h);
  auto ch = h.First<types::VaultUnlockChallenge>("id = ?", {id});
  if (!ch.ok() || ch->UserID != user_id) return {.State = "expired"};
  if (ch->ExpiresAt.Before(internal::Now())) {
    (void)h.Exec("DELETE FROM vault_unlock_challenges WHERE id = ?", {id});
    return {.State = "expired"};
  }
  if (ch->State == "approved") {
    return {.State = ch->State, .EphemeralPub = ch->RespEphemeralPub, .Ciphertext = ch->RespCiphertext};
  }
  if (ch->State == "denied") return {.State = ch->State};
  return {.State = "pending"};
}

global::Result<DevicePendingChallenges> PendingUnlockChallengesDB(const db::DB& h, std::uint64_t user_id) {
  PurgeExpiredUnlockChallenges(h);
  DevicePendingChallenges out;
  auto keys = h.Find<types::VaultDeviceKey>("user_id = ? AND state = 'active'", {user_id});
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return out;
  std::map<std::uint64_t, std::string> sealed;
  for (const auto& k : *keys) sealed[k.ID] = k.SealedKey;
  auto challenges = h.Find<types::VaultUnlockChallenge>(
      "user_id = ? AND state = 'pending' AND expires_at > ? AND key_id IN (SELECT id FROM vault_device_keys WHERE "
      "user_id = ? AND state = 'active')",
      {user_id, internal::Now(), user_id}, {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!challenges.ok()) return challenges.error();
  std::map<std::uint64_t, std::string> names;
  for (const auto& ch : *challenges) {
    if (names.contains(ch.VaultID)) continue;
    auto v = h.First<types::Vault>("id = ?", {ch.VaultID});
    names[ch.VaultID] = v.ok() ? v->Name : std::string();
  }
  out.Challenges.reserve(challenges->size());
  for (const auto& ch : *challenges) {
    out.Challenges.push_back({.ChallengeID = ch.ID,
                              .KeyID = ch.KeyID,
                              .VaultName = names[ch.VaultID],
                              .CreatedAt = ch.CreatedAt,
                              .SealedKey = sealed[ch.KeyID],
                              .PcPubKey = ch.PcPubKey});
  }
  return out;
}

global::Error RespondUnlockChallengeDB(const db::DB& h, std::uint64_t user_id, std::uint64_t api_key_id,
                                       const std::string& id, const std::string& ephemeral_pub,
                                       const std::string& ciphertext) {
  return AnswerChallenge(h, user_id, api_key_id, id, "state = 'approved', resp_ephemeral_pub = ?, resp_ciphertext = ?",
                         {ephemeral_pub, ciphertext});
}

global::Error DenyUnlockChallengeDB(const db::DB& h, std::uint64_t user_id, std::uint64_t api_key_id,
                                    const std::string& id) {
  return AnswerChallenge(h, user_id, api_key_id, id, "state = 'denied'", {});
}

void VaultApp::DeviceUnlockCreateChallenge(web::Ctx& c) {
  ChallengeBody body;
  if (!global::ReadJSON(c, body)) return;
  auto ch = CreateUnlockChallengeDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.KeyID, body.VaultID,
                                    body.PcPubKey);
  if (!ch.ok()) {
    if (ch.error().Is(kErrDeviceKeyNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Device key not found.");
    } else if (ch.error().Is(kErrDeviceKeyState)) {
      global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Device key is not active.");
    } else if (ch.error().Is(kErrTooManyChallenges)) {
      global::ReplyFail(c, Log(), global::kCodeNotAllowed,
                        "Too many pending unlock challenges. Wait for them to expire.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create unlock challenge.", ch.error());
    }
    return;
  }
  global::ReplyOK(c, DeviceChallenge{.ChallengeID = ch->ID, .ExpiresAt = ch->ExpiresAt});
}

void VaultApp::DeviceUnlockChallengeStatus(web::Ctx& c) {
  global::ReplyOK(
      c, UnlockChallengeStatusDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), std::string(c.Param("id"))));
}

void VaultApp::DevicePendingChallengesList(web::Ctx& c) {
  auto out = PendingUnlockChallengesDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c));
  if (!out.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list pending challenges.", out.error());
    return;
  }
  global::ReplyOK(c, *out);
}

void VaultApp::DeviceUnlockRespond(web::Ctx& c) {
  RespondBody body;
  if (!global::ReadJSON(c, body)) return;
  if (auto err = RespondUnlockChallengeDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), CallingAPIKeyID(c),
                                          std::string(c.Param("id")), body.EphemeralPub, body.Ciphertext)) {
    ReplyChallengeErr(c, err);
    return;
  }
  global::ReplyOK(c);
}

void VaultApp::DeviceUnlockDeny(web::Ctx& c) {
  // Whatever body comes is ignored.
  if (auto err = DenyUnlockChallengeDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), CallingAPIKeyID(c),
                                       std::string(c.Param("id")))) {
    ReplyChallengeErr(c, err);
    return;
  }
  global::ReplyOK(c);
}

void DeviceChallenge::Describe(rec::Record<DeviceChallenge>& r) {
  r.Name("vault.deviceChallengeResp");
  r.Field("ChallengeID", &DeviceChallenge::ChallengeID).Json("challengeId");
  r.Field("ExpiresAt", &DeviceChallenge::ExpiresAt).Json("expiresAt");
}

void DeviceChallengeStatus::Describe(rec::Record<DeviceChallengeStatus>& r) {
  r.Name("vault.deviceChallengeStatusResp");
  r.Field("State", &DeviceChallengeStatus::State).Json("state");
  r.Field("EphemeralPub", &DeviceChallengeStatus::EphemeralPub).Json("ephemeralPub").OmitEmpty();
  r.Field("Ciphertext", &DeviceChallengeStatus::Ciphertext).Json("ciphertext").OmitEmpty();
}

void DevicePendingChallenge::Describe(rec::Record<DevicePendingChallenge>& r) {
  r.Name("vault.devicePendingChallenge");
  r.Field("ChallengeID", &DevicePendingChallenge::ChallengeID).Json("challengeId");
  r.Field("KeyID", &DevicePendingChallenge::KeyID).Json("keyId");
  r.Field("VaultName", &DevicePendingChallenge::VaultName).Json("vaultName");
  r.Field("CreatedAt", &DevicePendingChallenge::CreatedAt).Json("createdAt");
  r.Field("SealedKey", &DevicePendingChallenge::SealedKey).Json("sealedKey");
  r.Field("PcPubKey", &DevicePendingChallenge::PcPubKey).Json("pcPubKey");
}

void DevicePendingChallenges::Describe(rec::Record<DevicePendingChallenges>& r) {
  r.Name("vault.devicePendingChallengesResp");
  r.Field("Challenges", &DevicePendingChallenges::Challenges).Json("challenges");
}

}  // namespace vault
