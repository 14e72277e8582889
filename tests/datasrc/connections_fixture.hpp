#pragma once
// A fresh main database of each dialect with the connections table and the
// encryptors of a new master secret: the ground the data-source tests that
// store connections stand on.

#include <gtest/gtest.h>

#include "datasrc/core/connection.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "support/temp_dir.hpp"

namespace datasrctest {

class ConnectionsTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    ASSERT_FALSE(db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                   : db::ExtendedDialector("sqlite", (dir_ / "main.db").string())));
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    ASSERT_FALSE(db::Migrate(db::MainDB(), rec::Info<datasrc::core::Connection>()));
  }
  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  /// A directory of the test's own on both dialects (dir_ is SQLite's only).
  std::filesystem::path Home() const { return home_.Path(); }

  testsupport::TempDir home_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<events::Bus> bus_ = events::InstallBus();
};

}  // namespace datasrctest
