// The history store on a fake clock: minute deltas and their upsert, the
// hourly roll-up, pruning, upstream health and incidents, and the queries;
// on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "db/db_fixture.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"

namespace {

using namespace std::chrono_literals;
using ratelimit::history::CallerHourRow;
using ratelimit::history::CallerMinuteRow;
using ratelimit::history::EventRow;
using ratelimit::history::HourRow;
using ratelimit::history::IncidentRow;
using ratelimit::history::MinuteRow;
using ratelimit::history::Store;
using ratelimit::history::kHourMs;
using ratelimit::history::kMinuteMs;
using ratelimit::history::kDayMs;

// An hour boundary (1'800'000'000 s is a multiple of 3600).
const clk::TimePoint kStart = clk::FromUnix(1'800'000'000);
constexpr std::int64_t kStartMs = 1'800'000'000'000;

std::int64_t Or(const global::Result<std::int64_t>& r) { return r.ok() ? *r : -1; }

ratelimit::Caller Plugin(const std::string& id) {
  return {.Kind = "plugin", .PluginID = id, .Class = "background"};
}

class HistoryTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(Store::Migrate(h_));
    store_ = std::make_unique<Store>(h_, reg_,
                                     ratelimit::history::StoreOptions{.Now = [this] { return fake_.Now(); },
                                                                      .RetentionDays = [this] { return retention_; }});
  }

  /// `n` requests to `host` answered with `status` (0: failed with `err`).
  void Send(const std::string& host, int status, int n = 1, const ratelimit::Caller& caller = Plugin("p1"),
            global::Error err = {}) {
    for (int i = 0; i < n; ++i) {
      auto p = reg_.Acquire({}, {.Host = host, .Caller = caller});
      ASSERT_TRUE(p.ok()) << p.error().Text();
      (*p)->Done({.Status = status, .Err = err, .Latency = 30ms});
    }
  }

  void FlushAt(std::chrono::nanoseconds since_start) {
    fake_.Set(kStart + since_start);
    ASSERT_FALSE(store_->Flush(fake_.Now()));
  }

  std::vector<MinuteRow> Minutes() {
    auto rows = h_.Find<MinuteRow>({}, {}, {.order = "\"minute\", \"host\", \"class\""});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<MinuteRow>{};
  }
  std::vector<IncidentRow> IncidentRows() {
    auto rows = h_.Find<IncidentRow>({}, {}, {.order = "\"id\""});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<IncidentRow>{};
  }
  std::string Health(const std::string& host) {
    auto s = reg_.SnapshotHost(host);
    return s ? s->Health : "(no host)";
  }

  clk::Fake fake_{kStart};
  ratelimit::Registry reg_{{.Now = [this] { return fake_.Now(); },
                            .Sleep = [this](const context::Context&, std::chrono::nanoseconds d) -> global::Error {
                              fake_.Advance(d);
                              return {};
                            }}};
  int retention_ = 7;
  std::unique_ptr<Store> store_;
};

// ---- histogram texts ----

TEST(HistogramText, MergeAddsStoredEntriesOntoTheLongerDelta) {
  struct Case {
    std::string stored;
    std::vector<std::int64_t> delta;
    std::string want;
  };
  const Case cases[] = {
      {"", {1, 2}, "[1,2]"},
      {"", {}, ""},
      {"[1,2,3,4,5,6,7,8,9,10]", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "[2,3,4,5,6,7,8,9,10,11,1,1,1]"},
      {"[5,5,5]", {1}, "[6,5,5]"},
  };
  for (const auto& c : cases) {
    auto got = ratelimit::history::MergeHistJSON(c.stored, c.delta);
    ASSERT_TRUE(got.ok()) << c.stored;
    EXPECT_EQ(*got, c.want) << c.stored;
  }
  EXPECT_FALSE(ratelimit::history::MergeHistJSON("{\"a\":1}", {1}).ok());
  EXPECT_FALSE(ratelimit::history::MergeHistJSON("[1,\"x\"]", {1}).ok());
  EXPECT_TRUE(ratelimit::history::DecodeHist("not json").empty());
}

// ---- flush ----

