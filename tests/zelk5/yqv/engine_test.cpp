// The strategy engine over in-memory seams: start-up states and their
// failures, history paging, the breakout rules, warm-up against live
// counting, the live task (reconnects, failures, stop) and position reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "support/wait_until.hpp"
#include "zelk5/yqv/fakes.hpp"
#include "zelk5/yqv/strat/strat.hpp"

namespace zelk5::yqv::strat {
namespace {

using ::global::Time;
using testing::ListFeed;
using testing::MemoryPersister;
using testing::RecordingOrderClient;
using testing::RecordingSink;

Time At(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, ::global::Location::UTC()); }

OHLCVRecord C(const Time& t, const char* o, const char* h, const char* l, const char* c, bool closed = true) {
  return {.OpenTime = t.Unix(), .Open = o, .High = h, .Low = l, .Close = c, .Volume = "1", .IsClosed = closed};
}

trigger::Trigger Hourly(const char* type) {
  trigger::Trigger t;
  t.ID = 5;
  t.UserID = 8;
  t.AccountID = 7;
  t.RangeType = type;
  t.Market.Symbol = "BTC/USDT";
  t.Market.Base = "BTC";
  t.Market.AssetType = "spot";
  t.Market.PriceTick = "0.5";
  t.Market.QuantityTick = "0.01";
  t.Timeframe.Value = 1;
  t.Timeframe.Unit = "h";
  trigger::ApplyInsertDefaults(t);
  return t;
}

trigger::Trigger Custom(double top, double bottom) {
  auto t = Hourly("custom");
  t.CustomRangeTop = top;
  t.CustomRangeBottom = bottom;
  return t;
}

struct Rig {
  explicit Rig(const trigger::Trigger& t, std::vector<OHLCVRecord> history = {}, Time now = At(2024, 5, 20, 0, 0))
      : clock(now.ToSys()) {
    persister = std::make_shared<MemoryPersister>();
    client = std::make_shared<RecordingOrderClient>();
    sink = std::make_shared<RecordingSink>();
    feed = std::make_shared<ListFeed>(std::move(history));
    notifier = std::make_shared<testing::RecordingNotifier>();
    strat = YQVStrat::New(context::Background(), {.ID = t.AccountID, .UserID = t.UserID}, t,
                          {.persister = persister, .client = client, .events = sink, .feed = feed,
                           .notifier = notifier, .clock = &clock});
  }
  std::vector<std::string> SignalDirs() const {
    std::vector<std::string> out;
    for (const auto& s : persister->Signals()) out.push_back(s.dir);
    return out;
  }
  clk::Fake clock;
  std::shared_ptr<MemoryPersister> persister;
  std::shared_ptr<RecordingOrderClient> client;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<ListFeed> feed;
  std::shared_ptr<testing::RecordingNotifier> notifier;
  std::shared_ptr<YQVStrat> strat;
};

// The candle store: newest first, the oldest dropped once full, across
// several turns of the ring.
TEST(Engine, CandleWindowKeepsTheLatestNewestFirst) {
  struct Case {
    std::int64_t capacity;
    int added;
    std::int64_t length;
  };
  for (const Case& c : {Case{3, 0, 0}, Case{3, 2, 2}, Case{3, 3, 3}, Case{3, 8, 3}, Case{1, 5, 1}, Case{100, 257, 100},
                        Case{0, 4, 0}}) {
    SCOPED_TRACE(::global::Sprintf("capacity %d, %d added", c.capacity, c.added));
    CandleWindow w(c.capacity);
    for (int i = 0; i < c.added; ++i) {
      w.Add(Time::FromUnix(60LL * i), decimal::Decimal::FromInt64(1000 + i), decimal::Decimal::FromInt64(-i));
    }
    ASSERT_EQ(w.Length(), c.length);
    for (std::int64_t k = 0; k < w.Length(); ++k) {
      const std::int64_t i = c.added - 1 - k;  // the k-th newest
      EXPECT_EQ(w.Get(k).OpenTime.Unix(), 60 * i);
      EXPECT_EQ(decimal::Decimal::Compare(w.Get(k).High, decimal::Decimal::FromInt64(1000 + i)), 0);
      EXPECT_EQ(decimal::Decimal::Compare(w.Get(k).Low, decimal::Decimal::FromInt64(-i)), 0);
    }
  }
}

TEST(Engine, InvalidTimeframeGivesNoStrategy) {
  auto t = Hourly("weekday");
  t.Timeframe.Value = 0;
  Rig rig(t);
  EXPECT_EQ(rig.strat, nullptr);
}

TEST(Engine, StartWithoutProxyConnectionFailsWithoutStateEvent) {
  Rig rig(Hourly("weekday"));
  rig.feed->SetConnected(false);
  auto err = rig.strat->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "market_proxy datasource connection not found");
  EXPECT_TRUE(rig.sink->Events().empty());
  EXPECT_EQ(rig.strat->GetExecutionState(), "");
}

TEST(Engine, StartGoesThroughItsStatesAndPagesTheHistory) {
  auto t = Hourly("weekday");
  t.StartDay = "Monday";
  t.EndDay = "Monday";
  t.StartTime = "00:00";
  t.EndTime = "03:00";
  // 2500 hourly candles up to the clock: three pages of history.
  Time now = At(2024, 5, 20, 0, 0);
  std::vector<OHLCVRecord> history;
  for (int i = 2500; i >= 1; --i) history.push_back(C(now.Add(-std::chrono::hours(i)), "100", "101", "99", "100"));
  Rig rig(t, history, now);
  ASSERT_FALSE(rig.strat->Start());
  EXPECT_EQ(rig.sink->States(), (std::vector<std::string>{"waiting_for_proxy", "warming_up", "live"}));
  EXPECT_EQ(rig.feed->Key(), "YQV_7_spot_BTC_USDT");
  // 346 hours of depth and ten candles: 356 candles, one short page.
  EXPECT_EQ(rig.feed->Pages(), 1);
  auto state = rig.strat->StateSnapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->candles->Length(), 356);
  EXPECT_EQ(state->candles->Get(0).OpenTime.Unix(), now.Add(-std::chrono::hours(1)).Unix());
  ASSERT_TRUE(rangeprovider::IsValid(state->activeRange));
  EXPECT_EQ(state->activeRange->StartTime.Unix(), At(2024, 5, 13, 0, 0).Unix());
  EXPECT_EQ(rig.feed->Streams(), 1);
  rig.strat->Stop();
}

