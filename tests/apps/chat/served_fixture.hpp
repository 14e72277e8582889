#pragma once
// The test edition served on SQLite or PostgreSQL with the chat app switched
// on for its administrator "ann", signed in, and the app's store as the app
// opened it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "db/store.hpp"
#include "support/served_edition.hpp"
#include "web/routes.hpp"

namespace chattest {

class ChatServerTest : public testsupport::ServedEditionTest {
 protected:
  /// `name` names each test's directory and PostgreSQL database; `routes`
  /// mounts extra routes on the program's API group.
  explicit ChatServerTest(std::string name, std::function<void(web::RouteGroup&)> routes = {})
      : name_(std::move(name)), routes_(std::move(routes)) {}

  void SetUp() override {
    if (routes_) register_routes_ = [routes = routes_](web::App&, web::RouteGroup& api) { routes(api); };
    StartEdition(name_);
    if (IsSkipped() || HasFatalFailure()) return;
    pg_dsn_ = PgDSN();
    client_ = &SignUp("ann@example.com", "annsmith");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*client_, "brimel_chat"));
    uid_ = UserID("ann@example.com");
    ASSERT_NE(uid_, 0u);
  }

  void TearDown() override {
    if (store_) store_.Close();
    ServedEditionTest::TearDown();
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

  testsupport::RawClient* client_ = nullptr;
  std::string pg_dsn_;
  std::uint64_t uid_ = 0;
  db::DB store_;

 private:
  std::string name_;
  std::function<void(web::RouteGroup&)> routes_;
};

}  // namespace chattest
