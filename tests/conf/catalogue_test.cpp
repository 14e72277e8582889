#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "conf/config.hpp"
#include "conf_fixture.hpp"
#include "edition/edition.hpp"
#include "global/logging.hpp"
#include "global/validate.hpp"
#include "server/parts.hpp"

namespace {

using json::Value;

// The parts' rows join the core's, as start-up hands them over.
void UseParts() { conf::SetPartRows(server::SettingRows()); }

class CatalogueTest : public conftest::ConfTest {
 protected:
  void SetUp() override {
    conftest::ConfTest::SetUp();
    UseParts();
  }
  // A restart sets the parts' rows again, as start-up does.
  void RestartSettings() {
    conftest::ConfTest::RestartSettings();
    UseParts();
  }
  conf::Config& Core() { return conf::Instance("app"); }

  static std::string Replace(std::string s, const std::string& from, const std::string& to) {
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
  }
};

TEST(CoreCatalogue, DeclaresEveryKeyOnceExceptDictation) {
  UseParts();
  auto defs = conf::CoreSettings();
  EXPECT_EQ(defs.size(), 114u);
  std::set<std::string> keys;
  std::set<std::string> sealed;
  for (const auto& d : defs) {
    keys.insert(d.Key);
    EXPECT_TRUE(global::Validator::Shared().Struct(d).empty()) << d.Key;
    if (!d.Encrypted) continue;
    sealed.insert(d.Key);
    // Sealed from version 1 on, so that rows of version 0 are upgraded.
    EXPECT_EQ(d.Version, 1) << d.Key;
    EXPECT_EQ(d.Type, "string") << d.Key;
    EXPECT_TRUE(d.Confidential) << d.Key;
  }
  EXPECT_EQ(keys.size(), 113u);
  EXPECT_EQ(sealed, (std::set<std::string>{"auth.jwt.secret", "auth.cookieHashKey", "auth.cookieBlockKey",
                                           "csrf.token", "onlineServices.token"}));
}

TEST(CoreCatalogue, ComputedValues) {
  UseParts();
  auto defs = conf::CoreSettings();
  auto find = [&](const std::string& key) {
    for (const auto& d : defs) {
      if (d.Key == key) return d;
    }
    ADD_FAILURE() << key;
    return conf::Setting{};
  };
  auto ed = edition::Current();
  std::string data = find("appdata.basedir").Value.get<std::string>();
  EXPECT_TRUE(std::filesystem::path(data).is_absolute());
  EXPECT_EQ(data, (std::filesystem::current_path() / "appdata").string());
  EXPECT_EQ(find("filepicker.root").Value, data);
  EXPECT_EQ(find("auth.cookieName").Value, "brimel-local-" + ed.ID);
  EXPECT_EQ(find("registration.defaultApps").Value, Value(ed.DefaultApps));
  EXPECT_EQ(find("startRoute").Value, ed.StartRoute);
  EXPECT_EQ(find("onlineServices.overrideBaseUrl").Label,
            "Override Base URL for " + ed.Branding.ProductName + " Online Services");
  EXPECT_EQ(find("onlineServices.baseurl").Category, ed.Branding.ProductName + " Online Services");
  EXPECT_TRUE(find("csrf.token").DefaultValue.is_null());
  EXPECT_EQ(find("csp.content").Value,
            "default-src 'self'; connect-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'; "
            "worker-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' "
            "https://fonts.gstatic.com; img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' https:;");
  auto deps = find("requestlog.filename").Dependencies;
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].Key, "app.developerMode");
  EXPECT_EQ(deps[0].Effect, "hide");
  EXPECT_EQ(deps[1].Key, "app.requestlog.enabled");
  EXPECT_EQ(deps[1].Effect, "dim");
  EXPECT_EQ(deps[1].Value, true);
  EXPECT_EQ(find("logging.tableConfig").Value["columns"][2],
            (Value{{"name", "timestamp"}, {"label", "Time"}, {"width", "240px"}, {"visible", true}, {"sortable", false}}));
}