TEST(Engine, FullPagesAreFollowedFromTheLastCandle) {
  auto t = Hourly("monthly");
  t.DayOfMonth = 1;
  t.StartTime = "00:00";
  t.EndTime = "01:00";
  Time now = At(2024, 5, 20, 0, 0);
  std::vector<OHLCVRecord> history;
  for (int i = 1600; i >= 1; --i) history.push_back(C(now.Add(-std::chrono::hours(i)), "100", "101", "99", "100"));
  Rig rig(t, history, now);
  ASSERT_FALSE(rig.strat->Start());
  // 1498 + 10 hours: a full page of 1000 and one of 508.
  EXPECT_EQ(rig.feed->Pages(), 2);
  EXPECT_EQ(rig.strat->StateSnapshot()->candles->Length(), 1508);
  rig.strat->Stop();
}

// A feed whose history pages come from a function of the request's start.
class PagedFeed final : public MarketFeed {
 public:
  using Pager = std::function<std::vector<OHLCVRecord>(const Time& since)>;
  explicit PagedFeed(Pager pager) : pager_(std::move(pager)) {}
  ::global::Result<bool> Connect() override { return true; }
  ::global::Error WaitReady(const context::Context&, const std::string&) override { return {}; }
  ::global::Result<std::vector<OHLCVRecord>> History(const context::Context&, const std::string&, const std::string&,
                                                    const Time& since, int) override {
    sinces.push_back(since.Unix());
    return pager_(since);
  }
  ::global::Result<CandleQueuePtr> Stream(const context::Context&, const std::string&, const std::string&) override {
    return std::make_shared<CandleQueue>(1);
  }
  std::vector<std::int64_t> sinces;

 private:
  Pager pager_;
};

TEST(Engine, EmptyPagesJumpAheadAndARepeatedPageEndsTheHistory) {
  auto t = Hourly("monthly");
  t.DayOfMonth = 1;
  t.StartTime = "00:00";
  t.EndTime = "01:00";
  Time now = At(2024, 5, 20, 0, 0);
  clk::Fake clock(now.ToSys());
  {
    // Nothing recorded: 1508 hours back, one jump of 1000 hours, a second
    // request, then the next jump passes the clock.
    auto feed = std::make_shared<PagedFeed>([](const Time&) { return std::vector<OHLCVRecord>{}; });
    auto s = YQVStrat::New(context::Background(), {}, t,
                           {.persister = std::make_shared<MemoryPersister>(), .feed = feed, .clock = &clock});
    ASSERT_FALSE(s->Start());
    ASSERT_EQ(feed->sinces.size(), 2U);
    EXPECT_EQ(feed->sinces[1] - feed->sinces[0], 1000 * 3600);
    s->Stop();
  }
  {
    // The same full page again and again: the second one ends the history.
    std::vector<OHLCVRecord> page;
    for (int i = 0; i < 1000; ++i) page.push_back(C(At(2024, 1, 1, 0, 0).Add(std::chrono::hours(i)), "1", "1", "1", "1"));
    auto feed = std::make_shared<PagedFeed>([page](const Time&) { return page; });
    auto s = YQVStrat::New(context::Background(), {}, t,
                           {.persister = std::make_shared<MemoryPersister>(), .feed = feed, .clock = &clock});
    ASSERT_FALSE(s->Start());
    ASSERT_EQ(feed->sinces.size(), 2U);
    EXPECT_EQ(feed->sinces[1], page.back().OpenTime + 3600) << "a full page continues one timeframe after its last";
    s->Stop();
  }
}

struct BreakoutCase {
  const char* what;
  double top, bottom, req, most;
  const char* allowed;
  std::vector<std::array<const char*, 2>> candles;  // open, close
  std::vector<std::string> want;
};

TEST(Engine, BreakoutRules) {
  const std::vector<BreakoutCase> cases = {
      {"open at or below the top, close above", 110, 100, 0, 3, "both", {{"109", "111"}}, {"BUY"}},
      {"open at the top", 110, 100, 0, 3, "both", {{"110", "111"}}, {"BUY"}},
      {"open above the top", 110, 100, 0, 3, "both", {{"111", "140"}}, {}},
      {"close equal to the top", 110, 100, 0, 3, "both", {{"105", "110"}}, {}},
      {"downward", 110, 100, 0, 3, "both", {{"101", "99"}}, {"SELL"}},
      {"depth below the least", 110, 100, 0.2, 3, "both", {{"109", "111"}}, {}},
      {"depth equal to the least", 110, 100, 0.1, 3, "both", {{"109", "111"}}, {"BUY"}},
      {"depth above the most", 110, 100, 0, 0.05, "both", {{"109", "111"}}, {}},
      {"no least and no most", 110, 100, 0, 0, "both", {{"109", "200"}}, {"BUY"}},
      {"long only refuses a downward break", 110, 100, 0, 3, "long only", {{"101", "99"}}, {}},
      {"short only refuses an upward break", 110, 100, 0, 3, "short only", {{"109", "111"}}, {}},
      {"same side twice", 110, 100, 0, 3, "both", {{"109", "111"}, {"105", "105"}, {"109", "112"}}, {"BUY"}},
      {"up, down, up with one flip", 110, 100, 0, 3, "both", {{"109", "111"}, {"101", "99"}, {"109", "111"}},
       {"BUY", "SELL"}},
  };
  for (const auto& c : cases) {
    auto t = Custom(c.top, c.bottom);
    t.ReqBreakoutDelta = c.req;
    t.MaxBreakoutDelta = c.most;
    t.AllowedDir = c.allowed;
    Rig rig(t);
    Time at = At(2024, 5, 1, 13, 0);
    for (const auto& [o, cl] : c.candles) {
      rig.strat->OnOHLCV(C(at, o, "300", "1", cl), true);
      at = at.Add(std::chrono::hours(1));
    }
    EXPECT_EQ(rig.SignalDirs(), c.want) << c.what;
  }
}

TEST(Engine, FlatRangeHasInfiniteDepth) {
  // The custom provider refuses top == bottom, so the flat range comes from
  // a weekday window whose candles all traded at one price.
  for (double most : {3.0, 0.0}) {
    auto t = Hourly("weekday");
    t.StartDay = t.EndDay = "Monday";
    t.StartTime = "00:00";
    t.EndTime = "02:00";
    t.MaxBreakoutDelta = most;
    Rig rig(t);
    rig.strat->OnOHLCV(C(At(2024, 5, 13, 0, 0), "100", "100", "100", "100"), true);
    rig.strat->OnOHLCV(C(At(2024, 5, 13, 1, 0), "100", "100", "100", "100"), true);
    rig.strat->OnOHLCV(C(At(2024, 5, 13, 2, 0), "100", "101", "100", "101"), true);
    EXPECT_EQ(rig.SignalDirs().size(), most > 0 ? 0U : 1U) << most;
  }
}

