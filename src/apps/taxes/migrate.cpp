// The one-way migrations of the taxes data: the records an earlier tax tool
// exported as JSON lines, loaded by the "migrate-taxes" command, and the
// import-configuration secrets of the older encryption, moved to the owners'
// encryptors at every start.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "migration/migration.hpp"

namespace taxes {
namespace {

using internal::Log;

namespace fs = std::filesystem;

// Calls `take` with every non-empty line of `path` (a carriage return before
// the line break dropped). A line longer than kMaxMigrationLineBytes stops
// the reading with an error; the lines before it were taken.
global::Error EachLine(std::FILE* f, const std::function<void(std::string_view)>& take) {
  std::string pending;
  std::vector<char> buf(1 << 16);
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) take(line);
  };
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) {
      if (std::ferror(f)) return global::Errorf("read: %s", std::strerror(errno));
      break;
    }
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxMigrationLineBytes) return global::Errorf("line longer than %d bytes", kMaxMigrationLineBytes);
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxMigrationLineBytes) {
      return global::Errorf("line longer than %d bytes", kMaxMigrationLineBytes);
    }
  }
  emit(pending);
  return {};
}

// The 32-bit integer under `key` at the top level of `line`, if it reads as one.
std::optional<std::int32_t> TopLevelInt32(const json::Value& raw, const char* key) {
  if (!raw.is_object()) return std::nullopt;
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

global::Error Insert(const db::DB& h, types::Trade& t) { return types::InsertTrade(h, t); }
global::Error Insert(const db::DB& h, types::Transfer& t) { return types::InsertTransfer(h, t); }

struct Kind {
  const char* plural;    // "trades"
  const char* singular;  // "trade"
  const char* title;     // "Trades"
};

template <class T>
global::Result<MigrationCounts> MigrateKind(const db::DB& h, const fs::path& path, std::uint64_t uid, const Kind& k,
                                            const std::function<void(T&, std::string_view)>& complete) {
  MigrationCounts counts;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno == ENOENT) {
      Log().Warnf("%s file not found: %s, skipping.", k.title, path.string());
      return counts;
    }
    return global::Errorf("open %s: %s", path.string(), std::strerror(errno));
  }
  // One import time for every record of the file.
  const global::Time imported = global::Time::Now().UTC();
  auto err = EachLine(f, [&](std::string_view line) {
    T r;
    if (auto bad = rec::FromJSON(line, r)) {
      Log().Errorf("Failed to unmarshal %s: %v\nLine: %s", k.singular, bad, line);
      ++counts.invalid;
      return;
    }
    // Duplicates are told apart by the transaction ID: a record without one
    // (an empty object) is no record of a transaction.
    if (r.TxID.empty()) {
      Log().Errorf("Skipping %s without a transaction ID\nLine: %s", k.singular, line);
      ++counts.invalid;
      return;
    }
    complete(r, line);
    r.ID = 0;
    r.UserID = uid;
    r.ImportedAt = imported;
    auto known = h.Count<T>("user_id = ? AND tx_id = ?", {uid, r.TxID});
    if (known.ok() && *known > 0) {
      ++counts.duplicates;
      return;
    }
    if (auto failed = Insert(h, r)) {
      Log().Errorf("Failed to insert %s %s: %v", k.singular, r.TxID, failed);
      return;
    }
    ++counts.migrated;
  });
  std::fclose(f);
  if (err) return global::Errorf("error reading %s file: %w", k.plural, err);
  Log().Infof("Migrated %d %s (skipped %d duplicates).", counts.migrated, k.plural, counts.duplicates);
  if (counts.invalid > 0) Log().Warnf("Skipped %d invalid %s (listed above).", counts.invalid, k.plural);
  return counts;
}

}  // namespace

global::Result<MigrationCounts> MigrateTrades(const db::DB& h, const fs::path& path, std::uint64_t uid) {
  return MigrateKind<types::Trade>(h, path, uid, {"trades", "trade", "Trades"},
                                   [](types::Trade& t, std::string_view line) {
                                     auto raw = json::Parse(line);
                                     if (!raw.ok()) return;
                                     if (auto d = TopLevelInt32(*raw, "feeDecimals")) t.Fee.Decimals = *d;
                                     if (auto d = TopLevelInt32(*raw, "quoteFeeDecimals")) t.QuoteFee.Decimals = *d;
                                     t.Status = t.PriceC.IsZero() ? "imported" : "converted";
                                   });
}

