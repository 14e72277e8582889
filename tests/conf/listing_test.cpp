// The stores' cache of listings: what GetAll and GetAllUserSettings cost
// once warm, and that no change made through a store leaves a listing stale.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "conf/config.hpp"
#include "conf_fixture.hpp"

namespace {

using conftest::Def;
using json::Value;

class ListingTest : public conftest::ConfTest {
 protected:
  void SetUp() override {
    ConfTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::MainDB().AddCounters(counters_);
    u1_ = AddUser("one");
    u2_ = AddUser("two");
  }

  conf::Config& Demo() { return conf::Instance("demo"); }

  /// The definitions most cases start from: a global setting, one handed
  /// out with the users' settings, a per-user one and a sealed per-user map.
  void Declare() {
    auto shared = Def("shared", "string", "s0");
    shared.IncludeInUserSettings = true;
    auto sealed = Def("sealed", "keyval", Value::object(), true);
    sealed.Encrypted = true;
    Demo().EnsureSettings({Def("g", "string", "g0"), shared, Def("u", "string", "u0", true), sealed});
  }

  /// The listed entry of `key` for `user`, or none.
  static std::optional<conf::Setting> Entry(const std::vector<conf::Setting>& listing, const std::string& key) {
    for (const auto& s : listing) {
      if (s.Key == key) return s;
    }
    return std::nullopt;
  }

  std::int64_t Reads() const { return counters_->reads.load(); }

  std::shared_ptr<db::OpCounters> counters_ = std::make_shared<db::OpCounters>();
  std::uint64_t u1_ = 0, u2_ = 0;
};

TEST_P(ListingTest, AListingIsReadOnceAndThenServedWithoutTheDatabase) {
  Declare();
  conf::Instance("app").EnsureSettings({Def("core", "string", "c", true)});
  const auto first = conf::GetAllUserSettings(u1_);
  ASSERT_EQ(first.size(), 4u);  // app.core, demo.shared, demo.u, demo.sealed
  const auto all = conf::GetAll(u1_);
  const std::int64_t before = Reads();
  for (int i = 0; i < 20; ++i) {
    auto again = conf::GetAllUserSettings(u1_);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t k = 0; k < again.size(); ++k) EXPECT_EQ(rec::ToJSON(again[k]), rec::ToJSON(first[k]));
    EXPECT_EQ(conf::GetAll(u1_).size(), all.size());
  }
  EXPECT_EQ(Reads(), before);
  // Each user's listing is read once of its own.
  ASSERT_EQ(conf::GetAllUserSettings(u2_).size(), 4u);
  EXPECT_GT(Reads(), before);
}