TEST_P(HistoryTest, FlushWritesTheDeltasSinceTheLastFlushStampedWithItsMinute) {
  Send("a.example", 200, 3);
  Send("b.example", 500, 1, Plugin("p2"));
  FlushAt(90s);  // minute 1
  Send("a.example", 200, 2);
  FlushAt(150s);  // minute 2
  FlushAt(210s);  // no traffic: no rows

  auto rows = Minutes();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Minute, kStartMs + kMinuteMs);
  EXPECT_EQ(rows[0].Host, "a.example");
  EXPECT_EQ(rows[0].Class, "background");
  EXPECT_EQ(rows[0].Requests, 3);
  EXPECT_EQ(rows[0].Status2xx, 3);
  EXPECT_EQ(rows[0].LatencyMs, 90);
  EXPECT_EQ(rows[1].Host, "b.example");
  EXPECT_EQ(rows[1].Status5xx, 1);
  EXPECT_EQ(rows[2].Minute, kStartMs + 2 * kMinuteMs);
  EXPECT_EQ(rows[2].Requests, 2);  // the delta, not the running count
  EXPECT_EQ(rows[2].Status2xx, 2);

  auto callers = h_.Find<CallerMinuteRow>({}, {}, {.order = "\"minute\", \"host\""});
  ASSERT_TRUE(callers.ok());
  ASSERT_EQ(callers->size(), 3u);
  EXPECT_EQ((*callers)[0].CallerKey, "plugin:p1");
  EXPECT_EQ((*callers)[0].Requests, 3);
  ratelimit::Caller decoded;
  ASSERT_FALSE(rec::FromJSON((*callers)[0].Caller, decoded));
  EXPECT_EQ(decoded.PluginID, "p1");
  EXPECT_EQ((*callers)[2].Requests, 2);
}

TEST_P(HistoryTest, SecondFlushOfAMinuteAddsUpKeepsTheLargerWaitMaximumAndMergesHistograms) {
  // A stored row of the same minute with 10 histogram entries and a larger
  // wait maximum than the limiter has seen.
  MinuteRow stored;
  stored.Minute = kStartMs;
  stored.Host = "a.example";
  stored.Class = "background";
  stored.Requests = 7;
  stored.WaitMaxMs = 5000;
  stored.Status2xx = 7;
  stored.WaitHist = "[1,1,1,1,1,1,1,1,1,1]";
  stored.LatHist = "[0,0,7]";
  ASSERT_FALSE(h_.Insert(stored));

  // Two admissions a second apart on a 1/s rule: the second waits 1 s.
  ASSERT_FALSE(reg_.Declare({.Host = "a.example", .Source = "builtin", .Owner = "t",
                             .Rules = {{.ID = "rps", .Limit = 1, .WindowMs = 1000}}}));
  Send("a.example", 200, 2);
  std::vector<std::int64_t> delta_wait;
  for (const auto& r : reg_.StatsRows()) {
    if (r.CallerKey.empty()) delta_wait = r.Counters.WaitHist;
  }
  ASSERT_EQ(delta_wait.size(), ratelimit::kWaitEntries);
  FlushAt(10s);

  auto rows = Minutes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Requests, 9);
  EXPECT_EQ(rows[0].Status2xx, 9);
  EXPECT_EQ(rows[0].Waited, 1);
  EXPECT_EQ(rows[0].WaitMaxMs, 5000);
  auto wait = ratelimit::history::DecodeHist(rows[0].WaitHist);
  ASSERT_EQ(wait.size(), ratelimit::kWaitEntries);
  std::int64_t total = 0;
  for (auto v : wait) total += v;
  EXPECT_EQ(total, 10 + 1);  // ten stored, one new wait
  for (std::size_t i = 0; i < wait.size(); ++i) EXPECT_EQ(wait[i], delta_wait[i] + (i < 10 ? 1 : 0)) << i;
  auto lat = ratelimit::history::DecodeHist(rows[0].LatHist);
  ASSERT_EQ(lat.size(), ratelimit::kLatencyEntries);
  EXPECT_EQ(lat[2], 7 + 2);  // 30 ms falls in the third entry

  // The same minute again, below the stored maximum: the maximum stays.
  Send("a.example", 200, 1);
  FlushAt(40s);
  rows = Minutes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Requests, 10);
  EXPECT_EQ(rows[0].WaitMaxMs, 5000);

  // A stored maximum below the running one is raised to it.
  ASSERT_TRUE(h_.Exec("UPDATE ratelimit_minutes SET wait_max_ms = 3").ok());
  FlushAt(50s);  // idle, but the running maximum writes a zero row
  rows = Minutes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Requests, 10);
  EXPECT_GE(rows[0].WaitMaxMs, 1000);
}

