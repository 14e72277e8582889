// The strategy records: the schedule text, the defaults a new trigger gets,
// the five tables on both dialects, and the database persister's ranges and
// signals (one row per window, one active row per trigger, one row per
// breakout, decimals in plain notation).
#include <gtest/gtest.h>

#include "db/db_fixture.hpp"
#include "global/rec.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"
#include "zelk5/yqv/types/events.hpp"
#include "ws/ws.hpp"

namespace zelk5::yqv {
namespace {

using ::global::Time;
using trigger::Trigger;
namespace rangeprovider = strat::rangeprovider;

Time At(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, ::global::Location::UTC()); }

TEST(TriggerText, FormatsEachRangeType) {
  struct Case {
    std::string type, start_day, start, end_day, end;
    int day;
    std::vector<std::string> days;
    double top, bottom;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"monthly", "", "09:00", "", "17:00", 1, {}, 0, 0, "1st of month 09:00 - 17:00"},
      {"monthly", "", "09:00", "", "17:00", 0, {}, 0, 0, "1st of month 09:00 - 17:00"},
      {"monthly", "", "09:00", "", "17:00", 22, {}, 0, 0, "22nd of month 09:00 - 17:00"},
      {"monthly", "", "", "", "", 13, {}, 0, 0, "13th of month 00:00 - 23:59"},
      {"monthly", "", "01:00", "", "02:00", 23, {}, 0, 0, "23rd of month 01:00 - 02:00"},
      {"monthly", "", "01:00", "", "02:00", 11, {}, 0, 0, "11th of month 01:00 - 02:00"},
      {"multi_weekday", "", "08:00", "", "10:00", 0, {"Monday", "wednesday", "FRIDAY"}, 0, 0,
       "Mon, Wed, Fri 08:00 - 10:00"},
      {"multi_weekday", "", "", "", "", 0, {}, 0, 0, "No days selected"},
      {"multi_weekday", "", "", "", "", 0, {"Sunday"}, 0, 0, "Sun 00:00 - 23:59"},
      {"custom", "", "", "", "", 0, {}, 0, 0, "Custom (not set)"},
      {"custom", "", "", "", "", 0, {}, 100, 0.5, "Custom: 100 / 0.5"},
      {"weekday", "Monday", "09:00", "Friday", "17:00", 0, {}, 0, 0, "Mon 09:00 - Fri 17:00"},
      {"weekday", "Monday", "09:00", "monday", "17:00", 0, {}, 0, 0, "Mon 09:00 - 17:00"},
      {"weekday", "Someday", "09:00", "Friday", "17:00", 0, {}, 0, 0, "Someday 09:00 - Fri 17:00"},
      {"weekday", "Monday", "", "Friday", "17:00", 0, {}, 0, 0, "Not configured"},
      {"", "Tuesday", "09:00", "Tuesday", "10:00", 0, {}, 0, 0, "Tue 09:00 - 10:00"},
      {"Monthly", "Monday", "09:00", "Friday", "17:00", 5, {}, 0, 0, "Mon 09:00 - Fri 17:00"},
  };
  for (const auto& c : cases) {
    Trigger t;
    t.RangeType = c.type;
    t.StartDay = c.start_day;
    t.StartTime = c.start;
    t.EndDay = c.end_day;
    t.EndTime = c.end;
    t.DayOfMonth = c.day;
    t.SelectedDays = c.days;
    t.CustomRangeTop = c.top;
    t.CustomRangeBottom = c.bottom;
    EXPECT_EQ(t.FormatTimeRange(), c.want) << c.type << " " << c.want;
  }
}