TEST(Engine, SignalCarriesStopTargetSizeAndPlacesRoundedOrders) {
  auto t = Custom(110, 100);
  t.TpMultiple = 2;
  Rig rig(t);
  rig.strat->UpdatePosition(std::nullopt);  // the account is flat
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 13, 5), "109", "113", "108", "112"), true);
  auto signals = rig.persister->Signals();
  ASSERT_EQ(signals.size(), 1U);
  EXPECT_EQ(signals[0].stop, "90");
  EXPECT_EQ(signals[0].target, "130");
  EXPECT_EQ(signals[0].quote, "509.0909090909090");
  auto events = rig.sink->Events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events.back().first, "yqv_trade_opened");
  const auto& [name, payload] = events[events.size() - 2];
  EXPECT_EQ(name, "yqv_signal_created");
  EXPECT_EQ(payload["signal"]["generatedAt"], "2024-05-01T13:05:00Z");
  EXPECT_EQ(payload["live"], true);
  EXPECT_EQ(payload["breakerCount"], 1);
  EXPECT_EQ(payload["maxFlips"], 1);
  auto groups = rig.client->Groups();
  ASSERT_EQ(groups.size(), 1U);
  ASSERT_EQ(groups[0].size(), 3U);
  EXPECT_EQ(groups[0][0].Type, "market");
  EXPECT_EQ(groups[0][0].Side, "buy");
  EXPECT_EQ(groups[0][0].Quantity, "4.54");
  EXPECT_EQ(groups[0][1].Type, "stop_market");
  EXPECT_EQ(groups[0][1].StopPrice, "90");
  EXPECT_EQ(groups[0][1].Side, "sell");
  EXPECT_TRUE(groups[0][1].ReduceOnly);
  EXPECT_EQ(groups[0][2].Type, "take_profit_market");
  EXPECT_EQ(groups[0][2].TakeProfitPrice, "130");
}

// One live long breakout of range 100-110 closing at 112 (stop 90, target
// 130, 4.545454545454545 before rounding) under each position report and
// venue answer: what is sent, in which calls, what is stored and what the
// trader is told.
TEST(Engine, LiveSignalExecution) {
  using Position = plugin_common::exchange::account::Position;
  struct Case {
    const char* what;
    std::optional<std::optional<Position>> report;  // none: no report yet
    const char* min_quantity;
    std::vector<std::tuple<int, int, std::string>> rejections;  // call, index, text
    int failing_call;                                           // 0: none
    // Expected: the calls as "type/side/qty/reduceOnly/groupId" lists,
    // trade rows, closed-trade calls, the notice, cancelled IDs.
    std::vector<std::vector<std::string>> calls;
    std::size_t trades;
    int closes;
    std::string notice;  // "ok" or "failed: <message>"
    std::vector<std::string> cancelled;
  };
  const std::string group = "yqv_5_1714568700000";  // trigger 5, candle of 2024-05-01 13:05 UTC
  const std::vector<std::string> entry = {"market/buy/4.54/0/" + group, "stop_market/sell/4.54/1/" + group,
                                          "take_profit_market/sell/4.54/1/" + group};
  const Position short3{.Symbol = "BTC/USDT", .Side = "short", .Quantity = "-3.007"};
  const Position long1{.Symbol = "BTC/USDT", .Side = "long", .Quantity = "1"};
  const std::vector<Case> cases = {
      {"no position report yet", std::nullopt, "", {}, 0, {}, 0, 0,
       "failed: Initial position data not available.", {}},
      {"flat", std::optional<Position>(), "", {}, 0, {entry}, 1, 0, "ok", {}},
      {"a side text that is not long or short", Position{.Side = "both", .Quantity = "2"}, "", {}, 0, {entry}, 1, 0,
       "ok", {}},
      {"long already", long1, "", {}, 0, {}, 0, 0, "failed: Already in position in the same direction.", {}},
      {"short: closed first", short3, "", {}, 0, {{"market/buy/3.00/1/"}, entry}, 1, 1, "ok", {}},
      {"short: close rejected", short3, "", {{1, 0, "reduce only refused"}}, 0, {{"market/buy/3.00/1/"}}, 0, 0,
       "failed: Failed to close existing position: reduce only refused", {}},
      {"short: close call fails", short3, "", {}, 1, {{"market/buy/3.00/1/"}}, 0, 0,
       "failed: Failed to close existing position: venue down", {}},
      {"below the minimum", std::optional<Position>(), "5", {}, 0, {}, 0, 0,
       "failed: Calculated order quantity 4.54 is below minimum 5 for this market.", {}},
      {"exactly the minimum", std::optional<Position>(), "4.54", {}, 0, {entry}, 1, 0, "ok", {}},
      {"placement call fails", std::optional<Position>(), "", {}, 1, {entry}, 0, 0,
       "failed: Failed to place market order: venue down", {}},
      {"stop leg refused: the target leg is cancelled", std::optional<Position>(), "",
       {{1, 1, "stop too close"}}, 0, {entry}, 1, 0, "failed: stop too close", {"o1-2"}},
      {"target leg refused: the stop stays", std::optional<Position>(), "", {{1, 2, "tp refused"}}, 0, {entry}, 1,
       0, "failed: tp refused", {}},
      {"entry and stop refused: nothing to protect", std::optional<Position>(), "",
       {{1, 0, "no margin"}, {1, 1, "stop too close"}}, 0, {entry}, 1, 0, "failed: no margin; stop too close", {}},
  };
  for (const auto& c : cases) {
    auto t = Custom(110, 100);
    t.TpMultiple = 2;
    t.Market.MinQuantity = c.min_quantity;
    Rig rig(t);
    int closed_callbacks = 0;
    rig.strat->SetOnPositionClosed([&] { ++closed_callbacks; });
    for (const auto& [call, index, text] : c.rejections) rig.client->Reject(call, index, text);
    if (c.failing_call != 0) rig.client->FailCall(c.failing_call, "venue down");
    if (c.report) rig.strat->UpdatePosition(*c.report);
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 13, 5), "109", "113", "108", "112"), true);

    std::vector<std::vector<std::string>> calls;
    for (const auto& g : rig.client->Groups()) {
      auto& call = calls.emplace_back();
      for (const auto& o : g) {
        call.push_back(std::string(o.Type) + "/" + std::string(o.Side) + "/" + std::string(o.Quantity) + "/" +
                       (o.ReduceOnly ? "1" : "0") + "/" + o.GroupID);
      }
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    auto trades = rig.persister->Trades();
    ASSERT_EQ(trades.size(), c.trades) << c.what;
    if (!trades.empty()) {
      EXPECT_EQ(trades[0].Size, "508.48") << c.what;  // 4.54 x 112
      EXPECT_EQ(trades[0].AvgEntryPrice, "112") << c.what;
      EXPECT_EQ(trades[0].Direction, "BUY") << c.what;
    }
    EXPECT_EQ(rig.persister->ClosedTrades(), c.closes) << c.what;
    EXPECT_EQ(closed_callbacks, c.closes) << c.what;
    auto notices = rig.notifier->Trades();
    ASSERT_EQ(notices.size(), 1U) << c.what;
    EXPECT_EQ(notices[0].Failed ? "failed: " + notices[0].Message : std::string("ok"), c.notice) << c.what;
    EXPECT_EQ(notices[0].TradeID, c.trades) << c.what;
    std::vector<std::string> cancelled;
    for (const auto& ids : rig.client->Cancelled()) cancelled.insert(cancelled.end(), ids.begin(), ids.end());
    EXPECT_EQ(cancelled, c.cancelled) << c.what;
    // The trade event matches the notice.
    auto events = rig.sink->Events();
    ASSERT_FALSE(events.empty());
    const auto& [name, payload] = events.back();
    if (c.notice == "ok") {
      EXPECT_EQ(name, "yqv_trade_opened") << c.what;
      EXPECT_EQ(payload["tradeId"], 1) << c.what;
      EXPECT_EQ(payload["direction"], "buy") << c.what;
      EXPECT_EQ(payload["quantity"], "4.545454545454545") << c.what;
      EXPECT_EQ(payload["stopLoss"], "90") << c.what;
      EXPECT_EQ(payload["timestamp"], "2024-05-01T13:05:00Z") << c.what;
    } else {
      EXPECT_EQ(name, "yqv_trade_failed") << c.what;
      EXPECT_EQ("failed: " + payload["error"].get<std::string>(), c.notice) << c.what;
    }
  }
}