TEST_P(HistoryTest, UnreadableStoredHistogramFailsTheFlush) {
  MinuteRow stored;
  stored.Minute = kStartMs;
  stored.Host = "a.example";
  stored.Class = "background";
  stored.WaitHist = "garbage";
  ASSERT_FALSE(h_.Insert(stored));
  Send("a.example", 500, 3);
  fake_.Set(kStart + 5s);
  EXPECT_TRUE(store_->Flush(fake_.Now()));
  // The failed flush judged nothing, and its deltas are not written later.
  EXPECT_EQ(Health("a.example"), "unknown");
  EXPECT_EQ(Or(h_.Count<IncidentRow>()), 0);
  FlushAt(2min);
  EXPECT_EQ(Or(h_.Count<MinuteRow>()), 1);
  EXPECT_EQ(Or(h_.Count<CallerMinuteRow>()), 0);
  // The roll-up reads the same text as no entries.
  store_->RollupHour(kStartMs);
  auto hours = h_.Find<HourRow>();
  ASSERT_TRUE(hours.ok());
  ASSERT_EQ(hours->size(), 1u);
  EXPECT_EQ((*hours)[0].WaitHist, "");
}

// ---- roll-up and pruning ----

TEST_P(HistoryTest, RollupReplacesTheRowsOfItsHour) {
  // An earlier roll-up of the hour left a row for a host since gone.
  HourRow old;
  old.Hour = kStartMs;
  old.Host = "gone.example";
  old.Class = "background";
  old.Requests = 99;
  ASSERT_FALSE(h_.Insert(old));
  HourRow other_hour = old;
  other_hour.Hour = kStartMs - kHourMs;
  ASSERT_FALSE(h_.Insert(other_hour));

  Send("a.example", 200, 2);
  FlushAt(1min);
  Send("a.example", 500, 3);
  Send("a.example", 200, 1, Plugin("p2"));
  FlushAt(30min);
  Send("a.example", 200, 4);
  FlushAt(61min);  // the next hour: not part of the roll-up

  fake_.Set(kStart + 70min);
  store_->RollupAndPrune(fake_.Now());

  auto hours = h_.Find<HourRow>("\"hour\" = ?", {kStartMs});
  ASSERT_TRUE(hours.ok());
  ASSERT_EQ(hours->size(), 1u);
  EXPECT_EQ((*hours)[0].Host, "a.example");
  EXPECT_EQ((*hours)[0].Requests, 6);
  EXPECT_EQ((*hours)[0].Status2xx, 3);
  EXPECT_EQ((*hours)[0].Status5xx, 3);
  EXPECT_EQ(ratelimit::history::DecodeHist((*hours)[0].LatHist)[2], 6);
  EXPECT_EQ(Or(h_.Count<HourRow>("\"hour\" = ?", {kStartMs - kHourMs})), 1);

  auto callers = h_.Find<CallerHourRow>("\"hour\" = ?", {kStartMs}, {.order = "\"caller_key\""});
  ASSERT_TRUE(callers.ok());
  ASSERT_EQ(callers->size(), 2u);
  EXPECT_EQ((*callers)[0].CallerKey, "plugin:p1");
  EXPECT_EQ((*callers)[0].Requests, 5);
  EXPECT_EQ((*callers)[1].CallerKey, "plugin:p2");
  EXPECT_EQ((*callers)[1].Requests, 1);

  // Rolling up again gives the same rows, not twice the counts.
  store_->RollupHour(kStartMs);
  hours = h_.Find<HourRow>("\"hour\" = ?", {kStartMs});
  ASSERT_TRUE(hours.ok());
  ASSERT_EQ(hours->size(), 1u);
  EXPECT_EQ((*hours)[0].Requests, 6);

  // An hour without minute rows leaves its hour rows alone.
  store_->RollupHour(kStartMs - kHourMs);
  EXPECT_EQ(Or(h_.Count<HourRow>("\"hour\" = ?", {kStartMs - kHourMs})), 1);
}

