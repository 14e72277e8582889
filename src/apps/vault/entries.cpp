// Entries and folders: create (one, or up to 500 at once), list, update with
// revision checks (one, or a batch), trash, restore, purge and the access
// counter. Every change moves its vault's revision date and tells the
// vault's participants.

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/vault.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

using internal::Log;

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("vault.idBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

// What a client sends of an entry: its type, and its sealed key and content.
struct EntryContent {
  std::string Type;
  std::string WrappedDEK;
  std::string Ciphertext;
  static void Describe(rec::Record<EntryContent>& r) {
    r.Name("vault.entryContent");
    r.Field("Type", &EntryContent::Type).Json("type").Rules(std::string("required,") +
                                                              std::string(types::kEntryTypeRule));
    r.Field("WrappedDEK", &EntryContent::WrappedDEK).Json("wrappedDek").Rules("required");
    r.Field("Ciphertext", &EntryContent::Ciphertext).Json("ciphertext").Rules("required");
  }
};

// What a client sends of a folder: its sealed key and content.
struct FolderContent {
  std::string WrappedDEK;
  std::string Ciphertext;
  static void Describe(rec::Record<FolderContent>& r) {
    r.Name("vault.folderContent");
    r.Field("WrappedDEK", &FolderContent::WrappedDEK).Json("wrappedDek").Rules("required");
    r.Field("Ciphertext", &FolderContent::Ciphertext).Json("ciphertext").Rules("required");
  }
};

// A new record of a vault: the vault and the record's fields at the top
// level.
template <class Content>
struct CreateBody {
  std::uint64_t VaultID = 0;
  Content C;
  static void Describe(rec::Record<CreateBody>& r) {
    r.Name("vault.createRequest");
    r.Field("VaultID", &CreateBody::VaultID).Json("vaultId").Rules("required");
    r.Field("Content", &CreateBody::C).Embedded();
  }
};
using CreateEntryBody = CreateBody<EntryContent>;
using CreateFolderBody = CreateBody<FolderContent>;

struct CreateBatchBody {
  std::uint64_t VaultID = 0;
  std::vector<EntryContent> Entries;
  static void Describe(rec::Record<CreateBatchBody>& r) {
    r.Name("vault.createEntriesBatchRequest");
    r.Field("VaultID", &CreateBatchBody::VaultID).Json("vaultId").Rules("required");
    r.Field("Entries", &CreateBatchBody::Entries).Json("entries").Rules("required,min=1,max=500,dive");
  }
};

struct ListBody {
  std::uint64_t VaultID = 0;
  bool IncludeDeleted = false;
  static void Describe(rec::Record<ListBody>& r) {
    r.Name("vault.listRequest");
    r.Field("VaultID", &ListBody::VaultID).Json("vaultId");
    r.Field("IncludeDeleted", &ListBody::IncludeDeleted).Json("includeDeleted");
  }
};

// A change of one record: its ID, its new fields and, optionally, the
// revision date the client last saw.
template <class Content>
struct UpdateBody {
  std::uint64_t ID = 0;
  Content C;
  std::optional<global::Time> LastKnownRevisionDate;
  static void Describe(rec::Record<UpdateBody>& r) {
    r.Name("vault.updateRequest");
    r.Field("ID", &UpdateBody::ID).Json("id").Rules("required");
    r.Field("Content", &UpdateBody::C).Embedded();
    r.Field("LastKnownRevisionDate", &UpdateBody::LastKnownRevisionDate).Json("lastKnownRevisionDate");
  }
};
using UpdateEntryBody = UpdateBody<EntryContent>;
using UpdateFolderBody = UpdateBody<FolderContent>;

struct UpdateBatchBody {
  std::vector<UpdateEntryBody> Entries;
  static void Describe(rec::Record<UpdateBatchBody>& r) {
    r.Name("vault.updateEntriesBatchRequest");
    r.Field("Entries", &UpdateBatchBody::Entries).Json("entries").Rules("required,min=1,max=500,dive");
  }
};

struct ConflictData {
  std::string Message;
  global::Time CurrentRevisionDate;
  static void Describe(rec::Record<ConflictData>& r) {
    r.Name("vault.conflictData");
    r.Field("Message", &ConflictData::Message).Json("message");
    r.Field("CurrentRevisionDate", &ConflictData::CurrentRevisionDate).Json("currentRevisionDate");
  }
};

// A known revision date more than one second away from the stored one, in
// either direction; exactly one second still passes.
bool Conflicts(const std::optional<global::Time>& known, const global::Time& stored) {
  if (!known) return false;
  return std::chrono::abs(known->Sub(stored)) > std::chrono::seconds(1);
}

// Answers the conflict reply when `err` is the revision conflict.
bool ReplyConflict(web::Ctx& c, const global::Error& err, const global::Time& current) {
  if (!err.Is(internal::kErrModified)) return false;
  ConflictData d{.Message = "Record has been modified on the server since your last sync. Please sync and try again.",
                 .CurrentRevisionDate = current};
  c.SendJSON(global::FailBody(global::kCodeNotAllowed, d));
  return true;
}

// The end of every change: bump, tell the participants, then the reply.
void AfterChange(const db::DB& h, std::uint64_t actor, std::uint64_t vault_id) {
  internal::BumpVaultRevision(h, vault_id);
  internal::NotifyVaultChanged(h, actor, vault_id);
}

db::DB Handle(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

// The records of the reachable vaults, optionally of one vault, trashed
// ones only when asked.
template <class T>
void List(web::Ctx& c, std::string_view failure) {
  ListBody body;
  // A body that cannot be decoded has had its 400; nothing more is written.
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  std::string where = internal::ReachableVaultsSQL("vault_id");
  db::Args args{uid, uid};
  if (body.VaultID != 0) {
    where += " AND vault_id = ?";
    args.emplace_back(body.VaultID);
  }
  if (!body.IncludeDeleted) where += " AND deleted_at IS NULL";
  auto rows = Handle(c).Find<T>(where, args, {.order = "\"updated_at\" DESC, \"id\" DESC"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

// What differs between entries and folders in the shared handlers.
template <class T>
struct Kind;
template <>
struct Kind<types::VaultEntry> {
  static constexpr std::string_view kTable = "vault_entries";
  static constexpr std::string_view kNotFound = "Entry not found.";
  static constexpr std::string_view kDeleteFailed = "Failed to delete entry.";
  static constexpr std::string_view kPurgeFailed = "Failed to purge entry.";
  static constexpr std::string_view kRestoreFailed = "Failed to restore entry.";
  static constexpr std::string_view kNotTrashed = "Entry must be in the trash before purging.";
  static global::Result<types::VaultEntry> Find(const db::DB& h, std::uint64_t id, std::uint64_t uid,
                                                bool lock = false) {
    return internal::FindEntryWithAccess(h, id, uid, nullptr, lock);
  }
};
template <>
struct Kind<types::Folder> {
  static constexpr std::string_view kTable = "vault_folders";
  static constexpr std::string_view kNotFound = "Folder not found.";
  static constexpr std::string_view kDeleteFailed = "Failed to delete folder.";
  static constexpr std::string_view kPurgeFailed = "Failed to purge folder.";
  static constexpr std::string_view kRestoreFailed = "Failed to restore folder.";
  static constexpr std::string_view kNotTrashed = "Folder must be in the trash before purging.";
  static global::Result<types::Folder> Find(const db::DB& h, std::uint64_t id, std::uint64_t uid, bool lock = false) {
    return internal::FindFolderWithAccess(h, id, uid, lock);
  }
};

template <class T>
void Trash(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  auto rec = Kind<T>::Find(h, body.ID, uid);
  if (!rec.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, Kind<T>::kNotFound, rec.error());
    return;
  }
  const global::Time now = internal::Now();
  rec->DeletedAt = now;
  rec->UpdatedAt = now;
  rec->RevisionDate = now;
  if (auto r = h.Update(*rec); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kDeleteFailed, r.error());
    return;
  }
  AfterChange(h, uid, rec->VaultID);
  global::ReplyOK(c);
}

template <class T>
void Restore(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  auto rec = Kind<T>::Find(h, body.ID, uid);
  if (!rec.ok()) {
    if (rec.error().Is(internal::kErrRecordNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, Kind<T>::kNotFound, rec.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kRestoreFailed, rec.error());
    }
    return;
  }
  const global::Time now = internal::Now();
  rec->DeletedAt.reset();
  rec->UpdatedAt = now;
  rec->RevisionDate = now;
  if (auto r = h.Update(*rec); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kRestoreFailed, r.error());
    return;
  }
  AfterChange(h, uid, rec->VaultID);
  global::ReplyOK(c, *rec);
}

template <class T>
void Purge(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  auto rec = Kind<T>::Find(h, body.ID, uid);
  if (!rec.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, Kind<T>::kNotFound, rec.error());
    return;
  }
  if (!rec->DeletedAt) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, Kind<T>::kNotTrashed, internal::kErrNotInTrash);
    return;
  }
  if (auto r = h.Exec("DELETE FROM " + std::string(Kind<T>::kTable) + " WHERE id = ?", {rec->ID}); !r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, Kind<T>::kPurgeFailed, r.error());
    return;
  }
  if constexpr (std::is_same_v<T, types::VaultEntry>) RemoveAttachments(h, "entry_id = ?", {rec->ID});
  AfterChange(h, uid, rec->VaultID);
  global::ReplyOK(c);
}

