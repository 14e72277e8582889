// The recording engine against the fake exchange through the real
// data-source manager, on a fake clock: backfill batches and their flushes,
// the backward gap, empty and stuck windows, fetch retries and their
// back-off, stops during waits, stream silence, the closed minute, stitched
// and skipped subscription keys, full subscriber queues and the waits for
// readiness.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.hpp"
#include "global/logging.hpp"

namespace mptest {
namespace {

using namespace std::chrono_literals;
using market_proxy::kStateBackfilling;
using market_proxy::kStateError;
using market_proxy::kStateReady;
using market_proxy::kStateStopped;

std::int64_t Now(const clk::Fake& c) { return global::Time::FromSys(c.Now()).Unix(); }

std::vector<std::int64_t> Minutes(std::int64_t from, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(from + i * 60);
  return out;
}

TEST_P(EngineTest, BackfillFlushesEachBatchBeforeFetchingTheNext) {
  ServeHistory(Minutes(k2024, 2 * 1440), 1000);
  std::vector<std::int64_t> stored_at_fetch;
  auto serve = *history_;
  *history_ = [&, serve](const core::Command& cmd) {
    auto newest = store_->GetMaxTime("BTC");
    stored_at_fetch.push_back(newest.ok() && !newest->IsZero() ? newest->Unix() : 0);
    return serve(cmd);
  };
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  ASSERT_TRUE(StateIs("BTC", kStateReady));

  const auto fetches = Fetches();
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[0].first, k2024);
  EXPECT_EQ(fetches[1].first, k2024 + 999 * 60 + 1);  // after the last candle of the batch
  EXPECT_EQ(fetches[2].first, k2024 + 1999 * 60 + 1);
  for (const auto& f : fetches) EXPECT_EQ(f.second, Now(clock_));
  // Each batch was in the file before the next one was asked for.
  EXPECT_EQ(stored_at_fetch, (std::vector<std::int64_t>{0, k2024 + 999 * 60, k2024 + 1999 * 60}));
  EXPECT_EQ(store_->QueuedCount(), 0u);
  auto meta = store_->GetMarketMetadata("BTC");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->Count, 2 * 1440);
  // The first state is set without a broadcast; READY is announced.
  ASSERT_EQ(States("BTC"), std::vector<std::string>{"READY"});
  std::lock_guard lk(mu_);
  EXPECT_EQ(events_.back().second,
            (json::Value{{"id", 7}, {"connectionId", conn_id_}, {"symbol", "BTC"}, {"state", "READY"}}));
}

TEST_P(EngineTest, StoredDataStartingLateIsCompletedBackwardsFirst) {
  const std::int64_t day2 = k2024 + 86'400;
  for (std::int64_t t : Minutes(day2, 10)) store_->QueueCandle(C("BTC", t, "1", "1", "1", "1", "1"));
  store_->Flush();
  ServeHistory(Minutes(k2024, 2 * 1440), 5000);
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo,
                            "Existing data for BTC starts at 2024-01-02 00:00 but config wants 2024-01-01 00:00 — "
                            "filling backward gap"));
  const auto fetches = Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0], std::make_pair(k2024, day2));             // backwards: start date to oldest stored
  EXPECT_EQ(fetches[1], std::make_pair(day2 + 9 * 60, Now(clock_)));  // then forwards from the newest
  EXPECT_EQ(store_->GetMarketMetadata("BTC")->Count, 2 * 1440);
}

TEST_P(EngineTest, StartDateAfterAllStoredDataStartsTheForwardFillThere) {
  for (std::int64_t t : Minutes(k2024, 10)) store_->QueueCandle(C("BTC", t, "1", "1", "1", "1", "1"));
  store_->Flush();
  ServeHistory(Minutes(k2024, 2 * 1440), 5000);
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", k2024 + 86'400)));
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  ASSERT_FALSE(Fetches().empty());
  EXPECT_EQ(Fetches()[0].first, k2024 + 86'400);
}

TEST_P(EngineTest, EmptyWindowsAdvanceOneDayAtATime) {
  // 36 hours to fill and a provider that has nothing: two windows, a day apart.
  clock_.Set(clk::FromUnix(k2024 + 36 * 3600));
  *history_ = [this](const core::Command& cmd) {
    auto from = global::ParseRFC3339(cmd.Params.value("startTime", ""));
    std::lock_guard lk(mu_);
    fetches_.push_back({from.ok() ? from->Unix() : 0, 0});
    return core::Response{.Result = true, .Data = json::Value::array()};
  };
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  const auto fetches = Fetches();
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].first - fetches[0].first, 86'400);
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn,
                            "No records returned for gap filling BTC from 2024-01-01 00:00:00 +0000 UTC to "
                            "2024-01-02 12:00:00 +0000 UTC, advancing time window..."));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "No historical data available for BTC in this range, moving on"));
}