TEST_P(HistoryTest, PruneKeepsMinutesAndEventsForTheRetentionAndHoursForAYear) {
  struct Case {
    int retention;
    int kept_days;
  };
  for (const Case c : {Case{7, 7}, Case{0, 7}, Case{-3, 7}, Case{3, 3}}) {
    SCOPED_TRACE(c.retention);
    for (const char* table : {"ratelimit_minutes", "ratelimit_caller_minutes", "ratelimit_events",
                              "ratelimit_hours", "ratelimit_caller_hours", "ratelimit_incidents"}) {
      ASSERT_TRUE(h_.Exec(std::string("DELETE FROM ") + table).ok());
    }
    const std::int64_t t = kStartMs;
    for (std::int64_t age : {c.kept_days * kDayMs + 1, c.kept_days * kDayMs - 1}) {
      MinuteRow m;
      m.Minute = t - age;
      m.Host = "h";
      m.Class = "background";
      ASSERT_FALSE(h_.Insert(m));
      CallerMinuteRow cm;
      cm.Minute = t - age;
      cm.Host = "h";
      cm.Class = "background";
      cm.CallerKey = "k";
      ASSERT_FALSE(h_.Insert(cm));
      EventRow e{.Time = t - age, .Host = "h", .Kind = "pause"};
      ASSERT_FALSE(h_.Insert(e));
    }
    for (std::int64_t age : {365 * kDayMs + 1, 365 * kDayMs - 1}) {
      HourRow hr;
      hr.Hour = t - age;
      hr.Host = "h";
      hr.Class = "background";
      ASSERT_FALSE(h_.Insert(hr));
      CallerHourRow ch;
      ch.Hour = t - age;
      ch.Host = "h";
      ch.Class = "background";
      ch.CallerKey = "k";
      ASSERT_FALSE(h_.Insert(ch));
      IncidentRow i{.Host = "h", .Kind = "down", .StartedAt = t - age};  // open, still pruned when old
      ASSERT_FALSE(h_.Insert(i));
    }
    retention_ = c.retention;
    store_->Prune(t);
    EXPECT_EQ(Or(h_.Count<MinuteRow>("\"minute\" = ?", {t - c.kept_days * kDayMs + 1})), 1);
    EXPECT_EQ(Or(h_.Count<MinuteRow>()), 1);
    EXPECT_EQ(Or(h_.Count<CallerMinuteRow>()), 1);
    EXPECT_EQ(Or(h_.Count<EventRow>()), 1);
    EXPECT_EQ(Or(h_.Count<HourRow>()), 1);
    EXPECT_EQ(Or(h_.Count<CallerHourRow>()), 1);
    EXPECT_EQ(Or(h_.Count<IncidentRow>()), 1);
  }
}

TEST_P(HistoryTest, DrainPersistsQueuedEventsAndWritesNothingWhenEmpty) {
  store_->DrainEvents();
  EXPECT_EQ(Or(h_.Count<EventRow>()), 0);
  reg_.Pause("a.example", 30s, "maintenance");
  reg_.Resume("a.example");
  store_->DrainEvents();
  auto rows = h_.Find<EventRow>({}, {}, {.order = "\"id\""});
  ASSERT_TRUE(rows.ok());
  ASSERT_GE(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Host, "a.example");
  EXPECT_EQ((*rows)[0].Time, kStartMs);
  store_->DrainEvents();  // the channel is empty again
  EXPECT_EQ(Or(h_.Count<EventRow>()), static_cast<std::int64_t>(rows->size()));
}

// ---- health and incidents ----

TEST_P(HistoryTest, HealthOfOneMinute) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // 0: a transport error
    std::string health;
    std::string incident;  // kind of the open incident, "" none
  };
  const Case cases[] = {
      {"3 of 3 failed", {500, 502, 0}, "down", "down"},
      {"2 of 2 failed", {500, 0}, "unknown", ""},
      {"1 of 5 failed", {200, 200, 200, 200, 500}, "degraded", "degraded"},
      {"3 of 4 failed", {500, 500, 500, 200}, "up", ""},
      {"only 4xx", {404, 403, 400}, "up", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "h" + std::to_string(n++) + ".example";
    for (int s : c.statuses) Send(host, s, 1, Plugin("p1"), s == 0 ? global::Error::New("refused") : global::Error{});
    FlushAt(std::chrono::minutes(n));
    EXPECT_EQ(Health(host), c.health);
    auto open = h_.Find<IncidentRow>("\"host\" = ? AND \"ended_at\" = 0", {host});
    ASSERT_TRUE(open.ok());
    if (c.incident.empty()) {
      EXPECT_TRUE(open->empty());
    } else {
      ASSERT_EQ(open->size(), 1u);
      EXPECT_EQ((*open)[0].Kind, c.incident);
      EXPECT_EQ((*open)[0].StartedAt, kStartMs + n * kMinuteMs);
    }
  }
}

