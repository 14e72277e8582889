#pragma once
// The taxes app in the running test edition, on SQLite or PostgreSQL: a
// server of its own per test (with its own PostgreSQL database) and one
// signed-in user who enabled the app, and a handle on the app's store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "fsbrowse/keys.hpp"
#include "global/sign.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "testedition/testedition.hpp"

namespace taxestest {


using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;
namespace fs = std::filesystem;

inline json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

class TaxesServed : public ::testing::TestWithParam<db::Dialect> {
 protected:
  /// Runs before the server starts, with its data directory.
  virtual void BeforeStart(const fs::path&) {}
  /// Adds to the program before the server starts (a scripted venue, say).
  virtual void ExtendProgram(server::Program&) {}

  void SetUp() override {
    server::Program program = testedition::MakeProgram();
    ExtendProgram(program);
    testsupport::ServerOptions o{.hooks = {.program = std::move(program)}, .dialect = GetParam()};
    static std::atomic<int> dirs{0};
    own_dir_ = fs::temp_directory_path() / ("taxes-served-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(own_dir_);
    fs::create_directories(own_dir_);
    o.dir = own_dir_;
    BeforeStart(own_dir_);
    if (GetParam() == db::Dialect::kPostgres) {
      // The app's schema "taxes" is per database: each server gets a
      // database of its own, so parallel runs never share records.
      if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
      own_db_.emplace("taxes");
      ASSERT_TRUE(own_db_->ok()) << own_db_->Why();
      pg_dsn_ = own_db_->DSN();
      o.configure = [dsn = pg_dsn_](cmd::Context& c) {
        c.serve.db_type = "postgres";
        c.serve.db_dsn = dsn;
      };
    }
    options_ = o;
    server_.emplace(std::move(o));
    if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
    ASSERT_TRUE(server_->WaitReady());
    admin_.emplace(server_->Port());
    admin_->SignUpAndIn("admin@example.com", "admin", "Secret-pass-1");
    ASSERT_EQ(Body(admin_->Send("POST", "/api/apps/enable", R"({"appId":"brimel_taxes"})"))["result"], true);
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"admin@example.com"});
    ASSERT_TRUE(rows.ok() && rows->size() == 1);
    uid_ = static_cast<std::uint64_t>(rows->rows[0][0].Int());
    auto store = Store();
    ASSERT_TRUE(store);
    store_ = store;
  }

  void TearDown() override {
    if (store_) store_.Close();
    server_.reset();
    own_db_.reset();
    if (!own_dir_.empty()) fs::remove_all(own_dir_);
  }

  // The app's store as the app opened it.
  db::DB Store() {
    db::OpenOptions o;
    if (GetParam() == db::Dialect::kPostgres) {
      o = {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg_dsn_, "taxes")};
    } else {
      o = {.dialect = db::Dialect::kSQLite,
           .dsn = (server_->Dir() / "appdata" / "brimel_taxes" / "taxes.db").string()};
    }
    auto h = db::Open(o);
    EXPECT_TRUE(h.ok()) << h.error().Text();
    return h.ok() ? *h : db::DB();
  }

  json Post(const std::string& route, const json& body) {
    return Body(admin_->Send("POST", "/api/taxes" + route, body.dump()));
  }

  // A signed POST as a program holding `key` sends it.
  // `later` moves the timestamp on: the gateway refuses a signed request
  // seen before, as a program's retry carries a new time.
  json Signed(const externalapi::APIKey& key, const std::string& path, const std::string& body, int later = 0) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        later);
    const std::string sig = global::SignHMAC(key.Secret, ts, "POST", path, body);
    const RawResponse res =
        RawClient(server_->Port())
            .Send("POST", path, body, "application/json",
                  "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
    if (res.status == 0) return nullptr;
    return json::parse(res.body, nullptr, false);
  }

  // Installs a built report plugin through the app's plugin routes.
  void Install(const std::string& built) {
    const fs::path picker = server_->Dir() / "picker";
    fs::create_directories(picker);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + built + ".wasm", picker / (built + ".wasm"),
                  fs::copy_options::overwrite_existing);
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, picker.string()));
    json prepared = Post("/plugins/install", {{"path", "/" + built + ".wasm"}});
    ASSERT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post("/plugins/install/confirm", prepared["data"]["newPlugin"]);
    ASSERT_EQ(confirmed["result"], true) << confirmed;
  }

  // Generates `year` with `plugin` and waits for the run's end.
  taxes::types::ReportRun Generate(const std::string& plugin, int year) {
    json started = Post("/reports/generate", {{"pluginId", plugin}, {"taxYear", year}});
    EXPECT_EQ(started["result"], true) << started;
    const std::uint64_t id = started["data"]["id"];
    taxes::types::ReportRun run;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto got = store_.First<taxes::types::ReportRun>("id = ?", {id});
      if (!got.ok() || (got->Status != "done" && got->Status != "error")) return false;
      run = *got;
      return true;
    }));
    return run;
  }

  taxes::types::Trade Trade(std::uint64_t user, std::string account, int year = 2024) {
    taxes::types::Trade t;
    t.UserID = user;
    t.Account = std::move(account);
    t.Asset = "BTC";
    t.Ts = global::Time::Date(year, 6, 1, 0, 0, 0, 0, global::Location::UTC());
    return t;
  }
  void AddTransfer(std::uint64_t user, std::string src, std::string dst, int year = 2024, std::string plugin = "") {
    taxes::types::Transfer t;
    t.UserID = user;
    t.Source = std::move(src);
    t.Destination = std::move(dst);
    t.Asset = "BTC";
    t.Plugin = std::move(plugin);
    t.Ts = global::Time::Date(year, 6, 1, 0, 0, 0, 0, global::Location::UTC());
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  }

  // A connection of `user` to the built-in service "venue".
  std::uint64_t AddConnection(std::uint64_t user, const std::string& label = "venue") {
    datasrc::core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = "venue",
                                .Category = "cex"};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  // The card of the `nth` job titled `title` (in start order) once it
  // left "running".
  bgjobs::Job Finished(const std::string& title, std::size_t nth) {
    bgjobs::Job out;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto jobs = db::MainDB().Find<bgjobs::Job>("title = ? AND status != ?", {title, "running"},
                                                 {.order = "started_at ASC, id ASC"});
      if (!jobs.ok() || jobs->size() < nth) return false;
      out = (*jobs)[nth - 1];
      return true;
    }));
    return out;
  }

  // Stops the server and starts it again on the same files and database.
  void Restart() {
    if (store_) store_.Close();
    server_.reset();
    server_.emplace(options_);
    if (!server_->WaitReady()) {
      auto err = server_->Finished(std::chrono::seconds(5));
      FAIL() << "the server did not start again: " << (err ? err->Text() : std::string("still running"));
    }
    store_ = Store();
  }

  testsupport::ServerOptions options_;
  std::optional<testsupport::RunningServer> server_;
  std::optional<RawClient> admin_;
  std::optional<testsupport::OwnPgDatabase> own_db_;
  std::string pg_dsn_;
  fs::path own_dir_;
  std::uint64_t uid_ = 0;
  db::DB store_;
};

}  // namespace taxestest
