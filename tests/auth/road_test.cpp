// The road of one /api request as start-up builds it from the settings:
// session start, CSRF check, token check, handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "conf/config.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "enc/encryptor.hpp"
#include "events/bus.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "session/session.hpp"
#include "session/settings.hpp"
#include "sqlitesession/sqlitesession.hpp"
#include "types/types.hpp"
#include "web/test_client.hpp"

namespace {

using namespace std::chrono_literals;

class ApiRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("auth-road-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", (dir_ / "main.db").string())));
    conf::ResetForTest();
    events::ResetForTest();
    conf::SetEncryptorSource(
        {.ForUser = [](std::uint64_t uid) { return *enc::DeriveEncryptor("s", uid, enc::kUserKeyLabel); },
         .ForSystem = [] { return *enc::DeriveEncryptor("s", 0, enc::kSystemKeyLabel); }});
    db::EnsureTable<types::User>();
    conf::Init();
    conf::SetupSettings();

    auto conn = sqlitesession::OpenFile((dir_ / "session.db").string());
    ASSERT_TRUE(conn.ok());
    auto store = sqlitesession::New(*conn, clock_);
    ASSERT_TRUE(store.ok());
    store_ = *store;

    // Start-up order: sessions on the root, then /api, then CSRF on both,
    // then the token check on /api.
    {
      logging::Capture key_warnings;
      session::EnableSessionsFromSettings(app_, store_, {.clock = &clock_});
    }
    auto api = app_.Group("/api");
    web::Handler csrf = auth::SetupCSRF("localhost:8080", ":443", false);
    app_.Use(csrf);
    api.Use(csrf);
    ASSERT_FALSE(auth::EnableJWT(api));

    app_.Get("/crumb", auth::CrumbHandler());
    api.Get("/user/crumb", auth::CrumbHandler());
    app_.Post("/signin", [](web::Ctx& c) {
      auto token = auth::SignUserToken("ann@example.com");
      ASSERT_TRUE(token.ok());
      session::Start(c)->SetImmutable(session::kToken, *token);
      c.SendString("ok");
    });
    api.Post("/things", [](web::Ctx& c) { c.SendString("made"); });
  }

  void TearDown() override {
    auth::ResetJWTForTest();
    session::SetDefaultManager(nullptr);
    store_->Close();
    conf::ResetForTest();
    events::ResetForTest();
    db::ResetMainDBForTest();
    std::filesystem::remove_all(dir_);
  }

  std::string Crumb(const std::string& path) {
    auto res = client_.Get(path);
    EXPECT_EQ(res.status, 200);
    auto body = json::Parse(res.body);
    EXPECT_TRUE(body.ok());
    if (!body.ok()) return {};
    EXPECT_EQ((*body)["result"], true);
    EXPECT_EQ((*body)["code"], 0);
    return (*body)["data"]["crumb"].get<std::string>();
  }

  web::TestResponse Post(const std::string& path, const std::string& crumb) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!crumb.empty()) headers.emplace_back("X-CSRF-Token", crumb);
    return client_.Do({.method = "POST", .target = path, .headers = headers});
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefaultForTest use_fake_{clock_};
  std::filesystem::path dir_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
};

TEST_F(ApiRoad, CsrfComesBeforeTheTokenCheckAndBothUseTheSettings) {
  std::string crumb = Crumb("/crumb");
  ASSERT_EQ(crumb.size(), 88u);  // Base64 of 64 bytes
  std::string csrf_cookie = "brimel-local-" + edition::Current().ID + "_csrf";
  EXPECT_NE(client_.Cookie(csrf_cookie), "");
  EXPECT_NE(client_.Cookie("brimel-local-" + edition::Current().ID), "");

  logging::Capture cap;
  // No CSRF token: refused before the token check looks at anything.
  auto no_csrf = Post("/api/things", "");
  EXPECT_EQ(no_csrf.status, 401);
  EXPECT_EQ(no_csrf.body, R"({"result":false,"data":"CSRF token invalid","code":1027})");
  // CSRF passes, but nobody signed in.
  auto no_token = Post("/api/things", crumb);
  EXPECT_EQ(no_token.status, 401);
  EXPECT_EQ(no_token.body, R"({"result":false,"data":"jwt: token is empty","code":0})");

  ASSERT_EQ(Post("/signin", crumb).body, "ok");
  auto made = Post("/api/things", Crumb("/api/user/crumb"));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "made");

  // The token lives auth.session.lifetime (168 hours by default).
  clock_.Advance(168h);
  auto expired = Post("/api/things", crumb);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, R"({"result":false,"data":null,"code":1026})");
}

}  // namespace
