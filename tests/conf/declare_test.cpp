#include <gtest/gtest.h>

#include <thread>

#include "conf/config.hpp"
#include "conf/defaults.hpp"
#include "conf/rows.hpp"
#include "conf_fixture.hpp"
#include "edition/edition.hpp"
#include "global/logging.hpp"

namespace {

using conftest::Def;
using json::Value;

class DeclareTest : public conftest::ConfTest {
 protected:
  conf::Config& Store() { return conf::Instance("demo"); }

  std::vector<std::int64_t> IDs() {
    auto rows = h_.Query("SELECT id FROM settings ORDER BY id");
    EXPECT_TRUE(rows.ok());
    std::vector<std::int64_t> out;
    for (const auto& r : rows->rows) out.push_back(r[0].Int());
    return out;
  }

  conf::Setting Row(const std::string& full_key, std::int64_t user_id = 0) {
    auto row = h_.First<conf::Setting>("\"key\" = ? AND user_id = ?", {full_key, user_id});
    EXPECT_TRUE(row.ok()) << full_key;
    return row.ok() ? *row : conf::Setting{};
  }
};

TEST_P(DeclareTest, FirstStartCreatesRowsAndASecondStartNothing) {
  std::vector<std::uint64_t> users = {AddUser("a"), AddUser("b"), AddUser("c")};
  std::vector<conf::Setting> defs = {Def("g1", "string", "x"), Def("g2", "int", 3), Def("u", "bool", true, true)};
  Store().EnsureSettings(defs);
  EXPECT_EQ(RowCount("app_id = ?", {"demo"}), 5);
  EXPECT_EQ(RowCount("\"key\" = ? AND is_user_specific = ?", {"demo.u", true}), 3);
  for (auto uid : users) EXPECT_EQ(RawValue("demo.u", static_cast<std::int64_t>(uid)), "true");
  EXPECT_EQ(defs[0].Key, "g1");  // the caller's list stays as given
  EXPECT_EQ(defs[0].AppID, "");

  auto before = IDs();
  logging::Capture cap;
  Store().EnsureSettings(defs);
  EXPECT_EQ(IDs(), before);
  EXPECT_FALSE(cap.Contains(logging::Level::kInfo, "Successfully upgraded"));
}

TEST_P(DeclareTest, ConcurrentDeclarationsCreateEachRowOnce) {
  for (int i = 0; i < 3; ++i) AddUser("user" + std::to_string(i));
  std::vector<conf::Setting> defs;
  for (int i = 0; i < 5; ++i) {
    defs.push_back(Def("g" + std::to_string(i), "string", "x"));
    defs.push_back(Def("u" + std::to_string(i), "int", i, true));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Store().EnsureSettings(defs);
      EXPECT_EQ(Store().GetString(0, "g0"), "x");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(RowCount(), 5 + 5 * 3);
}

TEST_P(DeclareTest, UpgradeKeepsTheStoredValueWhileTheTypeIsUnchanged) {
  struct Case {
    std::string name;
    conf::Setting next;
    Value want_value;
    std::string want_label;
    bool replaced;
  };
  auto same_type = Def("list", "strings", Value::array({"def"}), false, 2);
  same_type.Label = "New label";
  auto new_type = Def("list", "string", "fresh", false, 2);
  new_type.Label = "New label";
  auto older = Def("list", "strings", Value::array(), false, 0);
  older.Label = "New label";
  const std::vector<Case> cases = {
      {"same type keeps value", same_type, Value::array({"mine"}), "New label", true},
      {"new type takes definition value", new_type, "fresh", "New label", true},
      {"lower version changes nothing", older, Value::array({"mine"}), "Old label", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartSettings();
    ASSERT_TRUE(h_.Exec("DELETE FROM settings").ok());
    auto first = Def("list", "strings", Value::array(), false, 1);
    first.Label = "Old label";
    conf::Instance("demo").EnsureSettings({first});
    ASSERT_FALSE(conf::Instance("demo").SetStrings(0, "list", {"mine"}));
    auto old_id = Row("demo.list").ID;

    RestartSettings();
    logging::Capture cap;
    conf::Instance("demo").EnsureSettings({c.next});
    auto row = Row("demo.list");
    EXPECT_EQ(row.Value, c.want_value);
    EXPECT_EQ(row.Label, c.want_label);
    EXPECT_EQ(row.ID != old_id, c.replaced);
    EXPECT_EQ(RowCount(), 1);
    EXPECT_EQ(cap.Contains(logging::Level::kInfo, "Successfully upgraded setting demo.list from version 1 to 2"),
              c.replaced);
  }
}

TEST_P(DeclareTest, UpgradeDropsTheCachedValues) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  s.EnsureSettings({Def("g", "int", 1), Def("u", "int", 1, true)});
  ASSERT_FALSE(s.SetInt(0, "g", 5));
  ASSERT_FALSE(s.SetInt(u7, "u", 6));
  EXPECT_EQ(s.GetInt(0, "g"), 5);
  EXPECT_EQ(s.GetInt(u7, "u"), 6);
  // Same store (same caches), new definitions with a changed type.
  s.EnsureSettings({Def("g", "string", "text", false, 1), Def("u", "string", "text", true, 1)});
  EXPECT_EQ(s.GetString(0, "g"), "text");
  EXPECT_EQ(s.GetString(u7, "u"), "text");
  EXPECT_EQ(s.GetInt(0, "g", -1), -1);
}

// A value the build gives (the edition's default apps) follows a build
// with another one where nobody changed it; a changed one, another
// definition's, and a sealed one stay.
TEST_P(DeclareTest, UnchangedRowsFollowANewDefault) {
  std::uint64_t u7 = AddUser("seven"), u8 = AddUser("eight");
  auto& s = Store();
  s.EnsureSettings({Def("apps", "strings", Value::array({"a"})), Def("menu", "strings", Value::array({"a"}), true),
                    Def("other", "strings", Value::array({"a"}))});
  ASSERT_FALSE(s.SetStrings(u8, "menu", {"mine"}));
  EXPECT_EQ(s.GetStrings(0, "apps", {}), (std::vector<std::string>{"a"}));  // cached before

  const std::vector<conf::Setting> next = {Def("apps", "strings", Value::array({"a", "b"})),
                                           Def("menu", "strings", Value::array({"a", "b"}), true),
                                           Def("other", "strings", Value::array({"a", "b"}))};
  s.EnsureSettings(next);
  EXPECT_EQ(Row("demo.apps").Value, Value::array({"a"})) << "declaring alone keeps stored values";
  conf::FollowDefaults(s, next, {"apps", "menu"});
  EXPECT_EQ(s.GetStrings(0, "apps", {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Row("demo.apps").DefaultValue, Value::array({"a", "b"}));
  EXPECT_EQ(s.GetStrings(u7, "menu", {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.GetStrings(u8, "menu", {}), (std::vector<std::string>{"mine"})) << "a user's change stays";
  EXPECT_EQ(Row("demo.other").Value, Value::array({"a"})) << "not named: left alone";

  // Changed by the administrator under the new default: a build with yet
  // another default keeps it.
  ASSERT_FALSE(s.SetStrings(0, "apps", {"chosen"}));
  const std::vector<conf::Setting> third = {Def("apps", "strings", Value::array({"c"}))};
  conf::FollowDefaults(s, third, {"apps"});
  EXPECT_EQ(s.GetStrings(0, "apps", {}), (std::vector<std::string>{"chosen"}));
}

TEST_P(DeclareTest, UpgradeHookMayReplaceTheCandidateButNotItsOwner) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  s.EnsureSettings({Def("u", "string", "old", true)});
  conf::UpgradeHook hook = [](const conf::Setting& stored, const conf::Setting& candidate) {
    EXPECT_EQ(stored.Value, "old");
    EXPECT_EQ(candidate.Value, "old");
    conf::Setting out = candidate;
    out.Value = "migrated";
    out.UserID = 999;
    return std::optional<conf::Setting>(out);
  };
  s.EnsureSettings({Def("u", "string", "new", true, 1)}, hook);
  EXPECT_EQ(RawValue("demo.u", static_cast<std::int64_t>(u7)), "\"migrated\"");
  EXPECT_EQ(RowCount("user_id = ?", {999}), 0);
}

// A declarer names the values that earlier versions of its rows started
// from: an upgrade replaces a stored one by the value named with it, or by
// the row's current initial value, and keeps every other value.
TEST_P(DeclareTest, EarlierDefaultsNamedByTheDeclarerAreReplacedOnUpgrade) {
  std::uint64_t u7 = AddUser("seven"), u8 = AddUser("eight");
  auto& s = Store();
  s.EnsureSettings({Def("policy", "string", "first"), Def("other", "string", "first"),
                    Def("apps", "strings", Value::array({"a"}), true)});
  ASSERT_FALSE(s.SetString(0, "policy", "second"));
  ASSERT_FALSE(s.SetStrings(u8, "apps", {"mine"}));

  conf::Rows rows(edition::Current());
  rows.Add("policy", conf::kTypeString, "current", "G", "Policy", 1);
  rows.WasDefault("policy", "first");
  rows.WasDefault("policy", "second");
  rows.Add("other", conf::kTypeString, "current", "G", "Other", 1);
  rows.Add("apps", conf::kTypeStrings, Value::array({"a", "b", "c"}), "U", "Apps", 1);
  rows.WasDefault("apps", Value::array({"a"}), Value::array({"a", "b"}));
  const std::vector<conf::Setting> defs = rows.Take();
  RestartSettings();
  conf::Instance("demo").EnsureSettings(defs, conf::UpgradeEarlierDefaults("demo", rows.EarlierDefaults()));

  struct Case {
    std::string name;
    std::string key;
    std::uint64_t user;
    Value want;
  };
  const std::vector<Case> cases = {
      {"an earlier default takes the current initial value", "demo.policy", 0, "current"},
      {"another key's earlier default is left alone", "demo.other", 0, "first"},
      {"an earlier default takes the value named with it", "demo.apps", u7, Value::array({"a", "b"})},
      {"a user's own value stays", "demo.apps", u8, Value::array({"mine"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*json::Parse(RawValue(c.key, static_cast<std::int64_t>(c.user))), c.want);
    EXPECT_EQ(Row(c.key, static_cast<std::int64_t>(c.user)).Version, 1);
  }
}

TEST_P(DeclareTest, NewRowsOfEncryptedDefinitionsStartSealed) {
  std::uint64_t u1 = AddUser("one");
  std::uint64_t u2 = AddUser("two");
  auto global = Def("key", "string", "generated-global-key");
  global.Encrypted = true;
  auto per_user = Def("keys", "keyval", Value{{"a", "generated-user-key"}, {"b", ""}}, true);
  per_user.Encrypted = true;
  Store().EnsureSettings({global, per_user});

  std::string raw = RawValue("demo.key");
  EXPECT_EQ(raw.find("generated-global-key"), std::string::npos);
  EXPECT_EQ(conftest::Opened(conftest::SystemKey("secret-one"), *json::Parse(raw)), "generated-global-key");
  for (std::uint64_t uid : {u1, u2}) {
    SCOPED_TRACE(uid);
    auto stored = *json::Parse(RawValue("demo.keys", static_cast<std::int64_t>(uid)));
    EXPECT_EQ(stored["b"], "");
    EXPECT_EQ(conftest::Opened(conftest::UserKey("secret-one", uid), stored["a"]), "generated-user-key");
    EXPECT_EQ(Store().GetKeyVal(uid, "keys"), (Value{{"a", "generated-user-key"}, {"b", ""}}));
  }
  EXPECT_EQ(Store().GetString(0, "key"), "generated-global-key");
}

TEST_P(DeclareTest, UpgradeToEncryptedSealsTheKeptValue) {
  std::uint64_t u7 = AddUser("seven");
  Store().EnsureSettings({Def("token", "string", ""), Def("keys", "keyval", Value::object(), true)});
  ASSERT_FALSE(Store().SetString(0, "token", "clear-token"));
  ASSERT_FALSE(Store().SetKeyVal(u7, "keys", Value{{"a", "clear-entry"}, {"n", 5}}));
  EXPECT_EQ(RawValue("demo.token"), "\"clear-token\"");

  auto token = Def("token", "string", "", false, 1);
  token.Encrypted = true;
  auto keys = Def("keys", "keyval", Value::object(), true, 1);
  keys.Encrypted = true;
  Store().EnsureSettings({token, keys});

  std::string raw = RawValue("demo.token");
  EXPECT_EQ(raw.find("clear-token"), std::string::npos);
  EXPECT_EQ(conftest::Opened(conftest::SystemKey("secret-one"), *json::Parse(raw)), "clear-token");
  auto stored = *json::Parse(RawValue("demo.keys", static_cast<std::int64_t>(u7)));
  EXPECT_EQ(stored["n"], 5);
  EXPECT_EQ(conftest::Opened(conftest::UserKey("secret-one", u7), stored["a"]), "clear-entry");
  EXPECT_TRUE(Row("demo.token").Encrypted);
  EXPECT_EQ(Store().GetString(0, "token"), "clear-token");
  EXPECT_EQ(Store().GetKeyVal(u7, "keys"), (Value{{"a", "clear-entry"}, {"n", 5}}));

  // A later version of a sealed setting keeps the sealed value as it is.
  token.Version = 2;
  Store().EnsureSettings({token});
  EXPECT_EQ(RawValue("demo.token"), raw);
  Store().ClearCache();
  EXPECT_EQ(Store().GetString(0, "token"), "clear-token");
}

TEST_P(DeclareTest, RefusedInsertOfAnUpgradeKeepsTheOldRow) {
  Store().EnsureSettings({Def("k", "string", "x"), Def("other", "string", "y")});
  ASSERT_FALSE(Store().SetString(0, "k", "kept"));
  conf::Setting old_row = Row("demo.k");
  // The new definition's label collides with another row's under a unique
  // index, so the insert fails after the delete of the old row.
  auto taken = Def("k", "string", "x", false, 1);
  taken.Label = Row("demo.other").Label;
  ASSERT_TRUE(h_.Exec("CREATE UNIQUE INDEX settings_label_once ON settings (label)").ok());
  logging::Capture cap;
  Store().EnsureSettings({taken});
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to create new setting demo.k: "));
  EXPECT_FALSE(cap.Contains(logging::Level::kInfo, "Successfully upgraded setting demo.k"));
  conf::Setting row = Row("demo.k");
  EXPECT_EQ(row.ID, old_row.ID);
  EXPECT_EQ(row.Version, 0);
  EXPECT_EQ(row.Value, "kept");
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.k"}), 1);
  Store().ClearCache();
  EXPECT_EQ(Store().GetString(0, "k"), "kept");
  ASSERT_TRUE(h_.Exec("DROP INDEX settings_label_once").ok());
}

TEST_P(DeclareTest, PerUserDefinitionForOneUser) {
  std::uint64_t u1 = AddUser("one");
  std::uint64_t u2 = AddUser("two");
  auto d = Def("solo", "string", "x", true);
  d.UserID = static_cast<std::int64_t>(u2);
  Store().EnsureSettings({d});
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.solo"}), 1);
  EXPECT_EQ(Store().GetString(u2, "solo"), "x");
  EXPECT_EQ(Store().GetString(u1, "solo", "none"), "none");
}

TEST_P(DeclareTest, BadDefinitionsEndTheProcess) {
  struct Case {
    std::string name;
    std::vector<conf::Setting> defs;
    std::string want;
  };
  auto no_label = Def("nolabel", "string", "");
  no_label.Label = "";
  auto bad_gui = Def("gui", "string", "");
  bad_gui.GuiType = "slider";
  auto bad_version = Def("ver", "int", 0);
  bad_version.Version = -1;
  const std::vector<Case> cases = {
      {"missing label", {no_label}, "Invalid setting definition for key nolabel: "},
      {"unknown type", {Def("float", "float", 1.5)}, "Invalid setting definition for key float: "},
      {"unknown editor", {bad_gui}, "Invalid setting definition for key gui: "},
      {"negative version", {bad_version}, "Invalid setting definition for key ver: "},
      {"global then per user with other type", {Def("both", "int", 0), Def("both", "string", "", true)},
       "Setting demo.both registered as global (int) and user-specific (string) with different types"},
      {"per user then global with other type", {Def("both2", "bool", false, true), Def("both2", "string", "")},
       "Setting demo.both2 registered as user-specific (bool) and global (string) with different types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture cap;
    Store().EnsureSettings(c.defs);
    EXPECT_EQ(cap.FatalCount(), 1);
    EXPECT_TRUE(cap.Contains(logging::Level::kFatal, c.want)) << cap.Text();
  }
}

TEST_P(DeclareTest, EncryptedFlagOnOtherTypesOnlyWarns) {
  auto d = Def("n", "int", 4);
  d.Encrypted = true;
  logging::Capture cap;
  Store().EnsureSettings({d});
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                           "Setting n has Encrypted=true but type is int. Encrypted flag only supports "));
  ASSERT_FALSE(Store().SetInt(0, "n", 9));
  EXPECT_EQ(RawValue("demo.n"), "9");
}

TEST_P(DeclareTest, UnreadableUsersStopTheRestOfTheList) {
  ASSERT_TRUE(h_.Exec("DROP TABLE users").ok());
  logging::Capture cap;
  Store().EnsureSettings({Def("before", "string", ""), Def("u", "string", "", true), Def("after", "string", "")});
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to fetch users: ")) << cap.Text();
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.before"}), 1);
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.after"}), 0);
}

// A declaration's new rows go in with one statement; a row the database
// refuses refuses that statement, so each goes in on its own then: the
// others are kept and the refused one is named.
TEST_P(DeclareTest, ARefusedNewRowIsNamedAndTheOthersGoIn) {
  std::uint64_t u7 = AddUser("seven");
  if (GetParam() == db::Dialect::kSQLite) {
    ASSERT_TRUE(h_.Exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON settings WHEN NEW.\"key\" = 'demo.bad' "
                        "BEGIN SELECT RAISE(ABORT, 'no bad settings'); END")
                    .ok());
  } else {
    ASSERT_TRUE(h_.Exec("CREATE FUNCTION refuse_bad() RETURNS trigger AS $$ BEGIN "
                        "IF NEW.\"key\" = 'demo.bad' THEN RAISE EXCEPTION 'no bad settings'; END IF; "
                        "RETURN NEW; END $$ LANGUAGE plpgsql")
                    .ok());
    ASSERT_TRUE(h_.Exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON settings FOR EACH ROW EXECUTE FUNCTION refuse_bad()")
                    .ok());
  }
  logging::Capture cap;
  Store().EnsureSettings({Def("first", "string", "a"), Def("bad", "string", "b"), Def("mine", "int", 4, true),
                          Def("last", "string", "c")});
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to insert setting demo.bad: ")) << cap.Text();
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.bad"}), 0);
  for (const char* key : {"demo.first", "demo.last"}) EXPECT_EQ(RowCount("\"key\" = ?", {key}), 1) << key;
  EXPECT_EQ(RowCount("\"key\" = ? AND user_id = ?", {"demo.mine", static_cast<std::int64_t>(u7)}), 1);
  EXPECT_EQ(Store().GetString(0, "last"), "c");
  EXPECT_EQ(Store().GetInt(u7, "mine"), 4);
}

TEST_P(DeclareTest, DeleteSettingDropsRowsAndCacheButKeepsTheScope) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  s.EnsureSettings({Def("k", "string", "v"), Def("k", "string", "v", true), Def("keep", "string", "v")});
  EXPECT_EQ(s.GetString(0, "k"), "v");
  EXPECT_EQ(s.GetString(u7, "k"), "v");
  EXPECT_EQ(s.GetString(0, "keep"), "v");
  s.DeleteSetting("k");
  EXPECT_EQ(RowCount("\"key\" = ?", {"demo.k"}), 0);
  EXPECT_EQ(s.GetString(0, "k", "d"), "d");
  EXPECT_EQ(s.GetString(u7, "k", "d"), "d");
  EXPECT_EQ(s.GetString(0, "keep"), "v");
  EXPECT_EQ(s.SetString(0, "k", "x").Text(), "global setting demo.k not found");
  s.EnsureSettings({Def("k", "string", "back")});
  EXPECT_EQ(s.GetString(0, "k"), "back");
}

INSTANTIATE_TEST_SUITE_P(Dialects, DeclareTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
