// The vault's two heavy paths on SQLite and PostgreSQL, each beside a
// reference in the same run:
//
// - a full sync of a vault of 5,000 entries and 200 folders (access check,
//   vault row, both lists, the reply's JSON) against the database building
//   the JSON of the same rows itself in one statement per table, as
//   `sqlite3 -json` or psql's json_agg would;
// - a batch create of 500 entries (access check, one multi-row insert in one
//   transaction, the revision bump) against inserting the same rows one by
//   one in one transaction through the database layer.
//
//   bench_vault --benchmark_min_time=1
//
// The ratio of the two forms in one run is the figure.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "apps/vault/internal/store.hpp"
#include "apps/vault/types/records.hpp"
#include "db/store.hpp"
#include "vault_store.hpp"

namespace {

namespace vt = vault::types;

constexpr int kBatch = 500;
using vault_bench::Entry;
using vault_bench::Fill;
using vault_bench::Filled;
using vault_bench::FreshStore;
using vault_bench::kUser;

void Sync(benchmark::State& state, db::Dialect d) {
  Filled f = Fill(d);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = vault::internal::SyncVault(f.h, kUser, f.vault_id);
    if (!res.ok()) {
      state.SkipWithError(res.error().Text().c_str());
      break;
    }
    std::string out = rec::ToJSON(*res);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  f.h.Close();
}

// The same rows as JSON made by the database: the vault row, then every
// entry and every folder, newest change first.
void SyncReference(benchmark::State& state, db::Dialect d) {
  Filled f = Fill(d);
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  const bool pg = d == db::Dialect::kPostgres;
  const std::string obj = pg ? "json_build_object" : "json_object";
  const std::string entry_fields =
      "'id', id, 'vaultId', vault_id, 'userId', user_id, 'type', type, 'wrappedDek', wrapped_dek, 'ciphertext', "
      "ciphertext, 'revisionDate', revision_date, 'deletedAt', deleted_at, 'createdAt', created_at, 'updatedAt', "
      "updated_at, 'lastAccessed', last_accessed, 'accessCount', access_count";
  const std::string folder_fields =
      "'id', id, 'vaultId', vault_id, 'userId', user_id, 'wrappedDek', wrapped_dek, 'ciphertext', ciphertext, "
      "'revisionDate', revision_date, 'deletedAt', deleted_at, 'createdAt', created_at, 'updatedAt', updated_at";
  auto list = [&](const std::string& fields, const std::string& table) {
    return pg ? "SELECT json_agg(" + obj + "(" + fields + ") ORDER BY updated_at DESC, id DESC) FROM " + table +
                    " WHERE vault_id = ?"
              : "SELECT json_group_array(" + obj + "(" + fields + ")) FROM (SELECT * FROM " + table +
                    " WHERE vault_id = ? ORDER BY updated_at DESC, id DESC)";
  };
  const std::string vault_sql =
      "SELECT " + obj +
      "('id', id, 'userId', user_id, 'name', name, 'kdfSalt', kdf_salt, 'kdfParams', kdf_params, 'verifier', "
      "verifier, 'revisionDate', revision_date) FROM vault_vaults WHERE id = ?";
  const std::string entries_sql = list(entry_fields, "vault_entries");
  const std::string folders_sql = list(folder_fields, "vault_folders");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (const std::string* sql : {&vault_sql, &entries_sql, &folders_sql}) {
      auto rows = f.h.Query(*sql, {f.vault_id});
      if (!rows.ok() || rows->empty()) {
        state.SkipWithError("reference query failed");
        return;
      }
      out += rows->rows[0][0].Text();
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  f.h.Close();
}

void BatchCreate(benchmark::State& state, db::Dialect d, bool reference) {
  Filled f{.h = FreshStore(d)};
  if (!f.h) {
    state.SkipWithError("no database");
    return;
  }
  const global::Time t0 = global::Time::Now().UTC();
  vt::Vault v{.UserID = kUser, .Name = "bench", .Verifier = "v", .RevisionDate = t0, .CreatedAt = t0, .UpdatedAt = t0};
  if (f.h.Insert(v)) {
    state.SkipWithError("no vault");
    return;
  }
  for (auto _ : state) {
    const global::Time now = vault::internal::Now();
    std::vector<vt::VaultEntry> rows;
    rows.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) rows.push_back(Entry(v.ID, i, now));
    global::Error err;
    if (reference) {
      err = f.h.Transaction([&](const db::DB& tx) -> global::Error {
        for (auto& r : rows) {
          if (auto e = tx.Insert(r)) return e;
        }
        return {};
      });
    } else {
      if (!vault::internal::VaultAccessibleByUser(f.h, v.ID, kUser)) {
        state.SkipWithError("no access");
        break;
      }
      err = f.h.Transaction([&](const db::DB& tx) { return tx.InsertMany(rows); });
      vault::internal::BumpVaultRevision(f.h, v.ID);
    }
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate);
  f.h.Close();
}

void BM_SQLiteSyncReference(benchmark::State& s) { SyncReference(s, db::Dialect::kSQLite); }
void BM_SQLiteSync(benchmark::State& s) { Sync(s, db::Dialect::kSQLite); }
void BM_SQLiteBatchInsertReference(benchmark::State& s) { BatchCreate(s, db::Dialect::kSQLite, true); }
void BM_SQLiteBatchCreate(benchmark::State& s) { BatchCreate(s, db::Dialect::kSQLite, false); }
void BM_PostgresSyncReference(benchmark::State& s) { SyncReference(s, db::Dialect::kPostgres); }
void BM_PostgresSync(benchmark::State& s) { Sync(s, db::Dialect::kPostgres); }
void BM_PostgresBatchInsertReference(benchmark::State& s) { BatchCreate(s, db::Dialect::kPostgres, true); }
void BM_PostgresBatchCreate(benchmark::State& s) { BatchCreate(s, db::Dialect::kPostgres, false); }

BENCHMARK(BM_SQLiteSyncReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteBatchInsertReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLiteBatchCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresSyncReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresBatchInsertReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresBatchCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