TEST_P(ListingTest, TheKeptTextOfTheUsersSettingsIsTheirListWrittenAsJSON) {
  struct Case {
    std::string name;
    std::function<void()> declare;
    std::size_t want_entries;  // for each user
  };
  const std::vector<Case> cases = {
      {"nothing handed out", [this] { Demo().EnsureSettings({Def("g", "string", "g0")}); }, 0},
      {"one store, sealed map among them", [this] { Declare(); }, 3},
      {"the core store and two others",
       [this] {
         conf::Instance("app").EnsureSettings({Def("core", "string", "c", true)});
         Declare();
         conf::Instance("other").EnsureSettings({Def("o", "int", 7, true), Def("hidden", "bool", true)});
       },
       5},
      {"only the core store hands out settings",
       [this] {
         conf::Instance("app").EnsureSettings({Def("core", "string", "c", true)});
         Demo().EnsureSettings({Def("g", "string", "g0")});
       },
       1},
      {"text that is escaped",
       [this] {
         auto odd = Def("odd", "string", "<a href=\"x\">&\u2028\n\u00e9\\</a>", true);
         odd.Description = "tab\there";
         odd.Options = {{"z", Value::array({1, 2.5})}, {"a", nullptr}};
         Demo().EnsureSettings({odd});
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartSettings();
    conftest::UseSecret("secret-one");
    ASSERT_TRUE(h_.Exec("DELETE FROM settings").ok());
    c.declare();
    // The users differ: one has written a setting of its own.
    if (c.want_entries == 3) ASSERT_FALSE(Demo().SetKeyVal(u1_, "sealed", {{"k", "secret"}}));
    for (auto user : {u1_, u2_}) {
      const auto list = conf::GetAllUserSettings(user);
      EXPECT_EQ(list.size(), c.want_entries);
      std::string got = "{\"before\":";
      conf::AppendUserSettingsJSON(got, user);
      EXPECT_EQ(got, "{\"before\":" + rec::ToJSON(list));
      // Warm: the same text again without the database.
      const std::int64_t before = Reads();
      std::string again;
      conf::AppendUserSettingsJSON(again, user);
      EXPECT_EQ(again, rec::ToJSON(list));
      EXPECT_EQ(Reads(), before);
    }
  }
}

TEST_P(ListingTest, EveryChangeThroughTheStoreReachesTheNextListing) {
  using Listing = std::vector<conf::Setting>;
  struct Case {
    std::string name;
    std::function<void(conf::Config&)> change;
    std::function<void(const Listing& one, const Listing& two)> want;
  };
  const std::vector<Case> cases = {
      {"global write", [](conf::Config& s) { ASSERT_FALSE(s.SetString(0, "g", "g1")); },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.g")->Value, "g1");
         EXPECT_EQ(Entry(two, "demo.g")->Value, "g1");
       }},
      {"global write of a setting handed out with the user's",
       [](conf::Config& s) { ASSERT_FALSE(s.SetString(0, "shared", "s1")); },
       [](const Listing& one, const Listing&) { EXPECT_EQ(Entry(one, "demo.shared")->Value, "s1"); }},
      {"a user's own write", [this](conf::Config& s) { ASSERT_FALSE(s.SetString(u1_, "u", "mine")); },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.u")->Value, "mine");
         EXPECT_EQ(Entry(two, "demo.u")->Value, "u0");
       }},
      {"a sealed map written", [this](conf::Config& s) { ASSERT_FALSE(s.SetKeyVal(u1_, "sealed", {{"a", "one"}})); },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.sealed")->Value, (Value{{"a", ""}}));
         EXPECT_TRUE(Entry(one, "demo.sealed")->HasEncryptedValue);
         EXPECT_FALSE(Entry(two, "demo.sealed")->HasEncryptedValue);
       }},
      {"delete", [](conf::Config& s) { s.DeleteSetting("g"); },
       [](const Listing& one, const Listing& two) {
         EXPECT_FALSE(Entry(one, "demo.g").has_value());
         EXPECT_FALSE(Entry(two, "demo.g").has_value());
       }},
      {"declaration of a new setting", [](conf::Config& s) { s.EnsureSettings({Def("fresh", "int", 3, true)}); },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.fresh")->Value, 3.0);
         EXPECT_EQ(Entry(two, "demo.fresh")->Value, 3.0);
       }},
      {"upgrade of a definition",
       [](conf::Config& s) {
         auto next = Def("g", "string", "ignored", false, 1);
         next.Label = "Upgraded";
         s.EnsureSettings({next});
       },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.g")->Label, "Upgraded");
         EXPECT_EQ(Entry(one, "demo.g")->Value, "g0");  // the stored value stays
         EXPECT_EQ(Entry(two, "demo.g")->Label, "Upgraded");
       }},
      {"cache cleared after a change behind the store",
       [this](conf::Config& s) {
         SetRaw("demo.g", "\"from the table\"");
         s.ClearCache();
       },
       [](const Listing& one, const Listing& two) {
         EXPECT_EQ(Entry(one, "demo.g")->Value, "from the table");
         EXPECT_EQ(Entry(two, "demo.g")->Value, "from the table");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartSettings();
    conftest::UseSecret("secret-one");
    ASSERT_TRUE(h_.Exec("DELETE FROM settings").ok());
    Declare();
    // Both users' listings are cached before the change.
    ASSERT_EQ(Entry(Demo().GetAll(u1_), "demo.g")->Value, "g0");
    ASSERT_EQ(Entry(Demo().GetAll(u2_), "demo.g")->Value, "g0");
    ASSERT_EQ(Entry(Demo().GetAll(u1_), "demo.u")->Value, "u0");
    ASSERT_NE(*Demo().UserSettingsJSON(u1_), "");
    for (auto user : {u1_, u2_}) ASSERT_NE(*conf::UserSettingsJSON(user), "[]");
    c.change(Demo());
    c.want(Demo().GetAll(u1_), Demo().GetAll(u2_));
    // The text written for the profile goes with the listing.
    for (auto user : {u1_, u2_}) {
      std::string text;
      conf::AppendUserSettingsJSON(text, user);
      EXPECT_EQ(text, rec::ToJSON(conf::GetAllUserSettings(user)));
    }
  }
}

TEST_P(ListingTest, AUsersOwnWriteLeavesOtherUsersListingsCached) {
  Declare();
  Demo().GetAll(u1_);
  Demo().GetAll(u2_);
  ASSERT_FALSE(Demo().SetString(u1_, "u", "mine"));
  const std::int64_t before = Reads();
  EXPECT_EQ(Entry(Demo().GetAll(u2_), "demo.u")->Value, "u0");
  EXPECT_EQ(Reads(), before);
  EXPECT_EQ(Entry(Demo().GetAll(u1_), "demo.u")->Value, "mine");
  EXPECT_EQ(Reads(), before + 1);
}