// One update of a record under its row lock: the revision check and the
// save form one step. `apply` copies the body's fields.
template <class T, class Body>
void UpdateOne(web::Ctx& c, const Body& body, std::string_view failure, void (*apply)(T&, const Body&)) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  bool missing = false;
  global::Time current;
  T saved;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto rec = Kind<T>::Find(tx, body.ID, uid, true);
    if (!rec.ok()) {
      missing = rec.error().Is(internal::kErrRecordNotFound);
      return rec.error();
    }
    if (Conflicts(body.LastKnownRevisionDate, rec->RevisionDate)) {
      current = rec->RevisionDate;
      return internal::kErrModified;
    }
    const global::Time now = internal::Now();
    apply(*rec, body);
    rec->RevisionDate = now;
    rec->UpdatedAt = now;
    if (auto r = tx.Update(*rec); !r.ok()) return r.error();
    saved = std::move(*rec);
    return {};
  });
  if (missing) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, Kind<T>::kNotFound, err);
    return;
  }
  if (err) {
    if (ReplyConflict(c, err, current)) return;
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
    return;
  }
  AfterChange(h, uid, saved.VaultID);
  global::ReplyOK(c, saved);
}

void ApplyEntry(types::VaultEntry& e, const UpdateEntryBody& b) {
  e.Type = b.C.Type;
  e.WrappedDEK = b.C.WrappedDEK;
  e.Ciphertext = b.C.Ciphertext;
}

