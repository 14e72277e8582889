#pragma once
// A fresh main database per test on each engine, with the access package
// initialised on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "accessctl/access.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "types/types.hpp"

namespace accesstest {

class AccessDBTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    auto err = db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                 : db::ExtendedDialector("sqlite", (dir_ / "test.db").string()));
    ASSERT_FALSE(err) << err.Text();
    accessctl::Init();
    auto admin = accessctl::GetAdminRole();
    auto user = accessctl::GetDefaultRole();
    ASSERT_TRUE(admin.ok() && user.ok());
    admin_role_ = admin->ID;
    user_role_ = user->ID;
  }

  void TearDown() override {
    roles_.Reset();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();

  /// Inserts a user row and returns its ID.
  std::uint64_t AddUser(const std::string& name, std::uint64_t role_id, bool active = true) {
    types::User u;
    u.Email = name + "@example.org";
    u.Username = name;
    u.RoleID = role_id;
    u.Active = active;
    auto err = db::MainDB().Insert(u);
    EXPECT_FALSE(err) << err.Text();
    return u.ID;
  }

  std::uint64_t admin_role_ = 0;
  std::uint64_t user_role_ = 0;
};

}  // namespace accesstest