TEST_P(EngineTest, ABatchThatDoesNotAdvanceEndsTheFillWithAWarning) {
  *history_ = [this](const core::Command&) {
    std::lock_guard lk(mu_);
    fetches_.push_back({0, 0});
    return core::Response{.Result = true, .Data = json::Value::array({UpCandle(k2024 - 60, "1")})};
  };
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  EXPECT_EQ(Fetches().size(), 1u);
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn,
                            "Gap filling stuck at 2024-01-01 00:00:00 +0000 UTC for BTC (provider returned old data?)"));
}

TEST_P(EngineTest, FourFailedFetchesEndTheCycleInErrorForThirtySeconds) {
  script_->fail_next = {"exchange down", "exchange down", "exchange down", "exchange down"};
  ServeHistory(Minutes(k2024, 10));
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  for (int i = 0; i < 3; ++i) {  // back-offs of 1, 2 and 4 seconds on the clock
    ASSERT_TRUE(WaitUntil([&] {
      return logs.Contains(logging::Level::kWarn,
                           global::Sprintf("Failed to fetch history for BTC (attempt %d/4): failed to fetch OHLCV "
                                           "data: exchange down. Retrying in %ds...",
                                           i + 1, 1 << i));
    }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(Engine().GetProxyState("BTC").first, kStateBackfilling);
    clock_.Advance(std::chrono::seconds(1 << i));
  }
  ASSERT_TRUE(StateIs("BTC", kStateError));
  EXPECT_TRUE(WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_TRUE(logs.Contains(logging::Level::kError,
                            "Error filling gap for BTC: [market_proxy] failed to fetch history after 4 retries: failed "
                            "to fetch OHLCV data: exchange down"));
  EXPECT_TRUE(Fetches().empty());
  clock_.Advance(29s);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  EXPECT_EQ(Engine().GetProxyState("BTC").first, kStateError);
  clock_.Advance(1s);
  ASSERT_TRUE(StateIs("BTC", kStateReady));  // the next cycle fetched
  EXPECT_EQ(States("BTC"), (std::vector<std::string>{"ERROR", "BACKFILLING", "READY"}));
}

TEST_P(EngineTest, StopDuringBackoffEndsTheFillAtOnce) {
  script_->fail_next = {"exchange down"};
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  const auto before = clock_.Now();
  Engine().RemoveProxy("BTC");
  ASSERT_TRUE(
      WaitUntil([&] { return logs.Contains(logging::Level::kInfo, "Proxy stopped for BTC after gap filling"); }));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "Backfilling stopped for BTC during retry backoff (proxy disabled)"));
  EXPECT_EQ(clock_.Now(), before);
  EXPECT_EQ(States("BTC"), std::vector<std::string>{"STOPPED"});
  EXPECT_FALSE(Engine().IsRunning());
}

TEST_P(EngineTest, SilenceOfMoreThanThreeMinutesBreaksTheStream) {
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", Now(clock_) - 30)));
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  ASSERT_NE(Upstream(), nullptr);
  ASSERT_TRUE(StreamParked());
  clock_.Advance(170s);
  ASSERT_TRUE(StreamParked());
  EXPECT_EQ(Engine().GetProxyState("BTC").first, kStateReady);
  clock_.Advance(30s);  // 200 s without a record
  ASSERT_TRUE(StateIs("BTC", kStateBackfilling));
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "No data received for BTC in 3m0s, treating stream as broken"));
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Stream broken for BTC, will reconnect and fill gap..."));
  ASSERT_TRUE(WaitUntil([&] { return script_->stream_cancels.load() == 1; }));  // the old stream was let go
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(5s);
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  EXPECT_TRUE(WaitUntil([&] { return script_->stream_opens.load() == 2; }));
}