TEST(TriggerText, OrdinalsAndDayNames) {
  const std::vector<std::pair<int, std::string>> ordinals = {
      {1, "1st"}, {2, "2nd"}, {3, "3rd"}, {4, "4th"}, {11, "11th"}, {12, "12th"}, {13, "13th"},
      {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {31, "31st"}, {111, "111th"}, {101, "101st"}};
  for (const auto& [n, want] : ordinals) EXPECT_EQ(trigger::Ordinal(n), want);
  EXPECT_EQ(trigger::ShortDayName("sUnDaY"), "Sun");
  EXPECT_EQ(trigger::ShortDayName("Mo"), "Mo");
}

TEST(TriggerJson, KeysAndHiddenFields) {
  Trigger t;
  t.ID = 4;
  t.DeletedAt = At(2024, 1, 1, 0, 0);
  t.ExecutionState = "live";
  t.SelectedDays = {"Monday"};
  t.ScaleOutLevels = {{.Progress = 0.5, .Amount = 0.25, .OrderType = "limit"}};
  std::string text = rec::ToJSON(t);
  EXPECT_EQ(text.find("deletedAt"), std::string::npos) << text;
  EXPECT_NE(text.find("\"executionState\":\"live\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"scaleOutLevels\":[{\"progress\":0.5,\"amount\":0.25,\"orderType\":\"limit\"}]"),
            std::string::npos)
      << text;
  Trigger back;
  ASSERT_FALSE(rec::FromJSON(text, back));
  EXPECT_EQ(back.ScaleOutLevels, t.ScaleOutLevels);
  EXPECT_EQ(back.SelectedDays, t.SelectedDays);
}

TEST(Vocabulary, SidesAndInversion) {
  EXPECT_EQ(global::ToSide("BUY"), "LONG");
  EXPECT_EQ(global::ToSide("buy"), "SHORT");
  EXPECT_EQ(global::Invert("BUY"), "SELL");
  EXPECT_EQ(global::Invert("SELL"), "BUY");
  EXPECT_EQ(global::Invert("sell"), "BUY");
}

TEST(ProxyKey, ReplacesSeparatorsAndFallsBackToTheLegacyForm) {
  plugin_common::trading::Market spot;
  spot.Symbol = "BTC/USDT";
  spot.AssetType = "spot";
  EXPECT_EQ(helpers::YqvProxySymbol(7, spot), "YQV_7_spot_BTC_USDT");
  plugin_common::trading::Market dex = spot;
  dex.Address = "0xab:cd";
  EXPECT_EQ(helpers::YqvProxySymbol(3, dex), "YQV_3_spot_BTC_USDT_0xab_cd");
  plugin_common::trading::Market bare;
  bare.Symbol = "  PERP_ETH_USDC ";
  EXPECT_EQ(helpers::YqvProxySymbol(5, bare), "ORDERLY_PERP_ETH_USDC");
  EXPECT_EQ(helpers::YqvProxySymbol(0, spot), "ORDERLY_BTC/USDT");
}

TEST(Events, RegisteredInOrder) {
  types::RegisterEvents();
  auto names = ws::RegisteredEvents();
  const std::vector<std::string> want = {"yqv_strat_state_update", "yqv_strat_update",       "yqv_range_updated",
                                         "yqv_signal_created",     "yqv_trade_opened",       "yqv_trade_failed",
                                         "yqv_scale_out_executed", "yqv_position_closed"};
  auto first = std::find(names.begin(), names.end(), want.front());
  ASSERT_NE(first, names.end());
  ASSERT_GE(static_cast<std::size_t>(names.end() - first), want.size());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(want.size())), want);
}

class YqvTables : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    global::EnsureTables(h_);
    trigger_.ID = 9;
    trigger_.UserID = 2;
    trigger_.AccountID = 3;
    trigger_.Market.Symbol = "BTC-USD";
    trigger_.Market.Base = "BTC";
  }

  static rangeprovider::RangePtr Window(Time start, Time end, const char* top, const char* bottom,
                                        const char* status) {
    auto r = std::make_shared<rangeprovider::Range>();
    r->StartTime = std::move(start);
    r->EndTime = std::move(end);
    r->Top = num::FromString(top);
    r->Bottom = num::FromString(bottom);
    r->Status = status;
    return r;
  }

  Trigger trigger_;
};
TEST_P(YqvTables, NewTriggerGetsDefaultsAndAnUpdateKeepsZeroValues) {
  Trigger t;
  t.UserID = 1;
  t.AccountID = 1;
  trigger::ApplyInsertDefaults(t);
  ASSERT_FALSE(h_.Insert(t));
  auto stored = h_.First<Trigger>("id = ?", {t.ID});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->RangeType, "weekday");
  EXPECT_EQ(stored->MaxFlips, 1);
  EXPECT_EQ(stored->AllowedDir, "both");
  EXPECT_EQ(stored->MaxBreakoutDelta, 3.0);
  EXPECT_EQ(stored->RiskAmount, 100.0);
  EXPECT_EQ(stored->TpMultiple, 1.0);
  EXPECT_EQ(stored->HardStopMultiple, 1.0);
  EXPECT_EQ(stored->ReqBreakoutDelta, 0.0);
  EXPECT_TRUE(stored->Enabled);

  Trigger changed = *stored;
  changed.Enabled = false;
  changed.MaxFlips = 0;
  changed.MaxBreakoutDelta = 0;
  changed.AllowedDir = "";
  ASSERT_TRUE(h_.Update(changed).ok());
  auto again = h_.First<Trigger>("id = ?", {t.ID});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Enabled);
  EXPECT_EQ(again->MaxFlips, 0);
  EXPECT_EQ(again->MaxBreakoutDelta, 0.0);
  EXPECT_EQ(again->AllowedDir, "");

  ASSERT_TRUE(h_.Delete(*again).ok());
  EXPECT_FALSE(h_.First<Trigger>("id = ?", {t.ID}).ok()) << "a removed trigger is left out";
  auto raw = h_.Query("SELECT deleted_at FROM zelk5_yqv_triggers WHERE id = ?", {t.ID});
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->rows.size(), 1U) << "the row stays";
}

