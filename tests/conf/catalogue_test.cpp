#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "conf/config.hpp"
#include "conf_fixture.hpp"
#include "edition/edition.hpp"
#include "global/logging.hpp"
#include "global/validate.hpp"

namespace {

using json::Value;

class CatalogueTest : public conftest::ConfTest {
 protected:
  conf::Config& Core() { return conf::Instance("app"); }

  static std::string Replace(std::string s, const std::string& from, const std::string& to) {
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
    return s;
  }
};

TEST(CoreCatalogue, DeclaresEveryKeyOnceExceptDictation) {
  auto defs = conf::CoreSettings();
  EXPECT_EQ(defs.size(), 105u);
  std::set<std::string> keys;
  for (const auto& d : defs) {
    keys.insert(d.Key);
    EXPECT_TRUE(global::Validator::Shared().Struct(d).empty()) << d.Key;
    EXPECT_FALSE(d.Encrypted) << d.Key;
  }
  EXPECT_EQ(keys.size(), 104u);
}

TEST(CoreCatalogue, ComputedValues) {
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

  // A restart computes new keys but the rows keep the first ones.
  conf::ResetForTest();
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
    conf::ResetForTest();
    conf::SetupSettings();
    EXPECT_EQ(*json::Parse(RawValue(c.key)), c.want);
  }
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
