// Route suggestions in the running test edition, on SQLite and PostgreSQL,
// against a scripted venue: the currencies that lack a chain, auto-resolve
// over a market list in two passes, a source that is asked market by
// market, cancelling, and the check an import starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "testedition/fake_exchange.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::PriceRoute;

class TaxesSuggestions : public TaxesServed {
 protected:
  void ExtendProgram(server::Program& program) override {
    venue_->markets_cache_seconds = 0;
    venue_->markets = json::array();
    Configure(*venue_);
    program.slot_fillers.push_back(
        [script = venue_] { testedition::OfferVenue(datasrc::StartupHooks().register_builtins, script); });
  }
  /// Sets up the venue before the server starts.
  virtual void Configure(testedition::FakeExchangeScript&) {}

  void SetUp() override {
    TaxesServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = AddConnection(uid_);
  }

  void Markets(json markets) {
    std::lock_guard lk(venue_->mu);
    venue_->markets = std::move(markets);
  }
  static json Market(const std::string& base, const std::string& quote, const std::string& type = "spot") {
    return {{"symbol", base + "/" + quote}, {"base", base}, {"quote", quote}, {"assetType", type}};
  }

  void AddTrade(const std::string& asset, const std::string& quote, const std::string& status = "imported") {
    taxes::types::Trade t = Trade(uid_, "acc");
    t.Asset = asset;
    t.Quote = quote;
    t.Status = status;
    ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  }

  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    auto rows = store_.Find<PriceRoute>("user_id = ?", {uid_}, {.order = "sort_order ASC, id ASC"});
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r.FromCurrency + "->" + r.ToCurrency + " " + r.Pair);
    }
    return out;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  std::uint64_t conn_ = 0;
};

TEST_P(TaxesSuggestions, AutoResolveAddsRoutesFromTheMarketList) {
  EXPECT_TRUE(Body(admin_->Send("GET", "/api/taxes/price-routes/missing"))["data"].is_null());
  AddTrade("XYZ", "EUR");
  AddTrade("DONE", "EUR", "converted");
  AddTrade("MANUAL", "EUR", "manual");
  json missing = Body(admin_->Send("GET", "/api/taxes/price-routes/missing"));
  EXPECT_EQ(missing["data"], json::parse(R"([{"symbol":"XYZ","address":""}])")) << missing;

  struct Case {
    const char* name;
    json markets;
    json currencies;
    const char* description;
    bool attention;
    std::vector<std::string> routes;
  };
  const std::vector<Case> cases = {
      {"through a major currency in two passes",
       {Market("BTC", "EUR"), Market("XYZ", "BTC", ""), Market("XYZ", "EUR", "future")},
       {{{"symbol", "  xyz "}}},
       "Added 2 route(s). All currencies are covered.",
       false,
       {"XYZ->BTC XYZ/BTC", "BTC->EUR BTC/EUR"}},
      {"a stablecoin is not followed further",
       {Market("XYZ", "USDT")},
       json::array(),
       "Added 1 route(s). Still missing: XYZ. Add them under Price Routes.",
       true,
       {"XYZ->USDT XYZ/USDT"}},
      {"based on the target, walked inverted",
       {Market("EUR", "XYZ", "SPOT")},
       json::array(),
       "Added 1 route(s). All currencies are covered.",
       false,
       {"EUR->XYZ EUR/XYZ"}},
      {"no market fits", {Market("ABC", "DEF")}, json::array(),
       "Added 0 route(s). Still missing: XYZ. Add them under Price Routes.", true, {}},
  };
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_.Exec("DELETE FROM taxes_price_route").ok());
    Markets(c.markets);
    json started = Post("/price-routes/auto-resolve", {{"currencies", c.currencies}});
    ASSERT_EQ(started["result"], true) << started;
    EXPECT_TRUE(started["data"].is_null());
    bgjobs::Job card = Finished("Finding Price Routes", ++n);
    EXPECT_EQ(card.Status, "completed");
    EXPECT_EQ(card.Description, c.description);
    EXPECT_EQ(card.NeedsAttention, c.attention);
    EXPECT_EQ(card.Icon, "taxes");
    EXPECT_EQ(Routes(), c.routes);
    if (!c.routes.empty()) EXPECT_EQ(testsupport::NextPush(*sock, "taxes-price-routes-updated"), "null");
  }
  EXPECT_TRUE(Body(admin_->Send("GET", "/api/taxes/price-routes/missing"))["data"].is_array());

  // With a chain in place nothing is missing.
  ASSERT_TRUE(store_.Exec("DELETE FROM taxes_price_route").ok());
  Markets({Market("XYZ", "EUR")});
  ASSERT_EQ(Post("/price-routes/auto-resolve", json::object())["result"], true);
  EXPECT_EQ(Finished("Finding Price Routes", ++n).Description, "Added 1 route(s). All currencies are covered.");
  EXPECT_TRUE(Body(admin_->Send("GET", "/api/taxes/price-routes/missing"))["data"].is_null());
  ASSERT_EQ(Post("/price-routes/auto-resolve", json::object())["result"], true);
  EXPECT_EQ(Finished("Finding Price Routes", ++n).Description, "All currencies already have a price route.");
}

