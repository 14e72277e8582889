// The exchange operations and the AI-chat exchange tools through the real
// data-source manager on both databases, against the fake exchange: which
// connections a user may address, reads across venues with one of them
// down, order building and trimming, and the cards in front of every trade.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "apps/agents/exchange/accounts.hpp"
#include "apps/agents/exchange/aitools.hpp"
#include "apps/agents/exchange/mcp_tools.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/connections_fixture.hpp"
#include "mcp/manager.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace core = datasrc::core;
namespace ex = agents::exchange;

constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kStranger = 2;

class ExchangeToolsTest : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Home() / "datasrc");
    auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "datasrc").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    for (const char* service : {"venue", "aiprov"}) {
      manager_->Registry().RegisterBuiltIn(service, testedition::FakeExchangeFactory(script_),
                                           testedition::FakeExchangeFields,
                                           {.Service = service, .Name = service,
                                            .Category = std::string(service) == "venue" ? "cex" : "ai"});
    }
    script_->account_script = true;
  }
  void TearDown() override {
    datasrc::SetManager(nullptr);
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    ConnectionsTest::TearDown();
  }

  std::uint64_t Add(const std::string& label, std::uint64_t user = kOwner, const std::string& service = "venue") {
    core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = service,
                       .Category = service == "venue" ? "cex" : "ai"};
    EXPECT_FALSE(core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  static json::Value Parse(const global::Result<std::string>& r) {
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return {};
    auto j = json::Parse(*r);
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : json::Value();
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
};

TEST_P(ExchangeToolsTest, OnlyTheCallersExchangeConnectionsCanBeAddressed) {
  auto none = ex::ExchangeConnections(kOwner);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no exchange (cex/dex) connections configured");
  EXPECT_EQ(ex::ExchangeBalances(kOwner, 0).error().Text(), "no exchange (cex/dex) connections configured");
  EXPECT_EQ(ex::ExchangePositions(kOwner, 7).error().Text(), "connection 7 not found");

  const std::uint64_t ai = Add("model", kOwner, "aiprov");
  const std::uint64_t first = Add("Main");
  const std::uint64_t theirs = Add("Theirs", kStranger);
  const std::uint64_t second = Add("Alt");
  script_->connection_features[second] = {"createOrders"};

  for (std::uint64_t id : {ai, theirs}) {
    auto got = ex::ExchangeConnectionsFor(kOwner, id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "connection " + std::to_string(id) + " not found");
    EXPECT_EQ(ex::ExchangeCancelOrders(kOwner, id, "BTCUSDT", "spot", "", {"1"}).error().Text(),
              "connection " + std::to_string(id) + " not found");
  }
  auto list = ex::ExchangeConnections(kOwner);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(rec::ToJSON(*list), "[{\"id\":" + std::to_string(first) +
                                    R"(,"label":"Main","category":"cex","service":"venue","canTrade":false},{"id":)" +
                                    std::to_string(second) +
                                    R"(,"label":"Alt","category":"cex","service":"venue","canTrade":true}])");
  EXPECT_TRUE(script_->Logged("cancelOrders").empty());
}

TEST_P(ExchangeToolsTest, ReadsVisitEveryVenueAndListTheOnesThatFailed) {
  const std::uint64_t first = Add("Main");
  const std::uint64_t second = Add("Backup");
  script_->down_connections[second] = "venue unreachable";
  script_->positions["futures"] = json::Value::array({{{"symbol", "BTCUSDT"}, {"side", "long"}, {"quantity", "2"}}});
  script_->positions["cross"] = json::Value::array({{{"symbol", "ETHUSDT"}, {"side", "short"}}});

  const json::Value got = Parse(ex::ExchangePositions(kOwner, 0));
  ASSERT_EQ(got["positions"].size(), 2u) << got;
  // Scopes in key order; the record's own keys at the top level.
  EXPECT_EQ(got["positions"][0]["scope"], "cross");
  EXPECT_EQ(got["positions"][1]["connection"], "Main");
  EXPECT_EQ(got["positions"][1]["symbol"], "BTCUSDT");
  EXPECT_EQ(got["positions"][1]["quantity"], "2");
  EXPECT_EQ(got["errors"], json::Value::array({"Backup: failed to fetch positions: venue unreachable"}));

  auto one = ex::ExchangePositions(kOwner, first);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->rfind(R"({"positions":[{"connection":"Main","scope":"cross",)", 0), 0u) << *one;
  EXPECT_EQ(one->find("errors"), std::string::npos);
  EXPECT_EQ(*ex::ExchangeBalances(kOwner, second), R"({"balances":[],"errors":["Backup: failed to fetch balances: venue unreachable"]})");
}