// A trade row that cannot be stored leaves the orders and tells the trader
// with trade ID 0; a signal of a range that was not stored trades nothing.
TEST(Engine, TradeRowAndSignalRowFailures) {
  auto t = Custom(110, 100);
  Rig rig(t);
  rig.strat->UpdatePosition(std::nullopt);
  rig.persister->FailTrades("disk full");
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 13, 5), "109", "113", "108", "112"), true);
  EXPECT_EQ(rig.client->Groups().size(), 1U);
  auto notices = rig.notifier->Trades();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_FALSE(notices[0].Failed);
  EXPECT_EQ(notices[0].TradeID, 0U);

  Signal manual;
  manual.Direction = "sell";
  manual.Price = num::FromInt(99);
  manual.Quantity = num::FromInt(2);
  manual.StopLoss = num::FromInt(120);
  manual.TakeProfit = num::FromInt(80);
  manual.Timestamp = At(2024, 5, 1, 14, 0);
  rig.strat->SubmitSignal(0, manual, true);
  EXPECT_EQ(rig.client->Groups().size(), 1U) << "range ID 0: the signal is not stored, nothing is sent";
  EXPECT_EQ(rig.notifier->Trades().size(), 1U);
}

// Signals whose stop or target is not a number: the leg is left out; with
// neither, the group cannot be built (or the size 0 stops at the minimum).
TEST(Engine, NaNLegsAreLeftOut) {
  struct Case {
    const char *stop, *target, *quantity, *min_quantity;
    std::vector<std::string> types;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"NaN", "130", "2", "", {"market", "take_profit_market"}, ""},
      {"90", "nan", "2", "", {"market", "stop_market"}, ""},
      {"NaN", "NaN", "0", "",
       {},
       "Failed to build order group: order group requires at least one protection order (call WithStopLoss or "
       "WithTakeProfit)"},
      {"NaN", "NaN", "0", "0.001", {}, "Calculated order quantity 0 is below minimum 0.001 for this market."},
  };
  for (const auto& c : cases) {
    auto t = Custom(110, 100);
    t.Market.MinQuantity = c.min_quantity;
    Rig rig(t);
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 12, 0), "105", "106", "104", "105"), true);  // the range row
    rig.strat->UpdatePosition(std::nullopt);
    Signal s;
    s.Direction = "buy";
    s.Price = num::FromInt(112);
    s.Quantity = num::FromString(c.quantity);
    s.StopLoss = num::FromString(c.stop);
    s.TakeProfit = num::FromString(c.target);
    s.Timestamp = At(2024, 5, 1, 13, 0);
    rig.strat->SubmitSignal(rig.persister->Ranges().at(0).id, s, true);
    std::vector<std::string> types;
    for (const auto& g : rig.client->Groups()) {
      for (const auto& o : g) types.push_back(o.Type);
    }
    EXPECT_EQ(types, c.types) << c.stop << " " << c.target;
    auto notices = rig.notifier->Trades();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].Message, c.notice) << c.stop << " " << c.target;
    EXPECT_EQ(notices[0].Failed, !c.notice.empty());
  }
}

TEST(Engine, WarmUpBreakoutsAreStoredNotTradedAndResetOnLive) {
  for (bool reset : {true, false}) {
    auto t = Custom(110, 100);
    t.ResetStateOnLive = reset;
    Time now = At(2024, 5, 20, 0, 0);
    Rig rig(t, {C(now.Add(-std::chrono::hours(5)), "109", "111", "108", "111")}, now);
    ASSERT_FALSE(rig.strat->Start());
    rig.strat->UpdatePosition(std::nullopt);  // the account is flat
    EXPECT_EQ(rig.SignalDirs(), std::vector<std::string>{"BUY"});
    EXPECT_TRUE(rig.client->Groups().empty()) << "a warm-up breakout places no order";
    auto info = rig.strat->GetActiveRange();
    EXPECT_EQ(info.breakDir, reset ? 0 : 1) << reset;
    EXPECT_EQ(info.breakerCount, reset ? 0 : 1) << reset;
    // Live: with the reset the same side breaks again and trades.
    rig.strat->OnOHLCV(C(now, "109", "111", "108", "111"), true);
    EXPECT_EQ(rig.SignalDirs().size(), reset ? 2U : 1U);
    EXPECT_EQ(rig.client->Groups().size(), reset ? 1U : 0U);
    rig.strat->Stop();
  }
}

