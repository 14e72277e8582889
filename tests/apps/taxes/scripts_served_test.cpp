// Batch-edit scripts over HTTP in the running test edition, on every
// registered JavaScript engine and on SQLite and PostgreSQL: the exact
// decimal functions, the paged forEach loops with their updates and
// events, and stored scripts run by id.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/taxes/types/records.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using TradeRow = taxes::types::Trade;

class TaxesScripts : public TaxesServed {
 protected:
  std::vector<std::string> Engines() {
    json e = Post("/scripts/engines", json::object());
    EXPECT_EQ(e["result"], true) << e;
    std::vector<std::string> out;
    for (const auto& name : e["data"]) out.push_back(name);
    EXPECT_FALSE(out.empty());
    return out;
  }
  json Run(const std::string& language, const std::string& body) {
    return Post("/scripts/execute-preview", {{"category", "history-edit"}, {"body", body}, {"language", language}});
  }
};

TEST_P(TaxesScripts, DecimalFunctionsAreExactAndDivisionRoundsHalfAwayFromZero) {
  // Quotients as Python's decimal module gives them, quantized to 16
  // places with ROUND_HALF_UP (and "0" for a zero divisor).
  const struct {
    const char* a;
    const char* b;
    const char* quotient;
  } divs[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"1", "8", "0.125"},
      {"0.00000000000000005", "1", "0.0000000000000001"},
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"123456789.123456789", "0.0003", "411522630411.52263"},
      {"7", "-9", "-0.7777777777777778"},
      {"1e20", "7", "14285714285714285714.2857142857142857"},
      {"5", "0", "0"},
  };
  std::string script = "[";
  for (const auto& d : divs) script += "div(\"" + std::string(d.a) + "\", \"" + d.b + "\"),";
  script +=
      "div(10, 4), div(1.5, 2), add(\"1.10\", \"2.20\"), sub(0.1, \"0.3\"), mul(\"1.5\", -2), eq(\"1.50\", 1.5), "
      "gt(\"10\", \"9\"), lte(2, \"2.0\"), neq(1, 1), lt(\"-1\", 0), gte(\"0.1\", 0.2)]";
  for (const std::string& lang : Engines()) {
    json got = Run(lang, script);
    ASSERT_EQ(got["result"], true) << lang << got;
    const json& v = got["data"];
    ASSERT_EQ(v.size(), std::size(divs) + 11) << lang << got;
    for (std::size_t i = 0; i < std::size(divs); ++i) {
      EXPECT_EQ(v[i], divs[i].quotient) << lang << ": " << divs[i].a << " / " << divs[i].b;
    }
    const json rest = json::array({"2.5", "0.75", "3.3", "-0.2", "-3", true, true, true, false, true, false});
    for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(v[std::size(divs) + i], rest[i]) << lang << " #" << i;

    const struct {
      const char* call;
      const char* error;
    } errors[] = {
        {"gt(\"x\", 1)", "gt: first argument: "},
        {"add(1, true)", "second argument: expected string or number, got bool"},
        {"mul(1)", "expected 2 arguments, got 1"},
        {"updateTrade(\"a\", {})", "updateTrade: id must be a number, got string"},
        {"updateTransfer(1)", "updateTransfer: expected (id, fields), got 1 argument(s)"},
        {"updateTrade(1, 5)", "updateTrade: fields must be an object, got "},
    };
    for (const auto& e : errors) {
      json caught = Run(lang, std::string("var r; try { ") + e.call + "; r = 'no error' } catch (x) { r = String(x) } r");
      EXPECT_NE(caught.dump().find(e.error), std::string::npos) << lang << " " << e.call << caught;
    }
    json uncaught = Run(lang, "mul(1)");
    EXPECT_EQ(uncaught["code"], 1000);
    EXPECT_NE(uncaught["data"].get<std::string>().find("script error: "), std::string::npos) << uncaught;
  }
}