TEST_P(CatalogueTest, FreshDatabaseGetsEveryRowAndKeepsGeneratedKeys) {
  AddUser("a");
  AddUser("b");
  conf::SetupSettings();
  std::int64_t global_defs = 0, user_defs = 0;
  for (const auto& d : conf::CoreSettings()) (d.IsUserSpecific ? user_defs : global_defs)++;
  EXPECT_EQ(RowCount("is_user_specific = ?", {false}), global_defs);
  EXPECT_EQ(RowCount("is_user_specific = ?", {true}), user_defs * 2);

  std::string csrf = Core().GetString(0, "csrf.token");
  std::string jwt = Core().GetString(0, "auth.jwt.secret");
  EXPECT_TRUE(std::regex_match(csrf, std::regex("[A-Za-z0-9]{32}"))) << csrf;
  EXPECT_TRUE(std::regex_match(jwt, std::regex("[0-9a-f]{128}"))) << jwt;
  // At rest both are sealed with the system key, never in the clear.
  for (const auto& [key, plain] : {std::pair{"app.csrf.token", csrf}, std::pair{"app.auth.jwt.secret", jwt}}) {
    SCOPED_TRACE(key);
    std::string raw = RawValue(key);
    EXPECT_EQ(raw.find(plain), std::string::npos);
    auto opened = conftest::SystemKey("secret-one")->Decrypt(json::Parse(raw)->get<std::string>());
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }

  // A restart computes new keys but the rows keep the first ones.
  RestartSettings();
  conftest::UseSecret("secret-one");
  conf::Init();
  conf::SetupSettings();
  EXPECT_EQ(Core().GetString(0, "csrf.token"), csrf);
  EXPECT_EQ(Core().GetString(0, "auth.jwt.secret"), jwt);
  EXPECT_EQ(RowCount(), global_defs + user_defs * 2);
}

TEST_P(CatalogueTest, RegisteredUserGetsThePerUserRowsAtOnce) {
  conf::SetupSettings();
  std::uint64_t uid = AddUser("newbie");
  events::Default().Publish(events::UserRegistered{.UserID = uid, .RoleID = 2});
  std::int64_t user_defs = 0;
  for (const auto& d : conf::CoreSettings()) user_defs += d.IsUserSpecific ? 1 : 0;
  EXPECT_EQ(RowCount("user_id = ?", {uid}), user_defs);
  EXPECT_EQ(RowCount("\"key\" = ?", {"app.dictation.enabled"}), 2);
  ASSERT_FALSE(Core().SetBool(uid, "dictation.enabled", false));
  EXPECT_FALSE(Core().GetBool(uid, "dictation.enabled", true));
  EXPECT_TRUE(Core().GetBool(0, "dictation.enabled", false));
  EXPECT_EQ(Core().GetString(uid, "appearance.theme.active"), edition::Current().DefaultTheme);
}

