// The backup handlers: a vault exported into one ustar archive (a JSON
// manifest of the vault's rows, then the attachments' ciphertext files)
// under the app's data directory, one 0700 directory per vault, archives
// 0600. The archive is written to a temporary file while it is hashed and
// gets its name by a rename; its row follows. One run per vault at a time.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "codec/disposition.hpp"
#include "codec/percent.hpp"
#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

using internal::Log;

constexpr std::size_t kMaxErrorBytes = 500;
constexpr std::int64_t kFailedRowsKept = 3;

struct BackupAttachment {
  std::uint64_t ID = 0;
  std::uint64_t EntryID = 0;
  std::string WrappedDEK;
  std::int64_t SizeBytes = 0;
  std::string File;
  static void Describe(rec::Record<BackupAttachment>& r) {
    r.Name("vault.backupAttachment");
    r.Field("ID", &BackupAttachment::ID).Json("id");
    r.Field("EntryID", &BackupAttachment::EntryID).Json("entryId");
    r.Field("WrappedDEK", &BackupAttachment::WrappedDEK).Json("wrappedDek");
    r.Field("SizeBytes", &BackupAttachment::SizeBytes).Json("sizeBytes");
    r.Field("File", &BackupAttachment::File).Json("file");
  }
};

struct BackupSkippedAttachment {
  std::uint64_t ID = 0;
  std::uint64_t EntryID = 0;
  std::int64_t SizeBytes = 0;
  std::string Reason;
  static void Describe(rec::Record<BackupSkippedAttachment>& r) {
    r.Name("vault.backupSkippedAttachment");
    r.Field("ID", &BackupSkippedAttachment::ID).Json("id");
    r.Field("EntryID", &BackupSkippedAttachment::EntryID).Json("entryId");
    r.Field("SizeBytes", &BackupSkippedAttachment::SizeBytes).Json("sizeBytes");
    r.Field("Reason", &BackupSkippedAttachment::Reason).Json("reason");
  }
};

struct BackupManifest {
  std::string Format = "brimel-vault-backup";
  int Version = 2;
  global::Time CreatedAt;
  types::Vault Vault;
  std::vector<types::VaultEntry> Entries;
  std::vector<types::Folder> Folders;
  std::vector<types::VaultMember> Members;
  std::optional<std::vector<BackupAttachment>> AttValues;
  std::vector<BackupSkippedAttachment> SkippedAttachments;
  bool AttachmentsIncluded = false;
  static void Describe(rec::Record<BackupManifest>& r) {
    r.Name("vault.backupManifest");
    r.Field("Format", &BackupManifest::Format).Json("format");
    r.Field("Version", &BackupManifest::Version).Json("version");
    r.Field("CreatedAt", &BackupManifest::CreatedAt).Json("createdAt");
    r.Field("Vault", &BackupManifest::Vault).Json("vault");
    r.Field("Entries", &BackupManifest::Entries).Json("entries");
    r.Field("Folders", &BackupManifest::Folders).Json("folders");
    r.Field("Members", &BackupManifest::Members).Json("members").OmitEmpty();
    r.Field("AttValues", &BackupManifest::AttValues).Json("attachments");
    r.Field("SkippedAttachments", &BackupManifest::SkippedAttachments).Json("skippedAttachments").OmitEmpty();
    r.Field("AttachmentsIncluded", &BackupManifest::AttachmentsIncluded).Json("attachmentsIncluded");
  }
};

struct VaultIDBody {
  std::uint64_t VaultID = 0;
  static void Describe(rec::Record<VaultIDBody>& r) {
    r.Name("vault.backupVaultBody");
    r.Field("VaultID", &VaultIDBody::VaultID).Json("vaultId").Rules("required");
  }
};

struct BackupIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<BackupIDBody>& r) {
    r.Name("vault.backupIdBody");
    r.Field("ID", &BackupIDBody::ID).Json("id").Rules("required");
  }
};

// The present attachments of a run and those left out.
struct Partition {
  std::vector<types::Attachment> present;
  std::vector<BackupSkippedAttachment> skipped;
};

// The backups root, created 0700 when missing.
global::Result<files::UniqueFd> OpenBackupRoot() {
  const std::string root = BackupRoot();
  if (auto err = files::MkdirAll(root, 0700)) return err;
  return files::OpenDirectory(root);
}

global::Result<files::UniqueFd> OpenAttachmentRoot() {
  const std::string root = AttachmentRoot();
  if (auto err = files::MkdirAll(root, 0700)) return err;
  return files::OpenDirectory(root);
}