void ApplyFolder(types::Folder& f, const UpdateFolderBody& b) {
  f.WrappedDEK = b.C.WrappedDEK;
  f.Ciphertext = b.C.Ciphertext;
}

// A new entry of the vault from what the client sent.
types::VaultEntry NewEntry(std::uint64_t vault_id, std::uint64_t uid, const EntryContent& in, const global::Time& now) {
  return {.VaultID = vault_id,
          .UserID = uid,
          .Type = in.Type,
          .WrappedDEK = in.WrappedDEK,
          .Ciphertext = in.Ciphertext,
          .RevisionDate = now,
          .CreatedAt = now,
          .UpdatedAt = now,
          .LastAccessed = now};
}

// Reads a body naming a vault, checks that the caller may write in it, then
// stores with `store` (database, body, caller, now) and answers what it
// stored, after the change's bump and event.
template <class Body, class Store>
void CreateInVault(web::Ctx& c, std::string_view failure, Store store) {
  Body body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  if (!internal::VaultAccessibleByUser(h, body.VaultID, uid)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.", internal::kErrVaultNotOwned);
    return;
  }
  auto stored = store(h, body, uid, internal::Now());
  if (!stored.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, stored.error());
    return;
  }
  AfterChange(h, uid, body.VaultID);
  global::ReplyOK(c, *stored);
}

}  // namespace

void VaultApp::CreateEntry(web::Ctx& c) {
  CreateInVault<CreateEntryBody>(c, "Failed to create entry.", [](const db::DB& h, const CreateEntryBody& b,
                                                                   std::uint64_t uid, const global::Time& now)
                                                                    -> global::Result<types::VaultEntry> {
    types::VaultEntry e = NewEntry(b.VaultID, uid, b.C, now);
    if (auto err = h.Insert(e)) return err;
    return e;
  });
}

void VaultApp::CreateEntriesBatch(web::Ctx& c) {
  using Stored = std::vector<types::VaultEntry>;
  CreateInVault<CreateBatchBody>(c, "Failed to create entries.", [](const db::DB& h, const CreateBatchBody& b,
                                                                     std::uint64_t uid, const global::Time& now)
                                                                      -> global::Result<Stored> {
    std::vector<types::VaultEntry> rows;
    rows.reserve(b.Entries.size());
    for (const EntryContent& in : b.Entries) rows.push_back(NewEntry(b.VaultID, uid, in, now));
    // One multi-row insert in one transaction: all of them or none.
    if (auto err = h.Transaction([&](const db::DB& tx) { return tx.InsertMany(rows); })) return err;
    return rows;
  });
}