global::Result<MigrationCounts> MigrateTransfers(const db::DB& h, const fs::path& path, std::uint64_t uid) {
  return MigrateKind<types::Transfer>(h, path, uid, {"transfers", "transfer", "Transfers"},
                                      [](types::Transfer& t, std::string_view) {
                                        t.Status = !t.FeeC.IsZero() || t.Fee.IsZero() ? "converted" : "imported";
                                      });
}

global::Error RunMigration(const fs::path& dir, std::uint64_t uid, bool only_trades, bool only_transfers) {
  Log().Infof("Starting migration from snapshot directory: %s for UserID: %d", dir.string(), uid);
  if (auto err = files::EnsureAppDir(kAppID)) return global::Errorf("failed to ensure app dir: %w", err);
  auto h = db::OpenAppStore(kAppID, "taxes", "taxes.db");
  if (!h.ok()) return global::Errorf("failed to open taxes database: %w", h.error());
  db::EnsureTable<types::Trade>(&*h);
  db::EnsureTable<types::Transfer>(&*h);
  CreateTxIndexes(*h);
  global::Error err;
  if (!only_transfers) {
    if (auto r = MigrateTrades(*h, dir / "trades.json", uid); !r.ok()) {
      err = global::Errorf("failed to migrate trades: %w", r.error());
    }
  }
  if (!err && !only_trades) {
    if (auto r = MigrateTransfers(*h, dir / "transfers.json", uid); !r.ok()) {
      err = global::Errorf("failed to migrate transfers: %w", r.error());
    }
  }
  h->Close();
  if (err) return err;
  Log().Infof("Migration completed successfully.");
  return {};
}

int MigrateImportConfigEncryption(const db::DB& h) {
  if (!h) return 0;
  auto exists = db::TableExists(h, "taxes_import_config");
  if (!exists.ok() || !*exists) return 0;
  auto rows = h.Query("SELECT id, user_id, configuration FROM taxes_import_config ORDER BY id");
  if (!rows.ok()) {
    Log().Errorf("failed to scan import configs for encryption migration: %v", rows.error());
    return 0;
  }
  int converted = 0;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    const auto uid = static_cast<std::uint64_t>(row[1].Int());
    if (row[2].IsNull() || row[2].Text().empty()) continue;
    auto config = json::Parse(row[2].Text());
    if (!config.ok() || !config->is_object()) continue;
    bool replaced = false;
    for (auto it = config->begin(); it != config->end(); ++it) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      // Refused: already in the current form, or never encrypted.
      auto plain = enc::LegacyDecrypt(it->get_ref<const std::string&>());
      if (!plain.ok()) continue;
      auto sealed = enc::ForUser(uid)->Encrypt(*plain);
      if (!sealed.ok()) {
        Log().Errorf("failed to re-encrypt import config id=%d key=%s: %v", id, it.key(), sealed.error());
        continue;
      }
      *it = *sealed;
      replaced = true;
    }
    if (!replaced) continue;
    auto n = h.Exec("UPDATE taxes_import_config SET configuration = ? WHERE id = ?", {json::Dump(*config), id});
    if (!n.ok()) {
      Log().Errorf("failed to update import config id=%d: %v", id, n.error());
      continue;
    }
    ++converted;
  }
  if (converted > 0) Log().Infof("re-encrypted %d import config(s)", converted);
  db::DB main = db::MainDB();
  db::EnsureTable<migration::Migration>(&main);
  auto marked = main.Count<migration::Migration>("name = ?", {std::string(kImportConfigEncryptionMarker)});
  if (!marked.ok()) {
    Log().Warnf("failed to record encryption migration marker: %v", marked.error());
  } else if (*marked == 0) {
    migration::Migration m{.Name = std::string(kImportConfigEncryptionMarker),
                           .Description = "Re-encrypts taxes import configs from age to per-user AES-256-GCM",
                           .Version = "1.1.0",
                           .Executed = true,
                           .ExecutedAt = global::Time::Now()};
    if (auto err = main.Insert(m)) Log().Warnf("failed to record encryption migration marker: %v", err);
  }
  return converted;
}

}  // namespace taxes