TEST_P(ExchangeToolsTest, BalancesAreSortedAndOrdersFollowTheOpenOnlyFlag) {
  const std::uint64_t id = Add("Main");
  for (const char* scope : {"spot", "futures"}) {
    script_->balances[scope] = {{"USDT", {{"total", std::string(scope) + "-u"}}}, {"BTC", {{"total", "1"}}}};
  }
  const json::Value b = Parse(ex::ExchangeBalances(kOwner, id));
  ASSERT_EQ(b["balances"].size(), 4u) << b;
  std::vector<std::string> assets;
  for (const auto& row : b["balances"]) assets.push_back(row["asset"]);
  EXPECT_EQ(assets, (std::vector<std::string>{"BTC", "BTC", "USDT", "USDT"}));
  // The same asset of two scopes: both rows, each with its own scope's record.
  std::set<std::string> usdt = {b["balances"][2]["scope"].get<std::string>() + "=" +
                                    b["balances"][2]["balance"]["total"].get<std::string>(),
                                b["balances"][3]["scope"].get<std::string>() + "=" +
                                    b["balances"][3]["balance"]["total"].get<std::string>()};
  EXPECT_EQ(usdt, (std::set<std::string>{"futures=futures-u", "spot=spot-u"}));
  EXPECT_EQ(b["balances"][0]["connection"], "Main");

  script_->scoped_orders["spot"] = json::Value::array({{{"order_id", "1"}, {"status", "open"}}});
  script_->past_orders["spot"] = json::Value::array({{{"order_id", "0"}, {"status", "filled"}}});
  EXPECT_EQ(Parse(ex::ExchangeOrders(kOwner, id, true))["orders"].size(), 1u);
  const json::Value all = Parse(ex::ExchangeOrders(kOwner, id, false));
  ASSERT_EQ(all["orders"].size(), 2u) << all;
  EXPECT_EQ(all["orders"][1]["status"], "filled");
  EXPECT_EQ(all["orders"][1]["scope"], "spot");
}

TEST_P(ExchangeToolsTest, OrdersAreBoundedTrimmedAndValidatedBeforeSending) {
  ex::ExchangeOrderInput limit{.Market = {.Symbol = " BTCUSDT ", .AssetType = " perpetual", .Address = " "},
                               .Side = " sell ",
                               .Type = "limit ",
                               .Quantity = " 1",
                               .Price = "100",
                               .TimeInForce = " gtc"};
  EXPECT_EQ(ex::BuildExchangeOrders({}).error().Text(), "orders is empty");
  EXPECT_EQ(ex::BuildExchangeOrders(std::vector<ex::ExchangeOrderInput>(11, limit)).error().Text(),
            "at most 10 orders per call, got 11");
  auto built = ex::BuildExchangeOrders(std::vector<ex::ExchangeOrderInput>(10, limit));
  ASSERT_TRUE(built.ok()) << built.error().Text();
  const auto& o = built->Orders[0];
  EXPECT_EQ(o.Market->Symbol, "BTCUSDT");
  EXPECT_EQ(std::string(o.Market->AssetType), "perpetual");
  EXPECT_EQ(o.Market->Address, "");
  EXPECT_EQ(o.Side, "sell");
  EXPECT_EQ(o.Type, "limit");
  EXPECT_EQ(o.TimeInForce, "gtc");
  EXPECT_EQ(o.Quantity, " 1") << "amounts pass unchanged";
  EXPECT_FALSE(built->CancelGroupOnFailure);

  ex::ExchangeOrderInput bare = limit;
  bare.Market.AssetType = "";
  auto refused = ex::BuildExchangeOrders({bare});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("orders[0].market.assetType is required"), std::string::npos)
      << refused.error().Text();
  bare.Market.AssetType = "Perpetual";
  EXPECT_FALSE(ex::BuildExchangeOrders({bare}).ok()) << "asset types are compared exactly";

  const std::uint64_t id = Add("Main");
  EXPECT_FALSE(ex::ExchangePlaceOrder(kOwner, id, {bare}).ok());
  // A trade names its connection: 0 selects none, even for a user with one.
  EXPECT_EQ(ex::ExchangePlaceOrder(kOwner, 0, {limit}).error().Text(), "connection 0 not found");
  EXPECT_EQ(ex::SubmitExchangeOrders(kOwner, 0, *built).error().Text(), "connection 0 not found");
  EXPECT_EQ(ex::ExchangeCancelOrders(kOwner, 0, "BTCUSDT", "spot", "", {"9"}).error().Text(),
            "connection 0 not found");
  EXPECT_TRUE(script_->Logged("createOrders").empty());
  EXPECT_TRUE(script_->Logged("cancelOrders").empty());
  auto placed = ex::ExchangePlaceOrder(kOwner, id, {limit});
  ASSERT_TRUE(placed.ok()) << placed.error().Text();
  EXPECT_NE(placed->find("fake-1-0"), std::string::npos) << *placed;
  EXPECT_EQ(script_->Logged("createOrders"), std::vector<std::string>{std::to_string(id) + " createOrders"});
  EXPECT_EQ(script_->created.at(0)[0]["market"]["symbol"], "BTCUSDT");

  auto preview = ex::BuildCancelPreview(" ", "", "", {"9"});
  EXPECT_EQ(preview.Invalid.Text(), "market.symbol is required");
  EXPECT_FALSE(ex::BuildCancelPreview("", "", "", {}).Invalid) << "the contract lets this pass";
  auto cancelled = ex::ExchangeCancelOrders(kOwner, id, " BTCUSDT", "spot ", "", {"9"});
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Text();
  EXPECT_EQ(script_->cancelled.at(0)["market"]["symbol"], "BTCUSDT");
  EXPECT_EQ(script_->cancelled.at(0)["ids"], json::Value::array({"9"}));
}

