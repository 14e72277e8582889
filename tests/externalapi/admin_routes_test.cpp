#include <gtest/gtest.h>

#include "access/access.hpp"
#include "access/signed_in.hpp"
#include "extapi_fixture.hpp"
#include "global/readjson.hpp"

namespace extapitest {
namespace {

// The /api group as the server builds it (session on the root, access
// middleware on /api) with the admin routes, and an administrator and a
// plain user to sign in.
class AdminRoutesTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    accessctl::ResetForTest();
    accessctl::Init();
    sessions_ = std::make_unique<accesstest::SignedIn>(app_);
    auto api = app_.Group("/api");
    api.Use(accessctl::AclMiddleware());
    m_->RegisterAdminRoutes(api);
    ASSERT_FALSE(externalapi::Register()
                     .AppWithIDs("notes_app", "notes")
                     .GET("/list")
                     .Scope("notes.read")
                     .Version("v1")
                     .RateLimit(4, 8, "api_key")
                     .Handler([](web::Ctx& c) { global::ReplyOK(c); })
                     .Build());
    Mount();
    admin_ = AddUser("root", accessctl::GetAdminRole()->ID);
    user_ = AddUser("ann", accessctl::GetDefaultRole()->ID);
    client_ = std::make_unique<web::TestClient>(app_);
  }
  void TearDown() override {
    client_.reset();
    sessions_.reset();
    accessctl::ResetForTest();
    GatewayTest::TearDown();
  }

  std::uint64_t AddUser(const std::string& name, std::uint64_t role) {
    types::User u;
    u.Email = name + "@example.org";
    u.Username = name;
    u.RoleID = role;
    u.Active = true;
    EXPECT_FALSE(db::MainDB().Insert(u));
    return u.ID;
  }
  void SignIn(std::uint64_t uid) {
    auto u = db::MainDB().First<types::User>("id = ?", {uid});
    accesstest::SignedIn::SignIn(*client_, uid, u->RoleID);
  }
  json::Value Post(const std::string& path, const std::string& body) {
    return Body(client_->Post(path, body));
  }
  json::Value Get(const std::string& path) { return Body(client_->Get(path)); }

  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
  std::uint64_t admin_ = 0, user_ = 0;
};

const json::Value kOK = json::Value{{"result", true}, {"data", nullptr}, {"code", 0}};

TEST_P(AdminRoutesTest, OnlyAllowAllRolesGetIn) {
  SignIn(user_);
  EXPECT_EQ(client_->Get("/api/external_api/status").status, 403);
  EXPECT_EQ(client_->Post("/api/external_api/disable", "").status, 403);
  EXPECT_TRUE(m_->IsGlobalEnabled());
}

TEST_P(AdminRoutesTest, SwitchStatusAndEndpointList) {
  SignIn(admin_);
  EXPECT_EQ(Post("/api/external_api/disable", ""), kOK);
  EXPECT_FALSE(m_->IsGlobalEnabled());
  ExpectRefused(Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef"), 1009, "External API is currently disabled");
  EXPECT_EQ(Get("/api/external_api/status")["data"],
            (json::Value{{"enabled", false}, {"endpointCount", 4}, {"timestampWindow", 300}}));
  EXPECT_EQ(Post("/api/external_api/enable", ""), kOK);

  auto id = m_->GetEndpoint("notes:GET:/list")->GetDBRecord()->ID;
  EXPECT_EQ(Post("/api/external_api/endpoint/block", global::Sprintf(R"({"endpointId":%d})", id)), kOK);
  EXPECT_EQ(Post("/api/external_api/endpoint/block", R"({"endpointId":987654})"), kOK);  // nothing to block
  EXPECT_EQ(Post("/api/external_api/ratelimit/override",
                 global::Sprintf(R"({"endpointId":%d,"rps":1,"burst":2,"scope":"ip","defaultRps":4,)"
                                 R"("defaultBurst":8,"defaultScope":"api_key"})",
                                 id)),
            kOK);
  auto list = Get("/api/external_api/endpoints")["data"];
  std::vector<std::string> paths;
  for (const auto& e : list) paths.push_back(e["fullPath"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/extapi/meta/v1/endpoints", "/extapi/meta/v1/key",
                                             "/extapi/meta/v1/ping", "/extapi/notes/v1/list"}));
  const auto& notes = list[3];
  EXPECT_EQ(notes["blocked"], true);
  EXPECT_EQ(notes["id"], id);
  EXPECT_EQ(notes["rateLimit"], (json::Value{{"rps", 1}, {"burst", 2}, {"scope", "ip"}}));
  EXPECT_EQ(notes["defaultRateLimit"], (json::Value{{"rps", 4}, {"burst", 8}, {"scope", "api_key"}}));
  EXPECT_FALSE(notes.contains("wsConfig"));

  // The public list leaves the blocked endpoint out.
  auto pub = Body(Plain("/extapi/meta/v1/endpoints"))["data"];
  for (const auto& e : pub) EXPECT_NE(e["fullPath"], "/extapi/notes/v1/list");

  // Sending the declared values back removes the override.
  EXPECT_EQ(Post("/api/external_api/ratelimit/override",
                 global::Sprintf(R"({"endpointId":%d,"rps":4,"burst":8,"scope":"api_key","defaultRps":4,)"
                                 R"("defaultBurst":8,"defaultScope":"api_key"})",
                                 id)),
            kOK);
  EXPECT_TRUE(Get("/api/external_api/ratelimit/list")["data"].empty());
  EXPECT_EQ(Post("/api/external_api/ratelimit/remove", global::Sprintf(R"({"endpointId":%d})", id)),
            (json::Value{{"result", false}, {"data", "Failed to remove rate limit override"}, {"code", 1000}}));
}

