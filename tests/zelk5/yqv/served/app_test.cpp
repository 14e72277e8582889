// The strategy app's account, timeframe and market operations in the
// running test edition, on SQLite and PostgreSQL, with a scripted venue as
// the exchange connection: ownership of every ID, the connection check, the
// accounts event, the timeframe unit and in-use checks, and the resolution
// of a trigger's market against the venue's list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "support/served_edition.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/fakes.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

namespace yqv = zelk5::yqv;
using yqv::global::Account;

// "<code> <sentence>" of a refusal, "ok" for none.
std::string Outcome(const global::Error& err) {
  if (!err) return "ok";
  const global::ExtError* ext = global::AsExtError(err);
  return ext == nullptr ? "plain: " + err.Text() : std::to_string(ext->Code) + " " + ext->UserMessage;
}

class StrategyAppServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    venue_->markets_cache_seconds = 0;
    venue_->markets = json::Value::array({
        {{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "spot"}, {"priceTick", "0.5"},
         {"quantityTick", "0.001"}, {"minQuantity", "0.002"}, {"pricePrecision", 1}},
        {{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "perp"}, {"priceTick", "0.1"},
         {"quantityTick", "0.0001"}, {"minQuantity", "0.001"}, {"quantityPrecision", 4}},
        {{"symbol", "PEPE-SOL"}, {"assetType", "spot"}, {"address", "So1abc"}, {"priceTick", "0.00000001"}},
    });
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvapp");
    if (IsSkipped() || HasFatalFailure()) return;
    SignUp("trader@example.com", "trader");
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0U);
    other_ = uid_ + 1000;
    cex_ = Connection(uid_, "cex", "venue");
    dex_ = Connection(uid_, "dex", "venue");
    ai_ = Connection(uid_, "ai", "venue");
    others_cex_ = Connection(other_, "cex", "venue");
  }

  std::uint64_t Connection(std::uint64_t user, const char* category, const char* service) {
    datasrc::core::Connection c{.Label = std::string(category) + " of " + std::to_string(user), .UserID = user,
                                .Type = "builtin", .Service = service, .Category = category};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<yqv::testing::RecordingSink> events_ = std::make_shared<yqv::testing::RecordingSink>();
  std::uint64_t uid_ = 0, other_ = 0, cex_ = 0, dex_ = 0, ai_ = 0, others_cex_ = 0;
};

TEST_P(StrategyAppServed, AccountsAreTheCallersOwnAndNameTheirExchangeConnections) {
  yqv::app::YqvApp app({.events = events_});
  Account foreign{.UserID = other_, .ConnectionID = others_cex_};
  ASSERT_FALSE(db::MainDB().Insert(foreign));

  struct Case {
    const char* what;
    Account body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an exchange connection", {.UserID = other_, .ConnectionID = cex_}, "ok"},
      {"a dex connection", {.ConnectionID = dex_}, "ok"},
      {"an AI connection", {.ConnectionID = ai_}, "1009 Unknown connection"},
      {"another user's connection", {.ConnectionID = others_cex_}, "1009 Unknown connection"},
      {"no connection", {}, "1009 Unknown connection"},
      {"another user's account ID", {.ID = foreign.ID, .ConnectionID = cex_}, "1018 Account not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(app.SaveAccount(uid_, c.body)), c.want) << c.what;

  auto mine = app.ListAccounts(uid_);
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2U);
  for (const auto& a : *mine) EXPECT_EQ(a.UserID, uid_) << "the body's userId never changes the owner";
  auto still = db::MainDB().First<Account>("id = ?", {foreign.ID});
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->UserID, other_);
  EXPECT_EQ(still->ConnectionID, others_cex_);

  // Updating one's own row keeps its ID; the event went out per change.
  Account edit = mine->front();
  edit.ConnectionID = dex_;
  EXPECT_EQ(Outcome(app.SaveAccount(uid_, edit)), "ok");
  auto edited = db::MainDB().First<Account>("id = ?", {edit.ID});
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->ConnectionID, dex_);

  // Removal: another user's account is not found; one's own goes, and the
  // trigger naming it keeps its row and account ID.
  yqv::trigger::Trigger t;
  t.UserID = uid_;
  t.AccountID = edit.ID;
  t.Market.Symbol = "BTC-USD";
  t.Timeframe = {.Value = 15, .Unit = "m"};
  yqv::trigger::ApplyInsertDefaults(t);
  ASSERT_FALSE(db::MainDB().Insert(t));
  EXPECT_EQ(Outcome(app.RemoveAccount(uid_, foreign.ID)), "1018 Failed to find account");
  EXPECT_EQ(Outcome(app.RemoveAccount(uid_, edit.ID)), "ok");
  EXPECT_EQ(Outcome(app.RemoveAccount(uid_, edit.ID)), "1018 Failed to find account");
  auto kept = db::MainDB().First<yqv::trigger::Trigger>("id = ?", {t.ID});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->AccountID, edit.ID);

  int updates = 0;
  for (const auto& [name, payload] : events_->Events()) {
    EXPECT_EQ(name, yqv::app::kEventAccountsUpdates);
    EXPECT_TRUE(payload.is_null());
    ++updates;
  }
  EXPECT_EQ(updates, 4) << "two saves, one update, one removal";
}

