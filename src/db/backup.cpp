#include "db/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "db/internal/columns.hpp"
#include "db/internal/log.hpp"
#include "db/internal/main_state.hpp"
#include "db/metrics.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/time.hpp"

namespace db {
namespace {

namespace fs = std::filesystem;

// Backup and restore of the main file never overlap.
std::mutex& FileOpsMutex() { return CurrentMain().file_ops_mu; }

global::Error ErrnoError(std::string_view op, const std::string& path, int code) {
  return files::MakePathError(op, path, code);
}

global::Error ZipError(zip_t* za) { return global::Error::New(zip_strerror(za)); }

global::Error ZipCodeError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  auto err = global::Error::New(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

struct ZipDiscard {
  void operator()(zip_t* za) const {
    if (za != nullptr) zip_discard(za);
  }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const {
    if (f != nullptr) zip_fclose(f);
  }
};

bool ValidFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

global::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  return {};
}

// Copies the open entry into a new file at `path`, synced to disk.
global::Error ExtractEntry(zip_file_t* entry, const std::string& path, bool& created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return global::Errorf("failed to create temp restore file: %w", ErrnoError("open", path, errno));
  created = true;
  files::UniqueFd out(fd);
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return global::Errorf("failed to extract backup: %w", global::Error::New(zip_file_strerror(entry)));
    if (n == 0) break;
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(out.Get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return global::Errorf("failed to extract backup: %w", ErrnoError("write", path, errno));
      }
      off += w;
    }
  }
  if (::fsync(out.Get()) != 0) return global::Errorf("failed to extract backup: %w", ErrnoError("fsync", path, errno));
  return {};
}

// A restored file must at least be an SQLite database; anything else would
// leave the server without a usable main database.
global::Error CheckSQLiteHeader(const std::string& path) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  files::UniqueFd in(fd);
  char head[16] = {};
  ssize_t n = ::read(in.Get(), head, sizeof head);
  if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof head) != 0) {
    return global::Errorf("%s is not an SQLite database", fs::path(path).filename().string());
  }
  return {};
}

global::Error ReopenMain(const std::string& type, const std::string& dsn) {
  if (auto err = LoadMainDB(GetDialect(type, dsn))) return err;
  RegisterCallbacks(MainDB(), "main");
  return {};
}

}  // namespace

global::Result<std::string> Backup(const std::string& output_dir, const std::string& file_name) {
  if (MainDBType() != "sqlite") return global::Errorf("backup only supported for sqlite");
  std::string name = file_name;
  if (name.empty()) name = "backup_" + global::Time::Now().In(global::Location::Local()).Format("20060102_150405");
  if (!name.ends_with(".zip")) name += ".zip";
  // The name joins a directory: it must not lead anywhere else.
  if (!ValidFileName(file_name.empty() ? name : file_name)) {
    return global::Errorf("invalid backup file name %q", file_name);
  }
  std::lock_guard lock(FileOpsMutex());
  const std::string archive = files::JoinPath({output_dir, name});
  const std::string copy = files::JoinPath({output_dir, "backup_temp.db"});
  RemoveQuietly(copy);
  auto vac = MainDB().Exec("VACUUM INTO ?", {copy});
  if (!vac.ok()) {
    RemoveQuietly(copy);
    return global::Errorf("failed to create db dump: %w", vac.error());
  }
  struct CopyRemover {
    std::string path;
    ~CopyRemover() { RemoveQuietly(path); }
  } remover{copy};

  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) return ZipCodeError(code);
  zip_source_t* src = zip_source_file(za.get(), copy.c_str(), 0, -1);
  if (src == nullptr) return ZipError(za.get());
  zip_int64_t idx = zip_file_add(za.get(), std::string(kBackupEntryName).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return ZipError(za.get());
  }
  if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
    return ZipError(za.get());
  }
  if (zip_close(za.get()) != 0) return ZipError(za.get());
  za.release();  // closed
  return archive;
}