TEST_P(ListingTest, AListingStartedAfterACompletedWriteNeverShowsAnOlderValue) {
  // As with single values: a listing read before a write must not be kept
  // after the write dropped the listings.
  constexpr int kWrites = 60;
  auto n = Def("n", "int", 0);
  n.IncludeInUserSettings = true;
  Demo().EnsureSettings({n});
  std::atomic<int> completed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::atomic<long> listings{0};
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      EXPECT_FALSE(Demo().SetInt(0, "n", i));
      completed = i;
    }
  });
  std::vector<std::thread> readers;
  // The value of "demo.n" in the profile's settings text of `user`.
  auto from_text = [](std::uint64_t user) -> std::optional<conf::Setting> {
    auto list = json::Value::parse(*conf::UserSettingsJSON(user));
    for (const auto& e : list) {
      if (e["key"] != "demo.n") continue;
      conf::Setting found;
      found.Value = e["value"];
      return found;
    }
    return std::nullopt;
  };
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      // At least one listing each, even when the writer is done before a
      // reader is first scheduled (a loaded machine).
      do {
        const int floor = completed.load();
        // The others through the profile's list, which must hold on to
        // listings that a write keeps from being cached, and through the
        // profile's text, kept per settings version.
        auto n = r % 3 == 0   ? Entry(*Demo().Listing(u1_), "demo.n")
                 : r % 3 == 1 ? Entry(conf::GetAllUserSettings(u2_), "demo.n")
                              : from_text(r % 2 == 0 ? u1_ : u2_);
        if (!n || !n->Value.is_number() || n->Value.get<double>() < floor) ++stale;
        ++listings;
      } while (!stop.load());
    });
  }
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(Entry(Demo().GetAll(u1_), "demo.n")->Value, kWrites);
}

TEST_P(ListingTest, KeepsTheListingsOfAtMostItsBoundOfUsers) {
  Declare();
  std::vector<std::uint64_t> users;
  for (std::size_t i = 0; i < conf::Config::kMaxListings; ++i) users.push_back(AddUser("user" + std::to_string(i)));
  for (auto u : users) Demo().GetAll(u);
  std::int64_t before = Reads();
  for (auto u : users) Demo().GetAll(u);
  EXPECT_EQ(Reads(), before);  // all of them are held
  Demo().GetAll(u1_);          // one more starts afresh
  before = Reads();
  Demo().GetAll(users.front());
  EXPECT_EQ(Reads(), before + 1);
}

// The profile's settings text is joined once per user and settings
// version: the same text while nothing changes, a new one after a change in
// any store, after a store appears, and after the user is forgotten.
TEST_P(ListingTest, TheUsersSettingsTextIsBuiltOncePerVersion) {
  Declare();
  const auto first = conf::UserSettingsJSON(u1_);
  const auto other = conf::UserSettingsJSON(u2_);
  const std::int64_t before = Reads();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(conf::UserSettingsJSON(u1_).get(), first.get());
    EXPECT_EQ(conf::UserSettingsJSON(u2_).get(), other.get());
  }
  EXPECT_EQ(Reads(), before);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string shows;  // in u1's text after the change
  };
  const Case cases[] = {
      {"a write in another store", [] { ASSERT_FALSE(conf::Instance("app").SetString(0, "core", "core-one")); },
       "core-one"},
      {"a store made after the text", [] {
         auto more = Def("late", "string", "late-value");
         more.IncludeInUserSettings = true;
         conf::Instance("later").EnsureSettings({more});
       }, "late-value"},
      {"the user's own write", [this] { ASSERT_FALSE(Demo().SetString(u1_, "u", "mine")); }, "mine"},
  };
  auto core = Def("core", "string", "c");
  core.IncludeInUserSettings = true;
  conf::Instance("app").EnsureSettings({core});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warm = conf::UserSettingsJSON(u1_);
    ASSERT_EQ(conf::UserSettingsJSON(u1_).get(), warm.get());
    c.change();
    const auto next = conf::UserSettingsJSON(u1_);
    EXPECT_NE(next.get(), warm.get());
    EXPECT_NE(next->find(c.shows), std::string::npos) << *next;
    EXPECT_EQ(*next, rec::ToJSON(conf::GetAllUserSettings(u1_)));
  }
  // A forgotten user's listings go with the text: the next one reads again.
  const auto kept = conf::UserSettingsJSON(u2_);
  std::int64_t at = Reads();
  EXPECT_EQ(*conf::UserSettingsJSON(u2_), *kept);
  EXPECT_EQ(Reads(), at);
  conf::ForgetUserSettings(u2_);
  at = Reads();
  EXPECT_EQ(*conf::UserSettingsJSON(u2_), *kept);
  EXPECT_GT(Reads(), at);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ListingTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