TEST_P(HistoryTest, EvidenceNamesTheFailureKinds) {
  Send("a.example", 200, 4);
  Send("a.example", 0, 2, Plugin("p1"), global::errs::kDeadline);
  Send("a.example", 0, 1, Plugin("p1"), global::Error::New("connection reset"));
  FlushAt(1min);
  auto rows = IncidentRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "degraded");
  EXPECT_EQ(rows[0].Evidence, "3 failures (2 timeouts, 1 errors), 4 successes in 1 min");
}

TEST_P(HistoryTest, DegradedTurningDownKeepsItsIncidentAndRecoveryClosesIt) {
  Send("a.example", 200, 4);
  Send("a.example", 503, 1);
  FlushAt(1min);
  auto rows = IncidentRows();
  ASSERT_EQ(rows.size(), 1u);
  const auto id = rows[0].ID;

  Send("a.example", 503, 3);
  FlushAt(2min);
  rows = IncidentRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, id);
  EXPECT_EQ(rows[0].Kind, "down");
  EXPECT_EQ(rows[0].StartedAt, kStartMs + kMinuteMs);
  EXPECT_EQ(rows[0].Evidence, "3 failures (3 5xx), 0 successes in 1 min");
  EXPECT_EQ(Health("a.example"), "down");

  // Degraded again: the kind stays "down".
  Send("a.example", 200, 4);
  Send("a.example", 503, 1);
  FlushAt(3min);
  rows = IncidentRows();
  EXPECT_EQ(rows[0].Kind, "down");
  EXPECT_EQ(rows[0].EndedAt, 0);

  Send("a.example", 200, 2);
  FlushAt(4min);
  rows = IncidentRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EndedAt, kStartMs + 4 * kMinuteMs);
  EXPECT_EQ(rows[0].EndReason, "recovered");
  EXPECT_EQ(Health("a.example"), "up");
}

TEST_P(HistoryTest, TwoHostsDownWithoutAnySuccessIsALocalNetworkOutage) {
  Send("a.example", 0, 3, Plugin("p1"), global::Error::New("network unreachable"));
  Send("b.example", 0, 3, Plugin("p1"), global::Error::New("network unreachable"));
  FlushAt(1min);
  EXPECT_EQ(Health("a.example"), "unknown");
  EXPECT_EQ(Health("b.example"), "unknown");
  auto star = h_.Find<IncidentRow>("\"host\" = '*'");
  ASSERT_TRUE(star.ok());
  ASSERT_EQ(star->size(), 1u);
  EXPECT_EQ((*star)[0].Kind, "local-network");
  const auto& ev = (*star)[0].Evidence;
  EXPECT_EQ(ev.rfind("local network outage, no successes anywhere; down: ", 0), 0u) << ev;
  EXPECT_NE(ev.find("a.example"), std::string::npos);
  EXPECT_NE(ev.find("b.example"), std::string::npos);
  EXPECT_EQ(Or(h_.Count<IncidentRow>("\"kind\" = 'down' AND \"ended_at\" = 0")), 2);

  // A success anywhere ends the outage.
  Send("c.example", 200, 1);
  FlushAt(2min);
  star = h_.Find<IncidentRow>("\"host\" = '*'");
  ASSERT_TRUE(star.ok());
  EXPECT_EQ((*star)[0].EndReason, "recovered");
  EXPECT_EQ((*star)[0].EndedAt, kStartMs + 2 * kMinuteMs);
}

TEST_P(HistoryTest, OneHostDownWhileOthersIdleIsNoLocalOutage) {
  Send("a.example", 500, 3);
  FlushAt(1min);
  EXPECT_EQ(Health("a.example"), "down");
  EXPECT_EQ(Or(h_.Count<IncidentRow>("\"host\" = '*'")), 0);
}

TEST_P(HistoryTest, QuietHostTurnsUnknownAfterFifteenMinutesAndItsIncidentEndsAtItsLastFailure) {
  Send("a.example", 500, 3);
  FlushAt(1min);
  FlushAt(15min);  // 14 minutes quiet: still open
  EXPECT_EQ(Health("a.example"), "down");
  EXPECT_EQ(IncidentRows()[0].EndedAt, 0);
  FlushAt(16min);
  EXPECT_EQ(Health("a.example"), "unknown");
  auto rows = IncidentRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EndReason, "no-traffic");
  EXPECT_EQ(rows[0].EndedAt, kStartMs + kMinuteMs);
}

