// The attachment handlers: client-encrypted files of an entry, kept as
// files named by random UUIDs under the app's data directory (one 0700
// directory per vault, files 0600) with a row each in the main database.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "codec/base64.hpp"
#include "codec/uuid.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"

namespace vault {
namespace {

namespace fs = std::filesystem;
using internal::Log;

struct UploadBody {
  std::uint64_t EntryID = 0;
  std::string WrappedDEK;
  std::string Ciphertext;
  static void Describe(rec::Record<UploadBody>& r) {
    r.Name("vault.uploadBody");
    r.Field("EntryID", &UploadBody::EntryID).Json("entryId").Rules("required");
    r.Field("WrappedDEK", &UploadBody::WrappedDEK).Json("wrappedDek").Rules("required");
    r.Field("Ciphertext", &UploadBody::Ciphertext).Json("ciphertext").Rules("required");
  }
};

struct AttachmentIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<AttachmentIDBody>& r) {
    r.Name("vault.attachmentIdBody");
    r.Field("ID", &AttachmentIDBody::ID).Json("id").Rules("required");
  }
};

struct EntryIDBody {
  std::uint64_t EntryID = 0;
  static void Describe(rec::Record<EntryIDBody>& r) {
    r.Name("vault.entryIdBody");
    r.Field("EntryID", &EntryIDBody::EntryID).Json("entryId").Rules("required");
  }
};

struct AttachmentContent {
  std::uint64_t ID = 0;
  std::uint64_t EntryID = 0;
  std::string WrappedDEK;
  std::int64_t SizeBytes = 0;
  std::string Ciphertext;
  static void Describe(rec::Record<AttachmentContent>& r) {
    r.Name("vault.attachmentContent");
    r.Field("ID", &AttachmentContent::ID).Json("id");
    r.Field("EntryID", &AttachmentContent::EntryID).Json("entryId");
    r.Field("WrappedDEK", &AttachmentContent::WrappedDEK).Json("wrappedDek");
    r.Field("SizeBytes", &AttachmentContent::SizeBytes).Json("sizeBytes");
    r.Field("Ciphertext", &AttachmentContent::Ciphertext).Json("ciphertext");
  }
};

// The attachments root, created 0700 when missing.
global::Result<files::UniqueFd> OpenRoot() {
  const std::string root = AttachmentRoot();
  if (auto err = files::MkdirAll(root, 0700)) return err;
  return files::OpenDirectory(root);
}

// "<vault>/<file>" below the root; the stored name must be a UUID, so a row
// can only ever name a file of its own vault's directory.
global::Result<std::string> RelativePath(const types::Attachment& a) {
  if (!codec::IsUUID(a.DiskFilename)) return global::Errorf("attachment %d has no file name", a.ID);
  return std::to_string(a.VaultID) + "/" + a.DiskFilename;
}

global::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", "attachment", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the bytes under a temporary name and renames it into place;
// returns the file name.
global::Result<std::string> StoreFile(std::uint64_t vault_id, std::string_view bytes) {
  auto root = OpenRoot();
  if (!root.ok()) return root.error();
  const std::string dir = std::to_string(vault_id);
  auto d = files::MkdirAllBeneath(root->Get(), dir, 0700);
  if (!d.ok()) return d.error();
  auto name = codec::NewUUIDv4();
  if (!name.ok()) return name.error();
  const std::string tmp = *name + ".part";
  auto fd = files::OpenBeneath(d->Get(), tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return fd.error();
  global::Error err = WriteAll(fd->Get(), bytes);
  if (!err && ::fsync(fd->Get()) != 0) err = files::MakePathError("fsync", tmp, errno);
  fd->Reset();
  if (!err && ::renameat(d->Get(), tmp.c_str(), d->Get(), name->c_str()) != 0) {
    err = files::MakePathError("rename", tmp, errno);
  }
  if (err) {
    (void)::unlinkat(d->Get(), tmp.c_str(), 0);
    return err;
  }
  return *name;
}

global::Result<std::string> ReadFile(const types::Attachment& a) {
  auto rel = RelativePath(a);
  if (!rel.ok()) return rel.error();
  auto root = OpenRoot();
  if (!root.ok()) return root.error();
  auto fd = files::OpenBeneath(root->Get(), *rel, O_RDONLY);
  if (!fd.ok()) return fd.error();
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", *rel, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void RemoveFile(const types::Attachment& a) {
  auto rel = RelativePath(a);
  if (!rel.ok()) return;
  auto root = OpenRoot();
  if (root.ok()) (void)::unlinkat(root->Get(), rel->c_str(), 0);
}

db::Args IDArgs(const std::vector<types::Attachment>& rows, std::string& marks) {
  db::Args args;
  for (const auto& a : rows) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(a.ID);
  }
  return args;
}

}  // namespace