// The AI-chat tools with a session confirmation that records each card and
// answers as the test says.
class ExchangeAIToolsTest : public ExchangeToolsTest {
 protected:
  struct Card {
    std::string title;
    std::vector<aichat::ConfirmField> fields;
  };

  global::Result<std::string> Call(const std::string& name, const std::string& input,
                                   const context::Context& parent = context::Background()) {
    for (const auto& t : tools_) {
      if (t.Name != name) continue;
      auto c = aichat::WithSessionConfirm(
          parent, kOwner, "session-1",
          [this](const context::Context&, std::uint64_t, std::string_view, std::string_view title,
                 const std::vector<aichat::ConfirmField>& fields) -> global::Result<bool> {
            cards_.push_back({std::string(title), fields});
            if (on_card_) on_card_();
            return answer_;
          });
      return t.Execute(c, kOwner, 5, input);
    }
    return global::Error::New("no tool " + name);
  }

  std::vector<aichat::ScopeTool> tools_ = ex::AITools();
  std::vector<Card> cards_;
  bool answer_ = false;
  std::function<void()> on_card_;
};

TEST_P(ExchangeAIToolsTest, TheSixToolsAreOfferedInScopeAIWithClosedSchemas) {
  global::Installed<aichat::State> registry = aichat::InstallState();
  ex::RegisterTools();
  std::vector<std::string> names;
  for (const auto& t : aichat::ListAvailableTools("ai", kOwner)) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"exchange_connections", "exchange_positions", "exchange_orders",
                                             "exchange_balances", "exchange_place_order",
                                             "exchange_cancel_orders"}));
  for (const auto& t : tools_) {
    SCOPED_TRACE(t.Name);
    auto schema = json::Parse(t.InputSchema);
    ASSERT_TRUE(schema.ok());
    EXPECT_EQ((*schema)["additionalProperties"], false);
    EXPECT_EQ(t.Scopes, std::vector<std::string>{"ai"});
    EXPECT_FALSE(t.AlwaysOn || t.RequiresNetwork || !t.AppID.empty());
  }
  auto place = json::Parse(tools_[4].InputSchema);
  EXPECT_EQ((*place)["properties"]["order"]["additionalProperties"], false);
  EXPECT_EQ((*place)["properties"]["order"]["required"], json::Value::array({"market", "side", "type"}));
}