TEST_P(HistoryTest, IncidentsLeftOpenAreClosedAsShutdownAtStart) {
  IncidentRow early{.Host = "a.example", .Kind = "down", .StartedAt = kStartMs};
  IncidentRow late{.Host = "b.example", .Kind = "degraded", .StartedAt = kStartMs + 20 * kMinuteMs};
  IncidentRow done{.Host = "c.example", .Kind = "down", .StartedAt = kStartMs, .EndedAt = kStartMs + 1,
                   .EndReason = "recovered"};
  ASSERT_FALSE(h_.Insert(early));
  ASSERT_FALSE(h_.Insert(late));
  ASSERT_FALSE(h_.Insert(done));

  // No minute rows: each ends at its own start.
  ASSERT_FALSE(store_->CloseAbandonedIncidents());
  auto rows = IncidentRows();
  EXPECT_EQ(rows[0].EndedAt, kStartMs);
  EXPECT_EQ(rows[0].EndReason, "shutdown");
  EXPECT_EQ(rows[1].EndedAt, kStartMs + 20 * kMinuteMs);
  EXPECT_EQ(rows[2].EndedAt, kStartMs + 1);
  EXPECT_EQ(rows[2].EndReason, "recovered");

  // With minute rows: the latest minute, unless the incident began later.
  ASSERT_TRUE(h_.Exec("UPDATE ratelimit_incidents SET ended_at = 0, end_reason = '' WHERE host <> 'c.example'").ok());
  MinuteRow m;
  m.Minute = kStartMs + 10 * kMinuteMs;
  m.Host = "a.example";
  m.Class = "background";
  ASSERT_FALSE(h_.Insert(m));
  ASSERT_FALSE(store_->CloseAbandonedIncidents());
  rows = IncidentRows();
  EXPECT_EQ(rows[0].EndedAt, kStartMs + 10 * kMinuteMs);
  EXPECT_EQ(rows[1].EndedAt, kStartMs + 20 * kMinuteMs);
}

// ---- queries ----

TEST_P(HistoryTest, SeriesBucketsStartAtFrom) {
  // Minute rows at 10:00 .. 10:14 of a day, one request each.
  const std::int64_t ten = kStartMs + 10 * kHourMs;
  for (int i = 0; i < 15; ++i) {
    MinuteRow m;
    m.Minute = ten + i * kMinuteMs;
    m.Host = "a.example";
    m.Class = "background";
    m.Requests = 1;
    ASSERT_FALSE(h_.Insert(m));
  }
  auto five = store_->Series("a.example", ten + 2 * kMinuteMs, ten + kHourMs, 5min);
  ASSERT_TRUE(five.ok());
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& p : *five) got.emplace_back((p.T - ten) / kMinuteMs, p.Counters.Requests);
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}, {7, 5}, {12, 3}}));

  auto minutes = store_->Series("", ten, ten + 3 * kMinuteMs, 0s);
  ASSERT_TRUE(minutes.ok());
  ASSERT_EQ(minutes->size(), 3u);
  EXPECT_EQ((*minutes)[1].T, ten + kMinuteMs);

  auto none = store_->Series("a.example", ten + 2 * kHourMs, ten + 3 * kHourMs, 0s);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto other = store_->Series("b.example", ten, ten + kHourMs, 0s);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

TEST_P(HistoryTest, RangesLongerThanFortyEightHoursReadTheHourRows) {
  MinuteRow m;
  m.Minute = kStartMs;
  m.Host = "a.example";
  m.Class = "background";
  m.Requests = 1;
  ASSERT_FALSE(h_.Insert(m));
  HourRow h;
  h.Hour = kStartMs;
  h.Host = "a.example";
  h.Class = "background";
  h.Requests = 100;
  ASSERT_FALSE(h_.Insert(h));
  auto exact = store_->Aggregate(kStartMs, kStartMs + 48 * kHourMs);
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].Counters.Requests, 1);
  auto longer = store_->Aggregate(kStartMs, kStartMs + 48 * kHourMs + 1);
  ASSERT_TRUE(longer.ok());
  ASSERT_EQ(longer->size(), 1u);
  EXPECT_EQ((*longer)[0].Counters.Requests, 100);
}

