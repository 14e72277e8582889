#pragma once
// The stores of the vault benchmarks: a fresh set of the vault's tables on
// SQLite (a file in the temporary directory) or on the PostgreSQL test
// server (a schema of its own), and one personal vault of 5,000 entries and
// 200 folders in it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/vault/types/records.hpp"
#include "db/store.hpp"
#include "support/pg_server.hpp"

namespace vault_bench {

namespace vt = vault::types;

inline constexpr int kEntries = 5'000;
inline constexpr int kFolders = 200;
inline constexpr std::uint64_t kUser = 7;

inline db::DB FreshStore(db::Dialect d) {
  static std::atomic<int> n{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(n++);
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return {};
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE SCHEMA bv" + tag).ok()) return {};
    admin->Close();
    o.dsn = db::AppendSearchPath(pg.DSN(), "bv" + tag);
  } else {
    auto path = std::filesystem::temp_directory_path() / ("bench-vault-" + tag + ".db");
    std::filesystem::remove(path);
    o.dsn = path.string() + std::string(db::kSQLiteParams);
  }
  auto h = db::Open(o);
  if (!h.ok()) return {};
  for (const rec::RecordInfo* m : vt::Models()) db::EnsureTableInfo(*m, &*h);
  return *h;
}

inline vt::VaultEntry Entry(std::uint64_t vid, int i, const global::Time& now) {
  return {.VaultID = vid, .UserID = kUser, .Type = "login", .WrappedDEK = std::string(96, 'k'),
          .Ciphertext = std::string(300, static_cast<char>('a' + i % 26)), .RevisionDate = now, .CreatedAt = now,
          .UpdatedAt = now.Add(std::chrono::milliseconds(i)), .LastAccessed = now};
}

struct Filled {
  db::DB h;
  std::uint64_t vault_id = 0;
  std::vector<vt::VaultEntry> entries;
};

// A store with one personal vault of 5,000 entries and 200 folders; an
// empty handle when anything failed.
inline Filled Fill(db::Dialect d) {
  Filled f{.h = FreshStore(d)};
  if (!f.h) return f;
  const global::Time now = global::Time::Now().UTC();
  vt::Vault v{.UserID = kUser, .Name = "bench", .KdfSalt = "q83vEjRWeJCrze8SNFZ4kA==",
              .KdfParams = {R"({"m":65536,"p":1,"t":3})"}, .Verifier = std::string(60, 'v'), .RevisionDate = now,
              .CreatedAt = now, .UpdatedAt = now};
  if (f.h.Insert(v)) return {};
  f.vault_id = v.ID;
  for (int i = 0; i < kEntries; ++i) f.entries.push_back(Entry(v.ID, i, now));
  std::vector<vt::Folder> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back({.VaultID = v.ID, .UserID = kUser, .WrappedDEK = std::string(96, 'k'),
                       .Ciphertext = std::string(80, 'f'), .RevisionDate = now, .CreatedAt = now, .UpdatedAt = now});
  }
  if (f.h.InsertMany(f.entries) || f.h.InsertMany(folders)) return {};
  return f;
}

}  // namespace vault_bench