const global::Error kErrAttachmentTooLarge = global::Error::New("attachment exceeds the size limit");
const global::Error kErrAttachmentLimit = global::Error::New("attachment limit reached");

std::string AttachmentRoot() { return files::AppDataDir(kAppID, {"attachments"}); }

std::int64_t AttachmentUploadBodyLimit(std::int64_t max_kb) { return max_kb * 4096 / 3 + 65536; }

global::Result<types::Attachment> UploadAttachmentDB(const db::DB& h, std::uint64_t user_id, std::uint64_t entry_id,
                                                     const std::string& wrapped_dek, std::string_view bytes,
                                                     const AttachmentLimits& limits) {
  auto e = internal::FindEntryWithAccess(h, entry_id, user_id);
  if (!e.ok()) return e.error();
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (limits.max_bytes > 0 && limits.max_bytes < size) return kErrAttachmentTooLarge;
  if (limits.max_per_entry > 0) {
    auto n = h.Count<types::Attachment>("entry_id = ?", {entry_id});
    if (!n.ok()) return n.error();
    if (*n >= limits.max_per_entry) return kErrAttachmentLimit;
  }
  if (limits.vault_cap_bytes > 0) {
    auto sum = h.Query("SELECT CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) FROM vault_attachments WHERE vault_id = ?",
                       {e->VaultID});
    if (!sum.ok()) return sum.error();
    if (limits.vault_cap_bytes < sum->rows[0][0].Int() + size) return kErrAttachmentLimit;
  }
  auto name = StoreFile(e->VaultID, bytes);
  if (!name.ok()) return name.error();
  types::Attachment a{.EntryID = entry_id,
                      .VaultID = e->VaultID,
                      .UserID = user_id,
                      .WrappedDEK = wrapped_dek,
                      .SizeBytes = size,
                      .DiskFilename = *name,
                      .CreatedAt = internal::Now()};
  if (auto err = h.Insert(a)) {
    RemoveFile(a);
    return err;
  }
  return a;
}

global::Result<types::Attachment> FindAttachmentWithVaultAccess(const db::DB& h, std::uint64_t user_id,
                                                                std::uint64_t id) {
  auto a = h.First<types::Attachment>("id = ?", {id});
  if (!a.ok()) return a.error().Is(global::errs::kNotFound) ? internal::kErrRecordNotFound : a.error();
  if (!internal::VaultAccessibleByUser(h, a->VaultID, user_id)) return internal::kErrRecordNotFound;
  return a;
}

void RemoveAttachments(const db::DB& h, std::string_view where, const db::Args& args) {
  auto rows = h.Find<types::Attachment>(where, args);
  if (!rows.ok() || rows->empty()) return;
  std::string marks;
  db::Args ids = IDArgs(*rows, marks);
  if (!h.Exec("DELETE FROM vault_attachments WHERE id IN (" + marks + ")", ids).ok()) return;
  for (const auto& a : *rows) RemoveFile(a);
}

