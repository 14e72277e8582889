#pragma once
// The test edition served in this process, per test, on the dialect the
// test is instantiated with: a directory of its own and, on PostgreSQL, a
// database of its own, both gone when the test ends. For the app suites that
// sign accounts up, switch their app on and call its routes. Linked through
// testsupport_edition.
//
//   class NotesServed : public testsupport::ServedEditionTest {
//    protected:
//     void SetUp() override {
//       StartEdition("notes");
//       if (IsSkipped() || HasFatalFailure()) return;
//       ann_ = &SignUp("ann@example.com", "annsmith");
//       ASSERT_NO_FATAL_FAILURE(EnableApp(*ann_, "brimel_notes"));
//     }
//     testsupport::RawClient* ann_ = nullptr;
//   };
//   INSTANTIATE_TEST_SUITE_P(Engines, NotesServed,
//                            ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres));

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/pg_database.hpp"
#include "support/running_server.hpp"

namespace testsupport {

class ServedEditionTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  /// Starts the test edition and waits until it answers. `name` names the
  /// directory and the PostgreSQL database. Without the PostgreSQL test
  /// server the test is skipped; a caller checks IsSkipped() and
  /// HasFatalFailure() before going on.
  void StartEdition(const std::string& name, std::function<void(cmd::Context&)> configure = {});
  /// The two halves of StartEdition, for a test that lays down files or
  /// rows before the program first starts (what an older program left):
  /// PrepareEdition makes the directory and, on PostgreSQL, the database
  /// (or skips the test); LaunchEdition then starts the program on them.
  void PrepareEdition(const std::string& name);
  void LaunchEdition(std::function<void(cmd::Context&)> configure = {});
  /// Stops the program and starts it again on the same files and database
  /// (the accounts' sessions stay valid).
  void RestartEdition();
  /// Drops the clients, stops the program, drops the database and removes
  /// the directory.
  void TearDown() override;

  /// A new client that signs an account up and in; it lives as long as the
  /// test. The first account of a test is its administrator.
  RawClient& SignUp(const std::string& email, const std::string& username,
                    const std::string& password = "Secret-pass-1");
  /// A new client that signs the account in again (after a restart, say);
  /// it lives as long as the test. A refused sign-in fails the test.
  RawClient& SignIn(const std::string& email, const std::string& password = "Secret-pass-1");
  /// `admin` grants the role of the account of `email` the apps.
  void GrantApps(RawClient& admin, const std::string& email, const std::vector<std::string>& app_ids);
  /// `who` switches the app on.
  void EnableApp(RawClient& who, const std::string& app_id);

  /// One call; the reply's body parsed (a discarded value when it is not
  /// JSON). A null body sends none.
  static nlohmann::json Call(RawClient& who, const std::string& method, const std::string& path,
                             const nlohmann::json& body = nullptr);
  /// The ID of the account of `email`; 0 when there is none.
  static std::uint64_t UserID(const std::string& email);
  /// The one number `sql` selects; -1 (and a failure) when it selects
  /// anything else.
  static std::int64_t Count(const std::string& sql, const db::Args& args);

  std::optional<RunningServer> server_;
  std::filesystem::path dir_;
  /// Set before StartEdition: changes the program the edition runs (adds a
  /// test app, for example).
  std::function<server::Program(server::Program)> change_program_;
  /// Set before StartEdition: mounts routes of the test beside the
  /// program's own.
  std::function<void(web::App&, web::RouteGroup&)> register_routes_;

  /// The DSN of the test's PostgreSQL database; empty on SQLite.
  std::string PgDSN() const { return own_db_ ? own_db_->DSN() : std::string(); }

 private:
  ServerOptions Options() const;

  std::function<void(cmd::Context&)> configure_;
  std::optional<OwnPgDatabase> own_db_;
  std::deque<RawClient> clients_;  // a deque keeps every handed-out reference valid
};

}  // namespace testsupport