TEST_P(EngineTest, TheClosedMinuteFollowsHalfASecondAfterItsEndOrWithTheNextMinute) {
  const std::int64_t t = Now(clock_);
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", t - 30)));
  auto [m1, k1] = Engine().Subscribe("BTC", "1m");
  auto [m5, k5] = Engine().Subscribe("BTC", "5m");
  auto [utc, ku] = Engine().Subscribe("BTC", "1m:UTC");
  EXPECT_EQ(k5, "BTC-5m");
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  auto up = Upstream();
  Push(up, UpCandle(t, "101", "1"));
  Push(up, UpCandle(t, "102", "2"));
  ASSERT_TRUE(WaitUntil([&] { return m1->Size() == 2; }));
  ASSERT_TRUE(StreamParked());
  clock_.Advance(60'400ms);  // 400 ms after the minute's end: not yet
  ASSERT_TRUE(StreamParked());
  EXPECT_EQ(m1->Size(), 2u);
  clock_.Advance(200ms);
  ASSERT_TRUE(WaitUntil([&] { return m1->Size() == 3; }));
  Push(up, UpCandle(t + 60, "103", "3"));
  Push(up, UpCandle(t + 120, "104", "4"));  // its arrival closes the minute before
  ASSERT_TRUE(WaitUntil([&] { return m1->Size() == 6; }));

  auto got = Drain(m1);
  std::vector<std::tuple<std::int64_t, std::string, bool>> want = {
      {t, "102", false}, {t, "102", false}, {t, "102", true}, {t + 60, "103", false}, {t + 60, "103", true},
      {t + 120, "104", false}};
  std::get<1>(want[0]) = "101";
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Symbol, "BTC-1m");
    EXPECT_EQ(std::make_tuple(got[i].OpenTime, got[i].Close, got[i].IsClosed), want[i]);
  }
  // The 5m key got the bucket after every one-minute delivery, growing.
  auto five = Drain(m5);
  ASSERT_EQ(five.size(), 6u);
  for (const auto& c : five) {
    EXPECT_EQ(c.OpenTime, t);
    EXPECT_FALSE(c.IsClosed);
  }
  EXPECT_EQ(five.back().Close, "104");
  EXPECT_EQ(five.back().Volume, "9");  // 2 + 3 + 4: each minute once, with its last state
  EXPECT_EQ(utc->Size(), 0u);          // "1m:UTC" is one minute but not the text "1m"
  store_->Flush();
  auto rows = store_->GetCandles("BTC", global::Time::FromUnix(t), global::Time::FromUnix(t + 120), "asc", 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Close, "102");
}

TEST_P(EngineTest, AnotherSymbolsKeysAreSkippedAsTimeframes) {
  const std::int64_t t = Now(clock_);
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", t - 30)));
  auto [mine, k1] = Engine().Subscribe("BTC", "1m");
  auto [perp, k2] = Engine().Subscribe("BTC-PERP", "1m");
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  logging::Capture logs;
  Push(Upstream(), UpCandle(t, "101"));
  ASSERT_TRUE(WaitUntil([&] { return mine->Size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains(logging::Level::kError, "Invalid timeframe PERP-1m"); }));
  EXPECT_EQ(perp->Size(), 0u);
}

TEST_P(EngineTest, ASubscriberThatDoesNotReadLosesItemsAfterAHundred) {
  const std::int64_t t = Now(clock_);
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", t - 30)));
  auto [idle, key] = Engine().Subscribe("BTC", "1m");
  auto [reader, key2] = Engine().Subscribe("BTC", "1m");
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  auto up = Upstream();
  std::vector<std::string> seen;
  auto read_until = [&](const std::string& close) {
    return WaitUntil([&] {
      for (auto& c : Drain(reader)) seen.push_back(c.Close);
      return !seen.empty() && seen.back() == close;
    });
  };
  for (int i = 1; i <= 150; ++i) {
    Push(up, UpCandle(t, std::to_string(i)));
    if (i % 50 == 0) {
      ASSERT_TRUE(read_until(std::to_string(i)));
    }
  }
  EXPECT_EQ(seen.size(), 150u);
  ASSERT_EQ(idle->Size(), 100u);
  auto kept = Drain(idle);
  EXPECT_EQ(kept.front().Close, "1");
  EXPECT_EQ(kept.back().Close, "100");
  Push(up, UpCandle(t, "151"));
  ASSERT_TRUE(read_until("151"));
  ASSERT_EQ(idle->Size(), 1u);  // room again once it read
  EXPECT_EQ(Drain(idle)[0].Close, "151");
  Engine().Unsubscribe(key, idle);
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(Engine().SubscriberCount(key), 1u);
}

TEST_P(EngineTest, WaitForReadyAnswersEachState) {
  configs_ = {Cfg("NOSTART", 0)};
  Engine().Start();
  ASSERT_TRUE(StateIs("NOSTART", kStateError));
  EXPECT_EQ(Engine().WaitForReady(context::Background(), "NOSTART").Text(), "proxy is in ERROR state");
  EXPECT_EQ(Engine().WaitForReady(context::Background(), "NONE").Text(), "proxy not found for market NONE");

  ASSERT_TRUE(clock_.WaitForSleepers(1));  // NOSTART waits out its error
  script_->fail_next = {"exchange down"};  // holds BTC in its first back-off
  ServeHistory(Minutes(k2024, 10));
  logging::Capture logs;
  ASSERT_FALSE(Engine().AddProxy(Cfg("BTC")));
  EXPECT_EQ(Engine().AddProxy(Cfg("BTC")).Text(), "proxy already exists for BTC");
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains(logging::Level::kWarn, "Retrying in 1s..."); }));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  auto [done, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_EQ(Engine().WaitForReady(done, "BTC").Text(), "waiting for proxy ready: context canceled (current state: BACKFILLING)");

  std::atomic<bool> finished{false};
  global::Error waited;
  auto [wait_ctx, end_wait] = context::WithCancel(context::Background());
  std::jthread waiter([&, c = wait_ctx] {
    waited = Engine().WaitForReady(c, "BTC");
    finished = true;
  });
  struct EndWait {
    context::CancelFn fn;
    ~EndWait() { fn(); }
  } end_on_exit{end_wait};
  clock_.Advance(1s);  // ends the back-off; the fill goes on and the stream opens
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  // The waiter polls every 100 ms of the engine's clock.
  EXPECT_TRUE(WaitUntil([&] {
    if (finished) return true;
    clock_.Advance(100ms);
    return false;
  }));
  waiter.join();
  EXPECT_FALSE(waited) << waited.Text();
}