void SweepOrphanAttachments(const db::DB& h) {
  RemoveAttachments(h, "entry_id NOT IN (SELECT id FROM vault_entries)", {});
  // Files that no row names (an upload cut short between the file and its
  // row, a half-written ".part") go too; nothing else would remove them.
  const fs::path root = AttachmentRoot();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  auto rows = h.Query("SELECT vault_id, disk_filename FROM vault_attachments", {});
  if (!rows.ok()) return;
  std::set<std::string> known;
  for (const auto& r : rows->rows) known.insert(std::to_string(r[0].Int()) + "/" + r[1].Text());
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (!dir.is_directory(ec) || dir.is_symlink(ec)) continue;
    const std::string vault = dir.path().filename().string();
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (f.is_regular_file(ec) && !f.is_symlink(ec) && !known.contains(vault + "/" + f.path().filename().string())) {
        fs::remove(f.path(), ec);
      }
    }
  }
}

void VaultApp::UploadAttachment(web::Ctx& c) {
  conf::Config* cfg = cfg_.load();
  auto setting = [&](const conf::IntKey& k) { return cfg != nullptr ? cfg->Get(0, k) : k.fallback; };
  const AttachmentLimits limits{.max_bytes = setting(kAttachmentMaxKB) * 1024,
                                .max_per_entry = setting(kAttachmentMaxPerEntry),
                                .vault_cap_bytes = setting(kAttachmentTotalCapMb) * 1048576};
  // A declared body above four thirds of the file limit (plus the rest of
  // the JSON) is refused before it is decoded.
  const std::string declared(c.Header("Content-Length"));
  const std::int64_t body_limit = AttachmentUploadBodyLimit(std::max<std::int64_t>(setting(kAttachmentMaxKB), 0));
  if (!declared.empty() && std::strtoll(declared.c_str(), nullptr, 10) > body_limit) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, kErrAttachmentTooLarge.Text());
    return;
  }
  UploadBody body;
  if (!global::ReadJSON(c, body)) return;
  auto bytes = codec::Base64Decode(body.Ciphertext, codec::kStdEncoding);
  if (!bytes.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Ciphertext must be base64.");
    return;
  }
  body.Ciphertext.clear();
  auto a = UploadAttachmentDB(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.EntryID, body.WrappedDEK,
                              *bytes, limits);
  if (!a.ok()) {
    if (a.error().Is(internal::kErrRecordNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Entry not found.");
    } else if (a.error().Is(kErrAttachmentTooLarge)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, kErrAttachmentTooLarge.Text());
    } else if (a.error().Is(kErrAttachmentLimit)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, kErrAttachmentLimit.Text());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store attachment.", a.error());
    }
    return;
  }
  global::ReplyOK(c, *a);
}

void VaultApp::GetAttachment(web::Ctx& c) {
  AttachmentIDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto a = FindAttachmentWithVaultAccess(db::MainDB().WithContext(c.Context()), externalapi::CallerUserID(c), body.ID);
  if (!a.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Attachment not found.", a.error());
    return;
  }
  auto bytes = ReadFile(*a);
  if (!bytes.ok()) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read attachment file.", bytes.error());
    return;
  }
  global::ReplyOK(c, AttachmentContent{.ID = a->ID,
                                       .EntryID = a->EntryID,
                                       .WrappedDEK = a->WrappedDEK,
                                       .SizeBytes = static_cast<std::int64_t>(bytes->size()),
                                       .Ciphertext = codec::Base64Encode(*bytes, codec::kStdEncoding)});
}

void VaultApp::ListAttachments(web::Ctx& c) {
  EntryIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  auto e = internal::FindEntryWithAccess(h, body.EntryID, externalapi::CallerUserID(c));
  if (!e.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Entry not found.", e.error());
    return;
  }
  auto rows = h.Find<types::Attachment>("entry_id = ?", {body.EntryID}, {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list attachments.", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void VaultApp::DeleteAttachment(web::Ctx& c) {
  AttachmentIDBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  auto a = FindAttachmentWithVaultAccess(h, externalapi::CallerUserID(c), body.ID);
  if (a.ok()) {
    if (auto r = h.Exec("DELETE FROM vault_attachments WHERE id = ?", {a->ID}); !r.ok()) a = r.error();
  }
  if (!a.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Attachment not found.", a.error());
    return;
  }
  RemoveFile(*a);
  global::ReplyOK(c);
}

}  // namespace vault
