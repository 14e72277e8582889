#include <gtest/gtest.h>

#include <string>

#include "conf/config.hpp"
#include "events/bus.hpp"
#include "fsbrowse/keys.hpp"
#include "migration/migration.hpp"
#include "migration_fixture.hpp"
#include "program/keys.hpp"
#include "zelk5/migrations.hpp"

namespace {

TEST(Zelk5TableNames, KeepOnlyLettersDigitsAndUnderscore) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"zelk5_yqv_triggers", "zelk5_yqv_triggers"},
      {"zelk5_yqv\"; DROP TABLE users; --", "zelk5_yqvDROPTABLEusers"},
      {"zelk5_yqv-old table", "zelk5_yqvoldtable"},
      {"zelk5_yqv_ü", "zelk5_yqv_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(zelk5::SanitizeTableName(c.in), c.want);
  }
}

class Zelk5Test : public migrationtest::MainDBTest {
 protected:
  void SetUp() override {
    MainDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conf::Init();
  }
  void TearDown() override {
    settings_.Reset();
    bus_.Reset();
    MainDBTest::TearDown();
  }

  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();

  static conf::Setting Path(const std::string& key, const std::string& value) {
    conf::Setting s;
    s.Key = key;
    s.Label = key;
    s.Type = conf::kTypeString;
    s.Value = value;
    s.DefaultValue = value;
    return s;
  }
};

TEST_P(Zelk5Test, FirstRunStartsTheStrategyAppOverAndRecordsAllThree) {
  conf::Instance(conf::kCoreAppID).EnsureSettings({Path(std::string(fsbrowse::kFilePickerRoot.name), "/srv/data")});
  conf::Instance("zelk5_yqv").EnsureSettings({Path("mode", "v1")});
  Exec("CREATE TABLE zelk5_yqv_signals (id INTEGER PRIMARY KEY, v TEXT)");
  Exec("CREATE TABLE other_signals (id INTEGER PRIMARY KEY)");

  ASSERT_FALSE(zelk5::RunMigrations());
  EXPECT_FALSE(HasTable("zelk5_yqv_signals"));
  EXPECT_FALSE(HasTable("zelk5_yqv_triggers"));  // made by the hook, dropped by the yqv2 script
  EXPECT_TRUE(HasTable("other_signals"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE \"key\" LIKE 'zelk5_yqv%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE \"key\" = 'app.filepicker.root'"), 1);
  auto rows = h_.Find<migration::Migration>();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Name, "migrate_zelk5_paths");
  EXPECT_EQ((*rows)[1].Name, "migrate_zelk5_yqv2");
  EXPECT_EQ((*rows)[2].Name, "migrate_zelk5_yqv_range_types");

  // The next start keeps the table the hook creates.
  log_ = std::make_unique<logging::Capture>();
  ASSERT_FALSE(zelk5::RunMigrations());
  EXPECT_TRUE(HasTable("zelk5_yqv_triggers"));
  EXPECT_TRUE(log_->Contains(logging::Level::kInfo, "Migration migrate_zelk5_yqv2 (v0.70.2-zelk5) already executed, skipping"));
}

TEST_P(Zelk5Test, BackfillsEmptyRangeTypes) {
  auto scripts = zelk5::EditionScripts(h_);
  ASSERT_FALSE(scripts[2]->Execute());  // no table yet: nothing to do
  Exec("CREATE TABLE zelk5_yqv_triggers (id INTEGER PRIMARY KEY, range_type TEXT)");
  Exec("INSERT INTO zelk5_yqv_triggers (id, range_type) VALUES (1, ''), (2, NULL), (3, 'monthly')");
  ASSERT_FALSE(scripts[2]->Execute());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zelk5_yqv_triggers WHERE range_type = 'weekday'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zelk5_yqv_triggers WHERE range_type = 'monthly'"), 1);
}

TEST_P(Zelk5Test, PathsLoseTheEditionName) {
  auto& core = conf::Instance(conf::kCoreAppID);
  core.EnsureSettings({Path(std::string(fsbrowse::kFilePickerRoot.name), "/home/u/zelk5-terminal/files"),
                       Path(std::string(server::kAppDataBaseDir.name), "/var/lib/terminal-zelk5")});
  ASSERT_FALSE(zelk5::EditionScripts(h_)[0]->Execute());
  EXPECT_EQ(core.GetString(0, fsbrowse::kFilePickerRoot.name), "/home/u/terminal/files");
  EXPECT_EQ(core.GetString(0, server::kAppDataBaseDir.name), "/var/lib/terminal");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Zelk5Test, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