TEST_P(YqvTables, SecondRowForTheSameWindowIsRefused) {
  global::Range r{.UserID = 2, .TriggerID = 9, .StartTime = At(2024, 1, 1, 9, 0), .EndTime = At(2024, 1, 1, 10, 0),
                  .Top = "1", .Bottom = "0", .Status = "active"};
  ASSERT_FALSE(h_.Insert(r));
  global::Range twin = r;
  twin.ID = 0;
  EXPECT_TRUE(h_.Insert(twin)) << "the unique window index lets a second row in";
}

TEST_P(YqvTables, PersisterKeepsOneRowPerWindowAndOneActiveRow) {
  auto p = strat::NewDBPersister(h_, trigger_);
  auto first = p->UpsertRange(Window(At(2024, 1, 1, 9, 0), At(2024, 1, 1, 10, 0), "110", "100", "active"));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto same = p->UpsertRange(Window(At(2024, 1, 1, 9, 0), At(2024, 1, 1, 10, 0), "111.50", "1E+2", "active"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  auto second = p->UpsertRange(Window(At(2024, 1, 8, 9, 0), At(2024, 1, 8, 10, 0), "0.00000012", "1E-8", "active"));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);

  auto rows = h_.Find<global::Range>("trigger_id = ?", {trigger_.ID});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2U);
  const auto& older = (*rows)[0].ID == *first ? (*rows)[0] : (*rows)[1];
  const auto& newer = (*rows)[0].ID == *first ? (*rows)[1] : (*rows)[0];
  EXPECT_EQ(older.Status, "past");
  EXPECT_EQ(older.Top, "111.50");
  EXPECT_EQ(older.Bottom, "100");
  EXPECT_EQ(newer.Status, "active");
  EXPECT_EQ(newer.Top, "0.00000012");
  EXPECT_EQ(newer.Bottom, "0.00000001");
  EXPECT_TRUE(newer.StartTime.Equal(At(2024, 1, 8, 9, 0)));

  EXPECT_EQ(p->UpsertRange(nullptr).error().Text(), "range is nil or invalid");
  auto unknown = std::make_shared<rangeprovider::Range>();
  EXPECT_FALSE(p->UpsertRange(unknown).ok());
}