global::Result<std::string> Restorer::Restore(const std::string& archive_path) const {
  const std::string type = MainDBType();
  if (type != "sqlite") return global::Errorf("restore only supported for sqlite");

  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(archive_path.c_str(), ZIP_RDONLY, &code));
  if (!za) return global::Errorf("failed to open backup archive: %w", ZipCodeError(code));
  zip_int64_t chosen = zip_name_locate(za.get(), std::string(kBackupEntryName).c_str(), ZIP_FL_ENC_RAW);
  if (chosen < 0) {
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < n && chosen < 0; ++i) {
      const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name != nullptr && std::string_view(name).ends_with(".db")) chosen = i;
    }
  }
  if (chosen < 0) return global::Errorf("no database file found in archive");
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(chosen), 0));
  if (!entry) return ZipError(za.get());

  std::lock_guard lock(FileOpsMutex());
  const std::string dsn = MainDSN();
  const std::string main = dsn.substr(0, dsn.find('?'));
  const std::string temp = main + ".restore_temp";
  const std::string bak = main + ".bak";

  // Fold what the write-ahead log holds into the file while the handle
  // still works (without waiting for writers: the last connection to close
  // checkpoints the rest), then refuse new users and wait for the ones still
  // at work: the files must not change under a running statement.
  DB old = MainDB();
  if (auto ck = old.Query("PRAGMA wal_checkpoint(PASSIVE)"); !ck.ok()) {
    Log().Warnf("checkpoint before restore failed: %v", ck.error());
  }
  auto reopen_original = [&](global::Error cause) -> global::Error {
    if (auto err = ReopenMain(type, dsn)) {
      Log().Errorf("could not reopen the original database after a failed restore: %v", err);
    }
    return cause;
  };
  if (auto err = old.CloseAndWait(wait_for_users)) {
    return reopen_original(global::Errorf("failed to close db: %w", err));
  }

  bool created = false;
  if (auto err = ExtractEntry(entry.get(), temp, created)) {
    if (created) RemoveQuietly(temp);
    return reopen_original(err);
  }
  entry.reset();
  za.reset();
  if (auto err = CheckSQLiteHeader(temp)) {
    RemoveQuietly(temp);
    return reopen_original(global::Errorf("failed to extract backup: %w", err));
  }

  // The old file goes to ".bak" together with its companions, so that the
  // pair stays consistent and no stale log is applied to the restored file.
  RemoveQuietly(bak + "-wal");
  RemoveQuietly(bak + "-shm");
  (void)Rename(main, bak);
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Exists(main + suffix)) (void)Rename(main + suffix, bak + suffix);
  }
  auto put_back = [&] {
    (void)Rename(bak, main);
    for (const char* suffix : {"-wal", "-shm"}) {
      RemoveQuietly(main + suffix);
      if (Exists(bak + suffix)) (void)Rename(bak + suffix, main + suffix);
    }
  };
  if (auto err = Rename(temp, main)) {
    RemoveQuietly(temp);
    put_back();
    return reopen_original(global::Errorf("failed to replace db file: %w", err));
  }
  if (auto err = ReopenMain(type, dsn)) {
    RemoveQuietly(main);
    put_back();
    return reopen_original(global::Errorf("failed to reopen db: %w", err));
  }
  return std::string("Database restored successfully");
}

// ---- legacy import ----

namespace {

struct ImportTable {
  const rec::RecordInfo* model;
  const internal::TableInfo* info;
  std::string table;
};

global::Result<std::int64_t> CountRows(const DB& h, const std::string& table) {
  auto rows = h.Query("SELECT COUNT(*) FROM " + Quote(table));
  if (!rows.ok()) return rows.error();
  return rows->empty() ? 0 : rows->rows[0][0].Int();
}

bool LegacyHas(const DB& legacy, const std::string& table) {
  auto r = TableExists(legacy, table);
  return r.ok() && *r;
}

bool IsBoolColumn(const internal::Column& c) {
  const rec::TypeInfo* t = c.field->type;
  if (t->kind == rec::Kind::kOptional && t->elem != nullptr) t = t->elem;
  return t->kind == rec::Kind::kBool;
}

// Copies every row of one table; columns the old file lacks keep their
// defaults.
global::Error CopyTable(const DB& legacy, const DB& dest, const ImportTable& t) {
  std::set<std::string> present;
  auto info = legacy.Query("PRAGMA table_info(" + Quote(t.table) + ")");
  if (!info.ok()) return info.error();
  for (std::size_t i = 0; i < info->size(); ++i) present.insert(info->At(i, "name").Text());
  std::vector<const internal::Column*> cols;
  for (const auto& c : t.info->columns) {
    if (present.contains(c.name)) cols.push_back(&c);
  }
  if (cols.empty()) return {};
  std::string names;
  for (const auto* c : cols) names += (names.empty() ? "" : ", ") + Quote(c->name);
  auto rows = legacy.Query("SELECT " + names + " FROM " + Quote(t.table));
  if (!rows.ok()) return global::Errorf("read legacy %s: %w", t.table, rows.error());

  const std::size_t per_batch = std::max<std::size_t>(1, std::min<std::size_t>(500, 60000 / cols.size()));
  std::string one = "(";
  for (std::size_t i = 0; i < cols.size(); ++i) one += i ? ", ?" : "?";
  one += ")";
  auto err = dest.Transaction([&](const DB& tx) -> global::Error {
    for (std::size_t start = 0; start < rows->size(); start += per_batch) {
      const std::size_t end = std::min(rows->size(), start + per_batch);
      std::string sql = "INSERT INTO " + Quote(t.table) + " (" + names + ") VALUES ";
      Args args;
      args.reserve((end - start) * cols.size());
      for (std::size_t r = start; r < end; ++r) {
        sql += r == start ? one : ", " + one;
        for (std::size_t c = 0; c < cols.size(); ++c) {
          const Value& v = rows->rows[r][c];
          // SQLite keeps booleans as 0/1.
          if (IsBoolColumn(*cols[c]) && v.type() == Value::Type::kInt) {
            args.emplace_back(v.Int() != 0);
          } else {
            args.push_back(v);
          }
        }
      }
      if (auto r = tx.Exec(sql, args); !r.ok()) return r.error();
    }
    return {};
  });
  if (err) return global::Errorf("import %s: %w", t.table, err);
  return {};
}

// After rows came in with their IDs, each serial sequence must continue
// after the largest one.
global::Error SyncIDSequences(const DB& dest, std::string_view schema, const std::vector<ImportTable>& tables) {
  for (const auto& t : tables) {
    bool has_id = std::any_of(t.info->columns.begin(), t.info->columns.end(),
                              [](const internal::Column& c) { return c.name == "id"; });
    if (!has_id) continue;
    const std::string qualified = std::string(schema) + "." + t.table;
    auto r = dest.Query(
        "SELECT setval(pg_get_serial_sequence(?, 'id'), GREATEST(COALESCE(MAX(id), 0), 1), COALESCE(MAX(id), 0) > 0) "
        "FROM " + Quote(schema) + "." + Quote(t.table),
        {qualified});
    if (!r.ok()) return global::Errorf("sync id sequence for %s: %w", qualified, r.error());
  }
  return {};
}

}  // namespace

