#pragma once
// The running test edition on SQLite or PostgreSQL with the chat app enabled
// for a signed-in user "ann", and the app's store as the app opened it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/routes.hpp"

namespace chattest {

class ChatServerTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  /// `name` begins each test's data folder, `pg_name` names its PostgreSQL
  /// database; `routes` mounts extra routes on the program's API group.
  ChatServerTest(std::string name, std::string pg_name, std::function<void(web::RouteGroup&)> routes = {})
      : name_(std::move(name)), pg_name_(std::move(pg_name)), routes_(std::move(routes)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()}, .dialect = GetParam()};
    if (routes_) o.hooks.register_routes = [routes = routes_](web::App&, web::RouteGroup& api) { routes(api); };
    static std::atomic<int> dirs{0};
    dir_ = fs::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    o.dir = dir_;
    if (GetParam() == db::Dialect::kPostgres) {
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      own_db_.emplace(pg_name_);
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
    client_->SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
    auto enabled = client_->Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
    EXPECT_FALSE(nlohmann::json::parse(enabled.body, nullptr, false).is_discarded())
        << "enabling the app answered " << enabled.status << ": " << enabled.body;
    uid_ = UserID("ann@example.com");
    ASSERT_NE(uid_, 0u);
  }

  void TearDown() override {
    if (store_) store_.Close();
    server_.reset();
    own_db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    return rows.ok() && rows->size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  // The app's store as the app opened it: the schema "chat" or chat.db.
  db::DB Store() {
    if (store_) return store_;
    db::OpenOptions o;
    if (GetParam() == db::Dialect::kPostgres) {
      o = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg_dsn_, "chat")};
    } else {
      o = {.dialect = db::Dialect::kSQLite, .dsn = (ChatDir() / "chat.db").string()};
    }
    auto h = db::Open(o);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (h.ok()) store_ = *h;
    return store_;
  }

  // A refusal: no result, the code, no data.
  static void ExpectRefused(const nlohmann::json& r, int code) {
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], code) << r.dump();
    EXPECT_TRUE(r["data"].is_null()) << r.dump();
  }

  std::filesystem::path ChatDir() const { return server_->Dir() / "appdata" / "brimel_chat"; }

  std::optional<testsupport::RunningServer> server_;
  std::optional<testsupport::RawClient> client_;
  std::optional<testsupport::OwnPgDatabase> own_db_;
  std::string pg_dsn_;
  std::filesystem::path dir_;
  std::uint64_t uid_ = 0;
  db::DB store_;

 private:
  std::string name_, pg_name_;
  std::function<void(web::RouteGroup&)> routes_;
};

}  // namespace chattest
