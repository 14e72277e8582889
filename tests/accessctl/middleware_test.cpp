#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accessctl/access.hpp"
#include "accessctl/access_fixture.hpp"
#include "accessctl/signed_in.hpp"
#include "support/admin_prefixes.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace accesstest {
namespace {

constexpr const char* kDisabled = R"({"result":false,"data":"Your account has been disabled.","code":1029})";

// The /api group as the server builds it: session middleware on the root,
// then the access middleware on /api. Every route answers the role it saw.
class MiddlewareTest : public AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sessions_ = std::make_unique<SignedIn>(app_);
    app_.Get("/outside", [](web::Ctx& c) { c.SendString(std::to_string(accessctl::CurrentRoleID(c))); });
    auto api = app_.Group("/api");
    api.Use(accessctl::AclMiddleware());
    // Only named routes: a catch-all would make unrouted admin paths look
    // guarded by the route instead of by the group.
    auto role = [](web::Ctx& c) { c.SendString(std::to_string(accessctl::CurrentRoleID(c))); };
    for (const char* path : {"/user/appConfig", "/user/signout", "/journal/list", "/roles/list", "/roles/apps",
                             "/acl/list", "/user/admin/list", "/online_services/link", "/rol"}) {
      api.Get(path, role);
    }
    for (auto prefix : testsupport::kAdminPathPrefixes) {
      if (prefix != "/api/roles" && prefix != "/api/acl" && prefix != "/api/user/admin" &&
          prefix != "/api/online_services") {
        api.Get(std::string(prefix.substr(4)) + "/x", role);
      }
    }
    api.Get("/roles/x", role);
    api.Get("/acl/x", role);
    api.Get("/user/admin/x", role);
    api.Get("/online_services/x", role);
    client_ = std::make_unique<web::TestClient>(app_);
  }

  void TearDown() override {
    client_.reset();
    sessions_.reset();
    AccessDBTest::TearDown();
  }

  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  std::unique_ptr<SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
};

TEST_P(MiddlewareTest, MissingInactiveOrDeletedUsersGet401WithCode1029) {
  // No session user at all.
  auto anon = client_->Get("/api/user/appConfig");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, kDisabled);

  auto disabled = AddUser("ann", user_role_, /*active=*/false);
  SignedIn::SignIn(*client_, disabled, user_role_);
  for (const char* path : {"/api/user/appConfig", "/api/user/signout", "/api/roles/list"}) {
    SCOPED_TRACE(path);
    auto res = client_->Get(path);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, kDisabled);
  }

  // A deleted user whose session still lives.
  auto gone = AddUser("bob", user_role_);
  SignedIn::SignIn(*client_, gone, user_role_);
  EXPECT_EQ(client_->Get("/api/user/appConfig").status, 200);
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM users WHERE id = ?", {gone}).ok());
  accessctl::ForgetUserStanding(gone);  // as the user package does after a delete
  auto res = client_->Get("/api/user/appConfig");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kDisabled);
}

TEST_P(MiddlewareTest, AdminPrefixesAnswerABare403ToRolesWithoutAllowAll) {
  auto ann = AddUser("ann", user_role_);
  SignedIn::SignIn(*client_, ann, user_role_);
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/api/roles/list", 403},
      {"/api/roles/apps", 403},
      {"/api/rolesX", 403},            // a plain prefix, whatever follows
      {"/api/acl/list", 403},
      {"/api/system/never/registered", 403},
      {"/api/online_services/link", 403},
      {"/api/user/admin/list", 403},
      {"/api/user/appConfig", 200},    // "/api/user/admin" is the listed prefix
      {"/api/journal/list", 200},
      {"/api/rol", 200},
      // Unrouted paths elsewhere under /api pass the guard and find nothing.
      {"/api/journal/none", 404},
      {"/api/user/adminless", 403},    // still a plain prefix of "/api/user/admin"
      {"/api/user/nothing", 404},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = client_->Get(tc.path);
    EXPECT_EQ(res.status, tc.want);
    if (tc.want == 403) {
      EXPECT_EQ(res.body, "");
    } else if (tc.want == 404) {
      EXPECT_EQ(res.body, "Not Found");
    } else {
      EXPECT_EQ(res.body, std::to_string(user_role_));
    }
  }
}