TEST(Engine, WeekdayRecordingPromotionAndNoBreakoutWhileForming) {
  auto t = Hourly("weekday");
  t.StartDay = "Monday";
  t.EndDay = "Monday";
  t.StartTime = "09:00";
  t.EndTime = "11:00";
  Rig rig(t);
  auto& s = *rig.strat;
  s.OnOHLCV(C(At(2024, 5, 13, 9, 0), "100", "105", "99", "104"), true);
  s.OnOHLCV(C(At(2024, 5, 13, 10, 0), "104", "107", "101", "106", false), true);  // partial: changes nothing
  s.OnOHLCV(C(At(2024, 5, 13, 10, 0), "104", "106", "98", "105"), true);
  auto st = s.StateSnapshot();
  ASSERT_TRUE(st->nextRange != nullptr);
  EXPECT_EQ(num::Print(st->nextRange->Top), "106");
  EXPECT_EQ(num::Print(st->nextRange->Bottom), "98");
  EXPECT_EQ(st->activeRange, nullptr);
  // First candle after the window: promoted, then at once a breakout.
  s.OnOHLCV(C(At(2024, 5, 13, 11, 0), "105", "108", "104", "107"), true);
  st = s.StateSnapshot();
  EXPECT_EQ(st->nextRange, nullptr);
  ASSERT_TRUE(rangeprovider::IsValid(st->activeRange));
  EXPECT_EQ(st->activeRange->Status, "active");
  EXPECT_EQ(rig.SignalDirs(), std::vector<std::string>{"BUY"});
  // Next week's window forms: a close below the bottom is not checked.
  s.OnOHLCV(C(At(2024, 5, 20, 9, 0), "99", "99", "90", "91"), true);
  EXPECT_EQ(rig.SignalDirs().size(), 1U);
  s.OnOHLCV(C(At(2024, 5, 20, 11, 0), "95", "96", "94", "95"), true);
  st = s.StateSnapshot();
  ASSERT_EQ(st->pastRanges.size(), 1U);
  EXPECT_EQ(st->pastRanges[0]->Status, "past");
  EXPECT_EQ(st->breakerCount, 0);
  EXPECT_EQ(num::Print(st->activeRange->Bottom), "90");
  auto ranges = rig.persister->Ranges();
  ASSERT_EQ(ranges.size(), 2U);
  EXPECT_EQ(ranges[0].status, "past");
  EXPECT_EQ(ranges[1].status, "active");
}

TEST(Engine, EqualStartAndEndMakeAOneMinuteWindow) {
  auto t = Hourly("weekday");
  t.Timeframe.Unit = "m";
  t.StartDay = t.EndDay = "Monday";
  t.StartTime = t.EndTime = "09:30";
  Rig rig(t);
  auto& s = *rig.strat;
  s.OnOHLCV(C(At(2024, 5, 13, 9, 29), "100", "120", "80", "100"), false);
  s.OnOHLCV(C(At(2024, 5, 13, 9, 30), "100", "103", "97", "100"), false);
  s.OnOHLCV(C(At(2024, 5, 13, 9, 31), "100", "101", "99", "100"), false);
  auto info = s.GetActiveRange();
  ASSERT_TRUE(info.hasState);
  EXPECT_EQ(num::Print(info.top), "103");
  EXPECT_EQ(num::Print(info.bottom), "97");
  ASSERT_TRUE(info.startTime.has_value());
  EXPECT_EQ(info.startTime->Unix(), At(2024, 5, 13, 9, 30).Unix());
  auto ranges = rig.persister->Ranges();
  ASSERT_EQ(ranges.size(), 1U);
  EXPECT_EQ(ranges[0].end, "2024-05-13T09:31:00Z");
}

TEST(Engine, ActiveRangeReportBeforeAndWithoutAWindow) {
  auto t = Hourly("monthly");
  t.DayOfMonth = 31;
  t.StartTime = "09:00";
  t.EndTime = "10:00";
  Rig rig(t);
  EXPECT_FALSE(rig.strat->GetActiveRange().hasState);
  rig.strat->OnOHLCV(C(At(2024, 5, 10, 0, 0), "1", "1", "1", "1"), true);
  auto info = rig.strat->GetActiveRange();
  EXPECT_TRUE(info.hasState);
  EXPECT_TRUE(num::IsNaN(info.top));
  EXPECT_FALSE(info.startTime.has_value());
}

TEST(Engine, UnreadableCandleIsSkippedWithOneWarning) {
  Rig rig(Custom(110, 100));
  logging::Capture logs;
  auto skipped = [&] {
    int n = 0;
    for (const auto& l : logs.Lines()) {
      if (l.level == logging::Level::kWarn && l.message.find("Skipping candle") != std::string::npos) ++n;
    }
    return n;
  };
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 13, 0), "109", "x", "108", "111"), true);
  EXPECT_EQ(skipped(), 1);
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 14, 0), "109", "120", "108", "NaN"), true);
  EXPECT_EQ(skipped(), 2);
  EXPECT_TRUE(rig.SignalDirs().empty());
  EXPECT_EQ(rig.strat->StateSnapshot()->candles->Length(), 0);
  // An unreadable volume is no reason to skip: processing never reads it.
  auto good = C(At(2024, 5, 1, 15, 0), "109", "120", "108", "111");
  good.Volume = "lots";
  rig.strat->OnOHLCV(good, true);
  EXPECT_EQ(skipped(), 2);
  EXPECT_EQ(rig.SignalDirs(), std::vector<std::string>{"BUY"});
  EXPECT_EQ(rig.strat->StateSnapshot()->candles->Length(), 1);
}

TEST(Engine, ResetFlipsAllowsTheSameSideAgain) {
  Rig rig(Custom(110, 100));
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 13, 0), "109", "120", "108", "111"), true);
  rig.strat->ResetFlips();
  EXPECT_EQ(rig.sink->Events().back().first, "yqv_range_updated");
  EXPECT_EQ(rig.sink->Events().back().second["breakerCount"], 0);
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 14, 0), "109", "120", "108", "112"), true);
  EXPECT_EQ(rig.SignalDirs().size(), 2U);
}

TEST(Engine, TwoReportsWithoutPositionCloseTheOpenTrade) {
  Rig rig(Custom(110, 100));
  rig.strat->UpdatePosition(std::nullopt);
  EXPECT_EQ(rig.persister->ClosedTrades(), 0);
  rig.strat->UpdatePosition(plugin_common::exchange::account::Position{});
  rig.strat->UpdatePosition(std::nullopt);
  EXPECT_EQ(rig.persister->ClosedTrades(), 0);
  rig.strat->UpdatePosition(std::nullopt);
  EXPECT_EQ(rig.persister->ClosedTrades(), 1);
  rig.strat->UpdatePosition(std::nullopt);
  EXPECT_EQ(rig.persister->ClosedTrades(), 2);
}

TEST(Engine, LiveStreamReconnectsAndAFailureSetsTheErrorState) {
  Rig rig(Custom(110, 100));
  ::global::Error failure;
  std::atomic<bool> failed{false};
  rig.strat->SetOnFailure([&](const ::global::Error& e) {
    failure = e;
    failed = true;
  });
  ASSERT_FALSE(rig.strat->Start());
  auto q = rig.feed->LastQueue();
  ASSERT_NE(q, nullptr);
  q->TrySend(testing::StreamItem(C(At(2024, 5, 20, 0, 0), "109", "120", "108", "111")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.SignalDirs().size() == 1; }));
  // The upstream closes: the strategy reopens the stream and goes on.
  q->Close();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    rig.clock.Advance(std::chrono::seconds(1));
    return rig.feed->Streams() == 2;
  }));
  auto q2 = rig.feed->LastQueue();
  q2->TrySend(testing::StreamItem(C(At(2024, 5, 20, 1, 0), "101", "120", "90", "99")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.SignalDirs().size() == 2; }));
  EXPECT_EQ(rig.strat->GetExecutionState(), "live");
  // A failure inside processing: the error state is set and reported.
  rig.persister->FailRanges(true);
  q2->TrySend(testing::StreamItem(C(At(2024, 5, 20, 2, 0), "100", "101", "99", "100")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return failed.load(); }));
  EXPECT_EQ(failure.Text(), "injected range store failure");
  EXPECT_EQ(rig.strat->GetExecutionState(), "error");
  EXPECT_EQ(rig.sink->States().back(), "error");
  rig.strat->Stop();
}

