#pragma once
// The journal app in the running test edition, on SQLite or PostgreSQL: a
// server of its own per test with one signed-in trader who enabled the
// app, and a handle on the journal's store beside it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "db/store.hpp"
#include "support/served_edition.hpp"

namespace journaltest {

using nlohmann::json;
using testsupport::RawResponse;
namespace fs = std::filesystem;

inline json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

class JournalServed : public testsupport::ServedEditionTest {
 protected:
  virtual void BeforeStart(const fs::path&) {}
  /// What a test adds to the served program (sources put into the slots).
  virtual void AddToProgram(server::Program&) {}

  void SetUp() override {
    change_program_ = [this](server::Program program) {
      AddToProgram(program);
      return program;
    };
    // The schema "journal" is per database: each server gets its own.
    PrepareEdition("journal");
    if (IsSkipped() || HasFatalFailure()) return;
    BeforeStart(dir_);
    if (HasFatalFailure()) return;
    LaunchEdition();
    if (IsSkipped() || HasFatalFailure()) return;
    client_ = &SignUp("trader@example.com", "trader");
    const json enabled = Enable();
    ASSERT_TRUE(enabled.is_object()) << "enable answered: " << enabled.dump();
    ASSERT_EQ(enabled["result"], true) << enabled.dump();
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0u);
    db::OpenOptions so;
    if (GetParam() == db::Dialect::kPostgres) {
      so = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(PgDSN(), "journal")};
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
    ServedEditionTest::TearDown();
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

  testsupport::RawClient* client_ = nullptr;
  std::uint64_t uid_ = 0;
  db::DB store_;
};

}  // namespace journaltest
