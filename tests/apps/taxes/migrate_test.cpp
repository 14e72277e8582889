// The earlier tax tool's records through the built program's
// "migrate-taxes", on SQLite and on the PostgreSQL test server, and the
// start-up move of import-configuration secrets from the older encryption
// to their owners' encryptors.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "../../server/program.hpp"
#include "apps/taxes/taxes.hpp"
#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/instance_lock.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "migration/migration.hpp"
#include "server/fill.hpp"
#include "support/pg_database.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using programtest::Outcome;
using programtest::RunTerminal;
using programtest::ShellQuote;

class MigrateTaxes : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("terminal-migrate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam() == db::Dialect::kPostgres) {
      pg_ = std::make_unique<testsupport::OwnPgDatabase>("taxmig");
      if (!pg_->ok()) GTEST_SKIP() << "PostgreSQL not available: " << pg_->Why();
    }
    auto wrote = programtest::Shell("python3 " + ShellQuote(std::string(TERMINAL_SOURCE_DIR) +
                                                            "/tests/apps/taxes/migration_files.py") +
                                        " good long only-transfers",
                                    dir_);
    ASSERT_EQ(wrote.exit_code, 0) << wrote.output;
  }
  void TearDown() override {
    if (store_) store_.Close();
    fs::remove_all(dir_);
  }

  Outcome Migrate(const std::string& snapshot, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"migrate-taxes", "--snapshot-dir", (dir_ / snapshot).string(), "--user-id", "2",
                                     "--data-dir", (dir_ / "appdata").string()};
    if (GetParam() == db::Dialect::kPostgres) {
      args.insert(args.end(), {"--db-type", "postgres", "--db-dsn", pg_->DSN()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTerminal(args, dir_);
  }

  // The taxes store the command wrote.
  db::DB& Store() {
    if (store_) return store_;
    auto h = GetParam() == db::Dialect::kPostgres
                 ? db::Open({.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg_->DSN(), "taxes")})
                 : db::Open({.dialect = db::Dialect::kSQLite,
                             .dsn = (dir_ / "appdata" / "brimel_taxes" / "taxes.db").string() +
                                    std::string(db::kSQLiteParams)});
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (h.ok()) store_ = *h;
    return store_;
  }

  std::vector<std::vector<db::Value>> Rows(const std::string& sql) {
    auto r = Store().Query(sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->rows : std::vector<std::vector<db::Value>>{};
  }

  fs::path dir_;
  std::unique_ptr<testsupport::OwnPgDatabase> pg_;
  db::DB store_;
};

TEST_P(MigrateTaxes, RecordsComeInForTheGivenUserWithNewIDsAndRepeatsAreDuplicates) {
  Outcome first = Migrate("good");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_NE(first.output.find("Starting migration from snapshot directory: " + (dir_ / "good").string() +
                              " for UserID: 2"),
            std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("Failed to unmarshal trade: "), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Line: {not json"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Migrated 2 trades (skipped 1 duplicates)."), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Migrated 3 transfers (skipped 1 duplicates)."), std::string::npos) << first.output;
  // The line that does not decode, and the two empty records (no
  // transaction ID: invalid, not one record and a duplicate of it).
  EXPECT_NE(first.output.find("Skipped 1 invalid trades (listed above)."), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Skipped 2 invalid transfers (listed above)."), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Migration completed successfully."), std::string::npos) << first.output;

  struct TradeCase {
    std::string tx;
    std::string account;  // the first of the repeated lines wins
    int fee_decimals;
    int quote_fee_decimals;
    std::string status;
  };
  const std::vector<TradeCase> trades = {
      {"t-1", "old-tool", 8, 3, "converted"},
      // "feeDecimals" as a text does not read as an integer: the fee's own stays.
      {"t-2", "old-tool", 2, 2, "imported"},
  };
  auto rows = Rows("SELECT tx_id, account, fee_decimals, quote_fee_decimals, status, id, user_id, imported_at "
                   "FROM taxes_trade ORDER BY tx_id");
  ASSERT_EQ(rows.size(), trades.size());
  std::set<std::string> import_times;
  for (std::size_t i = 0; i < trades.size(); ++i) {
    SCOPED_TRACE(trades[i].tx);
    EXPECT_EQ(rows[i][0].Text(), trades[i].tx);
    EXPECT_EQ(rows[i][1].Text(), trades[i].account);
    EXPECT_EQ(rows[i][2].Int(), trades[i].fee_decimals);
    EXPECT_EQ(rows[i][3].Int(), trades[i].quote_fee_decimals);
    EXPECT_EQ(rows[i][4].Text(), trades[i].status) << "the line's status is replaced";
    EXPECT_NE(rows[i][5].Int(), 77) << "the store gives the id";
    EXPECT_EQ(rows[i][6].Int(), 2) << "the user of the command line, not the line's 5";
    EXPECT_FALSE(rows[i][7].IsNull());
    import_times.insert(rows[i][7].Text());
  }
  EXPECT_EQ(import_times.size(), 1u) << "one import time for the file";

  const std::vector<std::pair<std::string, std::string>> transfers = {
      {"d-free", "converted"}, {"d-priced", "converted"}, {"d-unpriced", "imported"}};
  auto trows = Rows("SELECT tx_id, status, user_id FROM taxes_transfer ORDER BY tx_id");
  ASSERT_EQ(trows.size(), transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(trows[i][0].Text(), transfers[i].first);
    EXPECT_EQ(trows[i][1].Text(), transfers[i].second) << transfers[i].first;
    EXPECT_EQ(trows[i][2].Int(), 2);
  }

  // Run again over the same files: everything known is a duplicate.
  Outcome again = Migrate("good");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("Migrated 0 trades (skipped 3 duplicates)."), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("Migrated 0 transfers (skipped 4 duplicates)."), std::string::npos) << again.output;
  EXPECT_EQ(Rows("SELECT id FROM taxes_trade").size(), 2u);
  EXPECT_EQ(Rows("SELECT id FROM taxes_transfer").size(), 3u);
}