TEST_P(MiddlewareTest, UnroutedPathsUnderEveryAdminPrefixGetABare403) {
  auto ann = AddUser("ann", user_role_);
  SignedIn::SignIn(*client_, ann, user_role_);
  for (auto prefix : testsupport::kAdminPathPrefixes) {
    for (const std::string suffix : {"", "/", "X", "/never/registered", "/x/../y"}) {
      const std::string target = std::string(prefix) + suffix;
      SCOPED_TRACE(target);
      auto res = client_->Get(target);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
    }
  }
  // An administrator reaches the same unrouted paths and finds nothing.
  auto root = AddUser("root", admin_role_);
  SignedIn::SignIn(*client_, root, admin_role_);
  EXPECT_EQ(client_->Get("/api/system/never/registered").status, 404);
}

TEST_P(MiddlewareTest, AllowAllRolesPassEveryPrefix) {
  auto root = AddUser("root", admin_role_);
  SignedIn::SignIn(*client_, root, admin_role_);
  for (auto prefix : testsupport::kAdminPathPrefixes) {
    SCOPED_TRACE(prefix);
    auto res = client_->Get(std::string(prefix) + "/x");
    EXPECT_EQ(res.status, 200);
  }
}

TEST_P(MiddlewareTest, TheStoredRoleWinsOverTheSessionsRole) {
  // Signed in as admin, demoted since: the next request already sees it.
  auto ann = AddUser("ann", admin_role_);
  SignedIn::SignIn(*client_, ann, admin_role_);
  EXPECT_EQ(client_->Get("/api/roles/list").status, 200);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET role_id = ? WHERE id = ?", {user_role_, ann}).ok());
  accessctl::ForgetUserStanding(ann);  // as the user package does after a role change
  auto res = client_->Get("/api/roles/list");
  EXPECT_EQ(res.status, 403);
  auto other = client_->Get("/api/journal/list");
  EXPECT_EQ(other.body, std::to_string(user_role_));
  // Outside /api the session's role answers.
  EXPECT_EQ(client_->Get("/outside").body, std::to_string(admin_role_));
}

TEST_P(MiddlewareTest, TheUsersRowIsReadOncePerUserUntilAChangeIsAnnounced) {
  auto counters = std::make_shared<db::OpCounters>();
  db::MainDB().AddCounters(counters);
  auto ann = AddUser("ann", user_role_);
  SignedIn::SignIn(*client_, ann, user_role_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client_->Get("/api/journal/list").body, std::to_string(user_role_));
  EXPECT_EQ(counters->reads, 1);

  // Changed behind the cache's back: not seen until announced.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET active = ? WHERE id = ?", {false, ann}).ok());
  EXPECT_EQ(client_->Get("/api/journal/list").status, 200);
  accessctl::ForgetUserStanding(ann);
  auto res = client_->Get("/api/journal/list");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kDisabled);
  // A disabled user's standing is kept too: refusing costs no read either.
  const std::int64_t reads = counters->reads;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client_->Get("/api/journal/list").status, 401);
  EXPECT_EQ(counters->reads, reads);

  // Users that do not exist are never kept: one made later is seen at once.
  SignedIn::SignIn(*client_, 4242, user_role_);
  EXPECT_EQ(client_->Get("/api/journal/list").status, 401);
  ASSERT_TRUE(db::MainDB()
                  .Exec("INSERT INTO users (id, role_id, email, username, active) VALUES (?, ?, ?, ?, ?)",
                        {4242, user_role_, "late@example.org", "late", true})
                  .ok());
  EXPECT_EQ(client_->Get("/api/journal/list").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, MiddlewareTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
}  // namespace accesstest
