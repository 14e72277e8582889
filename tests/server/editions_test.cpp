// The program's apps on a running server, by compiled-in edition: the
// production edition serves the market proxy and leaves the journal and the
// taxes app out; the all-apps edition serves all three to a new user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "appcore/registry.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "global/json.hpp"
#include "support/running_server.hpp"

namespace {

using testsupport::RawClient;

json::Value Body(const testsupport::RawResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

std::vector<std::string> Registered() {
  std::vector<std::string> ids;
  for (const auto& a : apps::Get()->Apps()) ids.push_back(a->ID());
  return ids;
}

bool Has(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

testsupport::ServerOptions Serving(std::string_view edition_id) {
  return {.hooks = {.program = {.edition = edition::Compiled(edition_id)}}};
}

TEST(Editions, TheProductionEditionServesTheMarketProxyAndNotTheJournalOrTaxes) {
  testsupport::RunningServer server(Serving(edition::kProductionID));
  ASSERT_TRUE(server.WaitReady()) << "server did not start";
  const auto ids = Registered();
  EXPECT_TRUE(Has(ids, "market_proxy")) << json::Value(ids).dump();
  EXPECT_FALSE(Has(ids, "brimel_journal")) << json::Value(ids).dump();
  EXPECT_FALSE(Has(ids, "brimel_taxes")) << json::Value(ids).dump();

  // The first account is the administrator; its list names the proxy.
  RawClient admin(server.Port());
  admin.SignUpAndIn("admin@example.com", "admin", "Secret-pass-1");
  auto list = Body(admin.Send("GET", "/api/apps/list"));
  ASSERT_EQ(list["result"], true) << list.dump();
  std::vector<std::string> listed;
  for (const auto& a : list["data"]) listed.push_back(a["id"].get<std::string>());
  EXPECT_TRUE(Has(listed, "market_proxy")) << list.dump();
  EXPECT_FALSE(Has(listed, "brimel_journal")) << list.dump();
  EXPECT_EQ(admin.Send("GET", "/api/journal/strategies/list").status, 404);
}

TEST(Editions, TheAllAppsEditionServesTheJournalTheMarketProxyAndTaxesToANewUser) {
  testsupport::RunningServer server(Serving(edition::kCompleteID));
  ASSERT_TRUE(server.WaitReady()) << "server did not start";
  const auto ids = Registered();
  for (const char* id : {"brimel_journal", "market_proxy", "brimel_taxes"}) {
    EXPECT_TRUE(Has(ids, id)) << id << " in " << json::Value(ids).dump();
  }

  RawClient user(server.Port());
  user.SignUpAndIn("trader@example.com", "trader", "Secret-pass-1");
  struct Case {
    const char* app;
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"brimel_journal", "POST", "/api/journal/tags/list", "{}"},
      {"brimel_journal", "GET", "/api/journal/strategies/list", ""},
      {"market_proxy", "POST", "/api/market_proxy/config/list", R"({"pagination":{"page":1,"limit":10}})"},
      {"brimel_taxes", "GET", "/api/taxes/csv-import/profiles", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto on = Body(user.Send("POST", "/api/apps/enable", std::string(R"({"appId":")") + c.app + R"("})"));
    ASSERT_EQ(on["result"], true) << on.dump();
    auto res = user.Send(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Body(res)["result"], true) << res.body;
  }

  // The taxes app brings its AI scope and tools along.
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {std::string("trader@example.com")});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  const auto uid = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  std::vector<std::string> scopes, tools;
  for (const auto& sc : aichat::ListAvailableScopes(uid)) scopes.push_back(sc.Key);
  for (const auto& t : aichat::ListAvailableTools("taxes", uid)) tools.push_back(t.Name);
  EXPECT_TRUE(Has(scopes, "taxes")) << json::Value(scopes).dump();
  for (const char* tool : {"query_taxes_db", "update_taxes_records", "run_tax_script"}) {
    EXPECT_TRUE(Has(tools, tool)) << tool << " in " << json::Value(tools).dump();
  }
}

}  // namespace
