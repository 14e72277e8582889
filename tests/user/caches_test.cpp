// The profile read and the access check answer from caches: what a
// signed-in request still reads, and that every change an administrator
// or a setting makes reaches the user's very next request.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "accessctl/access.hpp"
#include "accessctl/records.hpp"
#include "db/store.hpp"
#include "support/decompress.hpp"
#include "user/accounts_fixture.hpp"
#include "user/internal/profile_cache.hpp"
#include "web/compress.hpp"

namespace usertest {
namespace {

constexpr std::string_view kDisabled = R"({"result":false,"data":"Your account has been disabled.","code":1029})";

class CachesTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::MainDB().AddCounters(counters_);
  }

  /// Signs `browser` in with the account's password.
  void SignInWith(web::TestClient& browser, const std::string& name) {
    auto res = browser.Do({.method = "POST",
                           .target = "/signin/email",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = json::Value{{"email", name + "@example.org"}, {"password", "Secret-123"}}.dump(),
                           .remote_addr = "127.0.0.1"});
    ASSERT_EQ(json::Value::parse(res.body), OkNull());
  }

  /// The value of `key` in the settings of a GET /api/user answer.
  static json::Value SettingOf(const json::Value& reply, const std::string& key) {
    for (const auto& s : reply["data"]["settings"]) {
      if (s["key"] == key) return s["value"];
    }
    return "<not listed>";
  }

  std::int64_t Reads() const { return counters_->reads.load(); }

  std::shared_ptr<db::OpCounters> counters_ = std::make_shared<db::OpCounters>();
};

TEST_P(CachesTest, AWarmProfileReadReadsNothingFromTheDatabase) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  events::Default().Publish(events::UserRegistered{.UserID = root, .RoleID = admin_role_});
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());

  std::int64_t before = Reads();
  const json::Value first = Get("/api/user");
  ASSERT_EQ(first["result"], true);
  ASSERT_FALSE(first["data"]["settings"].empty());
  const std::int64_t cold = Reads() - before;

  // Not the access check's user row, not the profile's, not the role's
  // rules, not the settings list.
  before = Reads();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Get("/api/user"), first);
  EXPECT_EQ(Reads() - before, 0);
  EXPECT_GT(cold, 0);
}

// The user's own changes of the row, each seen by the next profile read
// after a warm one.
TEST_P(CachesTest, OwnChangesOfTheRowReachTheNextProfileRead) {
  AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  struct Case {
    std::string target;
    json::Value body;
    std::string field;
    json::Value want;
  };
  const Case cases[] = {
      {"/api/user/email/change", {{"email", "anna@example.org"}}, "email", "anna@example.org"},
      {"/api/user/username/change", {{"username", "anna.b"}}, "username", "anna.b"},
      {"/api/user/email/change", {{"email", "ann.b@example.org"}}, "email", "ann.b@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.dump());
    ASSERT_EQ(Get("/api/user")["result"], true);  // warm
    ASSERT_EQ(Post(c.target, c.body), OkNull());
    EXPECT_EQ(Get("/api/user")["data"]["user"][c.field], c.want);
  }
}

TEST_P(CachesTest, EveryChangeOfAUserReachesThatUsersNextRequest) {
  AddAccount("root", "Secret-123", admin_role_);
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());
  web::TestClient ann_browser(*app_);
  SignInWith(ann_browser, "ann");

  struct Case {
    std::string name;
    std::string target;
    json::Value body;
    // What ann's next requests get: the profile and an administrative route.
    int want_profile;
    int want_admin;
  };
  const Case cases[] = {
      {"promoted to administrator", "/api/user/admin/save", {{"id", ann}, {"roleId", admin_role_}}, 200, 200},
      {"back to user", "/api/user/admin/save", {{"id", ann}, {"roleId", user_role_}}, 200, 403},
      {"deactivated", "/api/user/admin/save", {{"id", ann}, {"active", false}}, 401, 401},
      {"reactivated", "/api/user/admin/save", {{"id", ann}, {"active", true}}, 200, 403},
      {"deleted", "/api/user/admin/delete", {{"id", ann}}, 401, 401},
  };
  // Warm: ann's standing is cached before every change.
  ASSERT_EQ(ann_browser.Get("/api/user").status, 200);
  ASSERT_EQ(ann_browser.Get("/api/user/admin/list").status, 403);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Post(c.target, c.body), OkNull());
    for (int i = 0; i < 2; ++i) {
      auto profile = ann_browser.Get("/api/user");
      EXPECT_EQ(profile.status, c.want_profile);
      if (c.want_profile == 401) EXPECT_EQ(profile.body, kDisabled);
      if (c.want_profile == 200 && c.body.contains("roleId")) {
        EXPECT_EQ(json::Value::parse(profile.body)["data"]["user"]["roleId"], c.body["roleId"]);
      }
      EXPECT_EQ(ann_browser.Get("/api/user/admin/list").status, c.want_admin);
    }
  }
}

