#pragma once
// What the vault's handlers share: the app's logger, the access rule, the
// sync and revision reads, the revision bump and the change events. Every
// function takes the database handle it works on, so that it can run inside
// a caller's transaction.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "apps/vault/types/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"

namespace vault::internal {

/// The app's logger (tag and app ID "brimel_vault").
const logging::Logger& Log();

/// No access to the named vault.
extern const global::Error kErrVaultNotOwned;
/// No such record, or no access to its vault.
extern const global::Error kErrRecordNotFound;
/// A revision conflict.
extern const global::Error kErrModified;
/// A purge of a live record.
extern const global::Error kErrNotInTrash;
/// A member whose access ended asks for a vault.
extern const global::Error kErrMembershipRevoked;

/// A vault row with this ID and owner, not deleted. A failed read is false.
bool VaultOwnedByUser(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id);
/// Owned as above, or an active member row of this vault and user exists.
/// The access rule of every entry and folder operation. A failed read is
/// false.
bool VaultAccessibleByUser(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id);

/// Vault ID -> access result, for a request that checks many records.
using AccessCache = std::map<std::uint64_t, bool>;

/// The entry by ID (trashed ones included) when its vault is accessible to
/// the user, else kErrRecordNotFound; another read failure unchanged.
/// `lock` takes the row lock of a transaction handle first.
global::Result<types::VaultEntry> FindEntryWithAccess(const db::DB& h, std::uint64_t id, std::uint64_t user_id,
                                                      AccessCache* cache = nullptr, bool lock = false);
/// The same for folders.
global::Result<types::Folder> FindFolderWithAccess(const db::DB& h, std::uint64_t id, std::uint64_t user_id,
                                                   bool lock = false);

/// The SQL condition of the vaults the user can reach, on the column
/// `vault_column`; two arguments: the user ID twice.
std::string ReachableVaultsSQL(std::string_view vault_column);

/// The vault's entries (or folders) under a live vault row, newest change
/// first; trashed ones only with `include_deleted`.
global::Result<std::vector<types::VaultEntry>> ListVaultEntries(const db::DB& h, std::uint64_t vault_id,
                                                                bool include_deleted);
global::Result<std::vector<types::Folder>> ListVaultFolders(const db::DB& h, std::uint64_t vault_id,
                                                            bool include_deleted);

/// The sync reply.
struct SyncResponse {
  types::Vault Vault;
  std::vector<types::VaultEntry> Entries;
  std::vector<types::Folder> Folders;
  std::optional<types::VaultMember> Member;
  std::vector<types::MemberInfo> Members;
  static void Describe(rec::Record<SyncResponse>& r);
};

/// The full sync of a vault for the user; the reason of a refusal is
/// kErrMembershipRevoked or kErrVaultNotOwned (AccessDenied).
global::Result<SyncResponse> SyncVault(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id);
/// The later of the vault's revision date and the latest of its entries'
/// and folders'; kErrVaultNotOwned when the user cannot reach the vault.
global::Result<global::Time> VaultRevisionDate(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id);
/// The members of the vault, any status, oldest first, with user names.
std::vector<types::MemberInfo> BuildMemberInfoList(const db::DB& h, std::uint64_t vault_id);
/// Why the user may not sync the vault.
global::Error AccessDenied(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id);

/// Moves the vault's revision date (and its update stamp) to now; failures
/// are ignored.
void BumpVaultRevision(const db::DB& h, std::uint64_t vault_id);
/// The owner of a live vault, then each active member once; empty when the
/// vault is gone.
std::vector<std::uint64_t> ParticipantUserIDs(const db::DB& h, std::uint64_t vault_id);

/// "secrets-vault-changed" to the participants, or the actor alone when
/// there are none.
void NotifyVaultChanged(const db::DB& h, std::uint64_t actor, std::uint64_t vault_id);
/// "secrets-vault-member-changed" to the participants; nothing when none.
void NotifyVaultMemberChanged(const db::DB& h, std::uint64_t vault_id);
/// The revoked form of it to one user.
void NotifyVaultMemberRevoked(std::uint64_t user_id, std::uint64_t vault_id);
/// The revoked form to each given user, in order.
void NotifyVaultMembersRevoked(const std::vector<std::uint64_t>& user_ids, std::uint64_t vault_id);
/// The users of the vault's active member rows, in row order.
std::vector<std::uint64_t> ActiveMemberUserIDs(const db::DB& h, std::uint64_t vault_id);

/// How long the member rows of a deleted vault are kept for the members'
/// clients to hear that their access ended.
inline constexpr std::chrono::hours kRemovedMemberKeep{24 * 90};
/// After the owner deleted the vault (inside that transaction): drops the
/// owner's and the pending rows, and leaves every other row revoked at
/// `now` (a row revoked earlier keeps its time) with its key material and
/// invitation blanked, so a sync answers "membership revoked".
global::Error KeepRemovedMembers(const db::DB& tx, std::uint64_t vault_id, std::uint64_t owner, global::Time now);
/// Drops the member rows of vaults that no longer exist, revoked more than
/// kRemovedMemberKeep before `now`; how many went.
global::Result<std::int64_t> PurgeRemovedMembers(const db::DB& h, global::Time now);

/// The in-process "the app changed for this user" event.
void PublishAppUpdated(std::uint64_t user_id);

/// The first row of `where` in the given order; kNotFound when none.
template <class T>
global::Result<T> FirstOrdered(const db::DB& h, std::string_view where, const db::Args& args, std::string order) {
  auto rows = h.Find<T>(where, args, {.order = std::move(order), .limit = 1});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::errs::kNotFound;
  return std::move(rows->front());
}

/// The current time in UTC, as every handler stamps its rows.
global::Time Now();

}  // namespace vault::internal