TEST_P(TaxesSuggestions, TheCheckAddsBroadRoutesOnceAtATime) {
  auto app = std::dynamic_pointer_cast<taxes::TaxesApp>(apps::Get()->Find("brimel_taxes"));
  ASSERT_NE(app, nullptr);
  AddTrade("BTC", "EUR", "converted");
  PriceRoute upper{.UserID = uid_, .FromCurrency = "BTC", .ToCurrency = "EUR", .ConnectionID = conn_,
                   .Pair = "BTC/EUR"};
  PriceRoute lower{.UserID = uid_, .FromCurrency = "eth", .ToCurrency = "eur", .ConnectionID = conn_,
                   .Pair = "eth/eur", .SortOrder = 1};
  ASSERT_FALSE(store_.Insert(upper));
  ASSERT_FALSE(store_.Insert(lower));
  // Nothing is missing: every spot market quoted in the target or a
  // stablecoin, or based on it, that is not a route yet.
  Markets({Market("BTC", "EUR"), Market("ETH", "EUR"), Market("SOL", "USDC"), Market("EUR", "GBP"),
           Market("SOL", "BTC"), Market("ADA", "EUR", "swap")});
  app->RunMissingRouteCheck(uid_);
  bgjobs::Job card = Finished("Price Route Check", 1);
  EXPECT_EQ(card.Description, "Added 3 price route(s). All currencies are covered.");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"BTC->EUR BTC/EUR", "eth->eur eth/eur", "ETH->EUR ETH/EUR",
                                                "SOL->USDC SOL/USDC", "EUR->GBP EUR/GBP"}));
  app->RunMissingRouteCheck(uid_);
  EXPECT_EQ(Finished("Price Route Check", 2).Description, "All price routes are configured.");

  // A currency no market offers stays missing.
  AddTrade("QQQ", "EUR");
  app->RunMissingRouteCheck(uid_);
  card = Finished("Price Route Check", 3);
  EXPECT_EQ(card.Description, "No price routes found for: QQQ. Add them under Price Routes.");
  EXPECT_TRUE(card.NeedsAttention);

  // A check while one runs for the same user returns at once and makes no card.
  venue_->hold_until = 2;
  std::thread first([&] { app->RunMissingRouteCheck(uid_); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return venue_->waiting->load() >= 1; }));
  app->RunMissingRouteCheck(uid_);
  EXPECT_EQ(*db::MainDB().Count<bgjobs::Job>("title = ?", {"Price Route Check"}), 4);
  ++*venue_->waiting;
  first.join();
  venue_->hold_until = 0;
  EXPECT_EQ(Finished("Price Route Check", 4).Status, "completed");
  EXPECT_EQ(*db::MainDB().Count<bgjobs::Job>("title = ?", {"Price Route Check"}), 4);
}

