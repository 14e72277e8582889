// The vault access rule, the full sync and the revision poll, the revision
// bump and the change events that every entry and folder change sends.

#include <algorithm>

#include "apps/vault/internal/store.hpp"
#include "db/dialect.hpp"
#include "global/package_log.hpp"
#include "ws/ws.hpp"

namespace vault::internal {

const global::Error kErrVaultNotOwned = global::Error::New("vault not owned by user");
const global::Error kErrRecordNotFound = global::Error::New("record not found for this user");
const global::Error kErrModified = global::Error::New("record has been modified since your last sync");
const global::Error kErrNotInTrash = global::Error::New("record is not in the trash");
const global::Error kErrMembershipRevoked = global::Error::New("membership revoked");

const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged("brimel_vault").WithAppID("brimel_vault");
  return kLog;
}

global::Time Now() { return global::Time::Now().UTC(); }

namespace {

bool Exists(const db::DB& h, std::string_view sql, const db::Args& args) {
  auto rows = h.Query(sql, args);
  return rows.ok() && !rows->empty();
}

bool ActiveMember(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id) {
  return Exists(h, "SELECT 1 FROM vault_members WHERE vault_id = ? AND user_id = ? AND status = ? LIMIT 1",
                {vault_id, user_id, types::kStatusActive});
}

bool Accessible(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id, AccessCache* cache) {
  if (cache != nullptr) {
    if (auto it = cache->find(vault_id); it != cache->end()) return it->second;
  }
  const bool ok = VaultAccessibleByUser(h, vault_id, user_id);
  if (cache != nullptr) (*cache)[vault_id] = ok;
  return ok;
}

template <class T>
global::Result<T> FindWithAccess(const db::DB& h, std::string_view table, std::uint64_t id, std::uint64_t user_id,
                                 AccessCache* cache, bool lock) {
  if (lock) {
    // Takes the row lock before reading, so the caller's check and write
    // form one step (PostgreSQL; SQLite's transaction holds the write lock).
    auto locked = h.Query("SELECT id FROM " + std::string(table) + " WHERE id = ?" + db::ForUpdate(h.GetDialect()),
                          {id});
    if (!locked.ok()) return locked.error();
  }
  auto row = h.First<T>("id = ?", {id});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return kErrRecordNotFound;
    return row.error();
  }
  if (!Accessible(h, row->VaultID, user_id, cache)) return kErrRecordNotFound;
  return row;
}

template <class T>
global::Result<std::vector<T>> ListOfVault(const db::DB& h, std::uint64_t vault_id, bool include_deleted) {
  std::string where = "vault_id = ? AND vault_id IN (SELECT id FROM vault_vaults WHERE deleted_at IS NULL)";
  if (!include_deleted) where += " AND deleted_at IS NULL";
  return h.Find<T>(where, {vault_id}, {.order = "\"updated_at\" DESC, \"id\" DESC"});
}

}  // namespace

bool VaultOwnedByUser(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id) {
  return Exists(h, "SELECT 1 FROM vault_vaults WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
                {vault_id, user_id});
}

bool VaultAccessibleByUser(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id) {
  return VaultOwnedByUser(h, vault_id, user_id) || ActiveMember(h, vault_id, user_id);
}

global::Result<types::VaultEntry> FindEntryWithAccess(const db::DB& h, std::uint64_t id, std::uint64_t user_id,
                                                      AccessCache* cache, bool lock) {
  return FindWithAccess<types::VaultEntry>(h, "vault_entries", id, user_id, cache, lock);
}

global::Result<types::Folder> FindFolderWithAccess(const db::DB& h, std::uint64_t id, std::uint64_t user_id,
                                                   bool lock) {
  return FindWithAccess<types::Folder>(h, "vault_folders", id, user_id, nullptr, lock);
}

std::string ReachableVaultsSQL(std::string_view vault_column) {
  return std::string(vault_column) +
         " IN (SELECT id FROM vault_vaults WHERE deleted_at IS NULL AND (user_id = ? OR id IN (SELECT vault_id FROM "
         "vault_members WHERE user_id = ? AND status = 'active')))";
}

global::Result<std::vector<types::VaultEntry>> ListVaultEntries(const db::DB& h, std::uint64_t vault_id,
                                                                bool include_deleted) {
  return ListOfVault<types::VaultEntry>(h, vault_id, include_deleted);
}

