// The staking tracker's base: its three tables and store operations on both
// databases, the widget configuration, the price look-up over granularities
// and the Coinbase candle provider against a loopback exchange.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/records.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "db/db_fixture.hpp"
#include "global/logging.hpp"
#include "support/loopback_http_server.hpp"

namespace {

namespace staking = dashboard::staking;
using staking::StakingPayout;
using types::SqlDecimal;

SqlDecimal Dec(std::string_view s) {
  auto d = SqlDecimal::Parse(s);
  EXPECT_TRUE(d.ok()) << s;
  return d.ok() ? *d : SqlDecimal();
}

// ---- tables and store operations, on SQLite and PostgreSQL ----

class StakingStore : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    staking::EnsureTables(h_);
  }
  StakingPayout Payout(std::uint64_t user, std::string address, std::string tx, std::string amount) {
    return StakingPayout{.UserID = user,
                         .Chain = "solana",
                         .Address = std::move(address),
                         .TxHash = std::move(tx),
                         .Epoch = 700,
                         .Slot = 302400000,
                         .Time = global::Time::FromUnix(1'700'000'000).UTC(),
                         .Amount = Dec(amount),
                         .ValueUSD = Dec("1.23"),
                         .Meta = {{"postBalance", 5000000000ULL}}};
  }
};

TEST_P(StakingStore, SyncStateInsertsOnceThenUpdatesTheSameRow) {
  ASSERT_FALSE(staking::GetSyncState(h_, 1, "solana", "A").ok());
  ASSERT_FALSE(staking::UpsertSyncState(h_, 1, "solana", "A", "W", 10, 99));
  auto first = staking::GetSyncState(h_, 1, "solana", "A");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Authority, "W");
  EXPECT_EQ(first->LastEpoch, 10u);
  EXPECT_EQ(first->LastSlot, 99u);
  EXPECT_FALSE(first->LastSyncTime.IsZero());

  ASSERT_FALSE(staking::UpsertSyncState(h_, 1, "solana", "A", "", 12, 0));
  auto second = staking::GetSyncState(h_, 1, "solana", "A");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Authority, "");
  EXPECT_EQ(second->LastEpoch, 12u);
  EXPECT_EQ(second->LastSlot, 0u);
  EXPECT_EQ(*h_.Count<staking::SyncState>(), 1);
  // Another user's account of the same address is a row of its own.
  ASSERT_FALSE(staking::UpsertSyncState(h_, 2, "solana", "A", "", 3, 0));
  EXPECT_EQ(*h_.Count<staking::SyncState>(), 2);
  EXPECT_EQ(staking::GetSyncState(h_, 1, "solana", "A")->LastEpoch, 12u);
}

TEST_P(StakingStore, AuthorityStateKeepsTheAccountsListAndReadsOnlyItsStrings) {
  ASSERT_FALSE(staking::UpsertAuthorityState(h_, 1, "solana", "W", staking::AccountsMap({"A"})));
  ASSERT_FALSE(staking::UpsertAuthorityState(h_, 1, "solana", "W", staking::AccountsMap({"A", "B"})));
  auto row = staking::GetAuthorityState(h_, 1, "solana", "W");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  EXPECT_EQ(staking::AccountsOf(row->DiscoveredAccounts), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*h_.Count<staking::AuthorityState>(), 1);

  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no key", R"({})", {}},
      {"not an array", R"({"accounts": "A"})", {}},
      {"mixed elements", R"({"accounts": ["A", 3, null, {"x": 1}, "B"]})", {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(staking::AccountsOf(v->get<staking::JSONMap>()), c.want);
  }
}

TEST_P(StakingStore, PayoutsAreStoredOncePerUserWithExactAmounts) {
  auto p = Payout(1, "A", "inflation-700", "18446744073.709551615");
  ASSERT_FALSE(h_.Insert(p));
  EXPECT_EQ(*staking::HasPayout(h_, 1, "solana", "A", "inflation-700"), true);
  EXPECT_EQ(*staking::HasPayout(h_, 2, "solana", "A", "inflation-700"), false);
  EXPECT_EQ(*staking::HasPayout(h_, 1, "solana", "A", "inflation-701"), false);
  // The same reward again is refused by the unique index; another user's is not.
  auto again = Payout(1, "A", "inflation-700", "1");
  EXPECT_TRUE(h_.Insert(again));
  auto other = Payout(2, "A", "inflation-700", "1");
  EXPECT_FALSE(h_.Insert(other));

  auto back = h_.First<StakingPayout>("id = ?", {p.ID});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Amount.String(), "18446744073.709551615");
  EXPECT_EQ(back->ValueUSD.String(), "1.23");
  EXPECT_EQ(back->Time.Unix(), 1'700'000'000);
  EXPECT_EQ(back->Meta.at("postBalance"), json::Value(5000000000ULL));
  // Sent as strings, under the JSON keys the browser reads.
  auto j = json::Parse(rec::ToJSON(*back));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["amount"], "18446744073.709551615");
  EXPECT_EQ((*j)["valueUsd"], "1.23");
  EXPECT_EQ((*j)["txHash"], "inflation-700");
  EXPECT_EQ(StakingPayout::TableName(), "staking_payouts");
}

