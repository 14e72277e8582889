#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "conf/config.hpp"
#include "conf_fixture.hpp"
#include "global/logging.hpp"

namespace {

using conftest::Def;
using json::Value;

class StoreTest : public conftest::ConfTest {
 protected:
  conf::Config& Store() { return conf::Instance("demo"); }
};

TEST(SettingRecord, JsonKeysInDeclaredOrder) {
  conf::Setting s = Def("k", "bool", true);
  s.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "m"}};
  s.Dependencies = {{.Key = "app.x", .Value = true, .Values = {}, .Effect = "dim"}};
  std::string text = rec::ToJSON(s);
  auto j = *json::Parse(text);
  std::vector<std::string> keys;
  for (const char* k : {"id", "label", "order", "userId", "isUserSpecific", "includeInUserSettings", "category",
                        "subcategory", "key", "value", "type", "guiType", "options", "defaultValue", "description",
                        "appId", "advanced", "hideFromSettingsUI", "confidential", "encrypted", "hasEncryptedValue",
                        "requiresRestart", "version", "validationRules", "dependencies"}) {
    keys.push_back(k);
  }
  std::size_t last = 0;
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto pos = text.find("\"" + k + "\":");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GE(pos, last);
    last = pos;
  }
  EXPECT_EQ(j["validationRules"][0], (Value{{"rule", "min"}, {"value", 1}, {"message", "m"}}));
  EXPECT_EQ(j["dependencies"][0]["effect"], "dim");
}

TEST_P(StoreTest, TableHasTheNamedColumnsAndNoListingFlag) {
  auto rows = h_.Query(
      "SELECT id, label, \"order\", user_id, is_user_specific, include_in_user_settings, category, subcategory, "
      "\"key\", \"value\", \"type\", gui_type, options, default_value, description, app_id, advanced, "
      "hide_from_settings_ui, confidential, encrypted, requires_restart, version, validation_rules, dependencies "
      "FROM settings");
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_FALSE(h_.Query("SELECT has_encrypted_value FROM settings").ok());
}

TEST_P(StoreTest, TypedValuesRoundTripThroughCacheAndRows) {
  auto& s = Store();
  s.EnsureSettings({Def("name", "string", "a"), Def("hosts", "strings", Value::array()), Def("limit", "int", 1),
                    Def("on", "bool", false), Def("map", "keyval", Value::object()),
                    Def("at", "time", "0001-01-01T00:00:00Z")});
  auto at = global::Time::FromUnix(1714557600, 500000000);
  ASSERT_FALSE(s.SetString(0, "name", "zoe"));
  ASSERT_FALSE(s.SetStrings(0, "hosts", {"h1", "h2"}));
  ASSERT_FALSE(s.SetInt(0, "limit", 30));
  ASSERT_FALSE(s.SetBool(0, "on", true));
  ASSERT_FALSE(s.SetKeyVal(0, "map", Value{{"a", 1}, {"b", "x"}}));
  ASSERT_FALSE(s.SetTime(0, "at", at));
  EXPECT_EQ(RawValue("demo.at"), "\"2024-05-01T10:00:00.5Z\"");

  // Once from the cache, once from the rows as a new process reads them.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "cached" : "read back");
    auto& c = conf::Instance("demo");
    EXPECT_EQ(c.GetString(0, "name"), "zoe");
    EXPECT_EQ(c.GetStrings(0, "hosts"), (std::vector<std::string>{"h1", "h2"}));
    EXPECT_EQ(c.GetInt(0, "limit"), 30);
    EXPECT_TRUE(c.GetBool(0, "on"));
    EXPECT_EQ(c.GetKeyVal(0, "map"), (Value{{"a", 1}, {"b", "x"}}));
    EXPECT_TRUE(c.GetTime(0, "at").Equal(at));
    EXPECT_EQ(c.MustString(0, "name"), "zoe");
    EXPECT_EQ(c.MustInt(0, "limit"), 30);
    EXPECT_TRUE(c.MustTime(0, "at").Equal(at));
    RestartSettings();
    conftest::UseSecret("secret-one");
    conf::Instance("demo").EnsureSettings({Def("name", "string", "a"), Def("hosts", "strings", Value::array()),
                                           Def("limit", "int", 1), Def("on", "bool", false),
                                           Def("map", "keyval", Value::object()),
                                           Def("at", "time", "0001-01-01T00:00:00Z")});
  }
}