TEST_P(ExchangeAIToolsTest, AnOrderIsSentOnlyAfterTheCardIsApproved) {
  const std::uint64_t low = Add("Low");
  Add("High");
  const std::string input =
      R"({"order":{"market":"BTC/USDT perp","side":"sell","type":"limit","quantity":" 2","price":"101",)"
      R"("postOnly":true,"timeInForce":"gtc","ignored":1},"extra":true})";

  auto declined = Call("exchange_place_order", input);
  ASSERT_TRUE(declined.ok()) << declined.error().Text();
  EXPECT_EQ(*declined, "Declined: no order was sent.");
  EXPECT_TRUE(script_->Logged("createOrders").empty());
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0].title, "Place exchange order");
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& f : cards_[0].fields) {
    EXPECT_FALSE(f.Code);
    lines.emplace_back(f.Label, f.Value);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"Connection", "Low"},
                                                                     {"Market", "perpetual:BTCUSDT"},
                                                                     {"Side", "SELL"},
                                                                     {"Type", "limit"},
                                                                     {"Quantity", " 2"},
                                                                     {"Price", "101"},
                                                                     {"Trigger", "—"},
                                                                     {"Flags", "postOnly, gtc"}}));

  answer_ = true;
  auto sent = Call("exchange_place_order", input);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_NE(sent->find("\"success\":true"), std::string::npos) << *sent;
  EXPECT_EQ(script_->Logged("createOrders"), std::vector<std::string>{std::to_string(low) + " createOrders"});
  EXPECT_EQ(script_->created.at(0)[0]["quantity"], " 2");
  EXPECT_EQ(script_->created.at(0)[0]["side"], "sell");

  // An approval that arrives after the call's context ended sends nothing.
  auto [c, cancel] = context::WithCancel(context::Background());
  on_card_ = cancel;
  EXPECT_FALSE(Call("exchange_place_order", input, c).ok());
  EXPECT_EQ(script_->Logged("createOrders").size(), 1u);
}

TEST_P(ExchangeAIToolsTest, CardsShowQuoteAmountsAndWholeMarketCancels) {
  Add("Main");
  answer_ = false;
  auto quote = Call("exchange_place_order",
                    R"({"order":{"market":{"symbol":"ETHUSDT","assetType":"spot"},"side":"buy","type":"market",)"
                    R"("quoteQuantity":"100","reduceOnly":true}})");
  ASSERT_TRUE(quote.ok()) << quote.error().Text();
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0].fields[4].Value, "100 quote");
  EXPECT_EQ(cards_[0].fields[5].Value, "—");
  EXPECT_EQ(cards_[0].fields[7].Value, "reduceOnly");

  // Invalid orders and inputs never reach a card.
  auto no_price = Call("exchange_place_order",
                       R"({"order":{"market":"BTCUSDT perpetual","side":"buy","type":"limit","quantity":"1"}})");
  ASSERT_FALSE(no_price.ok());
  EXPECT_NE(no_price.error().Text().find("price is required for type limit"), std::string::npos)
      << no_price.error().Text();
  auto bad = Call("exchange_positions", R"({"connectionId":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("invalid parameters: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(Call("exchange_place_order", R"({"order":{"market":"spot"}})").error().Text(),
            R"(invalid parameters: could not parse market "spot" (no symbol))");
  EXPECT_EQ(cards_.size(), 1u);

  auto all = Call("exchange_cancel_orders", R"({"market":"BTCUSDT:perp"})");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(*all, "Declined: no order was sent.");
  ASSERT_EQ(cards_.size(), 2u);
  EXPECT_EQ(cards_[1].title, "Cancel exchange orders");
  EXPECT_EQ(cards_[1].fields.at(2).Value, "ALL OPEN ORDERS on perpetual:BTCUSDT");
  EXPECT_TRUE(script_->Logged("cancelOrders").empty());

  answer_ = true;
  ASSERT_TRUE(Call("exchange_cancel_orders", R"({"market":"BTCUSDT:perp","ids":["a","b"]})").ok());
  EXPECT_EQ(cards_[2].fields.at(2).Value, "a, b");
  EXPECT_EQ(script_->Logged("cancelOrders").size(), 1u);
  EXPECT_EQ(Parse(Call("exchange_connections", ""))[0]["label"], "Main");
  EXPECT_EQ(Parse(Call("exchange_orders", "{}"))["orders"], json::Value::array());
}

// The MCP server's six, declared on a manager of the test's own.
class ExchangeMCPToolsTest : public ExchangeToolsTest {
 protected:
  void SetUp() override {
    ExchangeToolsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    previous_ = mcp::ReplaceManager(std::make_shared<mcp::Manager>());
    ASSERT_FALSE(ex::RegisterExchangeMCPTools());
  }
  void TearDown() override {
    mcp::ReplaceManager(previous_);
    ExchangeToolsTest::TearDown();
  }
  // The tool's in-process form, as the program's own agents call it for
  // the calling user: (text, is_error).
  std::pair<std::string, bool> Invoke(const std::string& name, std::uint64_t user, const std::string& args) {
    for (const auto& c : mcp::GetManager()->ListTools()) {
      if (c.Name == name) return c.invoke(context::Background(), user, args);
    }
    return {"no tool " + name, true};
  }
  std::shared_ptr<mcp::Manager> previous_;
};

