// The /api/mcp administration routes and the endpoint on the gateway's real
// key store, on SQLite and PostgreSQL: the switch, listings, blocking, and
// an administrator's MCP keys written with a one-time code from oathtool.

#include <gtest/gtest.h>

#include <cstdio>

#include "accessctl/access.hpp"
#include "accessctl/signed_in.hpp"
#include "extapi_fixture.hpp"
#include "global/readjson.hpp"
#include "mcp/builder.hpp"
#include "mcp/manager.hpp"
#include "user/twofa.hpp"

namespace mcp {
namespace {

struct Ping {
  std::string Text;
  static void Describe(rec::Record<Ping>& r) {
    r.Name("mcptest.Ping");
    r.Field("Text", &Ping::Text).Json("text").OmitEmpty();
  }
};

// The code oathtool gives for the secret at the test clock's time.
std::string Oathtool(const std::string& base32, clk::TimePoint now) {
  auto unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string cmd = "oathtool --totp -b '" + base32 + "' -N @" + std::to_string(unix) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[64] = {0};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class AdminRoutes : public extapitest::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    previous_ = ReplaceManager(std::make_shared<Manager>());
    accessctl::Init();
    sessions_ = std::make_unique<accesstest::SignedIn>(app_);
    auto api = app_.Group("/api");
    api.Use(accessctl::AclMiddleware());
    ASSERT_TRUE(GetManager()->RegisterAdminRoutes(api, nullptr));
    ASSERT_FALSE(GetManager()->RegisterAdminRoutes(api, user::VerifyCodeInRequest(), &clock_));
    for (std::string app : {"one_app", "two_app"}) {
      ASSERT_FALSE(RegisterTool<Ping>()
                       .AppWithIDs(app, app.substr(0, 3))
                       .Tool("ping")
                       .Summary("answers pong")
                       .Scope("demo.read")
                       .RateLimit(2, 4, "api_key")
                       .Handler([](auto&, auto&, const Ping&, auto&) -> global::Result<CallToolResult> {
                         return TextResult("pong");
                       })
                       .Build());
    }
    Mount();  // the gateway makes its key table here
    auto mcp_group = app_.Group("/mcp");
    ASSERT_FALSE(Initialize(mcp_group, {.clock = &clock_}));
    admin_ = AddUser("root", accessctl::GetAdminRole()->ID);
    other_admin_ = AddUser("boss", accessctl::GetAdminRole()->ID);
    user_ = AddUser("ann", accessctl::GetDefaultRole()->ID);
    client_ = std::make_unique<web::TestClient>(app_);
  }
  void TearDown() override {
    client_.reset();
    sessions_.reset();
    if (previous_ || GetManager()) ReplaceManager(previous_);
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
  // Turns the second factor on for `uid`; the Base32 secret for oathtool.
  std::string EnableTotp(std::uint64_t uid) {
    auto key = user::GenerateSecret("Terminal", "root");
    EXPECT_TRUE(key.ok());
    auto sealed = user::SealSecret(uid, key->secret);
    EXPECT_TRUE(sealed.ok());
    auto u = db::MainDB().First<types::User>("id = ?", {uid});
    u->TotpSecret = *sealed;
    u->TotpEnabled = true;
    EXPECT_FALSE(db::MainDB().Save(*u));
    return key->secret;
  }
  void SignIn(std::uint64_t uid) {
    auto u = db::MainDB().First<types::User>("id = ?", {uid});
    accesstest::SignedIn::SignIn(*client_, uid, u->RoleID);
  }
  json::Value Post(const std::string& path, const json::Value& body) {
    return Body(client_->Post(path, body.dump()));
  }
  json::Value Get(const std::string& path) { return Body(client_->Get(path)); }
  int OpenSession(const std::string& token) {
    return client_
        ->Do({.method = "POST",
              .target = "/mcp",
              .headers = {{"Host", "localhost"}, {"Authorization", "Bearer " + token}},
              .body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"})
        .status;
  }

  std::shared_ptr<Manager> previous_;
  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
  std::uint64_t admin_ = 0, other_admin_ = 0, user_ = 0;
};

const json::Value kOK = json::Value{{"result", true}, {"data", nullptr}, {"code", 0}};

TEST_P(AdminRoutes, OnlyAdministratorsGetIn) {
  SignIn(user_);
  for (std::string path : {"/api/mcp/status", "/api/mcp/tools", "/api/mcp/scopes", "/api/mcp/keys/list"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client_->Get(path).status, 403);
  }
  EXPECT_EQ(client_->Post("/api/mcp/disable", "{}").status, 403);
  EXPECT_TRUE(GetManager()->IsGlobalEnabled());
}

TEST_P(AdminRoutes, SwitchNeedsTheSecondFactorAndStopsTheEndpoint) {
  std::string secret = EnableTotp(admin_);
  SignIn(admin_);
  auto refused = Post("/api/mcp/disable", json::Value::object());
  EXPECT_EQ(refused["code"], 1010) << refused;
  EXPECT_TRUE(GetManager()->IsGlobalEnabled());
  EXPECT_EQ(Post("/api/mcp/disable", {{"code", Oathtool(secret, clock_.Now())}}), kOK);
  EXPECT_FALSE(GetManager()->IsGlobalEnabled());
  EXPECT_EQ(OpenSession("anything"), 503);
  EXPECT_EQ(Get("/api/mcp/status")["data"],
            (json::Value{{"enabled", false}, {"toolCount", 2}, {"resourceCount", 0}, {"promptCount", 0}}));
}

TEST_P(AdminRoutes, ListingsShowBlockedToolsOfEveryApp) {
  SignIn(admin_);
  EXPECT_EQ(Post("/api/mcp/tools/block", {{"toolName", "ping"}}), kOK);
  EXPECT_EQ(Post("/api/mcp/tools/block", {{"toolName", "ping"}}), kOK);  // twice is fine
  auto missing = Post("/api/mcp/tools/block", json::Value::object());
  EXPECT_EQ(missing["code"], 1009);
  auto tools = Get("/api/mcp/tools")["data"];
  ASSERT_EQ(tools.size(), 2u) << tools;
  for (const auto& t : tools) {
    EXPECT_EQ(t["blocked"], true);
    EXPECT_EQ(t["summary"], "answers pong");
    EXPECT_EQ(t["rateLimit"], (json::Value{{"rps", 2}, {"burst", 4}, {"scope", "api_key"}}));
    EXPECT_FALSE(t.contains("scope"));
  }
  EXPECT_EQ(Post("/api/mcp/tools/unblock", {{"toolName", "ping"}}), kOK);
  EXPECT_EQ(Get("/api/mcp/tools")["data"][0]["blocked"], false);
  EXPECT_EQ(Get("/api/mcp/scopes")["data"], json::Value::array({"demo.read"}));
}

TEST_P(AdminRoutes, KeysAreWrittenWithAOneTimeCodeAndOnlyByTheirOwner) {
  std::string secret = EnableTotp(admin_);
  SignIn(admin_);
  auto no_code = Post("/api/mcp/keys/save", {{"name", "claude"}, {"scopes", {"demo.read"}}, {"enabled", true}});
  EXPECT_EQ(no_code["code"], 1010);

  auto created = Post("/api/mcp/keys/save",
                      {{"name", "claude"}, {"scopes", {"demo.read"}}, {"enabled", true}, {"code", Oathtool(secret, clock_.Now())}});
  ASSERT_EQ(created["code"], 0) << created;
  const auto& key = created["data"];
  EXPECT_EQ(key["source"], "mcp");
  EXPECT_FALSE(key.contains("secret"));
  std::string token = key["key"];
  std::uint64_t id = key["id"];
  EXPECT_EQ(OpenSession(token), 200);

  // Creating a disabled key, or one that expired already, gives keys that open nothing.
  auto disabled = Post("/api/mcp/keys/save", {{"name", "off"}, {"enabled", false}, {"code", Oathtool(secret, clock_.Now())}});
  EXPECT_EQ(disabled["data"]["enabled"], false);
  EXPECT_EQ(OpenSession(disabled["data"]["key"]), 400);
  auto past = global::Time::FromSys(clock_.Now() - std::chrono::hours(1)).String();
  auto expired =
      Post("/api/mcp/keys/save", {{"name", "old"}, {"enabled", true}, {"expiresAt", past}, {"code", Oathtool(secret, clock_.Now())}});
  EXPECT_EQ(OpenSession(expired["data"]["key"]), 400);

  // An edit that leaves out "enabled" disables the key.
  EXPECT_EQ(Post("/api/mcp/keys/save", {{"id", id}, {"name", "renamed"}, {"code", Oathtool(secret, clock_.Now())}}), kOK);
  EXPECT_EQ(OpenSession(token), 400);
  auto list = Get("/api/mcp/keys/list")["data"];
  ASSERT_EQ(list.size(), 3u);

  // Another administrator's key is refused and left as it was.
  auto foreign = m_->Keys().CreateAPIKey({.name = "theirs", .user_id = other_admin_, .source = "mcp"});
  ASSERT_TRUE(foreign.ok());
  struct Case {
    std::string path;
    json::Value body;
  } cases[] = {
      {"/api/mcp/keys/save", {{"id", foreign->ID}, {"name", "mine now"}}},
      {"/api/mcp/keys/delete", {{"keyId", foreign->ID}}},
      {"/api/mcp/keys/regenerate", {{"keyId", foreign->ID}}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    tc.body["code"] = Oathtool(secret, clock_.Now());
    auto res = Post(tc.path, tc.body);
    EXPECT_EQ(res["code"], 1009);
    EXPECT_EQ(res["data"], "Access denied") << res;
    tc.body["keyId"] = 987654;
    tc.body["id"] = 987654;
    EXPECT_EQ(Post(tc.path, tc.body)["data"], "API key not found");
  }
  auto still = m_->Keys().GetAPIKeyByID(foreign->ID);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->Name, "theirs");
  // The list shows only the caller's MCP keys.
  const auto keys = Get("/api/mcp/keys/list");
  for (const auto& k : keys["data"]) EXPECT_NE(k["id"], foreign->ID);

  EXPECT_EQ(Post("/api/mcp/keys/delete", {{"keyId", id}, {"code", Oathtool(secret, clock_.Now())}}), kOK);
  EXPECT_FALSE(m_->Keys().GetAPIKeyByID(id).ok());
}

TEST_P(AdminRoutes, RegeneratedSecretLeavesTheBearerValueWorking) {
  SignIn(admin_);
  auto created = Post("/api/mcp/keys/save", {{"name", "k"}, {"enabled", true}});
  ASSERT_EQ(created["code"], 0) << created;
  auto res = Post("/api/mcp/keys/regenerate", {{"keyId", created["data"]["id"]}});
  ASSERT_EQ(res["code"], 0) << res;
  EXPECT_FALSE(res["data"]["secret"].get<std::string>().empty());
  EXPECT_EQ(OpenSession(created["data"]["key"]), 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace mcp
