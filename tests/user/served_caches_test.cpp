// The profile and the access check answer from memory in the running
// program; every change of a user's standing must reach that user's very
// next request: disabling, a role change, a changed access rule, a delete
// and a sign-out, each after a request that filled the caches (the
// profile's compressed form among them).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "support/decompress.hpp"
#include "support/served_edition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

constexpr std::string_view kDisabled = R"({"result":false,"data":"Your account has been disabled.","code":1029})";
constexpr std::string_view kRulePath = "/api/user/admin/list";
constexpr std::string_view kGzip = "Accept-Encoding: gzip\r\n";

using testsupport::Gunzip;

class ServedCachesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("usercaches");
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = &SignUp("root@example.org", "rootuser");
    ann_ = &SignUp("ann@example.org", "annsmith");
    ann_id_ = UserID("ann@example.org");
    admin_role_ = Count("SELECT role_id FROM users WHERE email = ?", {std::string("root@example.org")});
    user_role_ = Count("SELECT role_id FROM users WHERE email = ?", {std::string("ann@example.org")});
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(admin_role_, user_role_);
  }

  static bool Lists(const json& profile, std::string_view path) {
    const json& acl = profile["data"]["user"]["acl"];
    return acl.is_array() && std::find(acl.begin(), acl.end(), json(std::string(path))) != acl.end();
  }

  RawClient* root_ = nullptr;
  RawClient* ann_ = nullptr;
  std::uint64_t ann_id_ = 0;
  std::int64_t admin_role_ = 0, user_role_ = 0;
};

TEST_P(ServedCachesTest, EveryChangeOfStandingReachesTheUsersNextRequest) {
  // A second browser of hers, and a copy of its cookies kept for after it
  // signs out.
  RawClient second(server_->Port());
  second.RefreshCrumb();
  const RawResponse signed_in = second.Send(
      "POST", "/signin/email", json{{"email", "ann@example.org"}, {"password", "Secret-pass-1"}}.dump());
  ASSERT_EQ(json::parse(signed_in.body, nullptr, false)["result"], true) << signed_in.body;
  RawClient signed_out_copy = second;
  struct Case {
    std::string name;
    std::function<json()> change;
    RawClient* ann;
    int warm;            // GET /api/user just before the change
    int want_profile;    // GET /api/user
    int want_admin;      // an administrative route
    std::int64_t role;   // the profile's role, when it answers
    bool lists_rule;     // the profile's rules name kRulePath
  };
  const json grant = {{"roleId", user_role_}, {"method", "GET"}, {"path", kRulePath}, {"grant", true}};
  json revoke = grant;
  revoke["grant"] = false;
  auto post = [&](RawClient& who, const std::string& path, const json& body) {
    return [&who, path, body] { return Call(who, "POST", path, body); };
  };
  const Case cases[] = {
      {"rule granted to her role", post(*root_, "/api/acl/rule/update", grant), ann_, 200, 200, 403, user_role_, true},
      {"rule taken back", post(*root_, "/api/acl/rule/update", revoke), ann_, 200, 200, 403, user_role_, false},
      {"promoted to administrator", post(*root_, "/api/user/admin/save", {{"id", ann_id_}, {"roleId", admin_role_}}),
       ann_, 200, 200, 200, admin_role_, true},
      {"back to user", post(*root_, "/api/user/admin/save", {{"id", ann_id_}, {"roleId", user_role_}}), ann_, 200,
       200, 403, user_role_, false},
      {"disabled", post(*root_, "/api/user/admin/save", {{"id", ann_id_}, {"active", false}}), ann_, 200, 401, 401,
       0, false},
      {"enabled again", post(*root_, "/api/user/admin/save", {{"id", ann_id_}, {"active", true}}), ann_, 401, 200,
       403, user_role_, false},
      {"signed out", [&] { return json::parse(second.Send("GET", "/api/logout").body, nullptr, false); },
       &signed_out_copy, 200, 401, 401, 0, false},
      {"deleted", post(*root_, "/api/user/admin/delete", {{"id", ann_id_}}), ann_, 200, 401, 401, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm: the requests before the change filled whatever is kept.
    ASSERT_EQ(c.ann->Send("GET", "/api/user").status, c.warm);
    ASSERT_EQ(c.ann->Send("GET", "/api/user", "", "application/json", std::string(kGzip)).status, c.warm);
    (void)c.ann->Send("GET", "/api/user/admin/list");
    const json changed = c.change();
    ASSERT_EQ(changed["result"], true) << changed.dump();
    for (int i = 0; i < 2; ++i) {
      const RawResponse profile = c.ann->Send("GET", "/api/user");
      EXPECT_EQ(profile.status, c.want_profile) << profile.body;
      if (c.want_profile == 200) {
        const json p = json::parse(profile.body, nullptr, false);
        EXPECT_EQ(p["data"]["user"]["roleId"], c.role);
        EXPECT_EQ(Lists(p, kRulePath), c.lists_rule);
        // The compressed answer is this one, not one kept from before.
        const RawResponse packed = c.ann->Send("GET", "/api/user", "", "application/json", std::string(kGzip));
        EXPECT_EQ(packed.headers.count("content-encoding") ? packed.headers.at("content-encoding") : "", "gzip");
        EXPECT_TRUE(Gunzip(packed.body) == profile.body);
      } else if (c.name == "disabled") {
        EXPECT_EQ(profile.body, kDisabled);
      }
      EXPECT_EQ(c.ann->Send("GET", "/api/user/admin/list").status, c.want_admin);
      EXPECT_EQ(c.ann->Send("GET", "/api/user/crumb").status, c.want_profile == 200 ? 200 : 401);
    }
  }
  // The administrator's own profile is untouched by all of it.
  EXPECT_EQ(root_->Send("GET", "/api/user").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServedCachesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