TEST_P(HistoryTest, AggregatesByHostClassAndCaller) {
  Send("b.example", 200, 2, Plugin("p1"));
  Send("a.example", 500, 1, Plugin("p1"));
  Send("c.example", 200, 1, {.Kind = "plugin", .PluginID = "p1", .Class = "trading"});
  Send("a.example", 200, 3, Plugin("p2"));
  FlushAt(1min);
  const std::int64_t from = kStartMs, to = kStartMs + kHourMs;

  auto hosts = store_->Aggregate(from, to);
  ASSERT_TRUE(hosts.ok());
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ((*hosts)[0].Host, "a.example");
  EXPECT_EQ((*hosts)[0].Counters.Requests, 4);
  EXPECT_EQ((*hosts)[0].Counters.Status5xx, 1);
  EXPECT_EQ((*hosts)[1].Host, "b.example");
  EXPECT_EQ((*hosts)[1].Counters.Requests, 2);
  EXPECT_EQ((*hosts)[2].Host, "c.example");

  auto classes = store_->ClassAggregate("", from, to);
  ASSERT_TRUE(classes.ok());
  ASSERT_EQ(classes->size(), 2u);
  EXPECT_EQ((*classes)[0].Class, "background");
  EXPECT_EQ((*classes)[0].Requests, 6);
  EXPECT_EQ((*classes)[1].Class, "trading");
  EXPECT_EQ((*classes)[1].Requests, 1);
  auto a_classes = store_->ClassAggregate("a.example", from, to);
  ASSERT_TRUE(a_classes.ok());
  ASSERT_EQ(a_classes->size(), 1u);

  // Without a host the same caller and class merge across hosts.
  auto callers = store_->CallerAggregate("", from, to);
  ASSERT_TRUE(callers.ok());
  ASSERT_EQ(callers->size(), 3u);
  EXPECT_EQ((*callers)[0].Key, "plugin:p1");
  EXPECT_EQ((*callers)[0].Class, "background");
  EXPECT_EQ((*callers)[0].Requests, 3);
  EXPECT_EQ((*callers)[0].Caller.PluginID, "p1");
  EXPECT_EQ((*callers)[1].Key, "plugin:p1");
  EXPECT_EQ((*callers)[1].Class, "trading");
  EXPECT_EQ((*callers)[2].Key, "plugin:p2");
  auto one = store_->CallerAggregate("b.example", from, to);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Requests, 2);
}

TEST_P(HistoryTest, IncidentsOverlappingTheRangeNewestFirst) {
  const std::int64_t from = kStartMs + kHourMs, to = kStartMs + 2 * kHourMs;
  IncidentRow open_before{.Host = "a", .Kind = "down", .StartedAt = kStartMs};
  IncidentRow ended_at_from{.Host = "b", .Kind = "down", .StartedAt = kStartMs, .EndedAt = from,
                            .EndReason = "recovered"};
  IncidentRow inside{.Host = "c", .Kind = "degraded", .StartedAt = from + 5, .EndedAt = from + 10,
                     .EndReason = "recovered"};
  IncidentRow at_to{.Host = "d", .Kind = "down", .StartedAt = to};
  IncidentRow star{.Host = "*", .Kind = "local-network", .StartedAt = from + 1};
  for (auto* r : {&open_before, &ended_at_from, &inside, &at_to, &star}) ASSERT_FALSE(h_.Insert(*r));

  auto all = store_->Incidents(from, to, "");
  ASSERT_TRUE(all.ok());
  std::vector<std::string> hosts;
  for (const auto& i : *all) hosts.push_back(i.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"c", "*", "a"}));
  EXPECT_EQ((*all)[0].EndReason, "recovered");
  EXPECT_EQ((*all)[0].Evidence, json::Value(""));
  auto local = store_->Incidents(from, to, "*");
  ASSERT_TRUE(local.ok());
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].Kind, "local-network");
}