TEST_P(StoreTest, DefaultsStandInForMissingAndUnusableValues) {
  auto& s = Store();
  s.EnsureSettings({Def("empty", "string", ""), Def("off", "bool", false), Def("n", "int", 0),
                    Def("list", "strings", Value::array()), Def("when", "time", "")});
  EXPECT_EQ(s.GetString(0, "empty", "dflt"), "dflt");
  EXPECT_EQ(s.GetString(0, "undeclared", "dflt"), "dflt");
  EXPECT_FALSE(s.GetBool(0, "off", true));
  EXPECT_EQ(s.GetStrings(0, "list", {"x"}), std::vector<std::string>{"x"});
  EXPECT_EQ(s.GetInt(0, "undeclared", 7), 7);
  auto dflt = global::Time::FromUnix(100);
  EXPECT_TRUE(s.GetTime(0, "when", dflt).Equal(dflt));

  SetRaw("demo.n", "2.9");
  conf::Instance("demo").ClearCache();
  EXPECT_EQ(s.GetInt(0, "n"), 2);
  SetRaw("demo.n", "-2.9");
  s.ClearCache();
  EXPECT_EQ(s.GetInt(0, "n"), -2);
  SetRaw("demo.n", "\"12\"");
  s.ClearCache();
  EXPECT_EQ(s.GetInt(0, "n", 5), 5);
  SetRaw("demo.list", "[1, \"b\"]");
  s.ClearCache();
  EXPECT_EQ(s.GetStrings(0, "list"), (std::vector<std::string>{"", "b"}));
}

