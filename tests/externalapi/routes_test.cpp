#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "accessctl/signed_in.hpp"
#include "extapi_fixture.hpp"
#include "global/readjson.hpp"

namespace extapitest {
namespace {

// The /api group as the server builds it (session on the root, access
// middleware on /api) with the admin and key routes, and an administrator
// and a plain user to sign in. A stand-in second-factor check lets a write
// through only with the code 246810 in the body.
class AdminRoutesTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    accessctl::Init();
    sessions_ = std::make_unique<accesstest::SignedIn>(app_);
    auto api = app_.Group("/api");
    api.Use(accessctl::AclMiddleware());
    m_->RegisterAdminRoutes(api);
    ASSERT_TRUE(m_->RegisterKeyRoutes(api, nullptr));
    ASSERT_FALSE(m_->RegisterKeyRoutes(api, [](web::Ctx& c) {
      auto body = json::Parse(c.Body());
      if (body.ok() && body->is_object() && body->value("code", "") == "246810") {
        c.Next();
        return;
      }
      c.SendJSON(global::FailBody(1010, std::string("Invalid code")));
    }));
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
  EXPECT_TRUE(m_->Gate().IsGlobalEnabled());
}

TEST_P(AdminRoutesTest, SwitchStatusAndEndpointList) {
  SignIn(admin_);
  EXPECT_EQ(Post("/api/external_api/disable", ""), kOK);
  EXPECT_FALSE(m_->Gate().IsGlobalEnabled());
  ExpectRefused(Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef"), 1009, "External API is currently disabled");
  EXPECT_EQ(Get("/api/external_api/status")["data"],
            (json::Value{{"enabled", false}, {"endpointCount", 4}, {"timestampWindow", 300}}));
  EXPECT_EQ(Post("/api/external_api/enable", ""), kOK);

  auto id = m_->Gate().GetEndpoint("notes:GET:/list")->GetDBRecord()->ID;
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
  EXPECT_EQ(m_->Sockets().GetMaxConnections("feed:WS:/s", 0, 2), 5);
  EXPECT_EQ(m_->Sockets().GetMaxSubscriptions("feed:WS:/s", 0, 3), 3);

  // Sending the declared values deletes the override.
  EXPECT_EQ(Post("/api/external_api/ws/config/override",
                 R"({"endpointKey":"feed:WS:/s","maxConnectionsPerKey":2,"defaultMaxConnections":2})"),
            kOK);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(Post("/api/external_api/ws/config/override", R"({"endpointKey":"feed:WS:/s","messageBurst":40})"), kOK);
  EXPECT_EQ(m_->Sockets().GetMessageRateLimit("feed:WS:/s", 0, 20, 10), std::make_pair(40, 10.0));
  EXPECT_EQ(Post("/api/external_api/ws/config/reset", R"({"endpointKey":"feed:WS:/s"})"), kOK);
  EXPECT_TRUE(rows().empty());
}

TEST_P(AdminRoutesTest, KeyIntrospectionTellsWhetherTheOwnerIsAdmin) {
  auto admin_key = NewKey({}, admin_);
  auto user_key = NewKey({}, user_);
  EXPECT_EQ(Body(Send(admin_key, {.target = "/extapi/meta/v1/key"}))["data"]["canAdmin"], true);
  EXPECT_EQ(Body(Send(user_key, {.target = "/extapi/meta/v1/key"}))["data"]["canAdmin"], false);

  // A role change, committed and announced as the user package does, shows
  // on the next request.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE users SET role_id = ? WHERE id = ?", {accessctl::GetAdminRole()->ID, user_}).ok());
  accessctl::ForgetUserStanding(user_);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Body(Send(user_key, {.target = "/extapi/meta/v1/key"}))["data"]["canAdmin"], true);
}

// ---- key routes ----

const std::string kCode = R"("code":"246810")";

TEST_P(AdminRoutesTest, WriteRoutesPassTheSecondFactorFirst) {
  SignIn(user_);
  auto k = NewKey({}, user_);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/extapi_keys/save", R"({"name":"n","enabled":true})"},
           {"/api/extapi_keys/delete", global::Sprintf(R"({"keyId":%d})", k.ID)},
           {"/api/extapi_keys/regenerate", global::Sprintf(R"({"keyId":%d})", k.ID)}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Post(path, body)["code"], 1010);
  }
  EXPECT_TRUE(m_->Keys().GetAPIKeyByID(k.ID).ok());
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(k.ID)->GetDecryptedSecret(), k.Secret);
  EXPECT_EQ(Get("/api/extapi_keys/list")["data"].size(), 1u);
}