// A failure callback that stops the strategy runs on the live task itself:
// that stop only cancels, and the next Stop joins the task, which by then
// holds no stream.
TEST(Engine, AStopFromTheLiveTaskItselfIsJoinedByTheNextStop) {
  Rig rig(Custom(110, 100));
  std::atomic<bool> stopped_inside{false};
  rig.strat->SetOnFailure([&](const ::global::Error&) {
    rig.strat->Stop();
    stopped_inside = true;
  });
  ASSERT_FALSE(rig.strat->Start());
  rig.persister->FailRanges(true);
  rig.feed->LastQueue()->TrySend(testing::StreamItem(C(At(2024, 5, 20, 0, 0), "109", "120", "108", "111")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stopped_inside.load(); }));
  rig.strat->Stop();
  // The feed's reference and this one: the live task has let go of its own.
  EXPECT_EQ(rig.feed->LastQueue().use_count(), 2) << "the live task outlived the Stop";
}

TEST(Engine, StopEndsAWaitingStrategyAtOnce) {
  Rig rig(Custom(110, 100));
  ASSERT_FALSE(rig.strat->Start());
  auto began = std::chrono::steady_clock::now();
  rig.strat->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST(Engine, StreamThatCannotOpenFailsTheStart) {
  Rig rig(Custom(110, 100));
  rig.feed->SetStreamError("proxy is in STOPPED state");
  auto err = rig.strat->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to start OHLCV stream: proxy is in STOPPED state");
}


namespace scaleout {

using Position = plugin_common::exchange::account::Position;

// A trigger whose breakout at 100 (long: range 90-95; short: 105-110) has
// the target 20 away (from the close, 4 range heights), a stop 15 away and
// the quantity risk / 15.
trigger::Trigger Trig(bool is_long, double risk, trigger::ScaleOutLevels levels) {
  auto t = Custom(is_long ? 95 : 110, is_long ? 90 : 105);
  t.TpFromClose = true;
  t.TpMultiple = 4;
  t.RiskAmount = risk;
  t.Market.QuantityTick = "0.001";
  t.ScaleOutEnabled = true;
  t.ScaleOutLevels = std::move(levels);
  return t;
}

// Enters at 100 and reports the whole position; returns the next hour.
Time Enter(Rig& rig, bool is_long, const std::string& qty) {
  rig.strat->UpdatePosition(std::nullopt);
  Time at = At(2024, 5, 1, 10, 0);
  rig.strat->OnOHLCV(is_long ? C(at, "94", "101", "93", "100") : C(at, "106", "107", "99", "100"), true);
  rig.strat->UpdatePosition(
      Position{.Symbol = "BTC/USDT", .Side = is_long ? "long" : "short", .Quantity = qty, .EntryPrice = "100"});
  return at.Add(std::chrono::hours(1));
}

// Every order call after the entry group as "side type qty[@price] reduceOnly".
std::vector<std::string> AfterEntry(const Rig& rig) {
  std::vector<std::string> out;
  auto groups = rig.client->Groups();
  for (std::size_t i = 1; i < groups.size(); ++i) {
    std::string call;
    for (const auto& o : groups[i]) {
      call += (call.empty() ? "" : " + ") + std::string(o.Side) + " " + std::string(o.Type) + " " +
              std::string(o.Quantity) + (std::string(o.Price).empty() ? "" : "@" + std::string(o.Price)) +
              (o.ReduceOnly ? " ro" : "");
    }
    out.push_back(call);
  }
  return out;
}

}  // namespace scaleout

// Market levels fire on closed live candles by progress towards the
// target, in both directions; each fires once.
TEST(ScaleOut, MarketLevelsCloseOnCandleCloses) {
  using namespace scaleout;
  struct Case {
    bool is_long;
    std::vector<const char*> closes;
    std::vector<std::string> calls;
    std::vector<std::size_t> after;  // calls made after each close
  };
  const std::vector<Case> cases = {
      // p = 0.45, 0.55, 1.25; 0.55 again after both fired.
      {true, {"109", "111", "125", "111"}, {"sell market 1.0 ro", "sell market 1.0 ro"}, {0, 1, 2, 2}},
      // Short: 90 is half way to 80; a close on the losing side never fires.
      {false, {"101", "100", "90", "79"}, {"buy market 1.0 ro", "buy market 1.0 ro"}, {0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    Rig rig(Trig(c.is_long, 30, {{0.5, 0.5, "market"}, {1.0, 0.5, "market"}}));
    Time at = Enter(rig, c.is_long, c.is_long ? "2" : "-2");
    ASSERT_EQ(rig.client->Groups().size(), 1U);
    EXPECT_EQ(rig.client->Groups()[0][0].Quantity, "2");
    std::vector<std::size_t> after;
    for (const char* close : c.closes) {
      rig.strat->OnOHLCV(C(at, close, close, close, close), true);
      after.push_back(AfterEntry(rig).size());
      at = at.Add(std::chrono::hours(1));
    }
    EXPECT_EQ(AfterEntry(rig), c.calls) << c.is_long;
    EXPECT_EQ(after, c.after) << c.is_long;
    auto notices = rig.notifier->ScaleOuts();
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[1].Level, 1U);
    EXPECT_EQ(num::Print(notices[1].Quantity), "1.0");
    EXPECT_EQ(notices[1].Error, "");
    std::vector<json::Value> events;
    for (const auto& [name, payload] : rig.sink->Events()) {
      if (name == "yqv_scale_out_executed") events.push_back(payload);
    }
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["level"], 1);
    EXPECT_EQ(events[0]["progress"], 0.5);
    EXPECT_EQ(events[0]["amount"], 0.5);
    EXPECT_EQ(events[0]["quantity"], "1.0");
    EXPECT_EQ(events[0]["error"], "");
  }
}

// A rejected close stays unhit (told with the venue's text) and fires on the
// next qualifying candle; a failed call is retried without a notice; a
// level below the market minimum is skipped for good.
TEST(ScaleOut, FailuresAndTheMinimum) {
  using namespace scaleout;
  auto t = Trig(true, 150, {{0.5, 0.5, "market"}, {0.6, 0.05, "market"}});
  t.Market.MinQuantity = "1";
  Rig rig(t);
  Time at = Enter(rig, true, "10");
  rig.client->Reject(2, 0, "reduce only rejected");
  rig.client->FailCall(3, "venue down");
  for (const char* close : {"115", "115", "115", "115"}) {
    rig.strat->OnOHLCV(C(at, close, close, close, close), true);
    at = at.Add(std::chrono::hours(1));
  }
  // Level 0: rejected, failed, then closed; level 1 (0.5 < 1) never sent.
  EXPECT_EQ(AfterEntry(rig),
            (std::vector<std::string>{"sell market 5.0 ro", "sell market 5.0 ro", "sell market 5.0 ro"}));
  auto notices = rig.notifier->ScaleOuts();
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0].Error, "reduce only rejected");
  EXPECT_EQ(notices[1].Error, "");
}