TEST_P(StoreTest, BoolRowsStoredAsNumbersReadAsBooleans) {
  auto& s = Store();
  s.EnsureSettings({Def("flag", "bool", false)});
  struct Case {
    std::string stored;
    bool want;
  } cases[] = {{"1", true}, {"0", false}, {"2", false}, {"1.0", true}, {"true", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    SetRaw("demo.flag", c.stored);
    s.ClearCache();
    EXPECT_EQ(s.GetBool(0, "flag", !c.want), c.want);
  }
}

TEST_P(StoreTest, KeyDeclaredBothWaysKeepsUserAndGlobalRowsApart) {
  std::uint64_t u7 = AddUser("seven");
  std::uint64_t u8 = AddUser("eight");
  auto& s = Store();
  s.EnsureSettings({Def("dict", "bool", true), Def("dict", "bool", true, true)});
  std::uint64_t late = AddUser("late");  // registered after the declaration: no row yet

  ASSERT_FALSE(s.SetBool(u7, "dict", false));
  EXPECT_FALSE(s.GetBool(u7, "dict", true));
  EXPECT_TRUE(s.GetBool(u8, "dict", false));
  EXPECT_TRUE(s.GetBool(0, "dict", false));
  EXPECT_EQ(RawValue("demo.dict", static_cast<std::int64_t>(u7)), "false");
  EXPECT_EQ(RawValue("demo.dict", 0), "true");

  // No fallback to the global row for a user without a row.
  ASSERT_FALSE(s.SetBool(0, "dict", false));
  EXPECT_TRUE(s.GetBool(late, "dict", true));
  EXPECT_EQ(s.SetBool(late, "dict", true).Text(),
            global::Sprintf("user specific setting demo.dict not found for user %d", late));

  EXPECT_TRUE(s.WriteTargetsGlobal(0, "dict", ""));
  EXPECT_TRUE(s.WriteTargetsGlobal(u7, "dict", "global"));
  EXPECT_FALSE(s.WriteTargetsGlobal(u7, "dict", ""));
  EXPECT_FALSE(s.WriteTargetsGlobal(0, "nothing", "global"));
}

TEST_P(StoreTest, WriteTargetsOneWayDeclarations) {
  auto& s = Store();
  s.EnsureSettings({Def("g", "string", ""), Def("u", "string", "", true)});
  EXPECT_TRUE(s.WriteTargetsGlobal(7, "g", ""));
  EXPECT_TRUE(s.WriteTargetsGlobal(0, "g", "global"));
  EXPECT_FALSE(s.WriteTargetsGlobal(0, "u", ""));
  EXPECT_FALSE(s.WriteTargetsGlobal(7, "u", "global"));
  EXPECT_FALSE(s.RequiresAdminWrite("g"));
  conf::MarkAdminWrite("demo", "g");
  EXPECT_TRUE(s.RequiresAdminWrite("g"));
  EXPECT_FALSE(conf::Instance("other").RequiresAdminWrite("g"));
}

TEST_P(StoreTest, RefusedWritesChangeNothingAndPublishNothing) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  auto life = Def("life", "int", 168);
  life.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum lifetime must be at least 1 hour."},
                          {.Rule = "max", .Value = 100000, .Message = ""}};
  s.EnsureSettings({life, Def("gone", "string", "x"), Def("mine", "string", "", true)});
  s.DeleteSetting("gone");
  ASSERT_EQ(s.GetInt(0, "life"), 168);  // cached now

  struct Case {
    std::string name;
    std::function<global::Error()> write;
    std::string want;
    bool invalid_value;
  };
  const std::vector<Case> cases = {
      {"unknown key", [&] { return s.SetInt(0, "nope", 1); }, "unknown setting: demo.nope", false},
      {"type mismatch", [&] { return s.SetBool(0, "life", true); },
       "type mismatch for setting demo.life: expected int, got bool", false},
      {"rule message", [&] { return s.SetInt(0, "life", 0); },
       "invalid setting value for \"demo.life\": The minimum lifetime must be at least 1 hour.", true},
      {"rule default text", [&] { return s.SetInt(0, "life", 100001); },
       "invalid setting value for \"demo.life\": value must be at most 100000", true},
      {"keyval not an object", [&] { return s.SetKeyVal(0, "life", Value::array()); },
       "type mismatch for setting demo.life: expected int, got keyval", false},
      {"deleted global row", [&] { return s.SetString(0, "gone", "y"); }, "global setting demo.gone not found", false},
      {"per-user row of user 0", [&] { return s.SetString(0, "mine", "y"); },
       "user specific setting demo.mine not found for user 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.write();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Is(conf::kInvalidValue), c.invalid_value);
  }
  EXPECT_EQ(RawValue("demo.life"), "168");
  EXPECT_EQ(s.GetInt(0, "life"), 168);
  EXPECT_EQ(s.GetString(0, "gone", "dflt"), "dflt");
  EXPECT_TRUE(Changes().empty());
  (void)u7;
}

TEST_P(StoreTest, ChangeEventFollowsTheWriteAndMayReadTheStore) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  s.EnsureSettings({Def("theme", "string", "dark", true), Def("motd", "string", "")});
  std::vector<std::string> seen;
  events::Default().Subscribe<events::SettingChanged>([&](const events::SettingChanged& e) {
    // Runs after the row and the cache were written, with no store lock held.
    seen.push_back(e.Key == "demo.theme" ? Store().GetString(e.User.ID, "theme") : Store().GetString(0, "motd"));
    seen.push_back(RawValue(e.Key, e.Key == "demo.theme" ? static_cast<std::int64_t>(e.User.ID) : 0));
  });
  ASSERT_FALSE(s.SetString(u7, "theme", "light"));
  ASSERT_FALSE(s.SetString(0, "motd", "hello"));
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Key, "demo.theme");
  EXPECT_EQ(changes[0].User.ID, u7);
  EXPECT_EQ(changes[0].User.Email, "");
  EXPECT_EQ(changes[1].Key, "demo.motd");
  EXPECT_EQ(changes[1].User.ID, 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"light", "\"light\"", "hello", "\"hello\""}));
}