TEST_P(AdminRoutesTest, CreateShowsTheSecretOnceAndListsOwnKeysOnly) {
  SignIn(user_);
  auto created = Post("/api/extapi_keys/save", R"({"name":"bot","scopes":["chat.read"],"enabled":false,)" + kCode + "}");
  ASSERT_EQ(created["result"], true) << created;
  std::string secret = created["data"]["secret"];
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(created["data"]["enabled"], false);
  auto stored = m_->Keys().GetAPIKey(created["data"]["key"].get<std::string>());
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->Enabled);
  EXPECT_EQ(stored->GetDecryptedSecret(), secret);

  (void)NewKey({}, admin_);
  (void)m_->Keys().CreateAPIKey({.name = "chat-bot-x", .user_id = user_, .hidden = true});
  auto list = Get("/api/extapi_keys/list")["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "bot");
  EXPECT_FALSE(list[0].contains("secret"));
}

TEST_P(AdminRoutesTest, ScopeRulesOnSave) {
  externalapi::RegisterAdminOnlyScope("logging.read");
  SignIn(user_);
  auto save = [&](const std::string& scopes) {
    return Post("/api/extapi_keys/save", R"({"name":"k","enabled":true,"scopes":)" + scopes + "," + kCode + "}");
  };
  EXPECT_EQ(save(R"(["chat.*","meta.endpoints.read"])"),
            (json::Value{{"result", false},
                         {"data", "These scopes require an admin role: meta.endpoints.read"},
                         {"code", 1030}}));
  externalapi::RegisterAppGate([](std::string_view app, std::uint64_t) { return app != "notes_app"; });
  // No endpoint serves the chat family here, so the gate has no app to
  // refuse; notes is no self-service family at all.
  ASSERT_EQ(save(R"(["chat.*"])")["result"], true);
  EXPECT_EQ(save(R"(["notes.read"])")["data"], "These scopes require an admin role: notes.read");
  EXPECT_EQ(Post("/api/extapi_keys/save", R"({"name":"k","pairedApp":"watch",)" + kCode + "}"),
            (json::Value{{"result", false}, {"data", "Invalid paired app"}, {"code", 1009}}));

  // Administrators are known only through the admin gate.
  SignIn(admin_);
  EXPECT_EQ(save(R"(["meta.endpoints.read"])")["code"], 1030);
  externalapi::RegisterUserIsAdminGate(accessctl::UserIsAllowAll);
  EXPECT_EQ(save(R"(["chat.*","meta.endpoints.read"])")["result"], true);
}

TEST_P(AdminRoutesTest, AppBehindAFamilyMustBeEnabled) {
  ASSERT_FALSE(externalapi::Register()
                   .AppWithIDs("brimel_chat", "chat")
                   .GET("/rooms")
                   .Scope("chat.read")
                   .RateLimit(1, 1, "api_key")
                   .Handler([](web::Ctx&) {})
                   .Build());
  externalapi::RegisterAppGate([](std::string_view app, std::uint64_t) { return app != "brimel_chat"; });
  SignIn(user_);
  EXPECT_EQ(Post("/api/extapi_keys/save", R"({"name":"k","scopes":["chat.*"],)" + kCode + "}"),
            (json::Value{{"result", false},
                         {"data", "The app behind these scopes is not enabled for your account: chat.*"},
                         {"code", 1030}}));
}