TEST_P(StrategyAppServed, AccountMarketsComeFromTheAccountsOwnConnection) {
  yqv::app::YqvApp app({.events = events_});
  Account mine{.UserID = uid_, .ConnectionID = cex_};
  Account foreign{.UserID = other_, .ConnectionID = others_cex_};
  // A row of the caller's that names another user's connection.
  Account smuggled{.UserID = uid_, .ConnectionID = others_cex_};
  ASSERT_FALSE(db::MainDB().Insert(mine));
  ASSERT_FALSE(db::MainDB().Insert(foreign));
  ASSERT_FALSE(db::MainDB().Insert(smuggled));

  auto listed = app.ListAccountMarkets(context::Background(), uid_, mine.ID);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(*listed, venue_->markets);
  EXPECT_EQ(Outcome(app.ListAccountMarkets(context::Background(), uid_, 0).error()), "1009 Invalid account ID");
  EXPECT_EQ(Outcome(app.ListAccountMarkets(context::Background(), uid_, foreign.ID).error()),
            "1018 Account not found or not owned by user");
  EXPECT_EQ(Outcome(app.ListAccountMarkets(context::Background(), uid_, smuggled.ID).error()),
            "1000 Failed to load markets");
  venue_->fail_next = {"venue down"};
  auto failed = app.ListAccountMarkets(context::Background(), uid_, mine.ID);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Outcome(failed.error()), "1000 Failed to load markets");
  EXPECT_EQ(global::AsExtError(failed.error())->Error(), "venue down");
}

TEST_P(StrategyAppServed, TradingMarketsResolveToTheVenuesFullRecord) {
  yqv::app::YqvApp app({});
  struct Case {
    const char* symbol;
    const char* asset_type;
    const char* address;
    std::string want;  // "ok <assetType> <priceTick> <minQuantity>" or the failure text
  };
  const std::vector<Case> cases = {
      {"BTC-USD", "", "",
       "market BTC-USD is ambiguous on this connection (2 matches) — select the market with its asset type"},
      {"BTC-USD", "perp", "", "ok perp 0.1 0.001"},
      {"BTC-USD", "spot", "", "ok spot 0.5 0.002"},
      {"BTC-USD", "option", "", "market not found: BTC-USD"},
      {"btc-usd", "spot", "", "market not found: btc-usd"},
      {"PEPE-SOL", "", "So1abc", "ok spot 0.00000001 "},
      {"PEPE-SOL", "", "So1xyz", "market not found: PEPE-SOL"},
  };
  for (const auto& c : cases) {
    plugin_common::trading::Market m;
    m.Symbol = c.symbol;
    m.AssetType = c.asset_type;
    m.Address = c.address;
    global::Error err = app.FetchTradingMarket(context::Background(), cex_, m);
    std::string got = err ? err.Text()
                          : "ok " + std::string(m.AssetType) + " " + std::string(m.PriceTick) + " " +
                                std::string(m.MinQuantity);
    EXPECT_EQ(got, c.want) << c.symbol << " " << c.asset_type << " " << c.address;
  }
  venue_->fail_next = {"venue down"};
  plugin_common::trading::Market m;
  m.Symbol = "BTC-USD";
  EXPECT_EQ(app.FetchTradingMarket(context::Background(), cex_, m).Text(), "CMD_GET_MARKETS failed: venue down");

  // The connection check and the market-proxy lookup.
  for (auto [conn, want] : {std::pair{cex_, true}, {dex_, true}, {ai_, false}, {others_cex_, false}}) {
    auto known = app.KnownYQVConnection(uid_, conn);
    ASSERT_TRUE(known.ok());
    EXPECT_EQ(*known, want) << conn;
  }
  auto none = app.GetMarketProxyConnID(other_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0U);
  const std::uint64_t proxy = Connection(other_, "cex", "market_proxy");
  auto found = app.GetMarketProxyConnID(other_);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, proxy);
}