TEST_P(StoreTest, GlobalWriteReachesEveryUsersNextRead) {
  std::uint64_t u1 = AddUser("one");
  std::uint64_t u2 = AddUser("two");
  auto& s = Store();
  s.EnsureSettings({Def("banner", "string", "old")});
  EXPECT_EQ(s.GetString(u1, "banner"), "old");
  EXPECT_EQ(s.GetString(u2, "banner"), "old");
  ASSERT_FALSE(s.SetString(0, "banner", "new"));
  EXPECT_EQ(s.GetString(u1, "banner"), "new");
  EXPECT_EQ(s.GetString(u2, "banner"), "new");
}

TEST_P(StoreTest, CacheServesRepeatedReadsUntilDropped) {
  auto& s = Store();
  s.EnsureSettings({Def("k", "string", "first")});
  EXPECT_EQ(s.GetString(0, "k"), "first");
  SetRaw("demo.k", "\"changed behind the store\"");
  EXPECT_EQ(s.GetString(0, "k"), "first");
  s.ClearCache();
  EXPECT_EQ(s.GetString(0, "k"), "changed behind the store");
}

TEST_P(StoreTest, ConcurrentWritersLeaveCacheAndRowInAgreement) {
  auto& s = Store();
  s.EnsureSettings({Def("k", "string", "start")});
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&s, w] {
      for (int i = 0; i < 25; ++i) EXPECT_FALSE(s.SetString(0, "k", "w" + std::to_string(w) + "-" + std::to_string(i)));
    });
    threads.emplace_back([&s] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(s.GetString(0, "k").empty());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Value(s.GetString(0, "k")).dump(), RawValue("demo.k"));
  EXPECT_EQ(Changes().size(), 100u);
}