global::Result<std::vector<types::Folder>> ListVaultFolders(const db::DB& h, std::uint64_t vault_id,
                                                            bool include_deleted) {
  return ListOfVault<types::Folder>(h, vault_id, include_deleted);
}

void SyncResponse::Describe(rec::Record<SyncResponse>& r) {
  r.Name("vault.syncResponse");
  r.Field("Vault", &SyncResponse::Vault).Json("vault");
  r.Field("Entries", &SyncResponse::Entries).Json("entries");
  r.Field("Folders", &SyncResponse::Folders).Json("folders");
  r.Field("Member", &SyncResponse::Member).Json("member").OmitEmpty();
  r.Field("Members", &SyncResponse::Members).Json("members").OmitEmpty();
}

global::Result<SyncResponse> SyncVault(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id) {
  if (!VaultAccessibleByUser(h, vault_id, user_id)) return AccessDenied(h, vault_id, user_id);
  auto v = h.First<types::Vault>("id = ? AND deleted_at IS NULL", {vault_id});
  if (!v.ok()) {
    if (v.error().Is(global::errs::kNotFound)) return AccessDenied(h, vault_id, user_id);
    return v.error();
  }
  SyncResponse out;
  out.Vault = std::move(*v);
  auto entries = ListVaultEntries(h, vault_id, true);
  if (!entries.ok()) return entries.error();
  auto folders = ListVaultFolders(h, vault_id, true);
  if (!folders.ok()) return folders.error();
  out.Entries = std::move(*entries);
  out.Folders = std::move(*folders);
  if (out.Vault.IsShared) {
    types::Vault& sv = out.Vault;
    sv.KdfSalt.reset();
    sv.Verifier.clear();
    sv.RecoveryVerifier.clear();
    sv.WrappedMasterByRecovery.clear();
    sv.SensitiveKdfSalt.reset();
    sv.SensitiveVerifier.clear();
    sv.WrappedSensitiveByRecovery.clear();
    auto own = h.First<types::VaultMember>("vault_id = ? AND user_id = ? AND status = ?",
                                           {vault_id, user_id, types::kStatusActive});
    if (own.ok()) out.Member = std::move(*own);
    out.Members = BuildMemberInfoList(h, vault_id);
  }
  return out;
}

global::Result<global::Time> VaultRevisionDate(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id) {
  if (!VaultAccessibleByUser(h, vault_id, user_id)) return kErrVaultNotOwned;
  auto v = h.First<types::Vault>("id = ? AND deleted_at IS NULL", {vault_id});
  if (!v.ok()) {
    if (v.error().Is(global::errs::kNotFound)) return kErrVaultNotOwned;
    return v.error();
  }
  global::Time latest = v->RevisionDate;
  for (const char* table : {"vault_entries", "vault_folders"}) {
    // Stored times are UTC texts of fixed width, so the text maximum is the
    // latest instant.
    auto rows = h.Query(std::string("SELECT MAX(revision_date) FROM ") + table + " WHERE vault_id = ?", {vault_id});
    if (!rows.ok() || rows->empty() || rows->rows[0][0].IsNull()) continue;
    auto t = global::ParseRFC3339(rows->rows[0][0].Text());
    if (t.ok() && t->After(latest)) latest = *t;
  }
  return latest;
}