TEST_P(AdminRoutesTest, PairedMobileKeysGetTheServersScopes) {
  externalapi::RegisterEnabledAppsLister([](std::uint64_t) { return std::vector<std::string>{"brimel_agents"}; });
  SignIn(user_);
  auto created = Post("/api/extapi_keys/save",
                      R"({"name":"phone","enabled":true,"pairedApp":"mobile","scopes":["chat.*"],)" + kCode + "}");
  ASSERT_EQ(created["result"], true) << created;
  EXPECT_EQ(created["data"]["scopes"], (json::Value{"agents.read", "agents.write"}));
  EXPECT_EQ(created["data"]["pairedApp"], "mobile");
  std::uint64_t id = created["data"]["id"];
  // An update that leaves pairedApp out still counts as the paired key.
  ASSERT_EQ(Post("/api/extapi_keys/save", global::Sprintf(R"({"id":%d,"name":"phone","enabled":true,)"
                                                          R"("scopes":["yqv.read"],)",
                                                          id) + kCode + "}")["result"],
            true);
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(id)->Scopes, (std::vector<std::string>{"agents.read", "agents.write"}));
}

TEST_P(AdminRoutesTest, UpdateDeleteAndRegenerateOnlyOwnKeys) {
  SignIn(user_);
  auto mine = NewKey({}, user_);
  auto theirs = NewKey({}, admin_);
  auto hidden = m_->Keys().CreateAPIKey({.name = "chat-relay-1", .user_id = user_, .hidden = true});
  ASSERT_TRUE(hidden.ok());
  auto ref = [&](std::uint64_t id) { return global::Sprintf(R"({"keyId":%d,)", id) + kCode + "}"; };
  auto refused = [](const std::string& msg) {
    return json::Value{{"result", false}, {"data", msg}, {"code", 1009}};
  };
  EXPECT_EQ(Post("/api/extapi_keys/delete", ref(theirs.ID)), refused("Access denied"));
  EXPECT_EQ(Post("/api/extapi_keys/regenerate", ref(theirs.ID)), refused("Access denied"));
  EXPECT_EQ(Post("/api/extapi_keys/delete", ref(987654)), refused("API key not found"));
  EXPECT_EQ(Post("/api/extapi_keys/delete", ref(hidden->ID)),
            refused("This key is managed by an app and cannot be deleted here."));
  EXPECT_EQ(Post("/api/extapi_keys/regenerate", ref(hidden->ID)),
            refused("This key is managed by an app and cannot be managed here."));
  EXPECT_EQ(Post("/api/extapi_keys/save",
                 global::Sprintf(R"({"id":%d,"name":"x","enabled":true,)", theirs.ID) + kCode + "}"),
            refused("Access denied"));
  EXPECT_TRUE(m_->Keys().GetAPIKeyByID(theirs.ID).ok());

  // A live connection of the key ends when the key is disabled, and again
  // when its secret changes.
  auto live = [&] {
    auto conn = std::make_shared<externalapi::WSConnection>();
    conn->APIKey.ID = mine.ID;
    EXPECT_FALSE(m_->Sockets().AddConnection("feed:WS:/s", conn));
    return conn;
  };
  auto first = live();
  EXPECT_EQ(Post("/api/extapi_keys/save",
                 global::Sprintf(R"({"id":%d,"name":"renamed","enabled":false,)", mine.ID) + kCode + "}"),
            kOK);
  EXPECT_TRUE(first->IsClosed());
  EXPECT_EQ(m_->Keys().GetAPIKeyByID(mine.ID)->Name, "renamed");
  auto second = live();
  EXPECT_EQ(Post("/api/extapi_keys/save",
                 global::Sprintf(R"({"id":%d,"name":"renamed","enabled":false,)", mine.ID) + kCode + "}"),
            kOK);
  EXPECT_FALSE(second->IsClosed());  // already disabled: nothing to close

  auto regen = Post("/api/extapi_keys/regenerate", ref(mine.ID));
  std::string fresh = regen["data"]["secret"];
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, mine.Secret);
  EXPECT_TRUE(second->IsClosed());
  auto back = m_->Keys().GetAPIKeyByID(mine.ID);
  EXPECT_EQ(back->Key, mine.Key);
  EXPECT_EQ(back->GetDecryptedSecret(), fresh);

  EXPECT_EQ(Post("/api/extapi_keys/delete", ref(mine.ID)), kOK);
  EXPECT_FALSE(m_->Keys().GetAPIKeyByID(mine.ID).ok());
}