TEST_P(AdminRoutesTest, IPBlockListRoutes) {
  SignIn(admin_);
  EXPECT_EQ(Post("/api/external_api/ip/block", R"({"pattern":"192.0.2.*","reason":"scan"})"), kOK);
  EXPECT_EQ(Post("/api/external_api/ip/block", R"({"pattern":"192.0.2.*"})"),
            (json::Value{{"result", false}, {"data", "Failed to add IP to blocklist"}, {"code", 1000}}));
  auto rows = Get("/api/external_api/ip/blocklist")["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["pattern"], "192.0.2.*");
  EXPECT_EQ(rows[0]["reason"], "scan");
  EXPECT_EQ(rows[0]["createdBy"], admin_);
  ExpectRefused(Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef", "192.0.2.9"), 1009, "Access denied");
  EXPECT_EQ(Post("/api/external_api/ip/unblock", R"({"pattern":"192.0.2.*"})"), kOK);
  EXPECT_EQ(Post("/api/external_api/ip/unblock", R"({"pattern":"never"})"), kOK);
  EXPECT_EQ(Body(Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef", "192.0.2.9"))["result"], true);
  // A body without the required pattern is refused by the decoder.
  EXPECT_EQ(Post("/api/external_api/ip/block", R"({"reason":"x"})")["code"], 1009);
}

TEST_P(AdminRoutesTest, WebSocketOverrideRoutes) {
  SignIn(admin_);
  auto rows = [] {
    auto r = db::MainDB().Find<externalapi::WSRateLimitOverride>();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<externalapi::WSRateLimitOverride>{};
  };
  EXPECT_EQ(Post("/api/external_api/ws/config/override",
                 R"({"endpointKey":"feed:WS:/s","maxConnectionsPerKey":5,"defaultMaxConnections":2,)"
                 R"("defaultMaxSubscriptions":3,"defaultMessageRps":10,"defaultMessageBurst":20})"),
            kOK);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].MaxConnections, 5);
  EXPECT_FALSE(rows()[0].MaxSubscriptions.has_value());
  EXPECT_EQ(m_->WS().GetMaxConnections("feed:WS:/s", 0, 2), 5);
  EXPECT_EQ(m_->WS().GetMaxSubscriptions("feed:WS:/s", 0, 3), 3);

  // Sending the declared values deletes the override.
  EXPECT_EQ(Post("/api/external_api/ws/config/override",
                 R"({"endpointKey":"feed:WS:/s","maxConnectionsPerKey":2,"defaultMaxConnections":2})"),
            kOK);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(Post("/api/external_api/ws/config/override", R"({"endpointKey":"feed:WS:/s","messageBurst":40})"), kOK);
  EXPECT_EQ(m_->WS().GetMessageRateLimit("feed:WS:/s", 0, 20, 10), std::make_pair(40, 10.0));
  EXPECT_EQ(Post("/api/external_api/ws/config/reset", R"({"endpointKey":"feed:WS:/s"})"), kOK);
  EXPECT_TRUE(rows().empty());
}

TEST_P(AdminRoutesTest, KeyIntrospectionTellsWhetherTheOwnerIsAdmin) {
  auto admin_key = NewKey({}, admin_);
  auto user_key = NewKey({}, user_);
  EXPECT_EQ(Body(Send(admin_key, {.target = "/extapi/meta/v1/key"}))["data"]["canAdmin"], true);
  EXPECT_EQ(Body(Send(user_key, {.target = "/extapi/meta/v1/key"}))["data"]["canAdmin"], false);
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