TEST_P(CachesTest, SettingChangesReachTheNextProfileRead) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  for (auto id : {root, ann}) events::Default().Publish(events::UserRegistered{.UserID = id, .RoleID = user_role_});
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  auto& core = conf::Instance("app");

  struct Case {
    std::string name;
    std::function<global::Error()> change;
    std::string key;
    json::Value want;
  };
  const Case cases[] = {
      {"the user's own setting", [&] { return core.SetString(ann, "rightPanel.page", "journal"); }, "app.rightPanel.page",
       "journal"},
      {"another user's setting", [&] { return core.SetString(root, "rightPanel.page", "chat"); }, "app.rightPanel.page",
       "journal"},
      {"a global setting handed out with the user's",
       [&] { return core.SetString(0, "logging.dateTimeFormat", "yyyy-MM-dd HH:mm"); }, "app.logging.dateTimeFormat",
       "yyyy-MM-dd HH:mm"},
  };
  ASSERT_EQ(SettingOf(Get("/api/user"), "app.rightPanel.page"), "ai");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.change());
    EXPECT_EQ(SettingOf(Get("/api/user"), c.key), c.want);
  }
}

using testsupport::Gunzip;

// The compressed profile is kept per version of the row, the role's rules
// and the settings: after each kind of change the next compressed answer
// is the next plain answer, compressed.
TEST_P(CachesTest, TheCompressedProfileFollowsEveryChange) {
  app_->UseRouter(web::Compress());
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  events::Default().Publish(events::UserRegistered{.UserID = ann, .RoleID = user_role_});
  ASSERT_EQ(SignIn("ann", "Secret-123"), OkNull());
  auto& core = conf::Instance("app");
  constexpr std::string_view kGranted = "/api/user/admin/list";
  auto lists = [&](const json::Value& reply) {
    for (const auto& p : reply["data"]["user"]["acl"]) {
      if (p == kGranted) return true;
    }
    return false;
  };

  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<bool(const json::Value&)> shows;  // on the plain answer after the change
  };
  const Case cases[] = {
      {"the user's own setting", [&] { ASSERT_FALSE(core.SetString(ann, "rightPanel.page", "journal")); },
       [&](const json::Value& r) { return SettingOf(r, "app.rightPanel.page") == "journal"; }},
      {"a global setting handed out with the user's",
       [&] { ASSERT_FALSE(core.SetString(0, "logging.dateTimeFormat", "yyyy-MM-dd HH:mm")); },
       [&](const json::Value& r) { return SettingOf(r, "app.logging.dateTimeFormat") == "yyyy-MM-dd HH:mm"; }},
      {"the user's own row", [&] { ASSERT_EQ(Post("/api/user/username/change", {{"username", "anna.b"}}), OkNull()); },
       [](const json::Value& r) { return r["data"]["user"]["username"] == "anna.b"; }},
      {"a rule granted to the user's role",
       [&] {
         accessctl::AclRule rule{.Method = "GET", .Path = std::string(kGranted), .RoleID = user_role_};
         ASSERT_FALSE(db::MainDB().Insert(rule));
         accessctl::UpdateAcl(*app_);
       },
       lists},
  };
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm: the compressed form of the current answer is kept.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(client_->Get("/api/user", gzip).Header("Content-Encoding"), "gzip");
    const std::string before = client_->Get("/api/user").body;
    c.change();
    if (HasFatalFailure()) return;
    const auto packed = client_->Get("/api/user", gzip);
    const auto plain = client_->Get("/api/user");
    ASSERT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_NE(plain.body, before);
    EXPECT_TRUE(c.shows(json::Value::parse(plain.body)));
    EXPECT_TRUE(Gunzip(packed.body) == plain.body) << "a compressed answer of an earlier version";
  }
}

// The profile's row cache on its own: bounded, a forgotten user gone, and
// a row read before a change never kept after it.
TEST(ProfileCache, IsBoundedForgetsUsersAndKeepsNoRowThatRacedAChange) {
  user::internal::ProfileCache cache;
  auto row = [](std::uint64_t id) {
    types::User u;
    u.ID = id;
    u.Email = "u" + std::to_string(id) + "@example.org";
    return u;
  };
  for (std::uint64_t id = 1; id <= user::internal::ProfileCache::kMaxUsers + 10; ++id) {
    auto kept = cache.Keep(id, cache.Generation(), row(id));
    ASSERT_EQ(kept->row.Email, row(id).Email);
    ASSERT_LE(cache.Size(), user::internal::ProfileCache::kMaxUsers);
  }
  const std::uint64_t last = user::internal::ProfileCache::kMaxUsers + 10;
  ASSERT_NE(cache.Find(last), nullptr);
  // The kept JSON is the record's, cut before the empty rule list.
  EXPECT_TRUE(cache.Find(last)->acl_last);
  EXPECT_EQ(cache.Find(last)->json + "[]}", rec::ToJSON(row(last)));

  cache.Forget(last);
  EXPECT_EQ(cache.Find(last), nullptr);

  // A read that began before a change: served, not kept.
  const std::uint64_t before = cache.Generation();
  cache.Forget(7);
  EXPECT_EQ(cache.Keep(7, before, row(7))->row.ID, 7u);
  EXPECT_EQ(cache.Find(7), nullptr);
  cache.Keep(7, cache.Generation(), row(7));
  EXPECT_NE(cache.Find(7), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, CachesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
