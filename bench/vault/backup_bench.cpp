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
#include "files/files.hpp"
#include "vault_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = vault::types;

constexpr int kAttachments = 20;
constexpr std::size_t kAttachmentBytes = 1 << 20;

// The data directory of the run (attachments, archives, the reference's
// files), removed when the program ends.
fs::path BaseDir() {
  struct Dir {
    fs::path path = fs::temp_directory_path() / ("bench-vault-backup-" + std::to_string(::getpid()));
    Dir() {
      fs::remove_all(path);
      fs::create_directories(path);
      files::SetAppDataBaseDir(path.string());
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// The vault of the sync benchmark with 20 attachment rows and their files.
vault_bench::Filled Fill(db::Dialect d) {
  (void)BaseDir();
  vault_bench::Filled f = vault_bench::Fill(d);
  if (!f.h) return f;
  // Every fresh store numbers its vault 1: the files of an earlier one go.
  const fs::path dir = fs::path(vault::AttachmentRoot()) / std::to_string(f.vault_id);
  fs::remove_all(dir);
  fs::remove_all(fs::path(vault::BackupRoot()) / std::to_string(f.vault_id));
  fs::create_directories(dir);
  const global::Time now = global::Time::Now().UTC();
  for (int i = 0; i < kAttachments; ++i) {
    auto name = codec::NewUUIDv4();
    std::string bytes(kAttachmentBytes, '\0');
    if (!name.ok() || !crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()})) return {};
    std::ofstream(dir / *name, std::ios::binary) << bytes;
    vt::Attachment a{.EntryID = f.entries[static_cast<std::size_t>(i)].ID, .VaultID = f.vault_id,
                     .UserID = vault_bench::kUser, .WrappedDEK = std::string(96, 'k'),
                     .SizeBytes = static_cast<std::int64_t>(kAttachmentBytes), .DiskFilename = *name, .CreatedAt = now};
    if (f.h.Insert(a)) return {};
  }
  return f;
}

const vault::BackupSettings kSettings{.keep_last = 1, .include_attachments = true};

void Backup(benchmark::State& state, db::Dialect d) {
  vault_bench::Filled f = Fill(d);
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
  vault_bench::Filled f = Fill(db::Dialect::kSQLite);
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
