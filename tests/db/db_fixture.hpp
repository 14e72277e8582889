#pragma once
// A database per test on each dialect: a fresh SQLite file, or a fresh
// schema on the private PostgreSQL server reached through the search path.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <unistd.h>
#include <string>

#include "db/db.hpp"
#include "db/store.hpp"
#include "support/pg_server.hpp"

namespace db {
// Test names and failure messages show "sqlite" / "postgres".
inline void PrintTo(Dialect d, std::ostream* os) { *os << DialectName(d); }
}  // namespace db

namespace dbtest {

class DialectTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    int n = counter++;
    if (GetParam() == db::Dialect::kPostgres) {
      auto& pg = testsupport::PgServer::Get();
      if (!pg.Available()) GTEST_SKIP() << "PostgreSQL not available: " << pg.Reason();
      schema_ = "t" + std::to_string(::getpid()) + "_" + std::to_string(n);
      auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
      ASSERT_TRUE(admin.ok()) << admin.error().Text();
      ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema_).ok());
      admin->Close();
      dsn_ = db::AppendSearchPath(pg.DSN(), schema_);
      auto h = db::Open({.dialect = db::Dialect::kPostgres, .dsn = dsn_, .max_open = 8});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      h_ = *h;
    } else {
      dir_ = std::filesystem::temp_directory_path() /
             ("terminal-dbtest-" + std::to_string(::getpid()) + "-" + std::to_string(n));
      std::filesystem::create_directories(dir_);
      dsn_ = (dir_ / "test.db").string() + std::string(db::kSQLiteParams);
      auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dsn_, .max_open = 16, .max_idle = 16});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      h_ = *h;
    }
  }

  void TearDown() override {
    if (h_) h_.Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  /// A second handle on the same database.
  db::DB Reopen() const {
    auto h = db::Open({.dialect = GetParam(), .dsn = dsn_});
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : db::DB();
  }

  db::DB h_;
  std::string dsn_;
  std::string schema_;
  std::filesystem::path dir_;
};

inline std::string DialectLabel(const ::testing::TestParamInfo<db::Dialect>& info) {
  return std::string(db::DialectName(info.param));
}

}  // namespace dbtest
