#include "support/served_edition.hpp"

#include <unistd.h>

#include <atomic>

#include "db/store.hpp"
#include "support/pg_server.hpp"
#include "testedition/testedition.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using nlohmann::json;

ServerOptions ServedEditionTest::Options() const {
  server::Program program = testedition::MakeProgram();
  if (change_program_) program = change_program_(std::move(program));
  ServerOptions o{.hooks = {.program = std::move(program)}, .dialect = GetParam(), .dir = dir_};
  if (register_routes_) o.hooks.register_routes = register_routes_;
  o.configure = [dsn = own_db_ ? own_db_->DSN() : std::string(), extra = configure_](cmd::Context& c) {
    if (!dsn.empty()) {
      c.serve.db_type = "postgres";
      c.serve.db_dsn = dsn;
    }
    if (extra) extra(c);
  };
  return o;
}

void ServedEditionTest::StartEdition(const std::string& name, std::function<void(cmd::Context&)> configure) {
  PrepareEdition(name);
  if (IsSkipped() || HasFatalFailure()) return;
  LaunchEdition(std::move(configure));
}

void ServedEditionTest::PrepareEdition(const std::string& name) {
  static std::atomic<int> dirs{0};
  dir_ = fs::temp_directory_path() / (name + "-served-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  if (GetParam() == db::Dialect::kPostgres) {
    if (!PgServer::Get().Available()) GTEST_SKIP() << PgServer::Get().Reason();
    own_db_.emplace(name);
    ASSERT_TRUE(own_db_->ok()) << own_db_->Why();
  }
}

void ServedEditionTest::LaunchEdition(std::function<void(cmd::Context&)> configure) {
  configure_ = std::move(configure);
  server_.emplace(Options());
  if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
  ASSERT_TRUE(server_->WaitReady()) << "the test edition did not start";
}

void ServedEditionTest::RestartEdition() {
  server_.reset();
  server_.emplace(Options());
  ASSERT_TRUE(server_->WaitReady()) << "the test edition did not start again";
}

void ServedEditionTest::TearDown() {
  clients_.clear();
  server_.reset();
  own_db_.reset();
  if (!dir_.empty()) fs::remove_all(dir_);
}

RawClient& ServedEditionTest::SignUp(const std::string& email, const std::string& username,
                                     const std::string& password) {
  RawClient& c = clients_.emplace_back(server_->Port());
  c.SignUpAndIn(email, username, password);
  return c;
}

RawClient& ServedEditionTest::SignIn(const std::string& email, const std::string& password) {
  RawClient& c = clients_.emplace_back(server_->Port());
  c.RefreshCrumb();
  const json in = Call(c, "POST", "/signin/email", {{"email", email}, {"password", password}});
  EXPECT_EQ(in.is_object() ? in.value("result", false) : false, true) << email << ": " << in;
  c.RefreshCrumb();
  return c;
}

void ServedEditionTest::GrantApps(RawClient& admin, const std::string& email, const std::vector<std::string>& app_ids) {
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {email});
  ASSERT_TRUE(role.ok() && role->size() == 1) << email;
  const json set = Call(admin, "POST", "/api/roles/apps/set", {{"roleId", role->rows[0][0].Int()}, {"appIds", app_ids}});
  ASSERT_EQ(set["result"], true) << set;
}

void ServedEditionTest::EnableApp(RawClient& who, const std::string& app_id) {
  const json on = Call(who, "POST", "/api/apps/enable", {{"appId", app_id}});
  ASSERT_EQ(on["result"], true) << app_id << ": " << on;
}

json ServedEditionTest::Call(RawClient& who, const std::string& method, const std::string& path, const json& body) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  return json::parse(r.body, nullptr, false);
}

std::uint64_t ServedEditionTest::UserID(const std::string& email) {
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
  if (!rows.ok() || rows->size() != 1) return 0;
  return static_cast<std::uint64_t>(rows->rows[0][0].Int());
}

std::int64_t ServedEditionTest::Count(const std::string& sql, const db::Args& args) {
  auto rows = db::MainDB().Query(sql, args);
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_TRUE(!rows.ok() || (rows->size() == 1 && rows->rows[0].size() == 1)) << sql;
  return rows.ok() && rows->size() == 1 ? rows->rows[0][0].Int() : -1;
}

}  // namespace testsupport