TEST_P(HistoryTest, EventsNewestFirstWithinTheLimit) {
  std::vector<EventRow> rows;
  for (int i = 0; i < 600; ++i) {
    rows.push_back({.Time = kStartMs + i, .Host = i % 2 ? "a" : "b", .Kind = "pause", .Detail = std::to_string(i)});
  }
  ASSERT_FALSE(h_.InsertMany(rows));
  struct Case {
    int limit;
    std::size_t want;
  };
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{1000, 500}, Case{3, 3}}) {
    auto got = store_->Events("", kStartMs, kStartMs + 1000, c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want) << c.limit;
  }
  auto a = store_->Events("a", kStartMs + 10, kStartMs + 20, 100);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 5u);
  EXPECT_EQ(a->front().Detail, "19");
  EXPECT_EQ(a->back().Detail, "11");
}

INSTANTIATE_TEST_SUITE_P(Dialects, HistoryTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// ---- process-wide start and stop ----

TEST(HistoryInit, WithoutTheMonitorDatabaseNothingIsInstalled) {
  auto state = ratelimit::history::InstallState();
  auto lim = ratelimit::InstallState();
  auto err = ratelimit::history::Init(db::DB(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ratelimit history: monitor database not initialised");
  EXPECT_EQ(ratelimit::history::Current(), nullptr);
  EXPECT_EQ(ratelimit::History(), nullptr);
  ratelimit::history::Shutdown();  // nothing to flush, nothing breaks
  // The same on the process monitor when it is off.
  err = ratelimit::history::StartOnMonitor();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ratelimit history: monitor database not initialised");
  EXPECT_EQ(ratelimit::history::Current(), nullptr);
}

class FakeTickers : public ratelimit::history::TickerHost {
 public:
  void RegisterTicker(const std::string& name, std::chrono::nanoseconds interval,
                      std::function<void(clk::TimePoint)> fn) override {
    intervals[name] = interval;
    fns[name] = std::move(fn);
  }
  void UnregisterTicker(const std::string& name) override {
    intervals.erase(name);
    fns.erase(name);
  }
  int RetentionDays() const override { return 7; }
  std::map<std::string, std::chrono::nanoseconds> intervals;
  std::map<std::string, std::function<void(clk::TimePoint)>> fns;
};

TEST(HistoryInit, InstallsTheProviderRegistersTickersAndFlushesAtShutdown) {
  testing::TempDir();
  auto dir = std::filesystem::temp_directory_path() / ("rlh-init-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto h = db::Open({.dsn = (dir / "metrics.db").string()});
  ASSERT_TRUE(h.ok());
  FakeTickers tickers;  // outlives the state, which leaves it when it ends
  auto state = ratelimit::history::InstallState();
  auto lim = ratelimit::InstallState();
  ASSERT_FALSE(ratelimit::history::Init(*h, &tickers));
  ASSERT_NE(ratelimit::history::Current(), nullptr);
  EXPECT_EQ(ratelimit::History(), ratelimit::history::Current());
  EXPECT_EQ(tickers.intervals, (std::map<std::string, std::chrono::nanoseconds>{
                                   {"ratelimit-events", 5s}, {"ratelimit-flush", 60s}, {"ratelimit-rollup", 1h}}));

  auto p = ratelimit::Default().Acquire({}, {.Host = "x.example", .Caller = Plugin("p1")});
  ASSERT_TRUE(p.ok());
  (*p)->Done({.Status = 200});
  ratelimit::history::Shutdown();
  EXPECT_EQ(Or(h->Count<MinuteRow>()), 1);
  ratelimit::SetHistory(nullptr);
  h->Close();
  std::filesystem::remove_all(dir);
}

// The tickers read the limiter registry, which the server ends right after
// this state while the process monitor keeps sampling (and running what it
// holds) until its own state ends: a ticker left behind would drain the
// queue of an ended registry.
TEST(HistoryInit, EndingTheStateTakesItsTickersOffTheHost) {
  auto dir = std::filesystem::temp_directory_path() / ("rlh-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto h = db::Open({.dsn = (dir / "metrics.db").string()});
  ASSERT_TRUE(h.ok());
  FakeTickers tickers;
  tickers.RegisterTicker("other", 1s, [](clk::TimePoint) {});
  {
    // The order of the server's services: the registry first, so it ends last.
    auto lim = ratelimit::InstallState();
    auto state = ratelimit::history::InstallState();
    ASSERT_FALSE(ratelimit::history::Init(*h, &tickers));
    ASSERT_EQ(tickers.fns.size(), 4u);
    state.Reset();
    // Only the host's other ticker is left, while the registry still lives.
    std::vector<std::string> left;
    for (const auto& [name, fn] : tickers.fns) left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{"other"});
  }
  h->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
