#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accessctl/access.hpp"
#include "accessctl/access_fixture.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace accesstest {
namespace {

using nlohmann::json;

// Role and role-app routes on a bare /api group (the access middleware is
// tested on its own).
class RoleRoutesTest : public AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    api_ = std::make_unique<web::RouteGroup>(app_.Group("/api"));
    accessctl::RegisterRoleRoutes(*api_);
    accessctl::RegisterRoleAppRoutes(*api_);
    client_ = std::make_unique<web::TestClient>(app_);
  }

  json Post(const std::string& path, const json& body) {
    auto res = client_->Post(path, body.dump());
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return json::parse(res.body, nullptr, false);
  }
  json Get(const std::string& path) {
    auto res = client_->Get(path);
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return json::parse(res.body, nullptr, false);
  }

  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  std::unique_ptr<web::RouteGroup> api_;
  std::unique_ptr<web::TestClient> client_;
};

TEST_P(AccessDBTest, FreshDatabaseGetsAdminAndUserOnceAcrossRestarts) {
  accessctl::Init();  // a second start must not add roles
  auto roles = accessctl::GetRoles();
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[0].Name, "Admin");
  EXPECT_TRUE((*roles)[0].AllowAll);
  EXPECT_EQ((*roles)[1].Name, "User");
  EXPECT_FALSE((*roles)[1].AllowAll);

  EXPECT_TRUE(accessctl::IsAllowAll(admin_role_));
  EXPECT_TRUE(accessctl::CheckAclAccess(admin_role_));
  EXPECT_FALSE(accessctl::IsAllowAll(user_role_));
  EXPECT_FALSE(accessctl::IsAllowAll(0));
  EXPECT_FALSE(accessctl::IsAllowAll(9999));
}

TEST_P(AccessDBTest, RenamedAdminGetsANewAllowAllAdminBesideIt) {
  auto admin = accessctl::GetRoleByID(admin_role_);
  ASSERT_TRUE(admin);
  admin->Name = "Owners";
  ASSERT_TRUE(accessctl::Update(*admin).ok());
  accessctl::Init();
  auto fresh = accessctl::GetAdminRole();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->ID, admin_role_);
  EXPECT_TRUE(accessctl::IsAllowAll(fresh->ID));
  EXPECT_TRUE(accessctl::IsAllowAll(admin_role_));  // the renamed one keeps allow-all
}

TEST_P(AccessDBTest, UserIsAllowAllFollowsTheUsersRoleNotTheActiveFlag) {
  auto admin = AddUser("root", admin_role_, /*active=*/false);
  auto plain = AddUser("ann", user_role_);
  EXPECT_TRUE(accessctl::UserIsAllowAll(admin));
  EXPECT_FALSE(accessctl::UserIsAllowAll(plain));
  EXPECT_FALSE(accessctl::UserIsAllowAll(424242));
}

TEST_P(AccessDBTest, RoleLookupsMatchCaseAsDocumented) {
  EXPECT_TRUE(accessctl::OneByName("aDmIn"));
  EXPECT_FALSE(accessctl::GetRoleByName("admin"));
  EXPECT_TRUE(accessctl::GetRoleByName("Admin"));
  EXPECT_FALSE(accessctl::GetRoleByID(9999));
  // A name with quotes stays a bound value.
  EXPECT_FALSE(accessctl::OneByName("x' OR '1'='1"));
}

TEST_P(RoleRoutesTest, CreateRefusesAnExistingNameInAnyCaseAndNeverMakesAllowAll) {
  auto dup = Post("/api/roles/create", {{"name", "admin"}});
  EXPECT_EQ(dup, json::parse(R"({"result":false,"data":"A role with the name \"admin\" already exists.","code":0})"));

  auto made = Post("/api/roles/create", {{"name", "Traders"}, {"allowAll", true}});
  ASSERT_EQ(made["result"], true);
  EXPECT_EQ(made["data"]["name"], "Traders");
  EXPECT_EQ(made["data"]["allowAll"], false);
  EXPECT_FALSE(accessctl::IsAllowAll(made["data"]["id"].get<std::uint64_t>()));

  auto missing = Post("/api/roles/create", json::object());
  EXPECT_EQ(missing["code"], 1009);
}