global::Result<bool> ImportLegacySQLiteFile(const DB& dest, const std::string& legacy_path, std::string_view schema,
                                            const std::vector<const rec::RecordInfo*>& models) {
  struct stat st{};
  if (::stat(legacy_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return global::Errorf("stat legacy sqlite file: %w", ErrnoError("stat", legacy_path, errno));
  }
  if (!ValidIdentifier(schema)) return global::Errorf("invalid SQL identifier %q", std::string(schema));
  std::vector<ImportTable> tables;
  for (const auto* m : models) {
    auto ti = internal::Table(*m);
    if (!ti.ok()) return global::Errorf("parse model %s: %w", m->name, ti.error());
    tables.push_back({m, *ti, (*ti)->table});
  }
  const std::string base = fs::path(legacy_path).filename().string();

  auto legacy = LoadDB(GetDialect("sqlite", legacy_path));
  if (!legacy.ok()) return global::Errorf("open legacy sqlite %s: %w", base, legacy.error());
  struct Closer {
    DB h;
    ~Closer() { h.Close(); }
  } closer{*legacy};

  bool any_rows = false;
  for (const auto& t : tables) {
    if (!LegacyHas(*legacy, t.table)) continue;
    auto n = CountRows(*legacy, t.table);
    if (!n.ok() || *n > 0) any_rows = true;  // unreadable counts as holding rows
  }
  if (!any_rows) return false;

  for (const auto& t : tables) {
    auto n = CountRows(dest, t.table);
    if (!n.ok()) return global::Errorf("probe destination table %s: %w", t.table, n.error());
    if (*n > 0) {
      Log().Warnf(
          "legacy import skipped: destination table %s already has rows and %s still exists — resolve "
          "manually",
          t.table, base);
      return false;
    }
  }

  std::int64_t total = 0;
  for (const auto& t : tables) {
    if (!LegacyHas(*legacy, t.table)) continue;
    auto n = CountRows(*legacy, t.table);
    if (!n.ok()) return global::Errorf("count legacy %s: %w", t.table, n.error());
    if (*n == 0) continue;
    if (auto err = CopyTable(*legacy, dest, t)) return err;
    Log().Infof("legacy import: %s → %d row(s)", t.table, *n);
    total += *n;
  }
  if (dest.GetDialect() == Dialect::kPostgres) {
    if (auto err = SyncIDSequences(dest, schema, tables)) return err;
  }

  closer.h.Close();
  closer.h = DB();
  const std::string imported = legacy_path + ".imported";
  if (auto err = Rename(legacy_path, imported)) return global::Errorf("rename imported sqlite file: %w", err);
  RemoveQuietly(legacy_path + "-wal");
  RemoveQuietly(legacy_path + "-shm");
  Log().Infof("legacy %s imported into postgres schema %q: %d row(s), file renamed to %s", base, std::string(schema),
              total, fs::path(imported).filename().string());
  return true;
}

}  // namespace db