void VaultApp::CreateFolder(web::Ctx& c) {
  CreateInVault<CreateFolderBody>(c, "Failed to create folder.", [](const db::DB& h, const CreateFolderBody& b,
                                                                     std::uint64_t uid, const global::Time& now)
                                                                      -> global::Result<types::Folder> {
    types::Folder f{.VaultID = b.VaultID,
                    .UserID = uid,
                    .WrappedDEK = b.C.WrappedDEK,
                    .Ciphertext = b.C.Ciphertext,
                    .RevisionDate = now,
                    .CreatedAt = now,
                    .UpdatedAt = now};
    if (auto err = h.Insert(f)) return err;
    return f;
  });
}

void VaultApp::ListEntries(web::Ctx& c) { List<types::VaultEntry>(c, "Failed to list entries."); }

void VaultApp::ListFolders(web::Ctx& c) { List<types::Folder>(c, "Failed to list folders."); }

void VaultApp::UpdateEntry(web::Ctx& c) {
  UpdateEntryBody body;
  if (!global::ReadJSON(c, body)) return;
  UpdateOne<types::VaultEntry, UpdateEntryBody>(c, body, "Failed to update entry.", &ApplyEntry);
}

void VaultApp::UpdateFolder(web::Ctx& c) {
  UpdateFolderBody body;
  if (!global::ReadJSON(c, body)) return;
  UpdateOne<types::Folder, UpdateFolderBody>(c, body, "Failed to update folder.", &ApplyFolder);
}

void VaultApp::UpdateEntriesBatch(web::Ctx& c) {
  UpdateBatchBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  const global::Time now = internal::Now();
  internal::AccessCache cache;
  bool missing = false;
  global::Time current;
  std::vector<types::VaultEntry> saved;
  std::vector<std::uint64_t> vaults;  // every vault touched, in first-seen order
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (const UpdateEntryBody& in : body.Entries) {
      auto e = internal::FindEntryWithAccess(tx, in.ID, uid, &cache, true);
      if (!e.ok()) {
        missing = e.error().Is(internal::kErrRecordNotFound);
        return e.error();
      }
      if (Conflicts(in.LastKnownRevisionDate, e->RevisionDate)) {
        current = e->RevisionDate;
        return internal::kErrModified;
      }
      ApplyEntry(*e, in);
      e->RevisionDate = now;
      e->UpdatedAt = now;
      if (auto r = tx.Update(*e); !r.ok()) return r.error();
      if (std::find(vaults.begin(), vaults.end(), e->VaultID) == vaults.end()) vaults.push_back(e->VaultID);
      saved.push_back(std::move(*e));
    }
    return {};
  });
  if (missing) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "One or more entries not found.", err);
    return;
  }
  if (err) {
    if (ReplyConflict(c, err, current)) return;
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update entries.", err);
    return;
  }
  for (std::uint64_t vid : vaults) AfterChange(h, uid, vid);
  global::ReplyOK(c, saved);
}

void VaultApp::DeleteEntry(web::Ctx& c) { Trash<types::VaultEntry>(c); }
void VaultApp::DeleteFolder(web::Ctx& c) { Trash<types::Folder>(c); }
void VaultApp::RestoreEntry(web::Ctx& c) { Restore<types::VaultEntry>(c); }
void VaultApp::RestoreFolder(web::Ctx& c) { Restore<types::Folder>(c); }
void VaultApp::PurgeEntry(web::Ctx& c) { Purge<types::VaultEntry>(c); }
void VaultApp::PurgeFolder(web::Ctx& c) { Purge<types::Folder>(c); }

void VaultApp::TouchEntry(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = Handle(c);
  auto e = internal::FindEntryWithAccess(h, body.ID, uid);
  if (!e.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Entry not found.", e.error());
    return;
  }
  const global::Time now = internal::Now();
  // The count is raised by the database, so concurrent touches never lose
  // one; the revision dates stay.
  auto r = h.Exec(
      "UPDATE vault_entries SET last_accessed = ?, access_count = access_count + 1, updated_at = ? WHERE id = ?",
      {now, now, e->ID});
  if (!r.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to touch entry.", r.error());
    return;
  }
  global::ReplyOK(c);
}

}  // namespace vault
