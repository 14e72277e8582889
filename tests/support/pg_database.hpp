#pragma once
// A database of its own on the PostgreSQL test server, for a test whose
// program keeps its records in a schema of a fixed name (an app's "taxes"
// or "journal"): parallel tests would otherwise share it. Dropped, with
// any connections still open, when the object goes.
//
//   testsupport::OwnPgDatabase own("taxes");
//   if (!own.ok()) GTEST_SKIP() << own.Why();
//   c.serve.db_dsn = own.DSN();

#include <unistd.h>

#include <atomic>
#include <string>

#include "db/db.hpp"
#include "support/pg_server.hpp"

namespace testsupport {

class OwnPgDatabase {
 public:
  explicit OwnPgDatabase(const std::string& prefix) {
    auto& pg = PgServer::Get();
    if (!pg.Available()) {
      why_ = pg.Reason();
      return;
    }
    static std::atomic<int> n{0};
    const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok()) {
      why_ = admin.error().Text();
      return;
    }
    auto made = admin->Exec("CREATE DATABASE " + name);
    admin->Close();
    if (!made.ok()) {
      why_ = made.error().Text();
      return;
    }
    name_ = name;
    dsn_ = pg.DSN() + " dbname=" + name;
  }
  ~OwnPgDatabase() {
    if (name_.empty()) return;
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = PgServer::Get().DSN()});
    if (!admin.ok()) return;
    (void)admin->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    admin->Close();
  }
  OwnPgDatabase(const OwnPgDatabase&) = delete;
  OwnPgDatabase& operator=(const OwnPgDatabase&) = delete;

  bool ok() const { return !dsn_.empty(); }
  /// Why the database could not be made.
  const std::string& Why() const { return why_; }
  /// key=value connection string of the database.
  const std::string& DSN() const { return dsn_; }

 private:
  std::string name_, dsn_, why_;
};

}  // namespace testsupport