TEST_P(MigrateTaxes, ALineOverOneMebibyteFailsTheCommandAfterTheLinesBeforeIt) {
  Outcome o = Migrate("long");
  EXPECT_NE(o.exit_code, 0) << o.output;
  EXPECT_NE(o.output.find("failed to migrate trades: error reading trades file: "), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("Migration completed successfully."), std::string::npos) << o.output;
  auto rows = Rows("SELECT tx_id FROM taxes_trade ORDER BY tx_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Text(), "l-1");
  EXPECT_EQ(rows[1][0].Text(), "l-2");
}

TEST_P(MigrateTaxes, SwitchesAndMissingFilesLeaveAKindOut) {
  struct Case {
    std::string name;
    std::string dir;
    std::vector<std::string> flags;
    std::size_t trades, transfers;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"only transfers.json there", "only-transfers", {}, 0, 1, "Trades file not found: "},
      {"only trades asked for", "good", {"--only-trades"}, 2, 1, "Migrated 2 trades (skipped 1 duplicates)."},
      {"only transfers asked for", "good", {"--only-transfers"}, 2, 4, "Migrated 3 transfers (skipped 1 duplicates)."},
      {"both switches migrate nothing", "good", {"--only-trades", "--only-transfers"}, 2, 4,
       "Migration completed successfully."},
  };
  // In order, each against what the cases before it stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Migrate(c.dir, c.flags);
    ASSERT_EQ(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find(c.logged), std::string::npos) << o.output;
    EXPECT_EQ(Rows("SELECT id FROM taxes_trade").size(), c.trades);
    EXPECT_EQ(Rows("SELECT id FROM taxes_transfer").size(), c.transfers);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTaxes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(MigrateTaxesFlags, TheDatabaseKindIsCheckedBeforeAnythingOpens) {
  const fs::path dir = fs::temp_directory_path() / ("terminal-migrate-flags-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> flags;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--db-type", "mysql"}, "unsupported db-type \"mysql\" (supported: sqlite, postgres)"},
      {{"--db-type", "postgres"}, "--db-dsn is required when using postgres"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"migrate-taxes", "--snapshot-dir", dir.string(), "--data-dir",
                                     (dir / "appdata").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunTerminal(args, dir);
    EXPECT_NE(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find(c.text), std::string::npos) << o.output;
    EXPECT_FALSE(fs::exists(dir / "appdata" / "brimel_taxes" / "taxes.db"));
  }
  fs::remove_all(dir);
}