TEST_P(StoreTest, ReadAfterACompletedWriteNeverSeesAnOlderValue) {
  // One writer per key counts up; readers race it. A read that starts after
  // a write returned must see that write or a later one, whether it is served
  // from the cache or the row: a reader that fetched the row before a write
  // must not cache it after the write dropped the entry.
  constexpr int kKeys = 3;
  constexpr int kWrites = 40;
  auto& s = Store();
  std::vector<conf::Setting> defs;
  for (int k = 0; k < kKeys; ++k) defs.push_back(Def("n" + std::to_string(k), "int", 0));
  s.EnsureSettings(defs);
  std::array<std::atomic<int>, kKeys> writing{};
  std::array<std::atomic<int>, kKeys> completed{};
  std::atomic<int> in_event_mismatches{0};
  events::Default().Subscribe<events::SettingChanged>([&](const events::SettingChanged& e) {
    // Published with no store lock held, after the row was written and the
    // entry dropped: the writer's own value is what a read gives now.
    int k = e.Key.back() - '0';
    if (Store().GetInt(0, "n" + std::to_string(k), -1) != writing[k].load()) ++in_event_mismatches;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kKeys; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 1; i <= kWrites; ++i) {
        writing[k] = i;
        EXPECT_FALSE(s.SetInt(0, "n" + std::to_string(k), i));
        completed[k] = i;
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; !stop.load(); ++i) {
        int k = (i + r) % kKeys;
        int floor = completed[k].load();
        if (s.GetInt(0, "n" + std::to_string(k), -1) < floor) ++stale;
        ++reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(in_event_mismatches.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "n" + std::to_string(k);
    EXPECT_EQ(s.GetInt(0, key), kWrites);
    EXPECT_EQ(RawValue("demo." + key), std::to_string(kWrites));
  }
  EXPECT_EQ(Changes().size(), static_cast<std::size_t>(kKeys * kWrites));
}

TEST_P(StoreTest, SubscriberMayWriteTheStoreAgain) {
  auto& s = Store();
  s.EnsureSettings({Def("src", "int", 0), Def("mirror", "int", 0)});
  events::Default().Subscribe<events::SettingChanged>([&](const events::SettingChanged& e) {
    if (e.Key == "demo.src") EXPECT_FALSE(Store().SetInt(0, "mirror", Store().GetInt(0, "src") * 2));
  });
  ASSERT_FALSE(s.SetInt(0, "src", 21));
  EXPECT_EQ(s.GetInt(0, "mirror"), 42);
  EXPECT_EQ(RawValue("demo.mirror"), "42");
}

TEST_P(StoreTest, EncryptedValuesAreSealedAtRestAndOpenedOnRead) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  auto token = Def("token", "string", "");
  token.Encrypted = true;
  auto keys = Def("keys", "keyval", Value::object(), true);
  keys.Encrypted = true;
  s.EnsureSettings({token, keys});

  ASSERT_FALSE(s.SetString(0, "token", "top-secret-token"));
  ASSERT_FALSE(s.SetKeyVal(u7, "keys", Value{{"a", "api-secret"}, {"b", ""}, {"n", 5}}));

  std::string raw_token = RawValue("demo.token");
  std::string raw_keys = RawValue("demo.keys", static_cast<std::int64_t>(u7));
  EXPECT_EQ(raw_token.find("top-secret-token"), std::string::npos);
  EXPECT_EQ(raw_keys.find("api-secret"), std::string::npos);
  auto stored_keys = *json::Parse(raw_keys);
  EXPECT_EQ(stored_keys["b"], "");
  EXPECT_EQ(stored_keys["n"], 5);
  // Global rows are sealed with the system key, per-user rows with the owner's.
  EXPECT_EQ(*conftest::SystemKey("secret-one")->Decrypt(json::Parse(raw_token)->get<std::string>()),
            "top-secret-token");
  EXPECT_EQ(*conftest::UserKey("secret-one", u7)->Decrypt(stored_keys["a"].get<std::string>()), "api-secret");

  s.ClearCache();
  EXPECT_EQ(s.GetString(0, "token"), "top-secret-token");
  EXPECT_EQ(s.GetKeyVal(u7, "keys"), (Value{{"a", "api-secret"}, {"b", ""}, {"n", 5}}));

  // Listings never carry the sealed value or its plaintext.
  for (const auto& row : s.GetAll(u7)) {
    SCOPED_TRACE(row.Key);
    EXPECT_TRUE(row.HasEncryptedValue);
    if (row.Key == "demo.token") EXPECT_EQ(row.Value, "");
    if (row.Key == "demo.keys") EXPECT_EQ(row.Value, (Value{{"a", ""}, {"b", ""}, {"n", ""}}));
  }
  ASSERT_FALSE(s.SetKeyVal(u7, "keys", Value{{"b", ""}}));
  auto listed = s.GetAll(u7);
  auto it = std::find_if(listed.begin(), listed.end(), [](const auto& r) { return r.Key == "demo.keys"; });
  ASSERT_NE(it, listed.end());
  EXPECT_FALSE(it->HasEncryptedValue);
}

TEST_P(StoreTest, ValueSealedUnderAnotherSecretFallsBackToDefaults) {
  auto& s = Store();
  auto token = Def("token", "string", "");
  token.Encrypted = true;
  s.EnsureSettings({token});
  ASSERT_FALSE(s.SetString(0, "token", "abc"));
  s.ClearCache();
  conftest::UseSecret("secret-two");

  logging::Capture cap;
  EXPECT_EQ(s.GetString(0, "token", "dflt"), "dflt");
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to decrypt setting demo.token: "));
  EXPECT_EQ(s.MustString(0, "token"), "");
  EXPECT_EQ(cap.FatalCount(), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "Missing required config key: token"));
  auto listed = s.GetAll(0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].HasEncryptedValue);
  EXPECT_EQ(listed[0].Value, "");
}