TEST_P(RoleRoutesTest, RenameChecksOtherRolesNamesWithoutCase) {
  auto made = Post("/api/roles/create", {{"name", "Traders"}});
  auto id = made["data"]["id"].get<std::uint64_t>();

  struct Case {
    const char* name;
    json body;
    json want;
  } cases[] = {
      {"other role's name in other case", {{"id", id}, {"name", "USER"}},
       json::parse(R"({"result":false,"data":"A role with the name \"USER\" already exists.","code":0})")},
      {"unknown id", {{"id", 9999}, {"name", "Nobody"}},
       json::parse(R"({"result":false,"data":"Role not found.","code":0})")},
      {"own name in other case", {{"id", id}, {"name", "TRADERS"}},
       json{{"result", true}, {"data", {{"id", id}, {"name", "TRADERS"}, {"allowAll", false}}}, {"code", 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Post("/api/roles/update", tc.body), tc.want);
  }
  EXPECT_EQ(accessctl::GetRoleByID(id)->Name, "TRADERS");
}

TEST_P(RoleRoutesTest, RenameKeepsAllowAll) {
  auto res = Post("/api/roles/update", {{"id", admin_role_}, {"name", "Root"}});
  EXPECT_EQ(res["data"]["allowAll"], true);
  EXPECT_TRUE(accessctl::IsAllowAll(admin_role_));
}

TEST_P(RoleRoutesTest, DeleteRefusesARoleInUseAndListsItsHolders) {
  auto id = Post("/api/roles/create", {{"name", "Desk"}})["data"]["id"].get<std::uint64_t>();
  AddUser("ann", id);
  AddUser("bob", id);
  AddUser("cid", user_role_);

  auto refused = Post("/api/roles/delete", {{"id", id}, {"name", "Desk"}});
  EXPECT_EQ(refused["result"], false);
  ASSERT_EQ(refused["data"].size(), 2u);
  EXPECT_EQ(refused["data"][0]["username"], "ann");
  EXPECT_EQ(refused["data"][1]["username"], "bob");
  EXPECT_TRUE(accessctl::GetRoleByID(id));

  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM users WHERE role_id = ?", {id}).ok());
  EXPECT_EQ(Post("/api/roles/delete", {{"id", id}}), json::parse(R"({"result":true,"data":[],"code":0})"));
  EXPECT_FALSE(accessctl::GetRoleByID(id));

  EXPECT_EQ(Post("/api/roles/delete", {{"id", 0}}), json::parse(R"({"result":false,"data":null,"code":0})"));
}

TEST_P(RoleRoutesTest, DeletingTheAdminRoleDropsItFromTheAllowAllSet) {
  ASSERT_TRUE(accessctl::IsAllowAll(admin_role_));
  EXPECT_EQ(Post("/api/roles/delete", {{"id", admin_role_}})["result"], true);
  EXPECT_FALSE(accessctl::IsAllowAll(admin_role_));
}

TEST_P(RoleRoutesTest, ReadRoutesAnswerRolesAndLookups) {
  auto list = Get("/api/roles/list");
  ASSERT_EQ(list["data"].size(), 2u);
  EXPECT_EQ(list, Get("/api/roles/get"));

  EXPECT_EQ(Post("/api/roles/getByName", {{"name", "User"}})["data"]["id"], user_role_);
  EXPECT_EQ(Post("/api/roles/getByName", {{"name", "user"}}),
            json::parse(R"({"result":false,"data":{"id":0,"name":"","allowAll":false},"code":0})"));
  EXPECT_EQ(Post("/api/roles/getById", {{"id", admin_role_}})["data"]["name"], "Admin");
  EXPECT_EQ(Post("/api/roles/getById", {{"id", 777}})["result"], false);
}

TEST_P(RoleRoutesTest, RoleAppGrantsReplaceAndFeedTheCache) {
  EXPECT_EQ(Get("/api/roles/apps"), json::parse(R"({"result":true,"data":{},"code":0})"));
  EXPECT_FALSE(accessctl::RoleHasApp(user_role_, "journal"));

  EXPECT_EQ(Post("/api/roles/apps/set", {{"roleId", user_role_}, {"appIds", {"journal", "charts"}}}),
            json::parse(R"({"result":true,"data":null,"code":0})"));
  EXPECT_TRUE(accessctl::RoleHasApp(user_role_, "journal"));
  EXPECT_TRUE(accessctl::RoleHasApp(user_role_, "charts"));
  EXPECT_FALSE(accessctl::RoleHasApp(user_role_, "taxes"));
  EXPECT_FALSE(accessctl::RoleHasApp(admin_role_, "journal"));  // allow-all is the guard's business

  auto apps = Get("/api/roles/apps");
  EXPECT_EQ(apps["data"][std::to_string(user_role_)], json({"charts", "journal"}));

  // Naming one app twice fails on the key and leaves the grants unchanged.
  auto dup = Post("/api/roles/apps/set", {{"roleId", user_role_}, {"appIds", {"taxes", "taxes"}}});
  EXPECT_EQ(dup, json::parse(R"({"result":false,"data":"Failed to save role apps.","code":1000})"));
  EXPECT_TRUE(accessctl::RoleHasApp(user_role_, "journal"));
  EXPECT_FALSE(accessctl::RoleHasApp(user_role_, "taxes"));

  // An empty list removes every grant.
  Post("/api/roles/apps/set", {{"roleId", user_role_}, {"appIds", json::array()}});
  EXPECT_FALSE(accessctl::RoleHasApp(user_role_, "journal"));
  EXPECT_EQ(Get("/api/roles/apps")["data"], json::object());
}

// `n` copies of `unit`.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_P(RoleRoutesTest, RoleNamesOverSixtyFourCharactersAreRefusedWithTheFailedField) {
  const auto id = Post("/api/roles/create", {{"name", "Desk"}})["data"]["id"].get<std::uint64_t>();
  const json too_long = json::parse(R"({"result":false,"data":[{"field":"Name","tag":"max"}],"code":1009})");
  struct Case {
    const char* name;
    const char* path;
    std::string role_name;
    bool accepted;
  };
  const Case cases[] = {
      {"create at the bound", "/api/roles/create", Repeat("a", 64), true},
      {"create one over", "/api/roles/create", Repeat("b", 65), false},
      // Characters, not bytes: 64 two-byte characters are 128 bytes.
      {"create 64 two-byte characters", "/api/roles/create", Repeat("\u00e9", 64), true},
      {"create 65 two-byte characters", "/api/roles/create", Repeat("\u00fc", 65), false},
      {"create far over", "/api/roles/create", Repeat("x", 100'000), false},
      {"rename at the bound", "/api/roles/update", Repeat("c", 64), true},
      {"rename one over", "/api/roles/update", Repeat("d", 65), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json body = {{"name", tc.role_name}};
    if (std::string_view(tc.path) == "/api/roles/update") body["id"] = id;
    auto res = Post(tc.path, body);
    if (tc.accepted) {
      EXPECT_EQ(res["result"], true) << res.dump();
      EXPECT_EQ(res["data"]["name"], tc.role_name);
      EXPECT_TRUE(accessctl::GetRoleByName(tc.role_name));
    } else {
      EXPECT_EQ(res, too_long);
      EXPECT_FALSE(accessctl::GetRoleByName(tc.role_name));
    }
  }
  // The refused rename left the name of the accepted one.
  EXPECT_EQ(accessctl::GetRoleByID(id)->Name, Repeat("c", 64));
  EXPECT_EQ(accessctl::GetRoles()->size(), 5u);  // Admin, User, Desk and two made at the bound
}

TEST_P(RoleRoutesTest, UpdateStoresNoOverLongNameWhileOlderLongNamesCanStillBeFoundAndDeleted) {
  auto refused = accessctl::Update(accessctl::Role{.Name = Repeat("x", 65)});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("failed on the 'max' tag"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(accessctl::GetRoleByName(Repeat("x", 65)));
  auto renamed = accessctl::GetRoleByID(user_role_);
  renamed->Name = Repeat("y", 65);
  EXPECT_FALSE(accessctl::Update(*renamed).ok());
  EXPECT_EQ(accessctl::GetRoleByID(user_role_)->Name, "User");

  // A role stored before names were bounded.
  accessctl::Role legacy{.Name = Repeat("L", 300)};
  ASSERT_FALSE(db::MainDB().Insert(legacy));
  EXPECT_EQ(Post("/api/roles/getByName", {{"name", legacy.Name}})["data"]["id"], legacy.ID);
  EXPECT_EQ(Post("/api/roles/getById", {{"id", legacy.ID}, {"name", legacy.Name}})["data"]["name"], legacy.Name);
  EXPECT_EQ(Post("/api/roles/delete", {{"id", legacy.ID}, {"name", legacy.Name}, {"allowAll", false}}),
            json::parse(R"({"result":true,"data":[],"code":0})"));
  EXPECT_FALSE(accessctl::GetRoleByID(legacy.ID));
}

TEST_P(RoleRoutesTest, RoleAppListsAreBoundedInLengthAndIDSize) {
  auto apps = [](std::size_t n) {
    json out = json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back("app-" + std::to_string(i));
    return out;
  };
  struct Case {
    const char* name;
    json app_ids;
    std::string failed_field;  // empty: accepted
  };
  const Case cases[] = {
      {"256 apps", apps(256), ""},
      {"257 apps", apps(257), "AppIDs"},
      {"an ID of 256 characters", {"journal", std::string(256, 'z')}, ""},
      {"an ID of 257 characters", {"journal", std::string(257, 'y')}, "AppIDs[1]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Post("/api/roles/apps/set", {{"roleId", user_role_}, {"appIds", tc.app_ids}});
    if (tc.failed_field.empty()) {
      EXPECT_EQ(res, json::parse(R"({"result":true,"data":null,"code":0})"));
      EXPECT_TRUE(accessctl::RoleHasApp(user_role_, tc.app_ids.back().get<std::string>()));
    } else {
      const json failures = json::array({json{{"field", tc.failed_field}, {"tag", "max"}}});
      EXPECT_EQ(res, (json{{"result", false}, {"data", failures}, {"code", 1009}}));
      EXPECT_FALSE(accessctl::RoleHasApp(user_role_, tc.app_ids.back().get<std::string>()));
    }
  }
}

TEST_P(AccessDBTest, RoleAppCacheReloadsFromTheTable) {
  accessctl::RoleApp row{.RoleID = user_role_, .AppID = "pipes"};
  ASSERT_FALSE(db::MainDB().Insert(row));
  EXPECT_FALSE(accessctl::RoleHasApp(user_role_, "pipes"));  // only after a reload
  accessctl::RefreshRoleAppCache();
  EXPECT_TRUE(accessctl::RoleHasApp(user_role_, "pipes"));
}

TEST_P(AccessDBTest, FailedCacheReloadsKeepThePreviousCaches) {
  ASSERT_FALSE(accessctl::SetRoleApps(user_role_, {"journal"}));
  ASSERT_TRUE(db::MainDB().Exec("DROP TABLE role_apps").ok());
  ASSERT_TRUE(db::MainDB().Exec("DROP TABLE roles").ok());
  accessctl::RefreshRoleCache();
  accessctl::RefreshRoleAppCache();
  EXPECT_TRUE(accessctl::IsAllowAll(admin_role_));
  EXPECT_TRUE(accessctl::RoleHasApp(user_role_, "journal"));
}

INSTANTIATE_TEST_SUITE_P(Engines, AccessDBTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, RoleRoutesTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
}  // namespace accesstest
