// Direct SQLite access of the backup commands: they work on database files
// of a stopped (or running) server, never through the server's main handle.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "backup/backup.hpp"
#include "codec/percent.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace backup::internal {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Conn = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

global::Error SqliteError(sqlite3* db, int rc) {
  return global::Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// A file path as an SQLite URI filename: every byte that a URI could give a
// meaning to is percent-encoded (SQLite decodes them), so any file name
// opens as itself.
std::string FileURI(const std::string& path, std::string_view query) {
  return "file:" + codec::PercentEncode(path, codec::kPath) + "?" + std::string(query);
}

global::Result<Conn> OpenURI(const std::string& path, std::string_view query, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(FileURI(path, query).c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  Conn db(raw);
  if (rc != SQLITE_OK) return SqliteError(raw, rc);
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

global::Result<Stmt> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return Stmt(raw);
}

// Whether another process holds a POSIX lock on `len` bytes at `start` of
// the file that would conflict with a write lock.
bool LockedByOther(const std::string& path, off_t start, off_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace

global::Error VacuumInto(const std::string& src, const std::string& dst) {
  auto db = OpenURI(src, "mode=ro", SQLITE_OPEN_READONLY);
  if (!db.ok()) return global::Errorf("failed to open source database: %w", db.error());
  auto stmt = Prepare(db->get(), "VACUUM INTO ?");
  if (!stmt.ok()) return global::Errorf("failed to backup database using VACUUM INTO: %w", stmt.error());
  sqlite3_bind_text(stmt->get(), 1, dst.c_str(), static_cast<int>(dst.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) {
    return global::Errorf("failed to backup database using VACUUM INTO: %w", SqliteError(db->get(), rc));
  }
  return {};
}

global::Error OnlineCopy(const std::string& src, const std::string& dst) {
  auto from = OpenURI(src, "mode=rw", SQLITE_OPEN_READWRITE);
  if (!from.ok()) return from.error();
  // The copy holds what the database holds: private, whatever the umask
  // (SQLite keeps the mode of a file that exists, and gives it to its
  // journal).
  {
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return global::Errorf("cannot create %s: %s", dst, std::strerror(errno));
    const bool chmod_ok = ::fchmod(fd, 0600) == 0;
    const int e = errno;
    ::close(fd);
    if (!chmod_ok) return global::Errorf("cannot make %s private: %s", dst, std::strerror(e));
  }
  auto to = OpenURI(dst, "mode=rwc", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!to.ok()) return to.error();
  sqlite3_backup* b = sqlite3_backup_init(to->get(), "main", from->get(), "main");
  if (b == nullptr) return SqliteError(to->get(), SQLITE_ERROR);
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return global::Error::New(sqlite3_errstr(rc));
  // The copy is a self-contained file: no write-ahead log beside it.
  if (auto m = Prepare(to->get(), "PRAGMA journal_mode=DELETE"); m.ok()) sqlite3_step(m->get());
  return {};
}

global::Result<std::vector<std::pair<std::string, std::string>>> ReadSettings(const std::string& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) return global::Error::New(std::string(std::strerror(errno)));
  auto db = OpenURI(db_path, "mode=ro", SQLITE_OPEN_READONLY);
  if (!db.ok()) return db.error();
  auto stmt = Prepare(db->get(), "SELECT \"key\", \"value\" FROM settings ORDER BY id");
  if (!stmt.ok()) return stmt.error();
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db->get(), rc);
    auto text = [&](int col) {
      const auto* p = sqlite3_column_text(stmt->get(), col);
      return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), col)));
    };
    rows.emplace_back(text(0), text(1));
  }
  return rows;
}

global::Error UpdateSetting(const std::string& db_path, std::string_view key, const std::string& value_json) {
  auto db = OpenURI(db_path, "mode=rw", SQLITE_OPEN_READWRITE);
  if (!db.ok()) return db.error();
  auto find = Prepare(db->get(), "SELECT id FROM settings WHERE \"key\" = ? ORDER BY id LIMIT 1");
  if (!find.ok()) return find.error();
  sqlite3_bind_text(find->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(find->get());
  if (rc == SQLITE_DONE) return global::Error::New("record not found");
  if (rc != SQLITE_ROW) return SqliteError(db->get(), rc);
  sqlite3_int64 id = sqlite3_column_int64(find->get(), 0);
  find.value().reset();
  auto upd = Prepare(db->get(), "UPDATE settings SET \"value\" = ? WHERE id = ?");
  if (!upd.ok()) return upd.error();
  sqlite3_bind_text(upd->get(), 1, value_json.c_str(), static_cast<int>(value_json.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(upd->get(), 2, id);
  rc = sqlite3_step(upd->get());
  if (rc != SQLITE_DONE) return SqliteError(db->get(), rc);
  return {};
}

global::Result<std::vector<SealedSample>> ReadSealedSamples(const std::string& db_path, std::size_t max) {
  auto db = OpenURI(db_path, "mode=ro", SQLITE_OPEN_READONLY);
  if (!db.ok()) return db.error();
  auto stmt = Prepare(db->get(),
                      "SELECT user_id, is_user_specific, type, \"value\" FROM settings WHERE encrypted = 1 AND type IN "
                      "('string', 'keyval') ORDER BY id");
  if (!stmt.ok()) return stmt.error();
  std::vector<SealedSample> out;
  while (out.size() < max) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db->get(), rc);
    const auto* text = sqlite3_column_text(stmt->get(), 3);
    if (text == nullptr) continue;
    auto value = json::Parse(std::string_view(reinterpret_cast<const char*>(text),
                                              static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 3))));
    if (!value.ok()) continue;
    SealedSample base{.user_id = static_cast<std::uint64_t>(sqlite3_column_int64(stmt->get(), 0)),
                      .per_user = sqlite3_column_int(stmt->get(), 1) != 0};
    auto take = [&](const json::Value& v) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty() || out.size() >= max) return;
      SealedSample s = base;
      s.sealed = v.get<std::string>();
      out.push_back(std::move(s));
    };
    if (value->is_object()) {
      for (const auto& [k, v] : value->items()) take(v);
    } else {
      take(*value);
    }
  }
  return out;
}

bool SecretOpens(std::string_view secret, const std::vector<SealedSample>& samples) {
  // A rotation from the secret to itself gives its keys without touching
  // the process-wide master secret.
  auto keys = enc::NewRotation(secret, secret);
  if (!keys.ok()) return false;
  for (const auto& s : samples) {
    // The row's scope names the key; the other one is tried as well, so a
    // row whose scope flag disagrees with its sealing still counts.
    const enc::EncryptorPtr first = s.per_user ? keys->OldForUser(s.user_id) : keys->OldSystem;
    const enc::EncryptorPtr second = s.per_user ? keys->OldSystem : keys->OldForUser(s.user_id);
    if (first && first->Decrypt(s.sealed).ok()) return true;
    if (second && second->Decrypt(s.sealed).ok()) return true;
  }
  return false;
}

bool IsSQLiteFile(const std::string& path) {
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[16];
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

bool HeldByOtherProcess(const std::string& db_path) {
  // SQLite's unix locks: the shared-lock range of the database file (held
  // during reads and, in WAL mode, for every open connection's snapshot),
  // the lock bytes before it, and the "DMS" byte of the -shm index that
  // every WAL connection holds shared for as long as it is open.
  constexpr off_t kPendingByte = 0x40000000;
  if (LockedByOther(db_path, kPendingByte, 512)) return true;
  return LockedByOther(db_path + "-shm", 128, 1);
}

}  // namespace backup::internal
