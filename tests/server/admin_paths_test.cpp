// Administrative routes against the running server, reached the way a
// hostile client would try: every spelling of an admin path that a client
// can put on the wire. The guard and the router read the same normalised
// path, so no spelling gets a non-administrator past the guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "global/json.hpp"
#include "support/admin_prefixes.hpp"
#include "support/path_spellings.hpp"
#include "support/running_server.hpp"
#include "web/app.hpp"

namespace testsupport {
namespace {

// Under each admin prefix a probe route that says it was reached; the real
// administrative routes (user list, role list) are checked beside them.
server::RunHooks ProbeRoutes() {
  return {.register_routes = [](web::App&, web::RouteGroup& api) {
    for (auto prefix : testsupport::kAdminPathPrefixes) {
      api.Get(std::string(prefix.substr(4)) + "/probe", [](web::Ctx& c) { c.SendString("reached"); });
    }
    api.Get("/open/probe", [](web::Ctx& c) { c.SendString("reached"); });
  }};
}

class AdminPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RunningServer>(ProbeRoutes());
    ASSERT_TRUE(server_->WaitReady()) << "the server did not start";
    admin_ = std::make_unique<RawClient>(server_->Port());
    admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
    user_ = std::make_unique<RawClient>(server_->Port());
    user_->SignUpAndIn("ann@example.org", "annsmith", "Secret-456");
  }

  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<RawClient> admin_, user_;
};

// The web client's page, which every unknown page address outside the API
// gets.
bool IsIndexPage(const testsupport::RawResponse& res) {
  auto type = res.headers.find("content-type");
  return res.status == 200 && type != res.headers.end() && type->second.starts_with("text/html") &&
         res.body.find("<html") != std::string::npos;
}

TEST_F(AdminPaths, NoSpellingTakesANonAdministratorPastTheGuard) {
  std::vector<std::string> paths = {"/api/user/admin/list", "/api/roles/list", "/api/acl/list"};
  for (auto prefix : testsupport::kAdminPathPrefixes) paths.push_back(std::string(prefix) + "/probe");
  for (const auto& path : paths) {
    for (const auto& v : PathSpellings(path)) {
      SCOPED_TRACE(::testing::Message() << "target " << ::testing::PrintToString(v.target));
      auto as_user = user_->Send("GET", v.target);
      EXPECT_TRUE(as_user.status == 403 || as_user.status == 400 || as_user.status == 404 || as_user.status == 0 ||
                  IsIndexPage(as_user))
          << as_user.status;
      EXPECT_EQ(as_user.body.find("reached"), std::string::npos);
      EXPECT_EQ(as_user.body.find("@example.org"), std::string::npos) << "the user list leaked";
      if (v.same_route) {
        // The guard judged the route the administrator reaches with the
        // same spelling: a bare 403, not a miss.
        EXPECT_EQ(as_user.status, 403);
        EXPECT_EQ(as_user.body, "");
        auto as_admin = admin_->Send("GET", v.target);
        EXPECT_EQ(as_admin.status, 200) << as_admin.body;
      } else {
        // Another route or none: a page address outside /api/ gets the web
        // client's index page, never the administrator's data.
        auto as_admin = admin_->Send("GET", v.target);
        EXPECT_TRUE(as_admin.status != 200 || IsIndexPage(as_admin)) << as_admin.body;
      }
    }
  }
}

TEST_F(AdminPaths, PromotionThroughAnyPathSpellingIsRefused) {
  auto me = user_->Send("GET", "/api/user");
  ASSERT_EQ(me.status, 200) << me.body;
  auto doc = json::Parse(me.body);
  ASSERT_TRUE(doc.ok());
  const auto id = (*doc)["data"]["user"]["id"].get<std::uint64_t>();
  const std::string promote = R"({"id":)" + std::to_string(id) + R"(,"roleId":1})";
  for (const auto& v : PathSpellings("/api/user/admin/save")) {
    SCOPED_TRACE(::testing::PrintToString(v.target));
    auto res = user_->Send("POST", v.target, promote);
    EXPECT_NE(res.status / 100, 2) << res.body;
  }
  auto again = user_->Send("GET", "/api/user/admin/list");
  EXPECT_EQ(again.status, 403) << "still not an administrator";
}

TEST_F(AdminPaths, UnroutedPathsUnderAdminPrefixesGetABare403AndElsewhereA404) {
  for (auto prefix : testsupport::kAdminPathPrefixes) {
    for (const std::string suffix : {"", "/", "X", "/never/registered", "//x"}) {
      const std::string target = std::string(prefix) + suffix;
      SCOPED_TRACE(target);
      auto res = user_->Send("GET", target);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
    }
  }
  for (const std::string target : {"/api/never/registered", "/api/open/nothing", "/api/userX"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(user_->Send("GET", target).status, 404);
  }
  EXPECT_EQ(user_->Send("GET", "/api/open/probe").body, "reached");
  // Administrators pass the guard and find nothing either.
  EXPECT_EQ(admin_->Send("GET", "/api/system/never/registered").status, 404);
}

TEST(ServeRoutes, ADuplicateRouteStopsStartUpNamingIt) {
  RunningServer server({.register_routes = [](web::App&, web::RouteGroup& api) {
    api.Get("/user/crumb", [](web::Ctx& c) { c.SendString("second"); });
  }});
  auto err = server.Finished(std::chrono::seconds(30));
  ASSERT_TRUE(err.has_value()) << "start-up did not stop";
  ASSERT_TRUE(*err);
  EXPECT_NE(err->Text().find("GET /api/user/crumb"), std::string::npos) << err->Text();
}

}  // namespace
}  // namespace testsupport
