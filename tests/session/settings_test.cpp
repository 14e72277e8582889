#include "session/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "enc/encryptor.hpp"
#include "events/bus.hpp"
#include "session/part.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "session/keys.hpp"
#include "session/log_store.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/test_client.hpp"

namespace {

TEST(CheckCookieName, AcceptsTokensOnly) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"brimel-local-x", true}, {"a_b.c!#$%&'*+^`|~", true}, {"", false},  {"has space", false},
      {"semi;colon", false},    {"eq=", false},                 {"tab\t", false}, {"\xc3\xa4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!session::CheckCookieName(c.name), c.ok);
  }
}

// The core settings on a fresh SQLite main database.
class SessionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conf::SetEncryptorSource(
        {.ForUser = [](std::uint64_t uid) { return *enc::DeriveEncryptor("s", uid, enc::kUserKeyLabel); },
         .ForSystem = [] { return *enc::DeriveEncryptor("s", 0, enc::kSystemKeyLabel); }});
    db::EnsureTable<types::User>();
    conf::Init();
    // The session cookie's name, its keys and the sessions' lifetime.
    conf::SetPartRows({session::ServerPart().settings});
    conf::SetupSettings();
  }
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<session::Defaults> sessions_ = session::InstallDefaults();
};

TEST_F(SessionSettings, FirstStartStoresKeysAndUsesCookieNameAndLifetime) {
  auto set_err = conf::Instance(conf::kCoreAppID).SetInt(0, session::kSessionLifetime.name, 24);
  ASSERT_FALSE(set_err) << set_err.Text();
  auto store = session::OpenLogStoreDB(dir_ / "sessions");
  ASSERT_TRUE(store.ok());
  web::App app({.io_threads = 1, .worker_threads = 1});
  {
    logging::Capture cap;
    session::EnableSessionsFromSettings(app, *store, {});
    EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "No cookieHashKey key found in config, generating new one."));
  }
  std::string hash = conf::GetString(0, "auth.cookieHashKey");
  EXPECT_EQ(hash.size(), 88u);
  EXPECT_EQ(conf::GetString(0, "auth.cookieBlockKey").size(), 44u);

  app.Get("/", [](web::Ctx& c) {
    session::Start(c)->Set("visited", true);  // the cookie comes with the first stored value
    c.SendString(std::to_string(session::GetUserID(c)));
  });
  web::TestClient client(app);
  auto res = client.Get("/");
  auto cookie = res.Header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("brimel-local-" + edition::Current().ID + "=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Max-Age=172800"), std::string_view::npos) << cookie;

  // The keys rest sealed with the system key; the store opens them.
  for (const char* key : {"app.auth.cookieHashKey", "app.auth.cookieBlockKey"}) {
    SCOPED_TRACE(key);
    auto row = db::MainDB().Query("SELECT \"value\", encrypted FROM settings WHERE \"key\" = ?", {key});
    ASSERT_TRUE(row.ok());
    ASSERT_EQ(row->rows.size(), 1u);
    std::string raw = json::Parse(row->rows[0][0].Text())->get<std::string>();
    EXPECT_EQ(raw.find(conf::GetString(0, std::string(key).substr(4))), std::string::npos);
    auto opened = enc::DeriveEncryptor("s", 0, enc::kSystemKeyLabel).value()->Decrypt(raw);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, conf::GetString(0, std::string(key).substr(4)));
  }

  // A second start keeps the stored keys, read back from the sealed rows.
  conf::Instance(conf::kCoreAppID).ClearCache();
  web::App again({.io_threads = 1, .worker_threads = 1});
  logging::Capture cap;
  session::EnableSessionsFromSettings(again, *store, {});
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "generating new one"));
  EXPECT_EQ(conf::GetString(0, "auth.cookieHashKey"), hash);
  (*store)->Close();
}

}  // namespace
