#pragma once
// The journal app in the running test edition, on SQLite or PostgreSQL: a
// server of its own per test with one signed-in trader who enabled the
// app, and a handle on the journal's store beside it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "db/db.hpp"
#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace journaltest {

using nlohmann::json;
using testsupport::RawResponse;
namespace fs = std::filesystem;

inline json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

class JournalServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  virtual void BeforeStart(const fs::path&) {}
  /// What a test adds to the served program (sources put into the slots).
  virtual void AddToProgram(server::Program&) {}

  void SetUp() override {
    testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()},
                                .dialect = GetParam()};
    static std::atomic<int> dirs{0};
    own_dir_ = fs::temp_directory_path() / ("journal-served-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(own_dir_);
    fs::create_directories(own_dir_);
    o.dir = own_dir_;
    BeforeStart(own_dir_);
    AddToProgram(o.hooks.program);
    if (GetParam() == db::Dialect::kPostgres) {
      // The schema "journal" is per database: each server gets its own.
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      own_db_.emplace("journal");
      ASSERT_TRUE(own_db_->ok()) << own_db_->Why();
      pg_dsn_ = own_db_->DSN();
      o.configure = [dsn = pg_dsn_](cmd::Context& c) {
        c.serve.db_type = "postgres";
        c.serve.db_dsn = dsn;
      };
    }
    server_.emplace(std::move(o));
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady());
    client_.emplace(server_->Port());
    client_->SignUpAndIn("trader@example.com", "trader", "Secret-pass-1");
    const json enabled = Enable();
    ASSERT_TRUE(enabled.is_object()) << "enable answered: " << enabled.dump();
    ASSERT_EQ(enabled["result"], true) << enabled.dump();
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"trader@example.com"});
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    uid_ = static_cast<std::uint64_t>(rows->rows[0][0].Int());
    db::OpenOptions so;
    if (GetParam() == db::Dialect::kPostgres) {
      so = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg_dsn_, "journal")};
    } else {
      so = {.dialect = db::Dialect::kSQLite,
            .dsn = (server_->Dir() / "appdata" / "brimel_journal" / "journal.db").string()};
    }
    auto h = db::Open(so);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    store_ = *h;
  }

  void TearDown() override {
    if (store_) store_.Close();
    server_.reset();
    own_db_.reset();
    if (!own_dir_.empty()) fs::remove_all(own_dir_);
  }

  json Enable() { return Body(client_->Send("POST", "/api/apps/enable", R"({"appId":"brimel_journal"})")); }
  json Disable() { return Body(client_->Send("POST", "/api/apps/disable", R"({"appId":"brimel_journal"})")); }
  json Post(const std::string& route, const json& body) {
    return Body(client_->Send("POST", "/api/journal" + route, body.dump()));
  }
  json Get(const std::string& route) { return Body(client_->Send("GET", "/api/journal" + route)); }
  std::int64_t Count(const std::string& table, const std::string& where, const db::Args& args) {
    auto rows = store_.Query("SELECT COUNT(*) FROM " + table + " WHERE " + where, args);
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  fs::path own_dir_;
  std::optional<testsupport::OwnPgDatabase> own_db_;
  std::string pg_dsn_;
  std::optional<testsupport::RunningServer> server_;
  std::optional<testsupport::RawClient> client_;
  std::uint64_t uid_ = 0;
  db::DB store_;
};

}  // namespace journaltest