TEST_P(AdminRoutesTest, ScopeListDependsOnTheRole) {
  externalapi::RegisterAdminOnlyScope("logging.read");
  for (const char* scope : {"logging.read", "chat.read"}) {
    ASSERT_FALSE(externalapi::Register()
                     .AppWithIDs("some_app", std::string(scope).substr(0, std::string(scope).find('.')))
                     .GET("/x")
                     .Scope(scope)
                     .RateLimit(1, 1, "api_key")
                     .Handler([](web::Ctx&) {})
                     .Build());
  }
  externalapi::RegisterUserIsAdminGate([this](std::uint64_t uid) { return uid == admin_; });
  SignIn(user_);
  EXPECT_EQ(Get("/api/extapi_keys/scopes")["data"],
            (json::Value{"agents.*", "chat.*", "chat.read", "plugin_repo.*", "vault.*", "yqv.*"}));
  SignIn(admin_);
  EXPECT_EQ(Get("/api/extapi_keys/scopes")["data"],
            (json::Value{"chat.read", "logging.read", "meta.endpoints.read", "notes.read"}));
}

TEST_P(AdminRoutesTest, StoredTextFieldsTakeTheirBoundAndRefuseOneMore) {
  externalapi::RegisterUserIsAdminGate([this](std::uint64_t uid) { return uid == admin_; });
  SignIn(admin_);
  const auto endpoint_id = m_->Gate().GetEndpoint("notes:GET:/list")->GetDBRecord()->ID;
  auto list = [](std::size_t n, const std::string& prefix) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  auto key_body = [](const std::string& field, json::Value value) {
    json::Value body{{"name", "k"}, {"enabled", true}, {"code", "246810"}};
    body[field] = std::move(value);
    return body;
  };
  // Whether some key of the administrator holds `value` under the JSON key `field`.
  auto key_holds = [this](const std::string& field, const json::Value& value) {
    auto keys = m_->Keys().ListAPIKeys({.user_id = admin_});
    EXPECT_TRUE(keys.ok());
    for (const auto& k : keys.ok() ? *keys : std::vector<externalapi::APIKey>{}) {
      if (json::Value::parse(rec::ToJSON(k))[field] == value) return true;
    }
    return false;
  };
  auto blocked = [this](const std::string& field, const std::string& value) {
    const json::Value rows = Get("/api/external_api/ip/blocklist")["data"];
    for (const auto& row : rows) {
      if (row[field] == value) return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::string target;
    json::Value body;
    const char* failed;                // the declared field refused; null: accepted
    std::function<bool()> stored;      // whether the value was kept
  };
  const std::string long_scope = "notes." + std::string(122, 's');  // 128 characters
  const std::string long_ip = std::string(60, '1') + "/128";       // 64 characters
  const std::vector<Case> cases = {
      {"key name of 128", "/api/extapi_keys/save", key_body("name", std::string(128, 'n')), nullptr,
       [&] { return key_holds("name", std::string(128, 'n')); }},
      {"key name of 129", "/api/extapi_keys/save", key_body("name", std::string(129, 'n')), "Name",
       [&] { return key_holds("name", std::string(129, 'n')); }},
      {"description of 1024", "/api/extapi_keys/save", key_body("description", std::string(1024, 'd')), nullptr,
       [&] { return key_holds("description", std::string(1024, 'd')); }},
      {"description of 1025", "/api/extapi_keys/save", key_body("description", std::string(1025, 'd')), "Description",
       [&] { return key_holds("description", std::string(1025, 'd')); }},
      {"256 scopes", "/api/extapi_keys/save", key_body("scopes", list(256, "notes.s")), nullptr,
       [&] { return key_holds("scopes", list(256, "notes.s")); }},
      {"257 scopes", "/api/extapi_keys/save", key_body("scopes", list(257, "notes.s")), "Scopes",
       [&] { return key_holds("scopes", list(257, "notes.s")); }},
      {"a scope of 128", "/api/extapi_keys/save", key_body("scopes", {"notes.read", long_scope}), nullptr,
       [&] { return key_holds("scopes", {"notes.read", long_scope}); }},
      {"a scope of 129", "/api/extapi_keys/save", key_body("scopes", {"notes.read", long_scope + "s"}), "Scopes[1]",
       [&] { return key_holds("scopes", {"notes.read", long_scope + "s"}); }},
      {"128 whitelist entries", "/api/extapi_keys/save", key_body("ipWhitelist", list(128, "10.0.0.")), nullptr,
       [&] { return key_holds("ipWhitelist", list(128, "10.0.0.")); }},
      {"129 whitelist entries", "/api/extapi_keys/save", key_body("ipWhitelist", list(129, "10.0.0.")), "IPWhitelist",
       [&] { return key_holds("ipWhitelist", list(129, "10.0.0.")); }},
      {"a whitelist entry of 64", "/api/extapi_keys/save", key_body("ipWhitelist", {long_ip}), nullptr,
       [&] { return key_holds("ipWhitelist", {long_ip}); }},
      {"a whitelist entry of 65", "/api/extapi_keys/save", key_body("ipWhitelist", {long_ip + "8"}), "IPWhitelist[0]",
       [&] { return key_holds("ipWhitelist", {long_ip + "8"}); }},
      {"blocked pattern of 128", "/api/external_api/ip/block", {{"pattern", std::string(128, '1')}}, nullptr,
       [&] { return blocked("pattern", std::string(128, '1')); }},
      {"blocked pattern of 129", "/api/external_api/ip/block", {{"pattern", std::string(129, '1')}}, "Pattern",
       [&] { return blocked("pattern", std::string(129, '1')); }},
      {"block reason of 512", "/api/external_api/ip/block", {{"pattern", "192.0.2.1"}, {"reason", std::string(512, 'r')}},
       nullptr, [&] { return blocked("reason", std::string(512, 'r')); }},
      {"block reason of 513", "/api/external_api/ip/block", {{"pattern", "192.0.2.2"}, {"reason", std::string(513, 'r')}},
       "Reason", [&] { return blocked("pattern", "192.0.2.2"); }},
      {"rate-limit scope of 32", "/api/external_api/ratelimit/override",
       {{"endpointId", endpoint_id}, {"rps", 1}, {"burst", 1}, {"scope", std::string(32, 'c')}}, nullptr,
       [&] { return Get("/api/external_api/ratelimit/list")["data"][0]["scope"] == std::string(32, 'c'); }},
      {"rate-limit scope of 33", "/api/external_api/ratelimit/override",
       {{"endpointId", endpoint_id}, {"rps", 2}, {"burst", 2}, {"scope", std::string(33, 'c')}}, "Scope",
       [&] { return Get("/api/external_api/ratelimit/list")["data"][0]["scope"] == std::string(33, 'c'); }},
      {"socket endpoint key of 512", "/api/external_api/ws/config/override",
       {{"endpointKey", std::string(512, 'w')}, {"maxConnectionsPerKey", 5}}, nullptr,
       [&] { return m_->Sockets().GetMaxConnections(std::string(512, 'w'), 0, 1) == 5; }},
      {"socket endpoint key of 513", "/api/external_api/ws/config/override",
       {{"endpointKey", std::string(513, 'w')}, {"maxConnectionsPerKey", 5}}, "EndpointKey",
       [&] { return m_->Sockets().GetMaxConnections(std::string(513, 'w'), 0, 1) == 5; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Post(tc.target, tc.body.dump());
    if (tc.failed != nullptr) {
      const json::Value failures = json::Value::array({json::Value{{"field", tc.failed}, {"tag", "max"}}});
      EXPECT_EQ(res, (json::Value{{"result", false}, {"data", failures}, {"code", 1009}}));
      EXPECT_FALSE(tc.stored());
    } else {
      EXPECT_EQ(res["result"], true) << res.dump();
      EXPECT_TRUE(tc.stored());
    }
  }
}

TEST_P(AdminRoutesTest, APatternStoredBeforeTheBoundCanStillBeUnblocked) {
  SignIn(admin_);
  const std::string pattern(300, '7');
  ASSERT_FALSE(m_->IPs().AddIPToBlocklist(pattern, "", admin_));
  EXPECT_EQ(Post("/api/external_api/ip/unblock", json::Value{{"pattern", pattern}}.dump()), kOK);
  EXPECT_TRUE(Get("/api/external_api/ip/blocklist")["data"].empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