// A server on the same files keeps the migration off them: the instance's
// database or data directory in use is refused before anything is written.
TEST(MigrateTaxesFlags, AServerOnTheSameFilesKeepsTheMigrationOff) {
  const fs::path dir = fs::temp_directory_path() / ("terminal-migrate-held-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "appdata");
  { std::ofstream((dir / "terminal.db").string()); }
  struct Case {
    std::string name, held;
    std::unique_ptr<db::InstanceLock> (*take)(const std::string&);
  } cases[] = {
      {"database", (dir / "terminal.db").string(),
       [](const std::string& p) { return std::move(db::LockInstance(p)).value(); }},
      {"data directory", (dir / "appdata").string(),
       [](const std::string& p) { return std::move(db::LockDirectory(p)).value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = c.take(c.held);
    Outcome o = RunTerminal({"migrate-taxes", "--snapshot-dir", dir.string(), "--data-dir", (dir / "appdata").string(),
                             "--db-path", (dir / "terminal.db").string()},
                            dir);
    EXPECT_NE(o.exit_code, 0) << o.output;
    EXPECT_NE(o.output.find("cannot migrate: " + c.held + " is in use by PID " + std::to_string(::getpid())),
              std::string::npos)
        << o.output;
    EXPECT_FALSE(fs::exists(dir / "appdata" / "brimel_taxes"));
  }
  fs::remove_all(dir);
}

// Secrets of the older encryption: an age file for the master identity,
// in base64, as Debian's age writes it.
class LegacySecrets : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (programtest::Shell("command -v age && command -v age-keygen", fs::temp_directory_path()).exit_code != 0) {
      GTEST_SKIP() << "age and age-keygen are not installed (scripts/install-deps.sh installs them)";
    }
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = secret_}));
    // The main database is the test's own: the marker row lands beside the store.
    const std::string main_dsn = GetParam() == db::Dialect::kSQLite ? (dir_ / "test.db").string() : dsn_;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(db::DialectName(GetParam()), main_dsn)));
    taxes::CreateTables(h_);
  }

  std::string LegacySeal(const std::string& plain) {
    const fs::path dir = fs::temp_directory_path();
    const std::string cmd = "printf %s " + ShellQuote(secret_) + " | age-keygen -y | { read r; printf %s " +
                            ShellQuote(plain) + " | age -r \"$r\"; } | base64 -w0";
    Outcome o = programtest::Shell(cmd, dir, false);
    EXPECT_EQ(o.exit_code, 0) << o.output;
    return o.output;
  }

  int Markers() {
    auto n = db::MainDB().Count<migration::Migration>("name = ?", {std::string("taxes-encryption-v2")});
    EXPECT_TRUE(n.ok());
    return n.ok() ? static_cast<int>(*n) : -1;
  }

  // The process-wide state the start-up step reads: encryptors, main database.
  server::ProgramServices services_;
  std::string secret_;
};

TEST_P(LegacySecrets, OpenWithTheOwnersEncryptorAfterAStartAndASecondStartRewritesNothing) {
  const std::string legacy = LegacySeal("k3y-of-user-4");
  ASSERT_FALSE(legacy.empty());
  ASSERT_TRUE(enc::LegacyDecrypt(legacy).ok()) << "the file is one the older encryption opens";
  const std::string current = *enc::ForUser(4)->Encrypt("already-moved");
  const std::string plain_row = "{\"region\": \"eu\"}";
  ASSERT_FALSE(h_.Exec("INSERT INTO taxes_import_config(user_id, plugin_id, configuration) VALUES(4, 'p', ?)",
                       {json({{"apiKey", legacy}, {"token", current}, {"endpoint", "https://api.example.com"}}).dump()})
                   .error());
  ASSERT_FALSE(h_.Exec("INSERT INTO taxes_import_config(user_id, plugin_id, configuration) VALUES(4, 'p', ?)",
                       {plain_row})
                   .error());
  ASSERT_FALSE(
      h_.Exec("INSERT INTO taxes_import_config(user_id, plugin_id, configuration) VALUES(4, 'p', 'not json')").error());

  EXPECT_EQ(taxes::MigrateImportConfigEncryption(h_), 1);
  auto rows = h_.Query("SELECT configuration FROM taxes_import_config ORDER BY id");
  ASSERT_TRUE(rows.ok() && rows->size() == 3);
  const std::string moved = rows->rows[0][0].Text();
  const json c = json::parse(moved);
  EXPECT_EQ(*enc::ForUser(4)->Decrypt(c["apiKey"].get<std::string>()), "k3y-of-user-4");
  EXPECT_FALSE(enc::ForUser(5)->Decrypt(c["apiKey"].get<std::string>()).ok()) << "sealed for its owner only";
  EXPECT_EQ(c["token"], current);
  EXPECT_EQ(c["endpoint"], "https://api.example.com");
  EXPECT_EQ(rows->rows[1][0].Text(), plain_row);
  EXPECT_EQ(rows->rows[2][0].Text(), "not json");
  EXPECT_EQ(Markers(), 1);

  // The next start: nothing is left in the older form.
  EXPECT_EQ(taxes::MigrateImportConfigEncryption(h_), 0);
  auto again = h_.Query("SELECT configuration FROM taxes_import_config ORDER BY id");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->rows[0][0].Text(), moved);
  EXPECT_EQ(Markers(), 1) << "the marker is written once";
}

INSTANTIATE_TEST_SUITE_P(Engines, LegacySecrets, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