// A stored file name of an archive: the only form a run writes, so that a
// row can never name another file.
bool IsArchiveName(std::string_view name, std::uint64_t vault_id) {
  const std::string prefix = "vault-backup-" + std::to_string(vault_id) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(".tar")) return false;
  std::string_view ms = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (ms.empty() || ms.size() > 20) return false;
  for (char ch : ms) {
    if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return false;
  }
  return true;
}

std::string AttachmentSkipReason(int code) {
  if (code == ENOENT) return "file missing on disk";
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string AttachmentPath(const types::Attachment& a) { return std::to_string(a.VaultID) + "/" + a.DiskFilename; }

Partition PartitionAttachments(int root_fd, const std::vector<types::Attachment>& rows) {
  Partition out;
  for (const auto& a : rows) {
    int code = ENOENT;
    if (codec::IsUUID(a.DiskFilename)) {
      auto fd = files::OpenBeneath(root_fd, AttachmentPath(a), O_RDONLY);
      if (fd.ok()) {
        out.present.push_back(a);
        continue;
      }
      code = files::PathErrorCode(fd.error());
    }
    out.skipped.push_back(
        {.ID = a.ID, .EntryID = a.EntryID, .SizeBytes = a.SizeBytes, .Reason = AttachmentSkipReason(code)});
  }
  return out;
}

// Compact JSON text indented by two spaces per level, key order kept.
std::string IndentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 5 / 4);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (in_string) {
      // The string's text up to its next quote or escape in one piece.
      std::size_t stop = i;
      while (stop < compact.size() && compact[stop] != '"' && compact[stop] != '\\') ++stop;
      out.append(compact.substr(i, stop - i));
      i = stop;
      if (i == compact.size()) break;
      out += compact[i];
      if (compact[i] == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else {
        in_string = false;
      }
      continue;
    }
    const char ch = compact[i];
    switch (ch) {
      case '"':
        in_string = true;
        out += ch;
        break;
      case '{':
      case '[':
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += ch;
          out += compact[++i];
          break;
        }
        out += ch;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += ch;
        break;
      case ',':
        out += ch;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The archive's sink: the temporary file and the digest of every byte.
struct TarSink {
  int dir_fd = -1;
  std::string tmp_name;
  files::UniqueFd fd;
  crypto::Sha256Stream sha;
  global::Error err;
};

int OpenTemp(struct archive* a, void* p) {
  auto* s = static_cast<TarSink*>(p);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto name = codec::NewUUIDv4();
    if (!name.ok()) {
      s->err = name.error();
      break;
    }
    s->tmp_name = ".backup-" + *name + ".tmp";
    auto fd = files::OpenBeneath(s->dir_fd, s->tmp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd.ok()) {
      s->fd = std::move(*fd);
      return ARCHIVE_OK;
    }
    s->err = fd.error();
    s->tmp_name.clear();
    if (files::PathErrorCode(fd.error()) != EEXIST) break;
  }
  archive_set_error(a, EIO, "create temporary file");
  return ARCHIVE_FATAL;
}

la_ssize_t WriteTemp(struct archive* a, void* p, const void* buf, size_t n) {
  auto* s = static_cast<TarSink*>(p);
  const auto* bytes = static_cast<const char*>(buf);
  std::size_t left = n;
  while (left > 0) {
    const ssize_t w = ::write(s->fd.Get(), bytes, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->err = files::MakePathError("write", s->tmp_name, errno);
      archive_set_error(a, errno, "write archive");
      return -1;
    }
    bytes += w;
    left -= static_cast<std::size_t>(w);
  }
  s->sha.Update(std::string_view(static_cast<const char*>(buf), n));
  return static_cast<la_ssize_t>(n);
}

global::Error ArchiveError(struct archive* a, TarSink& sink, std::string_view what) {
  if (sink.err) return sink.err;
  const char* text = archive_error_string(a);
  return global::Errorf("%s: %s", what, text != nullptr ? text : "archive error");
}

global::Error AddMember(struct archive* a, TarSink& sink, const std::string& name, std::string_view data,
                        global::Time mtime) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  // Whole seconds, rounded to the nearest.
  archive_entry_set_mtime(e, static_cast<time_t>((mtime.UnixMilli() + 500) / 1000), 0);
  global::Error err;
  if (archive_write_header(a, e) != ARCHIVE_OK) {
    err = ArchiveError(a, sink, "write header of " + name);
  } else if (!data.empty() && archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
    err = ArchiveError(a, sink, "write " + name);
  }
  archive_entry_free(e);
  return err;
}

