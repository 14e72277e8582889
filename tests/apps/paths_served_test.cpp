// App routes against the running program as a hostile client writes their
// paths: every spelling that names the same route gets exactly what the
// plain path gets, for the signed-in user and for nobody else; other
// spellings reach nothing; a client without a session reads nothing and
// writes nothing, however the path is spelt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/path_spellings.hpp"
#include "support/served_edition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
using testsupport::RawResponse;

struct AppRoute {
  std::string method;
  std::string path;
  json body;  // null: none
  // Whether two calls in a row answer the same body (no clock in the reply).
  // A route may answer a failure (no such widget): the reply is still its own.
  bool stable = true;
};

const std::vector<AppRoute>& Routes() {
  static const std::vector<AppRoute> routes = {
      {"POST", "/api/dashboard/session-bell/status", {{"session", "nyse"}}, false},
      {"POST", "/api/dashboard/staking/overview", json::object()},
      {"POST", "/api/dashboard/staking/wallets", {{"widgetId", 1}}},
      {"GET", "/api/taxes/price-routes/list", nullptr},
      {"GET", "/api/taxes/price-routes/missing", nullptr},
      {"GET", "/api/chat/servers", nullptr},
  };
  return routes;
}

json Parsed(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// The route answered in its own envelope, success or failure.
bool Reached(const RawResponse& r) {
  const json j = Parsed(r);
  return j.is_object() && j.contains("result");
}

bool Answered(const RawResponse& r) {
  const json j = Parsed(r);
  return r.status == 200 && j.is_object() && j.value("result", false);
}

class AppPathsServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("apppaths");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    bob_ = &SignUp("bob@example.com", "bobjones");
    const std::vector<std::string> apps = {"brimel_dashboard", "brimel_taxes", "brimel_chat"};
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", apps));
    for (const auto& app : apps) ASSERT_NO_FATAL_FAILURE(EnableApp(*bob_, app));
  }
  static RawResponse Send(RawClient& who, const AppRoute& r, const std::string& target) {
    return who.Send(r.method, target, r.body.is_null() ? "" : r.body.dump());
  }

  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
};

TEST_P(AppPathsServed, EverySpellingOfARouteIsTheRouteOrNothing) {
  for (const auto& route : Routes()) {
    const RawResponse plain = Send(*bob_, route, route.path);
    ASSERT_TRUE(Reached(plain)) << route.path << ": " << plain.status << " " << plain.body;
    for (const auto& v : testsupport::PathSpellings(route.path)) {
      SCOPED_TRACE(::testing::Message() << route.method << " " << ::testing::PrintToString(v.target));
      const RawResponse got = Send(*bob_, route, v.target);
      if (v.same_route) {
        EXPECT_EQ(got.status, plain.status);
        if (route.stable) {
          EXPECT_EQ(got.body, plain.body);
        } else {
          ASSERT_TRUE(Reached(got)) << got.body;
          EXPECT_EQ(Parsed(got)["result"], Parsed(plain)["result"]) << got.body;
        }
      } else {
        EXPECT_FALSE(Answered(got)) << got.status << " " << got.body;
        EXPECT_NE(got.body, plain.body);
      }
    }
  }
}

TEST_P(AppPathsServed, WithoutASessionNoSpellingReadsOrWrites) {
  // With a CSRF token, so that what refuses it is the missing session.
  RawClient anonymous(server_->Port());
  anonymous.RefreshCrumb();
  auto writes = Routes();
  const json widget = {{"id", 0}, {"type", "sessionBell"}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 2},
                       {"config", {{"session", "nyse"}}}};
  writes.push_back({"POST", "/api/dashboard/widget/save", widget});
  writes.push_back({"POST", "/api/dashboard/grid/save", {{"settings", {{"cols", 12}}}}});
  writes.push_back({"POST", "/api/taxes/price-routes/reorder", {{"ids", {1, 2}}}});
  for (const auto& route : writes) {
    for (const auto& v : testsupport::PathSpellings(route.path)) {
      SCOPED_TRACE(::testing::Message() << route.method << " " << ::testing::PrintToString(v.target));
      const RawResponse got = Send(anonymous, route, v.target);
      EXPECT_FALSE(Answered(got)) << got.status << " " << got.body;
      if (v.same_route) EXPECT_TRUE(got.status == 401 || got.status == 403) << got.status;
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_widget_settings", {}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_grid_settings", {}), 0);
  // The same widget through the plain path with a session is stored, so the
  // counts above are not empty for want of a valid body.
  const RawResponse saved = Send(*bob_, writes[writes.size() - 3], "/api/dashboard/widget/save");
  EXPECT_TRUE(Answered(saved)) << saved.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dashboard_widget_settings", {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, AppPathsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