// Limit levels go out as one call of reduce-only limits right after the
// entry and are never closed by candles; without a target they are left out.
TEST(ScaleOut, LimitLevelsArePlacedAfterTheEntry) {
  using namespace scaleout;
  Rig rig(Trig(true, 150, {{0.5, 0.3, "limit"}, {0.8, 0.7, "limit"}, {0.9, 0.5, "market"}}));
  Time at = Enter(rig, true, "10");
  EXPECT_EQ(AfterEntry(rig), (std::vector<std::string>{"sell limit 3.0@110.0 ro + sell limit 7.0@116.0 ro"}));
  for (const char* close : {"111", "117", "119"}) {
    rig.strat->OnOHLCV(C(at, close, close, close, close), true);
    at = at.Add(std::chrono::hours(1));
  }
  EXPECT_EQ(AfterEntry(rig).size(), 2U) << "only the market level closes on a candle";
  EXPECT_EQ(AfterEntry(rig).back(), "sell market 5.0 ro");

  // A manual entry without a target: the limit prices are not numbers.
  Rig nan(Trig(true, 150, {{0.5, 0.3, "limit"}}));
  nan.strat->OnOHLCV(C(At(2024, 5, 1, 9, 0), "92", "93", "91", "92"), true);
  nan.strat->UpdatePosition(std::nullopt);
  Signal s;
  s.Direction = "buy";
  s.Price = num::FromInt(100);
  s.Quantity = num::FromInt(10);
  s.StopLoss = num::FromInt(85);
  s.TakeProfit = num::NaN();
  s.Timestamp = At(2024, 5, 1, 10, 0);
  nan.strat->SubmitSignal(nan.persister->Ranges().at(0).id, s, true);
  ASSERT_EQ(nan.client->Groups().size(), 1U) << "the entry group alone";
  EXPECT_EQ(nan.client->Groups()[0].size(), 2U);
  ASSERT_TRUE(nan.strat->StateSnapshot()->scaleOut.has_value());
}

// The state after a restart comes from the open trade row and the reported
// position: levels the exchange already filled are not closed again.
TEST(ScaleOut, RestartRebuildsFromTheTradeRowAndThePosition) {
  using namespace scaleout;
  struct Case {
    const char* position;
    std::vector<bool> hit;
  };
  const std::vector<Case> cases = {
      {"25", {true, true, false}},    // c = 0.5: 0.25 and 0.5 are within it
      {"-30", {true, false, false}},  // c = 0.4 (the side's sign does not count)
      {"50", {false, false, false}},  // nothing closed yet
      {"60", {false, false, false}},  // larger than the entry: nothing
  };
  for (const auto& c : cases) {
    Rig rig(Trig(true, 30, {{0.3, 0.25, "market"}, {0.6, 0.25, "market"}, {0.9, 0.25, "market"}}));
    yqv::global::Trade row;
    row.Size = "5000";
    row.AvgEntryPrice = "100";
    row.Status = "open";
    row.Opened = At(2024, 5, 1, 8, 0);
    rig.persister->AddTrade(row);
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 9, 0), "92", "93", "91", "92"), false);  // a fresh state
    rig.strat->UpdatePosition(Position{.Side = "long", .Quantity = c.position, .EntryPrice = "100"});
    auto state = rig.strat->StateSnapshot();
    ASSERT_TRUE(state && state->scaleOut) << c.position;
    EXPECT_EQ(num::Print(state->scaleOut->initialQty), "50") << c.position;
    EXPECT_EQ(state->scaleOut->levelsHit, c.hit) << c.position;
    // Without a computed target no market level fires.
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 10, 0), "130", "130", "130", "130"), true);
    EXPECT_TRUE(rig.client->Groups().empty()) << c.position;
  }

  // Once a breakout computed a target (the long is kept: no second entry),
  // only the levels not yet filled close.
  Rig rig(Trig(true, 30, {{0.3, 0.25, "market"}, {0.6, 0.25, "market"}, {0.9, 0.25, "market"}}));
  yqv::global::Trade row;
  row.Size = "5000";
  row.AvgEntryPrice = "100";
  row.Status = "open";
  rig.persister->AddTrade(row);
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 9, 0), "92", "93", "91", "92"), false);
  rig.strat->UpdatePosition(Position{.Side = "long", .Quantity = "25", .EntryPrice = "100"});
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 10, 0), "94", "101", "93", "100"), true);  // target 120
  EXPECT_EQ(rig.notifier->Trades().back().Message, "Already in position in the same direction.");
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 11, 0), "119", "119", "119", "119"), true);  // p = 0.95
  std::vector<std::string> calls;
  for (const auto& g : rig.client->Groups()) calls.push_back(std::string(g[0].Side) + " " + std::string(g[0].Quantity));
  EXPECT_EQ(calls, std::vector<std::string>{"sell 12.50"}) << "only the third level: 50 x 0.25";

  // The position gone: the state is dropped and rebuilt from the row.
  rig.strat->UpdatePosition(std::nullopt);
  EXPECT_FALSE(rig.strat->StateSnapshot()->scaleOut.has_value());
  rig.strat->UpdatePosition(Position{.Side = "long", .Quantity = "12.5", .EntryPrice = "101"});
  auto state = rig.strat->StateSnapshot();
  ASSERT_TRUE(state->scaleOut.has_value());
  EXPECT_EQ(state->scaleOut->levelsHit, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(num::Print(state->scaleOut->entryPrice), "101") << "the reported entry price";
}

// ---- manual signals ----

bool SameNumber(const std::string& text, const char* want) {
  return num::Eq(num::FromString(text), num::FromString(want));
}