TEST_P(CatalogueTest, EarlierDefaultsAreBroughtUpToDate) {
  conf::SetupSettings();
  std::string current = Core().GetString(0, "csp.content");
  std::string first = Replace(current, "frame-src 'self' https:;",
                              "frame-src 'self' https://s.tradingview.com https://www.tradingview-widget.com;");
  std::string second = Replace(Replace(first, " 'wasm-unsafe-eval'", ""), "worker-src 'self'; ", "");
  std::string third = Replace(Replace(second, "media-src 'self' blob:; ", ""), "; frame-src", ";frame-src");
  struct Case {
    std::string name;
    std::string key;
    std::string stored;
    int version;
    Value want;
  };
  const std::vector<Case> cases = {
      {"first policy", "app.csp.content", Value(first).dump(), 3, current},
      {"second policy", "app.csp.content", Value(second).dump(), 3, current},
      {"third policy", "app.csp.content", Value(third).dump(), 0, current},
      {"own policy stays", "app.csp.content", "\"default-src 'none';\"", 3, "default-src 'none';"},
      {"dashboard only", "app.registration.defaultApps", "[\"brimel_dashboard\"]", 0,
       Value::array({"brimel_dashboard", "brimel_welcome"})},
      {"own app list stays", "app.registration.defaultApps", "[\"brimel_welcome\"]", 0,
       Value::array({"brimel_welcome"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = h_.Exec("UPDATE settings SET \"value\" = ?, version = ? WHERE \"key\" = ?", {c.stored, c.version, c.key});
    ASSERT_TRUE(n.ok());
    RestartSettings();
    conftest::UseSecret("secret-one");
    conf::SetupSettings();
    EXPECT_EQ(*json::Parse(RawValue(c.key)), c.want);
  }
}

// An instance first started by a build of another edition: the values that
// edition gave and nobody changed follow this build's edition after a
// restart; changed ones stay.
TEST_P(CatalogueTest, UnchangedEditionValuesFollowTheRunningEdition) {
  conf::SetupSettings();
  const edition::Edition ed = edition::Current();
  struct Case {
    std::string name;
    std::string key;
    std::string stored, stored_default;
    Value want;
  };
  const std::vector<Case> cases = {
      {"default apps of another edition", "app.registration.defaultApps", "[\"other_app\"]", "[\"other_app\"]",
       Value(ed.DefaultApps)},
      {"default apps the administrator chose", "app.registration.defaultApps", "[\"brimel_chat\"]",
       "[\"other_app\"]", Value::array({"brimel_chat"})},
      {"sign-in theme of another edition", "app.appearance.theme.default", "\"other-theme\"", "\"other-theme\"",
       Value(ed.DefaultTheme)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = h_.Exec("UPDATE settings SET \"value\" = ?, default_value = ? WHERE \"key\" = ?",
                     {c.stored, c.stored_default, c.key});
    ASSERT_TRUE(n.ok() && *n == 1);
    RestartSettings();
    conftest::UseSecret("secret-one");
    conf::SetupSettings();
    EXPECT_EQ(*json::Parse(RawValue(c.key)), c.want);
  }
}

TEST_P(CatalogueTest, SecretsKeptInTheClearByAnEarlierVersionAreSealedOnUpgrade) {
  std::uint64_t uid = AddUser("early");
  conf::SetupSettings();
  // Rows as an earlier version left them: clear values, not flagged, version 0.
  struct Case {
    std::string key;
    std::int64_t owner;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"app.auth.jwt.secret", 0, std::string(128, 'a')},
      {"app.csrf.token", 0, "OldCsrfKeyOldCsrfKeyOldCsrfKey12"},
      {"app.auth.cookieHashKey", 0, "hash-key-from-before"},
      {"app.auth.cookieBlockKey", 0, "block-key-from-before"},
      {"app.onlineServices.token", static_cast<std::int64_t>(uid), "online-token-from-before"},
  };
  for (const auto& c : cases) {
    auto n = h_.Exec("UPDATE settings SET \"value\" = ?, encrypted = ?, version = ? WHERE \"key\" = ? AND user_id = ?",
                     {Value(c.plain).dump(), false, 0, c.key, c.owner});
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1) << c.key;
  }

  RestartSettings();
  conftest::UseSecret("secret-one");
  conf::Init();
  conf::SetupSettings();
  std::map<std::string, std::string> sealed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string raw = RawValue(c.key, c.owner);
    EXPECT_EQ(raw.find(c.plain), std::string::npos);
    auto key = c.owner == 0 ? conftest::SystemKey("secret-one")
                            : conftest::UserKey("secret-one", static_cast<std::uint64_t>(c.owner));
    auto opened = key->Decrypt(json::Parse(raw)->get<std::string>());
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(*opened, c.plain);
    EXPECT_EQ(RowCount("\"key\" = ? AND user_id = ? AND encrypted = ? AND version = ?", {c.key, c.owner, true, 1}), 1);
    // The readers get the clear value back from the row.
    EXPECT_EQ(Core().GetString(static_cast<std::uint64_t>(c.owner), c.key.substr(4)), c.plain);
    sealed[c.key] = raw;
  }

  // The next start finds the rows up to date and leaves them alone.
  RestartSettings();
  conftest::UseSecret("secret-one");
  conf::Init();
  conf::SetupSettings();
  for (const auto& c : cases) EXPECT_EQ(RawValue(c.key, c.owner), sealed[c.key]) << c.key;
}

TEST_P(CatalogueTest, GeneratedKeyLostWithTheMasterSecretIsReplaced) {
  conf::SetupSettings();
  std::string jwt = Core().GetString(0, "auth.jwt.secret");
  std::string csrf = Core().GetString(0, "csrf.token");
  ASSERT_FALSE(jwt.empty());

  RestartSettings();
  conftest::UseSecret("secret-two");
  conf::Init();
  logging::Capture cap;
  conf::SetupSettings();
  std::string new_jwt = Core().GetString(0, "auth.jwt.secret");
  std::string new_csrf = Core().GetString(0, "csrf.token");
  EXPECT_TRUE(std::regex_match(new_jwt, std::regex("[0-9a-f]{128}"))) << new_jwt;
  EXPECT_TRUE(std::regex_match(new_csrf, std::regex("[A-Za-z0-9]{32}"))) << new_csrf;
  EXPECT_NE(new_jwt, jwt);
  EXPECT_NE(new_csrf, csrf);
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                           "Setting app.auth.jwt.secret could not be read and was replaced by a new key"));
  EXPECT_EQ(conftest::Opened(conftest::SystemKey("secret-two"), *json::Parse(RawValue("app.auth.jwt.secret"))), new_jwt);
  // Keys that open are kept.
  Core().ClearCache();
  conf::SetupSettings();
  EXPECT_EQ(Core().GetString(0, "auth.jwt.secret"), new_jwt);
}