std::vector<types::MemberInfo> BuildMemberInfoList(const db::DB& h, std::uint64_t vault_id) {
  auto members = h.Find<types::VaultMember>("vault_id = ?", {vault_id}, {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!members.ok() || members->empty()) return {};
  std::vector<db::Value> ids;
  for (const auto& m : *members) ids.emplace_back(m.UserID);
  std::map<std::uint64_t, std::string> names;
  auto rows = h.Query("SELECT id, username FROM users WHERE id IN (?)", {db::Value(std::move(ids))});
  if (!rows.ok()) {
    Log().Errorf("buildMemberInfoList: failed to resolve usernames: %v", rows.error());
  } else {
    for (const auto& row : rows->rows) names[static_cast<std::uint64_t>(row[0].Int())] = row[1].Text();
  }
  std::vector<types::MemberInfo> out;
  out.reserve(members->size());
  for (const auto& m : *members) {
    auto it = names.find(m.UserID);
    out.push_back({.UserID = m.UserID, .Username = it == names.end() ? "" : it->second, .Role = m.Role,
                   .Status = m.Status});
  }
  return out;
}

global::Error AccessDenied(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id) {
  auto m = h.First<types::VaultMember>("vault_id = ? AND user_id = ?", {vault_id, user_id});
  if (m.ok()) {
    if (m->Status == types::kStatusRevoked) return kErrMembershipRevoked;
    if (m->Status == types::kStatusActive &&
        !Exists(h, "SELECT 1 FROM vault_vaults WHERE id = ? AND deleted_at IS NULL", {vault_id})) {
      return kErrMembershipRevoked;
    }
  }
  return kErrVaultNotOwned;
}

global::Error KeepRemovedMembers(const db::DB& tx, std::uint64_t vault_id, std::uint64_t owner, global::Time now) {
  auto gone = tx.Exec("DELETE FROM vault_members WHERE vault_id = ? AND (user_id = ? OR status = ?)",
                      {vault_id, owner, types::kStatusPending});
  if (!gone.ok()) return gone.error();
  auto kept = tx.Exec(
      "UPDATE vault_members SET revoked_at = CASE WHEN status = ? THEN ? ELSE revoked_at END, status = ?, "
      "kdf_salt = '', verifier = '', wrapped_vault_key = '', recovery_verifier = '', "
      "wrapped_vault_key_by_recovery = '', sensitive_kdf_salt = '', sensitive_verifier = '', "
      "wrapped_sensitive_by_recovery = '', invite_code_hash = '', wrapped_vault_key_invite = '' "
      "WHERE vault_id = ?",
      {types::kStatusActive, now, types::kStatusRevoked, vault_id});
  return kept.ok() ? global::Error() : kept.error();
}

global::Result<std::int64_t> PurgeRemovedMembers(const db::DB& h, global::Time now) {
  return h.Exec(
      "DELETE FROM vault_members WHERE revoked_at IS NOT NULL AND revoked_at < ? AND "
      "vault_id NOT IN (SELECT id FROM vault_vaults)",
      {now.Add(-kRemovedMemberKeep)});
}

void BumpVaultRevision(const db::DB& h, std::uint64_t vault_id) {
  const global::Time now = Now();
  (void)h.Exec("UPDATE vault_vaults SET revision_date = ?, updated_at = ? WHERE id = ?", {now, now, vault_id});
}

std::vector<std::uint64_t> ActiveMemberUserIDs(const db::DB& h, std::uint64_t vault_id) {
  std::vector<std::uint64_t> out;
  auto rows = h.Query("SELECT user_id FROM vault_members WHERE vault_id = ? AND status = ? ORDER BY id",
                      {vault_id, types::kStatusActive});
  if (!rows.ok()) return out;
  for (const auto& row : rows->rows) out.push_back(static_cast<std::uint64_t>(row[0].Int()));
  return out;
}

std::vector<std::uint64_t> ParticipantUserIDs(const db::DB& h, std::uint64_t vault_id) {
  auto rows = h.Query("SELECT user_id FROM vault_vaults WHERE id = ? AND deleted_at IS NULL", {vault_id});
  if (!rows.ok() || rows->empty()) return {};
  std::vector<std::uint64_t> out{static_cast<std::uint64_t>(rows->rows[0][0].Int())};
  for (std::uint64_t uid : ActiveMemberUserIDs(h, vault_id)) {
    if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
  }
  return out;
}

namespace {

void Send(std::vector<std::uint64_t> users, std::string_view event, json::Value data) {
  if (users.empty()) return;
  (void)ws::UserMsg{.UserIDs = std::move(users), .Event = std::string(event), .Data = std::move(data)}.Send();
}

}  // namespace

void NotifyVaultChanged(const db::DB& h, std::uint64_t actor, std::uint64_t vault_id) {
  auto users = ParticipantUserIDs(h, vault_id);
  if (users.empty()) users.push_back(actor);
  Send(std::move(users), "secrets-vault-changed", {{"vaultId", vault_id}});
}

void NotifyVaultMemberChanged(const db::DB& h, std::uint64_t vault_id) {
  Send(ParticipantUserIDs(h, vault_id), "secrets-vault-member-changed", {{"vaultId", vault_id}});
}

void NotifyVaultMemberRevoked(std::uint64_t user_id, std::uint64_t vault_id) {
  Send({user_id}, "secrets-vault-member-changed", {{"vaultId", vault_id}, {"revoked", true}});
}

void NotifyVaultMembersRevoked(const std::vector<std::uint64_t>& user_ids, std::uint64_t vault_id) {
  for (std::uint64_t uid : user_ids) NotifyVaultMemberRevoked(uid, vault_id);
}

}  // namespace vault::internal