INSTANTIATE_TEST_SUITE_P(Dialects, StakingStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// ---- the widget configuration ----

TEST(StakingConfig, DecodesWeaklyTypedWithCoinbaseAsDefaultPrices) {
  struct Case {
    const char* name;
    const char* json;
    std::uint64_t connection;
    std::string prices;
    std::size_t tracked;
  };
  const Case cases[] = {
      {"empty price provider", R"({"chain":"solana","connectionId":7,"priceProvider":""})", 7, "coinbase", 0},
      {"connection as digits", R"({"chain":"solana","connectionId":"42"})", 42, "coinbase", 0},
      {"named price provider", R"({"connectionId":1,"priceProvider":"other"})", 1, "other", 0},
      {"keys in other case", R"({"ConnectionID":5,"TRACKEDADDRESSES":[{"address":"A","trackMode":"account"}]})", 5,
       "coinbase", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    dashboard::types::Widget w{.Type = "stakingPayouts", .Config = v->get<staking::JSONMap>()};
    auto cfg = staking::DecodeWidgetConfig(w);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->ConnectionID, c.connection);
    EXPECT_EQ(staking::PriceProviderName(*cfg), c.prices);
    EXPECT_EQ(cfg->TrackedAddresses.size(), c.tracked);
  }
  dashboard::types::Widget bad{.Config = staking::JSONMap{{"connectionId", "not a number"}}};
  EXPECT_FALSE(staking::DecodeWidgetConfig(bad).ok());
}

// ---- price look-up over granularities ----

// Answers per granularity: a price text, "none" for no candle, or a failure text.
class ScriptedPrices : public staking::PriceProvider {
 public:
  std::map<std::int64_t, std::string> answers;
  std::vector<std::int64_t> asked;
  global::Result<decimal::Decimal> FetchPriceAt(const context::Context&, const std::string&, const std::string&,
                                                const global::Time&, std::int64_t g) override {
    asked.push_back(g);
    auto it = answers.find(g);
    if (it == answers.end() || it->second == "none") return staking::ErrNoPriceData;
    if (it->second == "same text") return global::Error::New(staking::ErrNoPriceData.Text());
    if (it->second.rfind("fail", 0) == 0) return global::Error::New(it->second);
    return Dec(it->second).AsDecimal();
  }
  std::string Name() const override { return "scripted"; }
};

TEST(StakingResolvePrice, TakesTheFinestCandleAndLogsOnlyRealFailures) {
  const global::Time t = global::Time::FromUnix(1'700'000'000).UTC();
  struct Case {
    const char* name;
    std::map<std::int64_t, std::string> answers;
    std::string price;  // empty: the look-up fails
    std::int64_t granularity;
    int warnings;
  };
  const Case cases[] = {
      {"60 and 300 empty, 900 answers", {{60, "none"}, {300, "none"}, {900, "142.5"}}, "142.5", 900, 0},
      {"finest first", {{60, "1"}, {300, "2"}}, "1", 60, 0},
      {"a failure moves on to the next", {{60, "fail: boom"}, {300, "7"}}, "7", 300, 1},
      {"the sentinel's text is not the sentinel", {{60, "same text"}, {300, "7"}}, "7", 300, 1},
      {"nothing anywhere", {}, "", 0, 0},
      {"failures everywhere",
       {{60, "fail 1"}, {300, "fail 2"}, {900, "fail 3"}, {3600, "fail 4"}, {21600, "fail 5"}, {86400, "fail 6"}},
       "",
       0,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrices p;
    p.answers = c.answers;
    logging::Capture cap;
    auto r = staking::ResolvePrice(context::Background(), p, "SOL", "USD", t);
    int warnings = 0;
    for (const auto& l : cap.Lines()) {
      if (l.level == logging::Level::kWarn && l.message.find("Price fetch error at granularity") != std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.warnings) << cap.Text();
    if (c.price.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "no price data found across all granularities for SOL-USD at " + t.String());
      EXPECT_EQ(p.asked, (std::vector<std::int64_t>{60, 300, 900, 3600, 21600, 86400}));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(SqlDecimal(r->price).String(), c.price);
      EXPECT_EQ(r->granularity_s, c.granularity);
    }
  }
  ScriptedPrices p;
  p.answers = {{60, "fail: boom"}};
  logging::Capture cap;
  (void)staking::ResolvePrice(context::Background(), p, "SOL", "EUR", t);
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "Price fetch error at granularity 60 for SOL-EUR: fail: boom"))
      << cap.Text();
}

// ---- Coinbase candles against a loopback exchange ----

class CoinbaseCandles : public ::testing::Test {
 protected:
  // The reply the exchange gives; `status` 0 serves `body` with 200.
  std::atomic<int> status{200};
  std::string body;
  std::mutex mu;
  testsupport::LoopbackHTTPServer server{[this](const testsupport::Request&) {
    std::lock_guard lk(mu);
    return testsupport::Reply{.status = status.load(), .reason = "X", .body = body};
  }};
  staking::CoinbasePriceProvider Provider() {
    return staking::CoinbasePriceProvider(server.URL(),
                                          ratelimit::HTTPClient("staking/coinbase", std::chrono::seconds(15)));
  }
  void Serve(int s, std::string b) {
    std::lock_guard lk(mu);
    status = s;
    body = std::move(b);
  }
};

TEST_F(CoinbaseCandles, AsksAroundTheBucketAndTakesTheRowThatStartsThere) {
  // 12:34:56 UTC at 300 s: the 12:30:00 bucket, asked from 12:25 to 12:45.
  const global::Time t = global::Time::Date(2024, 3, 5, 12, 34, 56, 0, global::Location::UTC());
  const std::int64_t bucket = global::Time::Date(2024, 3, 5, 12, 30, 0, 0, global::Location::UTC()).Unix();
  Serve(200, "[[" + std::to_string(bucket + 300) + ",1,2,3,999.5,10],[" + std::to_string(bucket) +
                 ",1,2,3,142.37,10],[" + std::to_string(bucket) + ",1,2,3,7,10]]");
  auto p = Provider();
  auto price = p.FetchPriceAt(context::Background(), "SOL", "USD", t, 300);
  ASSERT_TRUE(price.ok()) << price.error().Text();
  EXPECT_EQ(SqlDecimal(*price).String(), "142.37");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/products/SOL-USD/candles?granularity=300&start=2024-03-05T12:25:00Z&end=2024-03-05T12:45:00Z");
  // The same bucket again comes from the cache.
  auto again = p.FetchPriceAt(context::Background(), "SOL", "USD", t.Add(std::chrono::seconds(-100)), 300);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(SqlDecimal(*again).String(), "142.37");
  EXPECT_EQ(server.Requests().size(), 1u);
  // Another granularity is another candle.
  (void)p.FetchPriceAt(context::Background(), "SOL", "USD", t, 60);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(CoinbaseCandles, MissingCandlesAndFailuresAreToldApart) {
  const global::Time t = global::Time::FromUnix(1'700'000'040).UTC();
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool no_data;
    std::string error;  // when not "no data"
  };
  const Case cases[] = {
      {"rows at other times", 200, "[[1,1,2,3,4,5],[1700000100,1,2,3,4,5]]", true, ""},
      {"short rows are passed over", 200, "[[1700000040,1,2,3]]", true, ""},
      {"not found", 404, "nope", true, ""},
      {"server error", 500, "upstream down", false, "coinbase API returned 500: upstream down"},
      {"not candles", 200, R"({"message":"x"})", false, "failed to decode coinbase candles: "},
      {"text in a row", 200, R"([[1700000040,"a",2,3,4,5]])", false, "failed to decode coinbase candles: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.status, c.body);
    auto p = Provider();
    const std::size_t before = server.Requests().size();
    auto r = p.FetchPriceAt(context::Background(), "SOL", "USD", t, 60);
    ASSERT_FALSE(r.ok());
    if (c.no_data) {
      EXPECT_TRUE(r.error() == staking::ErrNoPriceData) << r.error().Text();
    } else {
      EXPECT_FALSE(r.error().Is(staking::ErrNoPriceData));
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    }
    // Nothing was cached: the second call asks again.
    (void)p.FetchPriceAt(context::Background(), "SOL", "USD", t, 60);
    EXPECT_EQ(server.Requests().size(), before + 2);
  }
}

TEST_F(CoinbaseCandles, AnEndedContextFailsWithoutAPrice) {
  Serve(200, "[[1700000040,1,2,3,4,5]]");
  auto p = Provider();
  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  auto r = p.FetchPriceAt(c, "SOL", "USD", global::Time::FromUnix(1'700'000'040), 60);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(staking::ErrNoPriceData));
}

// The cache lock is not held across a request: while one look-up waits for
// its answer, a look-up of another candle is sent and answered.
TEST(CoinbaseCandlesConcurrency, ALookupDoesNotWaitForAnotherOnesRequest) {
  std::atomic<int> arrived{0};
  testsupport::LoopbackHTTPServer server([&](const testsupport::Request& r) {
    ++arrived;
    if (r.target.find("granularity=60&") != std::string::npos) {
      // The slow candle answers only once the other request came in.
      for (int i = 0; i < 400 && arrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testsupport::Reply{.body = "[[1700000040,1,2,3,4,5],[1700000100,1,2,3,6,5]]"};
  });
  staking::CoinbasePriceProvider p(server.URL(), ratelimit::HTTPClient("staking/coinbase", std::chrono::seconds(15)));
  const global::Time t = global::Time::FromUnix(1'700'000'040);
  std::thread slow([&] { (void)p.FetchPriceAt(context::Background(), "SOL", "USD", t, 60); });
  while (arrived.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = std::chrono::steady_clock::now();
  auto other = p.FetchPriceAt(context::Background(), "SOL", "USD", global::Time::FromUnix(1'700'000'100), 300);
  slow.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(arrived.load(), 2);
  (void)other;
}

}  // namespace