TEST_P(ExchangeMCPToolsTest, SixToolsWithTheirScopesRatesAndSummaries) {
  struct Want {
    std::string scope;
    double rps;
    int burst;
    std::string summary;
  };
  const std::map<std::string, Want> want = {
      {"exchange_connections", {"agents.exchange.read", 5, 10, ""}},
      {"exchange_positions", {"agents.exchange.read", 5, 10, ""}},
      {"exchange_balances", {"agents.exchange.read", 5, 10, ""}},
      {"exchange_orders", {"agents.exchange.read", 5, 10, ""}},
      {"exchange_place_order",
       {"agents.exchange.trade", 1, 2, "Place an order on an exchange connection (no confirmation step)"}},
      {"exchange_cancel_orders",
       {"agents.exchange.trade", 1, 2, "Cancel orders (or all orders on a market) — no confirmation step"}},
  };
  std::map<std::string, Want> got;
  for (const auto& c : mcp::GetManager()->ListTools()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.AppID, "brimel_agents");
    EXPECT_EQ(c.AppScope, "agents");
    EXPECT_TRUE(c.RequireAuth);
    EXPECT_FALSE(c.Destructive || c.Hidden);
    ASSERT_TRUE(c.RateLimit.has_value());
    EXPECT_EQ(c.RateLimit->Scope, "api_key");
    got[c.Name] = {c.Scope, c.RateLimit->RPS, c.RateLimit->Burst, c.Summary};
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[name].scope, w.scope);
    EXPECT_EQ(got[name].rps, w.rps);
    EXPECT_EQ(got[name].burst, w.burst);
    EXPECT_EQ(got[name].summary, w.summary);
  }
}

TEST_P(ExchangeMCPToolsTest, TradesGoOutAtOnceForTheCallerOnTheNamedConnectionOnly) {
  const std::uint64_t mine = Add("Main");
  const std::uint64_t theirs = Add("Theirs", kStranger);
  const std::string order = R"("order":{"market":{"symbol":"BTCUSDT ","assetType":"spot"},"side":"buy",)"
                            R"("type":"market","quantity":"0.1"}})";
  const auto refused = Invoke("exchange_place_order", kOwner, "{\"connectionId\":" + std::to_string(theirs) + "," + order);
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(refused.first, "error: connection " + std::to_string(theirs) + " not found");
  EXPECT_TRUE(script_->Logged("createOrders").empty());

  const auto placed = Invoke("exchange_place_order", kOwner, "{\"connectionId\":" + std::to_string(mine) + "," + order);
  EXPECT_FALSE(placed.second) << placed.first;
  EXPECT_NE(placed.first.find("fake-1-0"), std::string::npos) << placed.first;
  EXPECT_EQ(script_->Logged("createOrders"), std::vector<std::string>{std::to_string(mine) + " createOrders"});
  EXPECT_EQ(script_->created.at(0)[0]["market"]["symbol"], "BTCUSDT");

  // Reads: the listing indented, history only when asked for.
  script_->scoped_orders["spot"] = json::Value::array({{{"order_id", "1"}}});
  script_->past_orders["spot"] = json::Value::array({{{"order_id", "0"}}});
  const auto listing = Invoke("exchange_connections", kOwner, "{}");
  EXPECT_EQ(listing.first.rfind("[\n  {\n    \"", 0), 0u) << listing.first;
  const auto listed = json::Parse(listing.first);
  ASSERT_TRUE(listed.ok()) << listing.first;
  ASSERT_EQ(listed->size(), 1u) << listing.first;
  EXPECT_EQ((*listed)[0]["id"], mine);
  EXPECT_EQ((*listed)[0]["label"], "Main");
  EXPECT_EQ(json::Parse(Invoke("exchange_orders", kOwner, "{}").first)->at("orders").size(), 1u);
  EXPECT_EQ(json::Parse(Invoke("exchange_orders", kOwner, R"({"openOnly":false})").first)->at("orders").size(), 2u);
  const auto cancelled = Invoke("exchange_cancel_orders", kStranger,
                                "{\"connectionId\":" + std::to_string(mine) +
                                    R"(,"market":{"symbol":"BTCUSDT","assetType":"spot"}})");
  EXPECT_EQ(cancelled.first, "error: connection " + std::to_string(mine) + " not found");
  EXPECT_TRUE(script_->Logged("cancelOrders").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ExchangeMCPToolsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, ExchangeToolsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);
INSTANTIATE_TEST_SUITE_P(Engines, ExchangeAIToolsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