TEST_P(EngineTest, StartAddsEnabledConfigurationsOnceAndStopEndsThemAll) {
  auto off = Cfg("OFF", Now(clock_) - 30);
  off.Enabled = false;
  auto noconn = Cfg("NOCONN", Now(clock_) - 30);
  noconn.ConnectionID = 0;
  configs_ = {Cfg("BTC", Now(clock_) - 30), off, noconn};
  logging::Capture logs;
  Engine().Start();
  ASSERT_TRUE(StateIs("BTC", kStateReady));
  Engine().Start();  // the running proxy stays as it is
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "proxy already exists for BTC"));
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Skipping market proxy config 7: connection ID 0"));
  EXPECT_EQ(Engine().Proxies().size(), 1u);
  EXPECT_EQ(script_->stream_opens.load(), 1);
  EXPECT_EQ(Engine().GetProxyState("OFF"), std::make_pair(std::string(kStateStopped), false));

  Engine().Stop();
  EXPECT_FALSE(Engine().IsRunning());
  EXPECT_EQ(Engine().GetProxyState("BTC"), std::make_pair(std::string(kStateStopped), false));
  EXPECT_EQ(States("BTC").back(), "STOPPED");
  ASSERT_TRUE(WaitUntil([&] { return script_->stream_cancels.load() == 1; }));
}

// A proxy records only through its owner's own connection: another user's,
// an unknown one or none is refused when the proxy is added or started, and
// a proxy that got past that check (the check left out here) still reaches
// nothing, as each of its requests is made on the owner's behalf.
TEST_P(EngineTest, AProxyRecordsOnlyThroughItsOwnersConnection) {
  const std::uint64_t theirs = VenueOf(2);
  struct Case {
    const char* name;
    std::uint64_t connection;
  };
  const Case cases[] = {
      {"another user's connection", theirs},
      {"an unknown connection", theirs + 1000},
      {"no connection", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Cfg("FOREIGN", Now(clock_) - 30);
    cfg.ConnectionID = c.connection;
    global::Error err = Engine().AddProxy(cfg);
    const global::ExtError* refused = global::AsExtError(err);
    ASSERT_NE(refused, nullptr) << err.Text();
    EXPECT_EQ(refused->Code, global::kCodeNotFound);
    EXPECT_EQ(refused->UserMessage, "Connection not found");
    EXPECT_FALSE(Engine().IsRunning());
  }
  auto foreign = Cfg("FOREIGN", Now(clock_) - 30);
  foreign.ConnectionID = theirs;
  configs_ = {foreign};
  {
    logging::Capture logs;
    Engine().Start();
    EXPECT_TRUE(logs.Contains(logging::Level::kError, "Failed to add proxy for config 7"));
  }
  EXPECT_FALSE(Engine().IsRunning());
  EXPECT_EQ(script_->calls.load(), 0);

  engine_.reset();
  check_source_ = [](const market_proxy::Config&) { return global::Error{}; };
  logging::Capture logs;
  // Nothing to back-fill: the live stream is refused and the proxy fails.
  ASSERT_FALSE(Engine().AddProxy(foreign));
  ASSERT_TRUE(StateIs("FOREIGN", kStateError));
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "Failed to subscribe to source for FOREIGN"));
  // An hour to back-fill: the history requests are refused.
  auto history = Cfg("HISTORY", Now(clock_) - 3600);
  history.ConnectionID = theirs;
  ASSERT_FALSE(Engine().AddProxy(history));
  const std::string refused = global::Sprintf("failed to fetch OHLCV data: connection %d not found", theirs);
  ASSERT_TRUE(WaitUntil([&] { return logs.Contains(logging::Level::kWarn, refused); }));
  EXPECT_EQ(script_->calls.load(), 0) << "the owner of the other connection was reached";
  EXPECT_TRUE(Fetches().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace mptest