TEST_P(StoreTest, SecretsAreNeverListedAndTheMaskKeepsThem) {
  std::uint64_t u7 = AddUser("seven");
  auto& s = Store();
  auto hidden = Def("hidden", "string", "initial");
  hidden.Confidential = true;
  auto sealed = Def("sealed", "keyval", Value::object(), true);
  sealed.Encrypted = true;
  s.EnsureSettings({hidden, sealed, Def("plain", "string", "p")});
  ASSERT_FALSE(s.SetString(0, "hidden", "s3cret"));
  ASSERT_FALSE(s.SetKeyVal(u7, "sealed", Value{{"a", "one"}, {"b", "two"}}));

  auto listed = conf::GetAll(u7);
  std::vector<std::string> keys;
  for (const auto& r : listed) keys.push_back(r.Key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"demo.plain", "demo.sealed"}));

  // A save that sends the mask back keeps the stored secret.
  ASSERT_FALSE(s.SetString(0, "hidden", "********"));
  EXPECT_EQ(s.GetString(0, "hidden"), "s3cret");
  ASSERT_FALSE(s.SetKeyVal(u7, "sealed", Value{{"a", "********"}, {"b", "changed"}}));
  EXPECT_EQ(s.GetKeyVal(u7, "sealed"), (Value{{"a", "one"}, {"b", "changed"}}));
  s.ClearCache();
  EXPECT_EQ(s.GetKeyVal(u7, "sealed"), (Value{{"a", "one"}, {"b", "changed"}}));
}

TEST_P(StoreTest, ListingShowsGlobalAndOwnRowsOnly) {
  std::uint64_t u1 = AddUser("one");
  std::uint64_t u2 = AddUser("two");
  auto& s = Store();
  auto incl = Def("shared", "string", "x");
  incl.IncludeInUserSettings = true;
  s.EnsureSettings({Def("g", "string", "x"), incl, Def("u", "string", "x", true)});
  conf::Instance("app").EnsureSettings({Def("core", "string", "c")});
  ASSERT_FALSE(s.SetString(u2, "u", "only two"));

  auto all = conf::GetAll(u1);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Key, "app.core");  // the core store comes first
  for (const auto& r : all) EXPECT_TRUE(r.UserID == 0 || r.UserID == static_cast<std::int64_t>(u1)) << r.Key;

  std::vector<std::string> user_keys;
  for (const auto& r : conf::GetAllUserSettings(u1)) user_keys.push_back(r.Key);
  std::sort(user_keys.begin(), user_keys.end());
  EXPECT_EQ(user_keys, (std::vector<std::string>{"demo.shared", "demo.u"}));
}

TEST_P(StoreTest, RequiredGettersEndTheProcessWithTheirTexts) {
  auto& s = Store();
  s.EnsureSettings({Def("n", "int", 0), Def("t", "time", "not a time"), Def("s", "string", "")});
  SetRaw("demo.n", "\"x\"");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"undeclared string", [&] { s.MustString(0, "missing"); }, "Missing required config key: missing"},
      {"undeclared int", [&] { s.MustInt(0, "missing"); }, "Missing required config key: missing"},
      {"int not a number", [&] { s.MustInt(0, "n"); }, "Missing value for config key: n"},
      {"time unusable", [&] { s.MustTime(0, "t"); }, "Missing or invalid time value for config key: t"},
      {"strings on a string", [&] { s.MustStrings(0, "s"); }, "Missing required config key: s"},
      {"bool on a string", [&] { s.MustBool(0, "s"); }, "Missing required config key: s"},
      {"keyval on a string", [&] { s.MustKeyVal(0, "s"); }, "Missing required config key: s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture cap;
    c.call();
    EXPECT_EQ(cap.FatalCount(), 1);
    EXPECT_TRUE(cap.Contains(logging::Level::kFatal, c.want)) << cap.Text();
  }
  logging::Capture cap;
  EXPECT_EQ(s.MustString(0, "s"), "");  // an empty stored text is found
  EXPECT_EQ(cap.FatalCount(), 0);
}

TEST_P(StoreTest, InstanceIsOnePerAppAndNeedsAnID) {
  EXPECT_EQ(&conf::Instance("demo"), &conf::Instance("demo"));
  EXPECT_NE(&conf::Instance("demo"), &conf::Instance("other"));
  logging::Capture cap;
  conf::Instance("");
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "conf: appID cannot be empty"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
