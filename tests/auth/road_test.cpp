// The road of one /api request as start-up builds it from the settings:
// session start, CSRF check, token check, handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "auth/part.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "enc/encryptor.hpp"
#include "events/bus.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "server/fill.hpp"
#include "session/part.hpp"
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
    conf::SetEncryptorSource(
        {.ForUser = [](std::uint64_t uid) { return *enc::DeriveEncryptor("s", uid, enc::kUserKeyLabel); },
         .ForSystem = [] { return *enc::DeriveEncryptor("s", 0, enc::kSystemKeyLabel); }});
    db::EnsureTable<types::User>();
    conf::Init();
    // The generated form token and signing secret the road reads, and the
    // session cookie's name and lifetime.
    conf::SetPartRows({auth::ServerPart().settings, session::ServerPart().settings});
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
    store_->Close();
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

  std::int64_t SessionRows() {
    auto rows = std::static_pointer_cast<sqlitesession::Database>(store_)->Service().Query(
        "SELECT COUNT(*) FROM sessions");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  web::TestResponse Post(const std::string& path, const std::string& crumb) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!crumb.empty()) headers.emplace_back("X-CSRF-Token", crumb);
    return client_.Do({.method = "POST", .target = path, .headers = headers});
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefault use_fake_{clock_};
  server::ProgramServices services_;
  std::filesystem::path dir_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
};

TEST_F(ApiRoad, CsrfComesBeforeTheTokenCheckAndBothUseTheSettings) {
  std::string crumb = Crumb("/crumb");
  ASSERT_EQ(crumb.size(), 88u);  // Base64 of 64 bytes
  std::string csrf_cookie = "brimel-local-" + edition::Current().ID + "_csrf";
  const std::string session_cookie = "brimel-local-" + edition::Current().ID;
  EXPECT_NE(client_.Cookie(csrf_cookie), "");
  // The CSRF secret lives in its own cookie; the anonymous session gets its
  // cookie too, although the crumb stores nothing in it.
  EXPECT_NE(client_.Cookie(session_cookie), "");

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
  EXPECT_NE(client_.Cookie(session_cookie), "");
  auto made = Post("/api/things", Crumb("/api/user/crumb"));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "made");

  // The token lives auth.session.lifetime (168 hours by default).
  clock_.Advance(168h);
  auto expired = Post("/api/things", crumb);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, R"({"result":false,"data":null,"code":1026})");
}

// Anonymous traffic, the page asking for a crumb before anyone signs in,
// must not grow the session file: only a stored value writes a session.
TEST_F(ApiRoad, CookielessCrumbRequestsWriteNoSessionRows) {
  const std::int64_t before = SessionRows();
  ASSERT_EQ(before, 0);
  const std::string session_cookie = "brimel-local-" + edition::Current().ID + "=";
  for (int i = 0; i < 10'000; ++i) {
    web::TestClient browser(app_);  // a new browser each time: no cookies
    auto res = browser.Get("/crumb");
    ASSERT_EQ(res.status, 200) << i;
    ASSERT_NE(res.body.find("\"crumb\""), std::string::npos) << res.body;
    // The anonymous session's cookie is issued, once; its row waits for a value.
    int session_cookies = 0;
    for (const auto& sc : res.Headers("Set-Cookie")) session_cookies += sc.starts_with(session_cookie) ? 1 : 0;
    ASSERT_EQ(session_cookies, 1) << i;
  }
  // The /api road reads the session for a token and refuses; nothing stored.
  for (int i = 0; i < 100; ++i) {
    web::TestClient browser(app_);
    ASSERT_EQ(browser.Get("/api/user/crumb").status, 401) << i;
  }
  EXPECT_EQ(SessionRows(), before);
  // The count does see sessions: a sign-in writes its info and token rows.
  std::string crumb = Crumb("/crumb");
  ASSERT_EQ(Post("/signin", crumb).body, "ok");
  EXPECT_EQ(SessionRows(), before + 2);
}

}  // namespace