TEST_P(TaxesScripts, ForEachTradeWalksEveryPageAndWritesOnlyEditableFields) {
  std::vector<TradeRow> rows;
  for (int i = 0; i < 500; ++i) {
    TradeRow t;
    t.UserID = uid_;
    t.Ticker = "BTC/EUR";
    t.Amount = *taxes::types::Decimal::Parse(std::to_string(i));
    t.Status = "manual";
    t.Ts = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::minutes(i));
    rows.push_back(std::move(t));
  }
  ASSERT_FALSE(store_.InsertMany(rows));
  TradeRow theirs;
  theirs.UserID = uid_ + 1;
  theirs.Comment = "theirs";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, theirs));

  const std::string walk =
      "var pages = []; var read = getTrades;"
      "getTrades = function (limit, offset) { var p = read(limit, offset); pages.push(p.length); return p; };"
      "var r = forEachTrade(function (t) {"
      "  if (t.amount === '7') return {comment: 'seven', price: '99', isPhysical: true};"
      "  if (t.amount === '8') return {};"
      "  if (t.amount === '9') return null;"
      "  return undefined;"
      "});"
      "[r.total, r.updated, pages.join(','), getTradeCount(), getTransferCount(), updateTrade(" +
      std::to_string(theirs.ID) + ", {comment: 'mine'})]";
  std::vector<std::string> engines = Engines();
  for (std::size_t k = 0; k < engines.size(); ++k) {
    const std::string& lang = engines[k];
    auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
    ASSERT_TRUE(sock);
    json got = Run(lang, walk);
    ASSERT_EQ(got["result"], true) << lang << got;
    EXPECT_EQ(got["data"], json({500, 1, "500,0", 500, 0, true})) << lang << ": exactly 500 read a second page";
    auto seven = store_.First<TradeRow>("amount = '7' AND user_id = ?", {uid_});
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(seven->Comment, "seven");
    EXPECT_TRUE(seven->Props.IsPhysical);
    EXPECT_EQ(seven->Price.String(), "0") << "price is not editable";
    EXPECT_EQ(store_.First<TradeRow>("id = ?", {theirs.ID})->Comment, "theirs") << "another user's trade stays";
    EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null") << lang << ": flushed at the end";
    EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated", std::chrono::milliseconds(800)), "")
        << lang << ": one event for the run";

    // An array result stops the loop; changes made before it stay.
    json stopped = Run(lang,
                       "forEachTrade(function (t) { if (t.amount === '499') return {comment: 'first" +
                           std::to_string(k) + "'}; return ['x']; })");
    EXPECT_EQ(stopped["code"], 1000) << stopped;
    EXPECT_NE(stopped["data"].get<std::string>().find("fields must be an object"), std::string::npos) << stopped;
    EXPECT_EQ(store_.First<TradeRow>("amount = '499'")->Comment, "first" + std::to_string(k));
    json unknown = Run(lang, "forEachTrade(function (t) { return {price: '1'}; })");
    EXPECT_NE(unknown["data"].get<std::string>().find("updateTrade: no valid fields provided"), std::string::npos)
        << unknown;
  }

  // A stored script runs by id for its owner only.
  json created = Post("/scripts/create", {{"appId", "brimel_taxes"}, {"userId", uid_}, {"category", "history-edit"},
                                          {"name", "tag"}, {"language", engines[0]},
                                          {"body", "forEachTrade(function (t) { return {account: 'Tagged'}; })"}});
  ASSERT_EQ(created["result"], true) << created;
  json ran = Post("/scripts/execute", {{"scriptId", created["data"]["id"]}});
  EXPECT_EQ(ran["data"], json({{"total", 500}, {"updated", 500}})) << ran;
  EXPECT_EQ(*store_.Count<TradeRow>("account = 'Tagged'"), 500);
  json missing = Post("/scripts/execute", {{"scriptId", 99999}});
  EXPECT_EQ(missing["code"], 1000);
  EXPECT_EQ(missing["data"].get<std::string>().rfind("script not found: ", 0), 0u) << missing;
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesScripts, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