TEST_P(StrategyAppServed, TimeframesCheckTheirUnitOwnerAndUse) {
  // The owner's presets: 11m in use by one, a preset that does not read
  // as one, another that has no timeframe.
  yqv::app::YqvApp app({.presets = [&](std::uint64_t user) {
    if (user != uid_) return json::Value::object();
    return json::Value{{"Asia", {{"rangeType", "weekday"}, {"timeframe", {{"id", 0}, {"value", 11}, {"unit", "m"}}}}},
                       {"Broken", {{"timeframe", {{"value", "eleven"}, {"unit", 12}}}}},
                       {"Bare", {{"rangeType", "custom"}}}};
  }});
  auto count = [&](std::uint64_t value, const char* unit) {
    auto n = db::MainDB().Count<timeframes::Timeframe>("user_id = ? AND value = ? AND unit = ?",
                                                         {uid_, value, unit});
    return n.ok() ? *n : -1;
  };
  const std::int64_t before = count(2, "D");
  EXPECT_EQ(Outcome(app.SaveTimeframe(uid_, {.Value = 2, .Unit = "d"}).error()), "1009 Unknown timeframe unit");
  EXPECT_EQ(Outcome(app.SaveTimeframe(uid_, {.Value = 2, .Unit = ""}).error()), "1009 Unknown timeframe unit");
  auto saved = app.SaveTimeframe(uid_, {.Value = 2, .Unit = "D"});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(count(2, "D"), before + 1);
  ASSERT_TRUE(app.SaveTimeframe(uid_, {.Value = 2, .Unit = "D"}).ok());
  EXPECT_EQ(count(2, "D"), before + 2) << "an equal timeframe adds a second row";
  auto listed = app.ListTimeframes(uid_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), saved->size() + 1);

  timeframes::Timeframe foreign{.UserID = other_, .Value = 3, .Unit = "h"};
  ASSERT_FALSE(db::MainDB().Insert(foreign));
  EXPECT_EQ(Outcome(app.SaveTimeframe(uid_, {.ID = foreign.ID, .Value = 4, .Unit = "h"}).error()),
            "1018 Timeframe not found");
  EXPECT_EQ(Outcome(app.RemoveTimeframe(uid_, foreign.ID).error()), "1018 Failed to find timeframe");
  auto theirs = db::MainDB().First<timeframes::Timeframe>("id = ?", {foreign.ID});
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(theirs->Value, 3U);

  // 7m is used by a live trigger, 9m only by a removed one.
  timeframes::Timeframe used{.UserID = uid_, .Value = 7, .Unit = "m"};
  timeframes::Timeframe freed{.UserID = uid_, .Value = 9, .Unit = "m"};
  ASSERT_FALSE(db::MainDB().Insert(used));
  ASSERT_FALSE(db::MainDB().Insert(freed));
  for (auto [value, removed] : {std::pair{7U, false}, {9U, true}, {8U, false}}) {
    yqv::trigger::Trigger t;
    t.UserID = value == 8U ? other_ : uid_;  // 8m: another user's trigger
    t.Market.Symbol = "BTC-USD";
    t.Timeframe = {.Value = value, .Unit = "m"};
    yqv::trigger::ApplyInsertDefaults(t);
    if (removed) t.DeletedAt = global::Time::Now();
    ASSERT_FALSE(db::MainDB().Insert(t));
  }
  timeframes::Timeframe eight{.UserID = uid_, .Value = 8, .Unit = "m"};
  ASSERT_FALSE(db::MainDB().Insert(eight));
  timeframes::Timeframe preset{.UserID = uid_, .Value = 11, .Unit = "m"};
  ASSERT_FALSE(db::MainDB().Insert(preset));
  EXPECT_EQ(Outcome(app.RemoveTimeframe(uid_, used.ID).error()), "1009 Timeframe is in use");
  EXPECT_EQ(Outcome(app.RemoveTimeframe(uid_, preset.ID).error()), "1009 Timeframe is in use");
  EXPECT_EQ(count(7, "m"), 1);
  EXPECT_EQ(count(11, "m"), 1);
  for (std::uint64_t id : {freed.ID, eight.ID}) {
    auto left = app.RemoveTimeframe(uid_, id);
    ASSERT_TRUE(left.ok()) << left.error().Text();
    for (const auto& tf : *left) EXPECT_NE(tf.ID, id);
  }
  EXPECT_EQ(count(9, "m"), 0);
  EXPECT_EQ(count(8, "m"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyAppServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
