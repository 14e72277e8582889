#pragma once
// A main database of each dialect for the migration tests, with the log
// captured.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"

namespace migrationtest {

class MainDBTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string type(db::DialectName(GetParam()));
    std::string dsn = dsn_;
    if (GetParam() == db::Dialect::kSQLite) dsn = dsn.substr(0, dsn.find('?'));
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(type, dsn)));
    log_ = std::make_unique<logging::Capture>();
  }

  void TearDown() override {
    log_.reset();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();

  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = h_.Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }

  std::int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto r = h_.Query(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Text());
    return r.ok() && !r->empty() ? r->rows[0][0].Int() : -1;
  }

  bool HasTable(const std::string& name) {
    auto r = db::TableExists(h_, name);
    return r.ok() && *r;
  }

  std::unique_ptr<logging::Capture> log_;
};

}  // namespace migrationtest
