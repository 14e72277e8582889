// A vault backup against the standard tools doing the same file work, in
// one run: a vault of 5,000 entries, 200 folders and 20 attachments of
// 1 MiB each, exported by `RunBackupDB` (the rows read, the manifest built
// and indented, the ustar archive written to a temporary file while it is
// hashed, renamed, stat'ed, its row inserted and the older archive pruned),
// on SQLite and PostgreSQL, against `tar --format=ustar -cf` of the same
// manifest and attachment files followed by `sha256sum` of the archive (and
// by `openssl dgst -sha256`, a faster hasher).
//
//   bench_vault_backup --benchmark_min_time=2
//
// The ratio of the two forms in one run is the figure.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/vault/types/records.hpp"
#include "apps/vault/vault.hpp"
#include "codec/uuid.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "support/pg_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = vault::types;

constexpr int kEntries = 5'000;
constexpr int kFolders = 200;
constexpr int kAttachments = 20;
constexpr std::size_t kAttachmentBytes = 1 << 20;
constexpr std::uint64_t kUser = 7;

fs::path BaseDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("bench-vault-backup-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    files::SetAppDataBaseDir(d.string());
    return d;
  }();
  return dir;
}

db::DB FreshStore(db::Dialect d) {
  static std::atomic<int> n{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(n++);
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return {};
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE SCHEMA bvb" + tag).ok()) return {};
    admin->Close();
    o.dsn = db::AppendSearchPath(pg.DSN(), "bvb" + tag);
  } else {
    o.dsn = (BaseDir() / ("store-" + tag + ".db")).string() + std::string(db::kSQLiteParams);
  }
  auto h = db::Open(o);
  if (!h.ok()) return {};
  for (const rec::RecordInfo* m : vt::Models()) db::EnsureTableInfo(*m, &*h);
  return *h;
}

struct Filled {
  db::DB h;
  std::uint64_t vault_id = 0;
};

// One personal vault with its rows and its attachment files on disk.
Filled Fill(db::Dialect d) {
  (void)BaseDir();
  Filled f{.h = FreshStore(d)};
  if (!f.h) return f;
  const global::Time now = global::Time::Now().UTC();
  vt::Vault v{.UserID = kUser, .Name = "bench", .KdfSalt = "q83vEjRWeJCrze8SNFZ4kA==",
              .KdfParams = {R"({"m":65536,"p":1,"t":3})"}, .Verifier = std::string(60, 'v'), .RevisionDate = now,
              .CreatedAt = now, .UpdatedAt = now};
  if (f.h.Insert(v)) return {};
  f.vault_id = v.ID;
  std::vector<vt::VaultEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    entries.push_back({.VaultID = v.ID, .UserID = kUser, .Type = "login", .WrappedDEK = std::string(96, 'k'),
                       .Ciphertext = std::string(300, static_cast<char>('a' + i % 26)), .RevisionDate = now,
                       .CreatedAt = now, .UpdatedAt = now, .LastAccessed = now});
  }
  std::vector<vt::Folder> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back({.VaultID = v.ID, .UserID = kUser, .WrappedDEK = std::string(96, 'k'),
                       .Ciphertext = std::string(80, 'f'), .RevisionDate = now, .CreatedAt = now, .UpdatedAt = now});
  }
  if (f.h.InsertMany(entries) || f.h.InsertMany(folders)) return {};
  // Every fresh store numbers its vault 1: the files of an earlier one go.
  const fs::path dir = fs::path(vault::AttachmentRoot()) / std::to_string(v.ID);
  fs::remove_all(dir);
  fs::remove_all(fs::path(vault::BackupRoot()) / std::to_string(v.ID));
  fs::create_directories(dir);
  for (int i = 0; i < kAttachments; ++i) {
    auto name = codec::NewUUIDv4();
    std::string bytes(kAttachmentBytes, '\0');
    if (!name.ok() || !crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()})) return {};
    std::ofstream(dir / *name, std::ios::binary) << bytes;
    vt::Attachment a{.EntryID = entries[static_cast<std::size_t>(i)].ID, .VaultID = v.ID, .UserID = kUser,
                     .WrappedDEK = std::string(96, 'k'), .SizeBytes = static_cast<std::int64_t>(kAttachmentBytes),
                     .DiskFilename = *name, .CreatedAt = now};
    if (f.h.Insert(a)) return {};
  }
  return f;
}

const vault::BackupSettings kSettings{.keep_last = 1, .include_attachments = true};

void Backup(benchmark::State& state, db::Dialect d) {
  Filled f = Fill(d);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto row = vault::RunBackupDB(f.h, f.vault_id, kSettings, global::Time::Now().UTC());
    if (!row.ok()) {
      state.SkipWithError(row.error().Text().c_str());
      break;
    }
    bytes = row->SizeBytes;
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
  f.h.Close();
}

// The same files laid out on disk (the manifest taken from a real run's
// archive), archived by GNU tar in the ustar format and hashed by `hasher`
// (coreutils' sha256sum, or OpenSSL's digest, which uses the CPU's SHA
// instructions as the program's own hashing does).
void Reference(benchmark::State& state, const std::string& hasher) {
  Filled f = Fill(db::Dialect::kSQLite);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  auto row = vault::RunBackupDB(f.h, f.vault_id, kSettings, global::Time::Now().UTC());
  if (!row.ok()) {
    state.SkipWithError(row.error().Text().c_str());
    return;
  }
  const fs::path ref = BaseDir() / "reference";
  fs::remove_all(ref);
  fs::create_directories(ref / "attachments");
  std::stringstream archive;
  archive << std::ifstream(fs::path(vault::BackupRoot()) / std::to_string(f.vault_id) / row->Filename,
                           std::ios::binary)
                 .rdbuf();
  const std::string tar = archive.str();
  const std::size_t manifest_size = std::strtoull(tar.substr(124, 12).c_str(), nullptr, 8);
  std::ofstream(ref / "manifest.json", std::ios::binary) << tar.substr(512, manifest_size);
  for (const auto& e : fs::directory_iterator(fs::path(vault::AttachmentRoot()) / std::to_string(f.vault_id))) {
    fs::copy_file(e.path(), ref / "attachments" / e.path().filename());
  }
  const std::string cmd = "cd " + ref.string() +
                          " && tar --format=ustar -cf ../reference.tar manifest.json attachments/* && " + hasher +
                          " ../reference.tar > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("tar or the hasher failed");
      break;
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(BaseDir() / "reference.tar"));
  f.h.Close();
}

void BM_TarAndSha256sumReference(benchmark::State& s) { Reference(s, "sha256sum"); }
void BM_TarAndOpensslReference(benchmark::State& s) { Reference(s, "openssl dgst -sha256"); }
void BM_SQLiteBackup(benchmark::State& s) { Backup(s, db::Dialect::kSQLite); }
void BM_PostgresBackup(benchmark::State& s) { Backup(s, db::Dialect::kPostgres); }

BENCHMARK(BM_TarAndSha256sumReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarAndOpensslReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteBackup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
