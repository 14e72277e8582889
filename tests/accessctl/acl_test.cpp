#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "accessctl/access.hpp"
#include "accessctl/access_fixture.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace accesstest {
namespace {

using nlohmann::json;
using Row = std::tuple<std::string, std::string, std::uint64_t>;  // method, path, role

std::vector<Row> StoredRules() {
  auto rows = db::MainDB().Find<accessctl::AclRule>();
  EXPECT_TRUE(rows.ok());
  std::vector<Row> out;
  if (rows.ok()) {
    for (const auto& r : *rows) out.emplace_back(r.Method, r.Path, r.RoleID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Store(const std::string& method, const std::string& path, std::uint64_t role) {
  accessctl::AclRule r{.Method = method, .Path = path, .RoleID = role};
  ASSERT_FALSE(db::MainDB().Insert(r));
}

using AclTest = AccessDBTest;

TEST_P(AclTest, RebuildKeepsRulesOfRegisteredApiRoutesAndAddsEveryAllowAllRole) {
  // A second allow-all role that the rebuild must pick up from the table.
  accessctl::Role owners{.Name = "Owners", .AllowAll = true};
  ASSERT_FALSE(db::MainDB().Insert(owners));
  const std::uint64_t desk = 77;  // a role that only exists in rules

  Store("GET", "/api/journal/list", user_role_);
  Store("get", "/api/journal/list", desk);             // lower case: rewritten
  Store("GET", "/api/journal/list", desk);             // same key twice: kept once
  Store("POST", "/api/journal/list", user_role_);      // method not registered: dropped
  Store("GET", "/api/gone", user_role_);               // path not registered: dropped
  Store("GET", "/api/journal/list", admin_role_);      // allow-all: not doubled
  Store("DELETE", "/api/journal/:id", desk);           // stored before braces: rewritten

  std::vector<web::RouteInfo> routes = {
      {"GET", "/api/journal/list"},
      {"GET", "/public/info"},     // outside /api
      {"GET", "/api"},             // not under "/api/"
      {"DELETE", "/api/journal/:id"},
  };
  accessctl::UpdateAclFromRoutes(routes);

  std::vector<Row> want = {
      {"DELETE", "/api/journal/{id}", admin_role_}, {"DELETE", "/api/journal/{id}", owners.ID},
      {"DELETE", "/api/journal/{id}", desk},
      {"GET", "/api/journal/list", admin_role_},   {"GET", "/api/journal/list", user_role_},
      {"GET", "/api/journal/list", owners.ID},     {"GET", "/api/journal/list", desk},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(StoredRules(), want);

  // A second rebuild from the same routes changes nothing.
  accessctl::UpdateAclFromRoutes(routes);
  EXPECT_EQ(StoredRules(), want);
}

TEST(RulePath, ParametersInBraces) {
  struct Case {
    std::string route, want;
  } cases[] = {
      {"/api/user/profile-picture/:name", "/api/user/profile-picture/{name}"},
      {"/api/users/:id<int>/keys/:key", "/api/users/{id}/keys/{key}"},
      {"/api/files/*path", "/api/files/{path}"},
      {"/api/files/*", "/api/files/*"},
      {"/api/journal/{id}", "/api/journal/{id}"},
      {"/api/plain/list/", "/api/plain/list/"},
      {"/api/odd:colon", "/api/odd:colon"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route);
    EXPECT_EQ(accessctl::RulePath(tc.route), tc.want);
  }
}

TEST_P(AclTest, RebuildFromAnAppUsesItsRegisteredRoutes) {
  web::App app({.io_threads = 1, .worker_threads = 1});
  auto api = app.Group("/api");
  api.Get("/user/appConfig", [](web::Ctx&) {});
  app.Get("/echo", [](web::Ctx&) {});
  accessctl::UpdateAcl(app);
  EXPECT_EQ(StoredRules(), (std::vector<Row>{{"GET", "/api/user/appConfig", admin_role_}}));
}

TEST_P(AclTest, GetAclsAnswersEveryRowForAllowAllRolesAndOwnRowsOtherwise) {
  Store("GET", "/api/a", user_role_);
  Store("GET", "/api/a", admin_role_);
  Store("POST", "/api/b", admin_role_);
  auto admin = accessctl::GetAcls(admin_role_);
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(*admin, (std::vector<std::string>{"/api/a", "/api/a", "/api/b"}));
  EXPECT_EQ(*accessctl::GetAcls(user_role_), std::vector<std::string>{"/api/a"});
  EXPECT_TRUE(accessctl::GetAcls(9999)->empty());
}

TEST_P(AclTest, GetAclsIsReadOncePerRoleAndFollowsEveryRebuildAndRoleChange) {
  const std::vector<web::RouteInfo> routes = {{.method = "GET", .path = "/api/a"}, {.method = "POST", .path = "/api/b"}};
  accessctl::UpdateAclFromRoutes(routes);
  auto counters = std::make_shared<db::OpCounters>();
  db::MainDB().AddCounters(counters);
  const std::vector<std::string> all = {"/api/a", "/api/b"};
  ASSERT_EQ(*accessctl::GetAcls(admin_role_), all);
  ASSERT_TRUE(accessctl::GetAcls(user_role_)->empty());
  const std::int64_t reads = counters->reads;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(*accessctl::GetAcls(admin_role_), all);
    EXPECT_TRUE(accessctl::GetAcls(user_role_)->empty());
  }
  EXPECT_EQ(counters->reads, reads);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want_user;
  };
  const std::vector<Case> cases = {
      {"a rule granted, then a rebuild",
       [&] {
         Store("GET", "/api/a", user_role_);
         accessctl::UpdateAclFromRoutes(routes);
       },
       {"/api/a"}},
      {"the role made allow-all", [&] { ASSERT_TRUE(accessctl::Update({.ID = user_role_, .Name = "User", .AllowAll = true}).ok()); },
       {"/api/a", "/api/a", "/api/b"}},
      {"roles changed elsewhere and refreshed",
       [&] {
         ASSERT_TRUE(db::MainDB().Exec("UPDATE roles SET allow_all = ? WHERE id = ?", {false, user_role_}).ok());
         accessctl::RefreshRoleCache();
       },
       {"/api/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(accessctl::GetAcls(user_role_).ok());  // cached before the change
    c.change();
    auto got = accessctl::GetAcls(user_role_);
    ASSERT_TRUE(got.ok());
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, c.want_user);
  }
}

class AclRoutesTest : public AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    api_ = std::make_unique<web::RouteGroup>(app_.Group("/api"));
    api_->Get("/journal/list", [](web::Ctx&) {});
    accessctl::RegisterAclRoutes(app_, *api_);
    client_ = std::make_unique<web::TestClient>(app_);
    accessctl::UpdateAcl(app_);
  }

  json Rule(const std::string& method, const std::string& path, bool grant) {
    json body = {{"roleId", user_role_}, {"method", method}, {"path", path}, {"grant", grant}};
    auto res = client_->Post("/api/acl/rule/update", body.dump());
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body, nullptr, false);
  }

  std::size_t UserRules() { return accessctl::GetAclsByRole(user_role_)->size(); }

  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  std::unique_ptr<web::RouteGroup> api_;
  std::unique_ptr<web::TestClient> client_;
};

TEST_P(AclRoutesTest, GrantAndRevokeEditRulesOfRegisteredRoutesOnly) {
  const json ok = json::parse(R"({"result":true,"data":null,"code":0})");
  ASSERT_TRUE(accessctl::GetAcls(user_role_)->empty());
  EXPECT_EQ(Rule("GET", "/api/journal/list", true), ok);
  EXPECT_EQ(Rule("GET", "/api/journal/list", true), ok);
  EXPECT_EQ(UserRules(), 1u);
  // What a signed-in user's profile lists follows at once.
  EXPECT_EQ(*accessctl::GetAcls(user_role_), std::vector<std::string>{"/api/journal/list"});

  // A rule for a route nobody registered does not survive the rebuild.
  EXPECT_EQ(Rule("GET", "/api/nowhere", true), ok);
  EXPECT_EQ(UserRules(), 1u);

  // Revoking compares the method exactly.
  EXPECT_EQ(Rule("get", "/api/journal/list", false), ok);
  EXPECT_EQ(UserRules(), 1u);
  EXPECT_EQ(Rule("GET", "/api/journal/list", false), ok);
  EXPECT_EQ(UserRules(), 0u);
  EXPECT_TRUE(accessctl::GetAcls(user_role_)->empty());
}

TEST_P(AclRoutesTest, ListAnswersEveryRuleRow) {
  Rule("GET", "/api/journal/list", true);
  auto res = client_->Get("/api/acl/list");
  ASSERT_EQ(res.status, 200);
  auto body = json::parse(res.body);
  EXPECT_EQ(body["result"], true);
  // Every registered /api route (three) for Admin, plus the granted one.
  ASSERT_EQ(body["data"].size(), 4u);
  EXPECT_TRUE(body["data"][0].contains("roleId"));
  EXPECT_TRUE(body["data"][0].contains("method"));
}

TEST_P(AclRoutesTest, RuleMethodAndPathAreBounded) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    const char* failed_field;  // null: accepted
  };
  const Case cases[] = {
      {"method of 16 characters", std::string(16, 'M'), "/api/journal/list", nullptr},
      {"method of 17 characters", std::string(17, 'M'), "/api/journal/list", "Method"},
      {"path of 512 characters", "GET", "/api/" + std::string(507, 'p'), nullptr},
      {"path of 513 characters", "GET", "/api/" + std::string(508, 'p'), "Path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Rule(tc.method, tc.path, true);
    if (tc.failed_field == nullptr) {
      EXPECT_EQ(res, json::parse(R"({"result":true,"data":null,"code":0})"));
    } else {
      const json failures = json::array({json{{"field", tc.failed_field}, {"tag", "max"}}});
      EXPECT_EQ(res, (json{{"result", false}, {"data", failures}, {"code", 1009}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AclTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, AclRoutesTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
}  // namespace accesstest