global::Result<std::string> ReadWhole(int root_fd, const types::Attachment& a) {
  auto fd = files::OpenBeneath(root_fd, AttachmentPath(a), O_RDONLY);
  if (!fd.ok()) return fd.error();
  std::string out;
  struct stat st {};
  if (::fstat(fd->Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", AttachmentPath(a), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct TarResult {
  std::string tmp_name;
  std::string sha256;
};

// Writes the archive into a new temporary file of `dir_fd`; on failure the
// file is gone.
global::Result<TarResult> WriteBackupTar(int dir_fd, const std::string& manifest, int att_root_fd,
                                         const std::vector<types::Attachment>& present, global::Time run_time) {
  TarSink sink;
  sink.dir_fd = dir_fd;
  struct archive* a = archive_write_new();
  if (a == nullptr) return global::Error::New("cannot make an archive writer");
  global::Error err;
  if (archive_write_set_format_ustar(a) != ARCHIVE_OK || archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK) {
    err = ArchiveError(a, sink, "set up archive");
  } else if (archive_write_open(a, &sink, OpenTemp, WriteTemp, nullptr) != ARCHIVE_OK) {
    err = ArchiveError(a, sink, "open archive");
  } else {
    err = AddMember(a, sink, "manifest.json", manifest, run_time);
    for (std::size_t i = 0; !err && i < present.size(); ++i) {
      auto bytes = ReadWhole(att_root_fd, present[i]);
      if (!bytes.ok()) {
        err = global::Errorf("read attachment %d: %w", present[i].ID, bytes.error());
        break;
      }
      err = AddMember(a, sink, "attachments/" + present[i].DiskFilename, *bytes, present[i].CreatedAt);
    }
    if (!err && archive_write_close(a) != ARCHIVE_OK) err = ArchiveError(a, sink, "close archive");
  }
  archive_write_free(a);
  if (!err && sink.fd.Get() >= 0 && ::fsync(sink.fd.Get()) != 0) {
    err = files::MakePathError("fsync", sink.tmp_name, errno);
  }
  sink.fd.Reset();
  if (err) {
    if (!sink.tmp_name.empty()) (void)::unlinkat(dir_fd, sink.tmp_name.c_str(), 0);
    return err;
  }
  return TarResult{.tmp_name = sink.tmp_name, .sha256 = sink.sha.FinishHex()};
}

// The vault's rows, the archive under its final name and the row that
// describes it (not yet stored).
global::Result<types::VaultBackup> WriteBackupArchive(const db::DB& h, const types::Vault& v, bool include_attachments,
                                                      global::Time run_time) {
  auto root = OpenBackupRoot();
  if (!root.ok()) return root.error();
  auto dir = files::MkdirAllBeneath(root->Get(), std::to_string(v.ID), 0700);
  if (!dir.ok()) return dir.error();
  // The archive is named by its vault and time: a run in the same
  // millisecond as an earlier one (runs of a vault follow each other under
  // its lock) takes the next free millisecond instead of its name.
  auto name_at = [&](global::Time t) { return global::Sprintf("vault-backup-%d-%d.tar", v.ID, t.UnixMilli()); };
  struct stat taken {};
  for (int i = 0; i < 1000 && ::fstatat(dir->Get(), name_at(run_time).c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0; ++i) {
    run_time = run_time.Add(std::chrono::milliseconds(1));
  }
  BackupManifest m{.CreatedAt = run_time, .Vault = v, .AttachmentsIncluded = include_attachments};
  const db::Args vid{v.ID};
  auto entries = h.Find<types::VaultEntry>("vault_id = ?", vid, {.order = "\"id\" ASC"});
  if (!entries.ok()) return entries.error();
  m.Entries = std::move(*entries);
  auto folders = h.Find<types::Folder>("vault_id = ?", vid, {.order = "\"id\" ASC"});
  if (!folders.ok()) return folders.error();
  m.Folders = std::move(*folders);
  if (v.IsShared) {
    auto members = h.Find<types::VaultMember>("vault_id = ?", vid, {.order = "\"id\" ASC"});
    if (!members.ok()) return members.error();
    m.Members = std::move(*members);
  }
  auto att_root = OpenAttachmentRoot();
  if (!att_root.ok()) return att_root.error();
  Partition parts;
  if (include_attachments) {
    auto rows = h.Find<types::Attachment>("vault_id = ?", vid, {.order = "\"id\" ASC"});
    if (!rows.ok()) return rows.error();
    parts = PartitionAttachments(att_root->Get(), *rows);
  }
  types::VaultBackup row{.VaultID = v.ID,
                         .UserID = v.UserID,
                         .EntryCount = static_cast<std::int64_t>(m.Entries.size()),
                         .FolderCount = static_cast<std::int64_t>(m.Folders.size()),
                         .AttachmentCount = static_cast<std::int64_t>(parts.present.size()),
                         .Status = "success",
                         .CreatedAt = run_time};
  if (!parts.present.empty()) {
    m.AttValues.emplace();
    for (const auto& a : parts.present) {
      row.AttachmentBytes += a.SizeBytes;
      m.AttValues->push_back({.ID = a.ID,
                              .EntryID = a.EntryID,
                              .WrappedDEK = a.WrappedDEK,
                              .SizeBytes = a.SizeBytes,
                              .File = "attachments/" + a.DiskFilename});
    }
  }
  for (const auto& s : parts.skipped) {
    row.Warnings.push_back(global::Sprintf("attachment %d (entry %d) skipped: %s", s.ID, s.EntryID, s.Reason));
  }
  m.SkippedAttachments = std::move(parts.skipped);
  const std::string manifest = IndentJSON(rec::ToJSON(m));

  auto tar = WriteBackupTar(dir->Get(), manifest, att_root->Get(), parts.present, run_time);
  if (!tar.ok()) return tar.error();
  row.Filename = name_at(run_time);
  // Never over an existing archive: another row may name it.
  if (::renameat2(dir->Get(), tar->tmp_name.c_str(), dir->Get(), row.Filename.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    (void)::unlinkat(dir->Get(), tar->tmp_name.c_str(), 0);
    return files::MakePathError("rename", tar->tmp_name, code);
  }
  struct stat st {};
  if (::fstatat(dir->Get(), row.Filename.c_str(), &st, 0) != 0) {
    const int code = errno;
    (void)::unlinkat(dir->Get(), row.Filename.c_str(), 0);
    return files::MakePathError("stat", row.Filename, code);
  }
  row.SizeBytes = st.st_size;
  row.Sha256 = tar->sha256;
  return row;
}

void RemoveBackupFile(const types::VaultBackup& b) {
  if (!IsArchiveName(b.Filename, b.VaultID)) return;
  auto root = OpenBackupRoot();
  if (!root.ok()) return;
  (void)::unlinkat(root->Get(), (std::to_string(b.VaultID) + "/" + b.Filename).c_str(), 0);
}

void RemoveBackupRowAndFile(const db::DB& h, const types::VaultBackup& b) {
  RemoveBackupFile(b);
  (void)h.Exec("DELETE FROM vault_backups WHERE id = ?", {b.ID});
}

global::Result<types::VaultBackup> FindBackupOwned(const db::DB& h, std::uint64_t user_id, std::uint64_t id) {
  auto b = h.First<types::VaultBackup>("id = ? AND user_id = ?", {id, user_id});
  if (!b.ok() && b.error().Is(global::errs::kNotFound)) return internal::kErrRecordNotFound;
  return b;
}

}  // namespace

const global::Error kErrBackupRunning = global::Error::New("a backup of this vault is already running");

std::string BackupRoot() { return files::AppDataDir(kAppID, {"backups"}); }

BackupSettings BackupSettingsFor(const conf::Config& cfg, std::uint64_t user_id) {
  return {.enabled = cfg.Get(user_id, kBackupsEnabled),
          .interval_hours = cfg.Get(user_id, kBackupIntervalHours),
          .keep_last = cfg.Get(user_id, kBackupKeepLastN),
          .include_attachments = cfg.Get(user_id, kBackupIncludeAttachments)};
}

global::Result<types::VaultBackup> RunBackupDB(const db::DB& h, std::uint64_t vault_id, const BackupSettings& s,
                                               global::Time run_time) {
  auto v = h.First<types::Vault>("id = ? AND deleted_at IS NULL", {vault_id});
  if (!v.ok()) return v.error().Is(global::errs::kNotFound) ? internal::kErrRecordNotFound : v.error();
  auto row = WriteBackupArchive(h, *v, s.include_attachments, run_time);
  if (!row.ok()) {
    types::VaultBackup failed{.VaultID = v->ID,
                              .UserID = v->UserID,
                              .Status = "failed",
                              .LastError = std::string(json::CutUTF8(row.error().Text(), kMaxErrorBytes)),
                              .CreatedAt = run_time};
    if (!h.Insert(failed)) PruneBackupsDB(h, v->ID, s.keep_last);
    return row.error();
  }
  if (auto err = h.Insert(*row)) {
    RemoveBackupFile(*row);
    return err;
  }
  for (const auto& w : row->Warnings) Log().Warnf("backup of vault %d: %s", v->ID, w);
  PruneBackupsDB(h, v->ID, s.keep_last);
  return row;
}

void PruneBackupsDB(const db::DB& h, std::uint64_t vault_id, std::int64_t keep_last) {
  auto rows = h.Find<types::VaultBackup>("vault_id = ?", {vault_id}, {.order = "\"id\" DESC"});
  if (!rows.ok()) return;
  std::int64_t ok = 0, failed = 0;
  for (const auto& b : *rows) {
    const bool beyond = b.Status == "success" ? (++ok > keep_last && keep_last > 0) : ++failed > kFailedRowsKept;
    if (beyond) RemoveBackupRowAndFile(h, b);
  }
}

bool BackupDue(const db::DB& h, std::uint64_t vault_id, std::int64_t interval_hours, global::Time now) {
  auto last = internal::FirstOrdered<types::VaultBackup>(h, "vault_id = ?", {vault_id}, "\"id\" DESC");
  if (!last.ok()) return true;
  return now.Sub(last->CreatedAt) >= std::chrono::hours(interval_hours);
}

void RemoveVaultBackups(const db::DB& h, std::uint64_t vault_id) {
  auto rows = h.Find<types::VaultBackup>("vault_id = ?", {vault_id});
  if (!rows.ok()) return;
  for (const auto& b : *rows) RemoveBackupRowAndFile(h, b);
}

std::unique_lock<std::mutex> VaultApp::TryLockBackup(std::uint64_t vault_id) { return backup_locks_.TryLock(vault_id); }

global::Result<types::VaultBackup> VaultApp::BackupNow(const db::DB& h, std::uint64_t vault_id,
                                                       const BackupSettings& s, global::Time run_time) {
  auto lock = TryLockBackup(vault_id);
  if (!lock.owns_lock()) return kErrBackupRunning;
  return RunBackupDB(h, vault_id, s, run_time);
}

void VaultApp::ListBackups(web::Ctx& c) {
  VaultIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  global::Result<std::vector<types::VaultBackup>> rows = internal::kErrVaultNotOwned;
  if (internal::VaultOwnedByUser(h, body.VaultID, externalapi::CallerUserID(c))) {
    rows = h.Find<types::VaultBackup>("vault_id = ?", {body.VaultID}, {.order = "\"id\" DESC"});
  }
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void VaultApp::RunBackup(web::Ctx& c) {
  VaultIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!internal::VaultOwnedByUser(h, body.VaultID, uid)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    return;
  }
  conf::Config* cfg = cfg_.load();
  const BackupSettings s = cfg != nullptr ? BackupSettingsFor(*cfg, uid) : BackupSettings{};
  // The run outlives a dropped request: its row and archive stay in step.
  auto row = BackupNow(db::MainDB(), body.VaultID, s, internal::Now());
  if (!row.ok()) {
    if (row.error().Is(kErrBackupRunning)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "A backup of this vault is already running.");
    } else if (row.error().Is(internal::kErrRecordNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Backup failed.");
    }
    return;
  }
  global::ReplyOK(c, *row);
}

void VaultApp::DownloadBackup(web::Ctx& c) {
  const std::string text(c.Query("id"));
  char* end = nullptr;
  errno = 0;
  const long long id = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || id <= 0) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Backup id is required.");
    return;
  }
  auto b = FindBackupOwned(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), static_cast<std::uint64_t>(id));
  if (!b.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Backup not found.", b.error());
    return;
  }
  // Only the row's own archive, by the one name form a run writes.
  const std::string path = files::JoinPath({BackupRoot(), std::to_string(b->VaultID), b->Filename});
  struct stat st {};
  if (!IsArchiveName(b->Filename, b->VaultID) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Backup file not found.");
    return;
  }
  c.Set("Content-Disposition", codec::AttachmentDisposition(b->Filename));
  if (auto err = c.SendFile(path)) {
    if (c.StatusCode() < 400) c.StopWithStatus(404);
    c.RemoveHeader("Content-Disposition");
  }
}

void VaultApp::DeleteBackup(web::Ctx& c) {
  BackupIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  auto b = FindBackupOwned(h, externalapi::CallerUserID(c), body.ID);
  if (b.ok()) {
    if (auto r = h.Exec("DELETE FROM vault_backups WHERE id = ?", {b->ID}); !r.ok()) b = r.error();
  }
  if (!b.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Backup not found.", b.error());
    return;
  }
  RemoveBackupFile(*b);
  global::ReplyOK(c);
}

}  // namespace vault