TEST_P(CatalogueTest, CoreRulesRefuseOutOfRangeValues) {
  conf::SetupSettings();
  struct Case {
    std::string name;
    std::function<global::Error()> write;
    std::string want;
  };
  const std::string cookie_msg =
      "invalid setting value for \"app.auth.cookieName\": Use 1-64 characters: letters, digits, dots, underscores, "
      "or hyphens.";
  const std::vector<Case> cases = {
      {"zero entries", [&] { return Core().SetInt(0, "scheduler.logs.maxEntriesPerTask", 0); }, ""},
      {"negative entries", [&] { return Core().SetInt(0, "scheduler.logs.maxEntriesPerTask", -1); },
       "invalid setting value for \"app.scheduler.logs.maxEntriesPerTask\": value must be at least 0"},
      {"too many entries", [&] { return Core().SetInt(0, "scheduler.logs.maxEntriesPerTask", 1000000); },
       "invalid setting value for \"app.scheduler.logs.maxEntriesPerTask\": The maximum retention period must be at "
       "most 999999 entries."},
      {"lifetime zero", [&] { return Core().SetInt(0, "auth.session.lifetime", 0); },
       "invalid setting value for \"app.auth.session.lifetime\": The minimum lifetime must be at least 1 hour."},
      {"lifetime as bool", [&] { return Core().SetBool(0, "auth.session.lifetime", true); },
       "type mismatch for setting app.auth.session.lifetime: expected int, got bool"},
      {"cookie with space", [&] { return Core().SetString(0, "auth.cookieName", "my cookie"); }, cookie_msg},
      {"cookie of 65", [&] { return Core().SetString(0, "auth.cookieName", std::string(65, 'c')); }, cookie_msg},
      {"cookie of 64", [&] { return Core().SetString(0, "auth.cookieName", std::string(64, 'c')); }, ""},
      {"per-user key written as user 0", [&] { return Core().SetInt(0, "dictation.maxSeconds", 400); },
       "user specific setting app.dictation.maxSeconds not found for user 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write().Text(), c.want);
  }
  EXPECT_EQ(Core().GetInt(0, "auth.session.lifetime"), 168);
  EXPECT_EQ(conf::GetInt(0, "scheduler.logs.maxEntriesPerTask"), 0);
  EXPECT_EQ(conf::GetString(0, "auth.cookieName"), std::string(64, 'c'));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CatalogueTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