// A trader's signal on range 100-110 at the latest close: stop and target
// measured from the close by the range's height times the multiples (never
// from the range's edges; TpFromClose plays no part), the size from the
// risk of 100. It trades although the strategy has only replayed history,
// carries the time it was asked at, and leaves the breakout's own stop and
// target as they were.
TEST(Engine, ManualSignalTradesAtTheLatestClose) {
  struct Case {
    const char* what;
    const char* direction;
    double hard_stop, tp;
    bool tp_from_close;
    const char* close;
    const char *stop, *target, *quantity, *quote;
  };
  const std::vector<Case> cases = {
      {"buy at 105", "buy", 1, 1, false, "105", "95", "115", "10", "1050"},
      {"sell at 105", "sell", 1, 1, false, "105", "115", "95", "10", "1050"},
      {"multiples, TP from close set", "buy", 2, 3, true, "104", "84", "134", "5", "520"},
      {"sell near the bottom, half a height of stop", "sell", 0.5, 2, false, "101", "106", "81", "20", "2020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Custom(110, 100);
    t.HardStopMultiple = c.hard_stop;
    t.TpMultiple = c.tp;
    t.TpFromClose = c.tp_from_close;
    t.RiskAmount = 100;
    Rig rig(t);
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 11, 0), "106", "109", "100.5", "107"), false);
    rig.strat->OnOHLCV(C(At(2024, 5, 1, 12, 0), c.close, "109", "100.5", c.close), false);
    rig.strat->UpdatePosition(std::nullopt);  // flat
    ASSERT_FALSE(rig.strat->ManualSignal(c.direction));

    auto signals = rig.persister->Signals();
    ASSERT_EQ(signals.size(), 1U);
    EXPECT_EQ(signals[0].range_id, rig.persister->Ranges().at(0).id);
    EXPECT_EQ(signals[0].dir, std::string(c.direction) == "buy" ? "BUY" : "SELL");
    EXPECT_EQ(signals[0].generated, "2024-05-20T00:00:00Z") << "the time it was asked at";
    EXPECT_TRUE(SameNumber(signals[0].price, c.close)) << signals[0].price;
    EXPECT_TRUE(SameNumber(signals[0].stop, c.stop)) << signals[0].stop;
    EXPECT_TRUE(SameNumber(signals[0].target, c.target)) << signals[0].target;
    EXPECT_TRUE(SameNumber(signals[0].quote, c.quote)) << signals[0].quote;

    auto groups = rig.client->Groups();
    ASSERT_EQ(groups.size(), 1U);
    ASSERT_EQ(groups[0].size(), 3U);
    EXPECT_EQ(groups[0][0].Type, "market");
    EXPECT_EQ(groups[0][0].Side, c.direction);
    EXPECT_TRUE(SameNumber(groups[0][0].Quantity, c.quantity)) << groups[0][0].Quantity;
    EXPECT_EQ(groups[0][1].Type, "stop_market");
    EXPECT_TRUE(SameNumber(groups[0][1].StopPrice, c.stop)) << groups[0][1].StopPrice;
    EXPECT_EQ(groups[0][2].Type, "take_profit_market");
    EXPECT_TRUE(SameNumber(groups[0][2].TakeProfitPrice, c.target)) << groups[0][2].TakeProfitPrice;
    ASSERT_EQ(rig.notifier->Trades().size(), 1U);
    EXPECT_FALSE(rig.notifier->Trades()[0].Failed) << rig.notifier->Trades()[0].Message;

    auto view = rig.strat->GetActiveRange();
    EXPECT_TRUE(num::IsNaN(view.hardSlPrice)) << "the breakout's stop is left alone";
    EXPECT_TRUE(num::IsNaN(view.tpPrice));
    EXPECT_EQ(view.breakerCount, 0);
  }
}

// What a manual signal cannot be computed from: refused with its sentence
// before anything is stored or sent.
TEST(Engine, ManualSignalRefusalsStoreAndSendNothing) {
  auto weekday = Hourly("weekday");
  weekday.StartDay = "Monday";
  weekday.EndDay = "Monday";
  weekday.StartTime = "00:00";
  weekday.EndTime = "03:00";
  auto zero_risk = Custom(110, 100);
  zero_risk.RiskAmount = 0;
  auto endless_stop = Custom(110, 100);
  endless_stop.HardStopMultiple = std::numeric_limits<double>::infinity();
  const OHLCVRecord inside = C(At(2024, 5, 1, 12, 0), "105", "106", "104", "105");
  struct Case {
    const char* what;
    trigger::Trigger t;
    std::vector<OHLCVRecord> candles;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no candle yet", Custom(110, 100), {}, "strategy state is not initialized"},
      {"only a candle still forming", Custom(110, 100), {C(At(2024, 5, 1, 12, 0), "105", "106", "104", "105", false)},
       "no valid active range \u2014 cannot calculate SL/TP"},
      {"no window seen yet", weekday, {inside}, "no valid active range \u2014 cannot calculate SL/TP"},
      {"a close of zero", Custom(110, 100), {C(At(2024, 5, 1, 12, 0), "0", "0", "0", "0")},
       "latest candle has no valid close price"},
      {"an endless stop distance", endless_stop, {inside}, "failed to compute SL/TP from active range"},
      {"no risk", zero_risk, {inside}, "calculated position size is zero (risk amount may be zero)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.t);
    for (const auto& candle : c.candles) rig.strat->OnOHLCV(candle, false);
    rig.strat->UpdatePosition(std::nullopt);
    const auto signals = rig.persister->Signals().size();
    auto err = rig.strat->ManualSignal("buy");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(rig.persister->Signals().size(), signals);
    EXPECT_TRUE(rig.client->Groups().empty());
    EXPECT_TRUE(rig.notifier->Trades().empty());
  }
}

// A position report that comes while a manual signal is being computed
// waits until the signal's orders went out: the signal executes against
// the flat account it was computed for. The next manual buy sees the long.
TEST(Engine, ManualSignalHoldsTheLockFromComputationThroughExecution) {
  using Position = plugin_common::exchange::account::Position;
  Rig rig(Custom(110, 100));
  rig.strat->OnOHLCV(C(At(2024, 5, 1, 12, 0), "105", "106", "104", "105"), false);
  rig.strat->UpdatePosition(std::nullopt);
  std::future<void> report;
  bool started = false;
  rig.persister->OnUpsertRange([&] {
    if (started) return;
    started = true;
    report = std::async(std::launch::async,
                        [&] { rig.strat->UpdatePosition(Position{.Side = "long", .Quantity = "10"}); });
    // Long enough for the report to be waiting on the strategy's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  ASSERT_FALSE(rig.strat->ManualSignal("buy"));
  ASSERT_TRUE(started);
  report.wait();
  ASSERT_EQ(rig.client->Groups().size(), 1U);
  ASSERT_EQ(rig.notifier->Trades().size(), 1U);
  EXPECT_FALSE(rig.notifier->Trades()[0].Failed) << rig.notifier->Trades()[0].Message;

  ASSERT_FALSE(rig.strat->ManualSignal("buy"));
  EXPECT_EQ(rig.client->Groups().size(), 1U);
  ASSERT_EQ(rig.notifier->Trades().size(), 2U);
  EXPECT_EQ(rig.notifier->Trades()[1].Message, "Already in position in the same direction.");
}

}  // namespace
}  // namespace zelk5::yqv::strat
