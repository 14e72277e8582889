#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "migration/migration.hpp"
#include "migration_fixture.hpp"

namespace {

using migration::BaseScript;
using migration::Migration;
using migration::MigrationManager;
using migration::ScriptPtr;

class ManagerTest : public migrationtest::MainDBTest {
 protected:
  // A script that records its run and takes `took` on the fake clock.
  ScriptPtr Script(const std::string& name, const std::string& version, global::Error result = {},
                   std::chrono::milliseconds took = std::chrono::milliseconds(250)) {
    return std::make_shared<BaseScript>(name, "about " + name, version, [this, name, result, took] {
      ran_.push_back(name);
      clock_.Advance(took);
      return result;
    });
  }

  global::Error Run(std::vector<ScriptPtr> scripts) {
    MigrationManager m(std::move(scripts), h_, clock_);
    return m.ExecuteMigrations();
  }

  std::vector<Migration> Rows() {
    auto rows = h_.Find<Migration>();
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<Migration>{};
  }

  clk::Fake clock_{clk::FromUnix(1'760'000'000)};
  std::vector<std::string> ran_;
};

TEST_P(ManagerTest, RunsInSemanticVersionOrderAndRecordsEachRun) {
  ASSERT_FALSE(Run({Script("c", "1.2.0"), Script("a", "1.0.0"), Script("pre", "v1.0.0-rc.1"), Script("b", "1.1.0"),
                    Script("ten", "1.10.0")}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"pre", "a", "b", "c", "ten"}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    EXPECT_TRUE(r.Executed);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Description, "about " + r.Name);
    EXPECT_EQ(r.Duration, std::chrono::milliseconds(250));
  }
  EXPECT_EQ(rows[0].Name, "pre");
  EXPECT_EQ(rows[0].ExecutedAt.Unix(), 1'760'000'000);
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Checking for pending migration scripts"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Executing migration: a (v1.0.0)"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Migration completed successfully: a (v1.0.0) in 250ms"));
}

TEST_P(ManagerTest, SecondStartSkipsEveryScriptThatSucceeded) {
  ASSERT_FALSE(Run({Script("a", "1.0.0"), Script("b", "1.1.0")}));
  ran_.clear();
  log_ = std::make_unique<logging::Capture>();
  ASSERT_FALSE(Run({Script("b", "1.1.0"), Script("a", "1.0.0")}));
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Migration a (1.0.0) already executed, skipping"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Migration b (1.1.0) already executed, skipping"));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_P(ManagerTest, FailureStopsTheListAndIsRetriedUnderTheSameRow) {
  auto err = Run({Script("a", "1.0.0"), Script("b", "1.1.0", global::Error::New("boom")), Script("c", "1.2.0")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "migration b (v1.1.0) failed: boom");
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log_->Contains(logging::Level::kError, "Migration failed: b (v1.1.0): boom"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].Executed);
  EXPECT_EQ(rows[1].Error, "boom");
  const auto failed_id = rows[1].ID;

  ran_.clear();
  log_ = std::make_unique<logging::Capture>();
  ASSERT_FALSE(Run({Script("a", "1.0.0"), Script("b", "1.1.0"), Script("c", "1.2.0")}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(log_->Contains(logging::Level::kWarn, "Retrying previously failed migration: b (v1.1.0)"));
  rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].ID, failed_id);
  EXPECT_EQ(rows[1].Name, "b");
  EXPECT_EQ(rows[1].Error, "");
}

TEST_P(ManagerTest, ANewVersionOfAScriptRunsAgain) {
  ASSERT_FALSE(Run({Script("a", "1.0.0")}));
  ASSERT_FALSE(Run({Script("a", "1.0.1")}));
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_P(ManagerTest, UnparsableVersionIsFatalAndRunsNothing) {
  auto err = Run({Script("a", "1.0.0"), Script("bad", "one.two")});
  ASSERT_TRUE(err);
  EXPECT_EQ(log_->FatalCount(), 1);
  EXPECT_TRUE(log_->Contains(logging::Level::kFatal,
                             "Error parsing migration script version: invalid semantic version \"one.two\""));
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_P(ManagerTest, CoreListRunsOnAnEmptyDatabaseAndOnlyOnce) {
  ASSERT_FALSE(migration::RunMigrations());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> names;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Error, "");
    names.push_back(r.Name + "@" + r.Version);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"remove-bgjobs-sweep-task@1.0.0", "migrate-encryption-v2@1.1.0",
                                             "remove-ddns-account-name-unique-idx@1.2.0",
                                             "remove-welcome-content-settings@1.2.2"}));
  log_ = std::make_unique<logging::Capture>();
  ASSERT_FALSE(migration::RunMigrations());
  for (const char* line : {"Migration remove-bgjobs-sweep-task (1.0.0) already executed, skipping",
                           "Migration migrate-encryption-v2 (1.1.0) already executed, skipping",
                           "Migration remove-ddns-account-name-unique-idx (1.2.0) already executed, skipping",
                           "Migration remove-welcome-content-settings (1.2.2) already executed, skipping"}) {
    EXPECT_TRUE(log_->Contains(logging::Level::kInfo, line)) << line;
  }
  EXPECT_FALSE(log_->Contains(logging::Level::kInfo, "Executing migration"));
  EXPECT_EQ(Rows().size(), 4u);
}

TEST_P(ManagerTest, CoreListFailureIsFatalAndKeepsTheMessage) {
  // A scheduler table of an unexpected shape makes the first script fail.
  ASSERT_TRUE(h_.Exec("CREATE TABLE tasks (name TEXT)").ok());
  auto err = migration::RunMigrations();
  ASSERT_TRUE(err);
  EXPECT_EQ(log_->FatalCount(), 1);
  EXPECT_TRUE(log_->Contains(logging::Level::kFatal,
                             "[migration] failed to execute migrations: migration remove-bgjobs-sweep-task (v1.0.0) "
                             "failed: "));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);  // the later scripts wait for the next start
  EXPECT_TRUE(rows[0].Executed);
  EXPECT_NE(rows[0].Error, "");
}

INSTANTIATE_TEST_SUITE_P(Dialects, ManagerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
