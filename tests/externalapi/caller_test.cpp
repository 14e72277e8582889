// Who a request acts for: the session's user before the key's owner, and a
// signed request never starting a session of its own.

#include "externalapi/caller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "clk/clock.hpp"
#include "global/logging.hpp"
#include "session/log_store.hpp"
#include "session/session.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

constexpr std::uint64_t kSessionUser = 11;
constexpr std::uint64_t kKeyOwner = 22;

std::shared_ptr<const externalapi::APIKey> Key(std::uint64_t id, std::uint64_t owner) {
  auto key = std::make_shared<externalapi::APIKey>();
  key->ID = id;
  key->UserID = owner;
  return key;
}

class CallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::OpenLogStoreDB(tmp_ / "sessions", clock_);
    ASSERT_TRUE(store.ok());
    store_ = *store;
    // Made before sessions are enabled, like the gateway's group: its
    // routes get no session middleware.
    auto ext = app_.Group("/extapi");
    {
      logging::Capture quiet;
      session::EnableSessions(app_, store_, Settings(), {.cookie_name = "c", .clock = &clock_});
    }
    auto api = app_.Group("/api");
    api.Get("/signin", [](web::Ctx& c) {
      session::Start(c)->SetImmutable(session::kUserID, kSessionUser);
      c.SendString("ok");
    });
    // Stands in for the gateway: a request with ?key=1 carries a verified key.
    auto who = [](web::Ctx& c) {
      if (c.Query("key") == "1") {
        c.SetLocals("api_key", Key(5, kKeyOwner));
      }
      c.SendString(std::to_string(externalapi::CallerUserID(c)));
    };
    ext.Get("/who", who);
    api.Get("/who", who);
  }

  void TearDown() override {
    session::SetDefaultManager(nullptr);
    if (store_) store_->Close();
  }

  session::SettingsAccess Settings() {
    return {.get = [this](std::string_view n) {
              auto it = settings_.find(n);
              return it == settings_.end() ? std::string() : it->second;
            },
            .set = [this](std::string_view n, std::string v) {
              settings_[std::string(n)] = std::move(v);
              return global::Error{};
            }};
  }

  global::Installed<session::Defaults> sessions_ = session::InstallDefaults();
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  testsupport::TempDir tmp_;
  std::map<std::string, std::string, std::less<>> settings_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
};

TEST_F(CallerTest, SessionUserBeforeKeyOwnerAndNoSessionStartedForAKey) {
  struct Case {
    const char* name;
    bool signed_in;  // the client holds a signed-in session's cookie
    const char* target;
    std::uint64_t want;
    bool want_cookie;  // the answer sets a cookie
  };
  const Case cases[] = {
      {"neither, browser route", false, "/api/who", 0, true},
      {"neither, gateway route", false, "/extapi/who", 0, true},
      {"session only", true, "/api/who", kSessionUser, false},
      {"session without middleware", true, "/extapi/who", kSessionUser, false},
      {"key only, gateway route", false, "/extapi/who?key=1", kKeyOwner, false},
      {"key with a fresh session, browser route", false, "/api/who?key=1", kKeyOwner, true},
      {"both, browser route", true, "/api/who?key=1", kSessionUser, false},
      // A cookie that rides along on a signed call where no session was
      // started does not speak for it.
      {"both, gateway route", true, "/extapi/who?key=1", kKeyOwner, false},
  };
  web::TestClient browser(app_);
  ASSERT_EQ(browser.Get("/api/signin").body, "ok");
  const std::string cookie = browser.Cookie("c");
  ASSERT_FALSE(cookie.empty());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    web::TestClient client(app_);
    if (tc.signed_in) client.SetCookie("c", cookie);
    auto r = client.Get(tc.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(tc.want));
    EXPECT_EQ(!r.Headers("Set-Cookie").empty(), tc.want_cookie);
  }
}

TEST_F(CallerTest, RequestKeyIsTheGatewaysKeyOrNull) {
  app_.Get("/key", [](web::Ctx& c) {
    if (c.Query("key") == "1") {
      c.SetLocals("api_key", Key(5, kKeyOwner));
    } else if (c.Query("key") == "empty") {
      c.SetLocals("api_key", std::shared_ptr<const externalapi::APIKey>());
    }
    const externalapi::APIKey* key = externalapi::RequestKey(c);
    c.SendString(key != nullptr ? std::to_string(key->ID) : "none");
  });
  web::TestClient client(app_);
  EXPECT_EQ(client.Get("/key?key=1").body, "5");
  EXPECT_EQ(client.Get("/key?key=empty").body, "none");
  EXPECT_EQ(client.Get("/key").body, "none");
}

}  // namespace