TEST_P(TaxesSuggestions, CancellingDuringTheScanStoresNothing) {
  AddTrade("XYZ", "EUR");
  Markets({Market("XYZ", "EUR")});
  venue_->hold_until = 2;
  ASSERT_EQ(Post("/price-routes/auto-resolve", json::object())["result"], true);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return venue_->waiting->load() >= 1; }));
  auto jobs = db::MainDB().Find<bgjobs::Job>("title = ?", {"Finding Price Routes"});
  ASSERT_TRUE(jobs.ok() && jobs->size() == 1);
  EXPECT_FALSE(bgjobs::GetManager()->TriggerAction(jobs->front().ID, "cancel", ""));
  ++*venue_->waiting;
  venue_->hold_until = 0;
  bgjobs::Job card = Finished("Finding Price Routes", 1);
  EXPECT_EQ(card.Status, "cancelled");
  EXPECT_EQ(card.Description, "Cancelled by user");
  // The job is over once the card stays cancelled and nothing was stored.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bgjobs::GetManager()->Get(card.ID)->Status, "cancelled");
  EXPECT_TRUE(Routes().empty());
}

// A source without a market list is asked market by market: the target
// first, then the stablecoins and the major currencies in their order.
class TaxesSingleMarkets : public TaxesSuggestions {
 protected:
  void Configure(testedition::FakeExchangeScript& s) override {
    s.dropped_features = {"getMarkets"};
    s.extra_features = {"getMarket"};
    s.market = [this](const datasrc::core::Command& cmd) {
      const std::string symbol = cmd.Params.value("symbol", "");
      std::lock_guard lk(asked_mu_);
      asked_.push_back(symbol + (cmd.Params.contains("address") ? "@" + cmd.Params.value("address", "") : "") +
                       " " + cmd.Params.value("assetType", ""));
      if (symbol == "ABC/EUR") return datasrc::core::Response{.Result = true, .Data = Market("ABC", "EUR")};
      if (symbol == "TOK") {
        json m = Market("TOK", "USDC");
        m["address"] = "0xabc";
        return datasrc::core::Response{.Result = true, .Data = m};
      }
      return pluginmgr::types::FailureResponse("no such market");
    };
  }
  std::mutex asked_mu_;
  std::vector<std::string> asked_;
};

TEST_P(TaxesSingleMarkets, TheTargetIsAskedFirst) {
  AddTrade("ABC", "EUR");
  taxes::types::Trade tok = Trade(uid_, "acc");
  tok.Asset = "TOK";
  tok.AssetAddress = "0xabc";
  tok.Quote = "EUR";
  tok.Status = "imported";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, tok));
  json missing = Body(admin_->Send("GET", "/api/taxes/price-routes/missing"));
  ASSERT_EQ(missing["data"].size(), 2u) << missing;
  ASSERT_EQ(Post("/price-routes/auto-resolve", json::object())["result"], true);
  bgjobs::Job card = Finished("Finding Price Routes", 1);
  EXPECT_EQ(card.Description, "Added 2 route(s). Still missing: TOK. Add them under Price Routes.");
  std::vector<std::string> abc;
  std::vector<std::string> others;
  {
    std::lock_guard lk(asked_mu_);
    for (const auto& a : asked_) (a.rfind("ABC/", 0) == 0 ? abc : others).push_back(a);
  }
  EXPECT_EQ(abc, (std::vector<std::string>{"ABC/EUR spot", "ABC/USDT spot", "ABC/USDC spot", "ABC/BUSD spot",
                                           "ABC/DAI spot", "ABC/TUSD spot", "ABC/SOL spot", "ABC/ETH spot",
                                           "ABC/BNB spot", "ABC/BTC spot"}));
  EXPECT_EQ(others, (std::vector<std::string>{"TOK@0xabc spot"}));
  // The two currencies are read in the store's order.
  std::vector<std::string> routes = Routes();
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"ABC->EUR ABC/EUR", "TOK->USDC TOK/USDC"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesSuggestions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Engines, TaxesSingleMarkets, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