TEST_P(YqvTables, SameBreakoutStoresOneSignal) {
  auto p = strat::NewDBPersister(h_, trigger_);
  auto range = p->UpsertRange(Window(At(2024, 1, 1, 9, 0), At(2024, 1, 1, 10, 0), "110", "100", "active"));
  ASSERT_TRUE(range.ok());
  strat::Signal s{.Direction = "buy",
                  .BaseCurrency = "BTC",
                  .QuoteAmount = num::FromString("509.0909090909090"),
                  .Quantity = num::FromString("4.545454545454545"),
                  .StopLoss = num::FromString("90"),
                  .TakeProfit = num::NaN(),
                  .Timestamp = At(2024, 1, 1, 11, 0),
                  .Price = num::FromString("1.12E+2")};
  auto id = p->InsertSignal(*range, s, s.Timestamp);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto again = p->InsertSignal(*range, s, s.Timestamp);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  strat::Signal down = s;
  down.Direction = "sell";
  auto other = p->InsertSignal(*range, down, s.Timestamp);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *id);
  EXPECT_EQ(p->InsertSignal(0, s, s.Timestamp).error().Text(), "rangeID is required");

  auto rows = h_.Find<global::Signal>("trigger_id = ? AND direction = ?", {trigger_.ID, "BUY"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1U);
  const auto& row = rows->front();
  EXPECT_EQ(row.UserID, 2U);
  EXPECT_EQ(row.AccountID, 3U);
  EXPECT_EQ(row.Price, "112");
  EXPECT_EQ(row.StopLoss, "90");
  EXPECT_EQ(row.TakeProfit, "NaN");
  EXPECT_EQ(row.QuoteAmount, "509.0909090909090");
  EXPECT_EQ(row.BaseAmount, "");
  EXPECT_EQ(row.ExecutionType, "MARKET");
  EXPECT_TRUE(row.GeneratedAt.Equal(At(2024, 1, 1, 11, 0)));
}

TEST_P(YqvTables, OpenTradesCloseAndTradeSaveUpdates) {
  auto p = strat::NewDBPersister(h_, trigger_);
  strat::Signal s{.Direction = "sell", .Timestamp = At(2024, 1, 1, 11, 0), .Price = num::FromString("99")};
  auto id = p->InsertTrade(1, 1, s, "508.48", s.Timestamp);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto open = p->LoadOpenTrade();
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->has_value());
  EXPECT_EQ((*open)->Direction, "SELL");
  EXPECT_EQ((*open)->Market.Symbol, "BTC-USD");
  ASSERT_FALSE(p->CloseOpenTrade());
  auto none = p->LoadOpenTrade();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  global::Trade t = *h_.First<global::Trade>("id = ?", {*id});
  t.Size = "1";
  ASSERT_FALSE(t.Save(h_));
  EXPECT_EQ(h_.First<global::Trade>("id = ?", {*id})->Size, "1");
  EXPECT_EQ(*h_.Count<global::Trade>(), 1);
  EXPECT_TRUE(global::Trade{}.Save(db::DB()).Is(global::kErrNoDatabase));
}

// Rows of one trigger: the newest by opening time is the one a restart
// reads, whatever order they were written in; one close closes them all;
// a row needs its range and signal; another trigger's rows are left alone.
TEST_P(YqvTables, NewestOpenTradeAndClosingAllOfThem) {
  auto p = strat::NewDBPersister(h_, trigger_);
  trigger::Trigger other_trigger = trigger_;
  other_trigger.ID = trigger_.ID + 1;
  auto other = strat::NewDBPersister(h_, other_trigger);
  strat::Signal s{.Direction = "buy", .Price = num::FromString("100")};
  struct Row {
    int hour;
    const char* size;
  };
  for (const Row& r : {Row{9, "oldest"}, Row{12, "newest"}, Row{11, "middle"}}) {
    ASSERT_TRUE(p->InsertTrade(1, 1, s, r.size, At(2024, 1, 1, r.hour, 0)).ok());
  }
  ASSERT_TRUE(other->InsertTrade(1, 1, s, "theirs", At(2024, 1, 1, 13, 0)).ok());
  for (auto [range, signal] : {std::pair{0, 1}, {1, 0}, {0, 0}}) {
    auto refused = p->InsertTrade(range, signal, s, "x", At(2024, 1, 1, 14, 0));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Text(), "rangeID and signalID are required");
  }
  auto newest = p->LoadOpenTrade();
  ASSERT_TRUE(newest.ok() && newest->has_value());
  EXPECT_EQ((*newest)->Size, "newest");
  EXPECT_EQ((*newest)->Status, "open");
  ASSERT_FALSE(p->CloseOpenTrade());
  EXPECT_EQ(*h_.Count<global::Trade>("trigger_id = ? AND status = ?", {trigger_.ID, "closed"}), 3);
  EXPECT_EQ(*h_.Count<global::Trade>("trigger_id = ? AND status = ?", {other_trigger.ID, "open"}), 1);
  auto none = p->LoadOpenTrade();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

INSTANTIATE_TEST_SUITE_P(Dialects, YqvTables, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace zelk5::yqv
