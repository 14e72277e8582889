// Position charts: the candle cache's buckets, writes and gap finding on
// their own, and the chart route in the running test edition against a
// fake exchange that answers getOHLCV with one candle per minute asked.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>

#include "apps/journal/ohlcv/candles.hpp"
#include "apps/journal/store.hpp"
#include "apps/journal/types/records.hpp"
#include "context/context.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "other_trader.hpp"
#include "served_fixture.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace fs = std::filesystem;
namespace jt = journal::types;
using global::Time;
using journal::ohlcv::CandleRecord;
using nlohmann::json;

Time At(int y, int mo, int d, int h, int mi, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, global::Location::UTC());
}

plugin_common::trading::Timeframe TF(const std::string& s) {
  auto tf = plugin_common::trading::TimeframeFromString(s);
  EXPECT_TRUE(tf.ok()) << s;
  return *tf;
}

class CandleCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("journal-candles-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    storage_ = journal::ohlcv::Storage::Open((dir_ / "journal_ohlcv.duckdb").string());
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "journal.db").string()});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    store_ = *h;
    journal::CreateTables(store_);
  }
  void TearDown() override {
    store_.Close();
    storage_.reset();
    fs::remove_all(dir_);
  }
  // Minutes from `from` on, `n` of them, with prices that name the minute.
  std::vector<CandleRecord> Minutes(Time from, int n) {
    std::vector<CandleRecord> out;
    for (int i = 0; i < n; ++i) {
      const std::int64_t t = from.Unix() + 60LL * i;
      out.push_back({7, "spot:BTC-USD", t, "o" + std::to_string(i), std::to_string(100 + i % 50),
                     std::to_string(50 - i % 40), "c" + std::to_string(i), "1"});
    }
    return out;
  }
  fs::path dir_;
  std::shared_ptr<journal::ohlcv::Storage> storage_;
  db::DB store_;
};

// Bucket starts of each timeframe over eight days of minutes from Friday
// 2024-03-01 00:00 UTC; the first bucket's open is the window's first
// stored minute, its close the bucket's last.
TEST_F(CandleCache, TimeframesBucketOnTheUTCClock) {
  const Time start = At(2024, 3, 1, 0, 0);
  auto minutes = Minutes(start, 8 * 1440);
  ASSERT_FALSE(storage_->Insert(context::Background(), minutes));
  const Time end = start.Add(std::chrono::minutes(8 * 1440 - 1));
  struct Case {
    std::string tf;
    std::vector<Time> first_opens;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"4h", {At(2024, 3, 1, 0, 0), At(2024, 3, 1, 4, 0), At(2024, 3, 1, 8, 0)}, 8 * 6},
      {"5h", {At(2024, 3, 1, 0, 0), At(2024, 3, 1, 5, 0), At(2024, 3, 1, 10, 0), At(2024, 3, 1, 15, 0),
              At(2024, 3, 1, 20, 0), At(2024, 3, 2, 0, 0)}, 8 * 5},
      {"90m", {At(2024, 3, 1, 0, 0), At(2024, 3, 1, 1, 0), At(2024, 3, 1, 2, 0)}, 8 * 24},
      {"7m", {At(2024, 3, 1, 0, 0), At(2024, 3, 1, 0, 7)}, 8 * 206},
      {"1D", {At(2024, 3, 1, 0, 0), At(2024, 3, 2, 0, 0)}, 8},
      // Friday 1 March lies in the week of Monday 26 February.
      {"1W", {At(2024, 2, 26, 0, 0), At(2024, 3, 4, 0, 0)}, 2},
      // 14-day buckets from Monday 2000-01-03: 2024-02-26 is 8820 days on, 630 x 14.
      {"2W", {At(2024, 2, 26, 0, 0)}, 1},
      {"1M", {At(2024, 3, 1, 0, 0)}, 1},
  };
  for (const Case& c : cases) {
    auto got = storage_->QueryAggregated(context::Background(), 7, "spot:BTC-USD", start, end, TF(c.tf));
    ASSERT_TRUE(got.ok()) << c.tf << ": " << got.error().Text();
    ASSERT_EQ(got->size(), c.count) << c.tf;
    for (std::size_t i = 0; i < c.first_opens.size(); ++i) {
      EXPECT_EQ((*got)[i].OpenTime, c.first_opens[i].Unix()) << c.tf << " bucket " << i;
    }
    EXPECT_EQ(got->front().Open, "o0") << c.tf;
  }
  auto four = storage_->QueryAggregated(context::Background(), 7, "spot:BTC-USD", start, end, TF("4h"));
  ASSERT_TRUE(four.ok());
  EXPECT_EQ((*four)[0].Close, "c239");
  EXPECT_EQ((*four)[0].High, "149.0");
  EXPECT_EQ((*four)[0].Low, "11.0");
  EXPECT_EQ((*four)[0].Volume, "240.0");
}

TEST_F(CandleCache, OneMinuteServesStoredRowsAndRepeatsReplace) {
  const Time start = At(2024, 3, 1, 10, 0);
  ASSERT_FALSE(storage_->Insert(context::Background(), Minutes(start, 3)));
  // The same minute again, twice in one batch: the last one given stays.
  std::vector<CandleRecord> again = {{7, "spot:BTC-USD", start.Unix(), "1.10", "2", "1", "1.5", "0.001"},
                                     {7, "spot:BTC-USD", start.Unix(), "1.20", "2", "1", "1.50", "0.0010"}};
  ASSERT_FALSE(storage_->Insert(context::Background(), again));
  auto got = storage_->QueryAggregated(context::Background(), 7, "spot:BTC-USD", start,
                                       start.Add(std::chrono::minutes(2)), TF("1m"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (CandleRecord{7, "spot:BTC-USD", start.Unix(), "1.20", "2", "1", "1.50", "0.0010"}));
  EXPECT_EQ((*got)[1].Open, "o1");
  // Another connection's minutes are not this one's.
  auto other = storage_->QueryAggregated(context::Background(), 8, "spot:BTC-USD", start,
                                         start.Add(std::chrono::minutes(2)), TF("1m"));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

TEST_F(CandleCache, AFailingCandleIsNamedAndNothingOfTheBatchIsKept) {
  const Time start = At(2024, 3, 1, 10, 0);
  auto batch = Minutes(start, 3);
  batch.push_back({7, std::string("spot:BAD\0KEY", 12), start.Unix() + 600, "1", "1", "1", "1", "1"});
  auto err = storage_->Insert(context::Background(), batch);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("insert candle spot:BAD"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("@" + std::to_string(start.Unix() + 600)), std::string::npos) << err.Text();
  auto got = storage_->QueryAggregated(context::Background(), 7, "spot:BTC-USD", start,
                                       start.Add(std::chrono::hours(1)), TF("1m"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(CandleCache, CoverageRowsMergeWithinOneSecond) {
  struct Row {
    Time from, to;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    Time from, to;
    std::vector<Row> gaps;
  };
  const Time t10 = At(2024, 3, 1, 10, 0), t11 = At(2024, 3, 1, 11, 0), t12 = At(2024, 3, 1, 12, 0);
  const std::vector<Case> cases = {
      {"one second apart", {{t10, t11}, {At(2024, 3, 1, 11, 0, 1), t12}}, t10, t12, {}},
      {"two seconds apart", {{t10, t11}, {At(2024, 3, 1, 11, 0, 2), t12}}, t10, t12, {{t11, At(2024, 3, 1, 11, 0, 2)}}},
      {"nothing stored", {}, t10, t12, {{t10, t12}}},
      {"ends uncovered", {{At(2024, 3, 1, 10, 30), t11}}, t10, t12, {{t10, At(2024, 3, 1, 10, 30)}, {t11, t12}}},
      {"rows out of order and nested", {{t11, t12}, {t10, At(2024, 3, 1, 11, 30)}, {At(2024, 3, 1, 10, 5), t11}},
       t10, t12, {}},
      {"outside the window", {{At(2024, 3, 1, 8, 0), At(2024, 3, 1, 9, 0)}}, t10, t11, {{t10, t11}}},
  };
  std::uint64_t conn = 100;
  for (const Case& c : cases) {
    ++conn;
    for (const Row& r : c.rows) ASSERT_FALSE(journal::ohlcv::RecordCoverage(store_, conn, "spot:X", r.from, r.to));
    auto gaps = journal::ohlcv::FindGaps(store_, conn, "spot:X", c.from, c.to);
    ASSERT_TRUE(gaps.ok()) << gaps.error().Text();
    ASSERT_EQ(gaps->size(), c.gaps.size()) << c.name;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_EQ((*gaps)[i].From.Unix(), c.gaps[i].from.Unix()) << c.name << " gap " << i;
      EXPECT_EQ((*gaps)[i].To.Unix(), c.gaps[i].to.Unix()) << c.name << " gap " << i;
    }
  }
}

// ---- the route ----

std::int64_t UnixOf(const ::json::Value& v) {
  if (v.is_number()) return v.get<std::int64_t>();
  if (v.is_string()) {
    auto t = global::Parse("2006-01-02T15:04:05Z07:00", v.get<std::string>());
    if (t.ok()) return t->Unix();
  }
  return 0;
}

class ChartServed : public journaltest::JournalServed {
 protected:
  struct Asked {
    std::int64_t start, end, limit;
  };
  void AddToProgram(server::Program& program) override {
    script_ = std::make_shared<testedition::FakeExchangeScript>();
    script_->ohlcv = [this](const datasrc::core::Command& cmd) {
      const std::int64_t start = UnixOf(cmd.Params["startTime"]), end = UnixOf(cmd.Params["endTime"]);
      const std::int64_t limit = cmd.Params.value("limit", 0);
      {
        std::lock_guard lk(mu_);
        asked_.push_back({start, end, limit});
      }
      ::json::Value list = ::json::Value::array();
      for (std::int64_t t = (start + 59) / 60 * 60; t <= end && std::ssize(list) < limit; t += 60) {
        list.push_back({{"openTime", t}, {"open", std::to_string(t % 1000)}, {"high", "2"}, {"low", "0.5"},
                        {"close", "1.5"}, {"volume", "3"}});
      }
      return datasrc::core::Response{.Result = true, .Data = list};
    };
    program.slot_fillers.push_back([script = script_] {
      datasrc::StartupHooks().register_builtins.push_back([script](datasrc::core::Registry& r, const auto&) {
        r.RegisterBuiltIn("chart_venue", testedition::FakeExchangeFactory(script), testedition::FakeExchangeFields,
                          {.Service = "chart_venue", .Name = "Chart venue", .Category = "cex"});
      });
    });
  }
  void SetUp() override {
    JournalServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto saved = client_->Send("POST", "/api/datasrc/connection/save",
                               R"({"label":"v","category":"cex","service":"chart_venue","configuration":{"apiKey":"k"}})");
    ASSERT_EQ(journaltest::Body(saved)["result"], true) << saved.body;
    auto row = db::MainDB().First<datasrc::Connection>("service = ?", {std::string("chart_venue")});
    ASSERT_TRUE(row.ok());
    conn_id_ = row->ID;
  }
  // A synced position of `uid` whose fill names the connection.
  std::uint64_t SyncedPosition(std::uint64_t uid, std::uint64_t conn_id) {
    jt::Position p{.UserID = uid, .Symbol = "BTC-USD", .SymbolKey = "BTC/USD", .AssetType = "spot",
                   .OpenedAt = At(2024, 3, 1, 10, 0), .Created = Time::Now(), .Updated = Time::Now()};
    EXPECT_FALSE(store_.Insert(p));
    jt::Execution e;
    e.UserID = uid;
    e.PositionID = p.ID;
    e.SourceConnectionID = conn_id;
    e.TxID = "fill-" + std::to_string(p.ID);
    e.Side = "buy";
    e.ExecutedAt = p.OpenedAt;
    EXPECT_FALSE(store_.Insert(e));
    return p.ID;
  }
  json Chart(std::uint64_t id, const std::string& query, int* status = nullptr) {
    auto r = client_->Send("GET", "/api/journal/positions/" + std::to_string(id) + "/ohlcv?" + query);
    if (status) *status = r.status;
    return journaltest::Body(r);
  }
  std::vector<Asked> TakeAsked() {
    std::lock_guard lk(mu_);
    return std::exchange(asked_, {});
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_;
  std::mutex mu_;
  std::vector<Asked> asked_;
  std::uint64_t conn_id_ = 0;
};

TEST_P(ChartServed, PastWindowIsFetchedOnceAndServedFromTheCache) {
  const std::uint64_t id = SyncedPosition(uid_, conn_id_);
  const std::int64_t from = At(2024, 3, 1, 10, 0).Unix(), to = At(2024, 3, 1, 12, 0).Unix();
  const std::string q = "from=" + std::to_string(from) + "&to=" + std::to_string(to);
  int status = 0;
  json first = Chart(id, q + "&tf=1h", &status);
  ASSERT_EQ(status, 200) << first.dump();
  ASSERT_EQ(first["result"], true) << first.dump();
  EXPECT_FALSE(first["data"].contains("hint")) << first.dump();
  ASSERT_EQ(first["data"]["candles"].size(), 3u);  // 10:00, 11:00 and the 12:00 minute
  EXPECT_EQ(first["data"]["candles"][0]["openTime"], from);
  EXPECT_EQ(first["data"]["candles"][0]["symbol"], "spot:BTC/USD");
  EXPECT_EQ(first["data"]["candles"][0]["volume"], "180.0");
  auto asked = TakeAsked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].start, from);
  EXPECT_EQ(asked[0].end, to);
  EXPECT_EQ(asked[0].limit, 1000);

  json again = Chart(id, q + "&tf=1m");
  ASSERT_EQ(again["result"], true);
  EXPECT_EQ(again["data"]["candles"].size(), 121u);
  EXPECT_EQ(again["data"]["candles"][1]["open"], std::to_string((from + 60) % 1000));
  EXPECT_TRUE(TakeAsked().empty()) << "a covered past window sends no getOHLCV";
  EXPECT_EQ(script_->ohlcv_calls, 1);
}

// A gap longer than one answer is fetched page by page from the last
// candle received plus a minute, and an empty answer ends it; coverage goes
// only as far as the candles did.
TEST_P(ChartServed, LongGapsArePagedAndCoverageStopsAtTheLastCandle) {
  const std::uint64_t id = SyncedPosition(uid_, conn_id_);
  const std::int64_t from = At(2024, 3, 1, 0, 0).Unix(), to = from + 60 * 2500;
  json r = Chart(id, "from=" + std::to_string(from) + "&to=" + std::to_string(to) + "&tf=1m");
  ASSERT_EQ(r["result"], true) << r.dump();
  EXPECT_EQ(r["data"]["candles"].size(), 2501u);
  auto asked = TakeAsked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].start, from + 60 * 1000);
  EXPECT_EQ(asked[2].start, from + 60 * 2000);

  // The venue has nothing after 02:00: those minutes stay uncovered.
  const std::int64_t later_from = At(2024, 3, 5, 0, 0).Unix();
  script_->ohlcv = [this, cut = later_from + 7200, inner = script_->ohlcv](const datasrc::core::Command& cmd) {
    datasrc::core::Command trimmed = cmd;
    if (UnixOf(cmd.Params["endTime"]) > cut) trimmed.Params["endTime"] = cut;
    return inner(trimmed);
  };
  json part = Chart(id, "from=" + std::to_string(later_from) + "&to=" + std::to_string(later_from + 4 * 3600));
  ASSERT_EQ(part["result"], true) << part.dump();
  auto cov = store_.Find<jt::OHLCVCoverage>("from_time = ?", {Time::FromUnix(later_from)});
  ASSERT_TRUE(cov.ok());
  ASSERT_EQ(cov->size(), 1u);
  EXPECT_EQ((*cov)[0].ToTime.Unix(), later_from + 7200 + 59);
}

// A window cut into many gaps by earlier coverage costs no more getOHLCV
// calls than one long gap; the gaps left over are fetched next time.
TEST_P(ChartServed, ManyGapsShareOnePageBudgetPerRequest) {
  const std::uint64_t id = SyncedPosition(uid_, conn_id_);
  const std::int64_t from = At(2024, 4, 1, 0, 0).Unix();
  constexpr int kGaps = 150;
  // Every other minute covered: one uncovered minute between each two.
  for (int i = 0; i < kGaps; ++i) {
    const std::int64_t m = from + 120 * i + 60;
    ASSERT_FALSE(journal::ohlcv::RecordCoverage(store_, conn_id_, "spot:BTC/USD", Time::FromUnix(m).UTC(),
                                                Time::FromUnix(m + 59).UTC()));
  }
  const std::string q = "from=" + std::to_string(from) + "&to=" + std::to_string(from + 120 * kGaps - 1) + "&tf=1m";
  TakeAsked();
  json first = Chart(id, q);
  ASSERT_EQ(first["result"], true) << first.dump();
  EXPECT_EQ(TakeAsked().size(), 100u);
  json second = Chart(id, q);
  ASSERT_EQ(second["result"], true) << second.dump();
  EXPECT_EQ(TakeAsked().size(), static_cast<std::size_t>(kGaps - 100));
  json third = Chart(id, q);
  EXPECT_TRUE(TakeAsked().empty());
  EXPECT_EQ(third["data"]["candles"].size(), static_cast<std::size_t>(2 * kGaps));
}

TEST_P(ChartServed, AWindowIntoTheFutureIsFetchedUpToNow) {
  const std::uint64_t id = SyncedPosition(uid_, conn_id_);
  const std::int64_t now = Time::Now().Unix();
  const std::string q = "from=" + std::to_string(now - 1800) + "&to=" + std::to_string(now + 3600);
  json r = Chart(id, q + "&tf=5m");
  ASSERT_EQ(r["result"], true) << r.dump();
  auto asked = TakeAsked();
  ASSERT_FALSE(asked.empty());
  EXPECT_LE(asked.back().end, Time::Now().Unix());
  EXPECT_GE(asked.back().end, now);
  auto cov = store_.Find<jt::OHLCVCoverage>("connection_id = ?", {conn_id_});
  ASSERT_TRUE(cov.ok());
  ASSERT_EQ(cov->size(), 1u);
  EXPECT_LE((*cov)[0].ToTime.Unix(), Time::Now().Unix());
  // The next request asks for what lies after the covered part.
  Chart(id, q);
  asked = TakeAsked();
  ASSERT_FALSE(asked.empty());
  EXPECT_GE(asked.front().start, (*cov)[0].ToTime.Unix());
}

TEST_P(ChartServed, HintsAndRefusals) {
  const std::uint64_t id = SyncedPosition(uid_, conn_id_);
  const std::string window = "from=" + std::to_string(At(2024, 3, 1, 10, 0).Unix()) +
                             "&to=" + std::to_string(At(2024, 3, 1, 11, 0).Unix());
  // A manual position, and one whose fills name no connection.
  jt::Position manual{.UserID = uid_, .Symbol = "ETH-USD", .AssetType = "spot", .OpenedAt = Time::Now(),
                      .Manual = true, .Created = Time::Now(), .Updated = Time::Now()};
  ASSERT_FALSE(store_.Insert(manual));
  const std::uint64_t unlinked = SyncedPosition(uid_, 0);
  for (std::uint64_t p : {manual.ID, unlinked}) {
    int status = 0;
    json r = Chart(p, window, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r["data"], json::parse(R"({"candles":[],"hint":"manual-position"})")) << r.dump();
  }
  // An unreachable venue: the stored candles with the offline hint.
  script_->fail_next = {"venue down"};
  json offline = Chart(id, window);
  EXPECT_EQ(offline["data"]["hint"], "connection-offline") << offline.dump();
  EXPECT_EQ(offline["data"]["candles"], json::array());
  EXPECT_TRUE(store_.Find<jt::OHLCVCoverage>("connection_id = ?", {conn_id_})->empty())
      << "a failed fetch is not recorded";
  // A store that cannot be read: the error hint.
  ASSERT_TRUE(store_.Exec("DROP TABLE journal_ohlcv_coverage").ok());
  json broken = Chart(id, window);
  EXPECT_EQ(broken["result"], true);
  EXPECT_EQ(broken["data"]["hint"], "error") << broken.dump();

  struct Refusal {
    std::string target;
    int status;
    int code;
    std::string text;
  };
  const std::string base = "/api/journal/positions/" + std::to_string(id) + "/ohlcv?";
  const std::vector<Refusal> refusals = {
      {base + "from=100&to=100", 400, 1009, "from and to must be positive unix seconds with from < to"},
      {base + "from=200&to=100", 400, 1009, "from and to must be positive unix seconds with from < to"},
      {base + "to=100", 400, 1009, "from and to must be positive unix seconds with from < to"},
      {base + "from=x&to=100", 400, 1009, "from and to must be positive unix seconds with from < to"},
      // The window is checked before the timeframe.
      {base + "from=100&to=100&tf=nope", 400, 1009, "from and to must be positive unix seconds with from < to"},
      {base + "from=100&to=200&tf=4x", 400, 1009, "invalid tf param"},
      {base + "from=100&to=200&tf=0m", 400, 1009, "invalid tf param"},
      {base + "from=100&to=200&tf=", 400, 1009, "invalid tf param"},
      {"/api/journal/positions/999999/ohlcv?from=100&to=200", 404, 1018, "position not found"},
  };
  for (const Refusal& f : refusals) {
    auto r = client_->Send("GET", f.target);
    EXPECT_EQ(r.status, f.status) << f.target << " " << r.body;
    json b = journaltest::Body(r);
    EXPECT_EQ(b["code"], f.code) << f.target;
    EXPECT_EQ(b["data"], f.text) << f.target;
  }
  // Another user's position is not found for this one.
  testsupport::RawClient other(server_->Port());
  ASSERT_NE(journaltest::SignUpOtherTrader(*client_, other), 0u);
  auto theirs = other.Send("GET", "/api/journal/positions/" + std::to_string(id) + "/ohlcv?" + window);
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(journaltest::Body(theirs)["code"], 1018);
}

// A fill row that names another user's connection (written directly: the
// sync only ever names the user's own) fetches nothing through it and shows
// none of the candles that the connection's owner has cached.
TEST_P(ChartServed, AFillNamingAnotherUsersConnectionReachesNothingOfIt) {
  const std::string window = "from=" + std::to_string(At(2024, 3, 1, 10, 0).Unix()) +
                             "&to=" + std::to_string(At(2024, 3, 1, 11, 0).Unix());
  json own = Chart(SyncedPosition(uid_, conn_id_), window);
  ASSERT_EQ(own["data"]["candles"].size(), 2u) << own.dump();  // 10:00 and 11:00, now cached
  ASSERT_EQ(script_->ohlcv_calls, 1);

  testsupport::RawClient other(server_->Port());
  const std::uint64_t other_id = journaltest::SignUpOtherTrader(*client_, other);
  ASSERT_NE(other_id, 0u);
  const std::uint64_t theirs = SyncedPosition(other_id, conn_id_);
  auto r = other.Send("GET", "/api/journal/positions/" + std::to_string(theirs) + "/ohlcv?" + window + "&tf=1m");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(journaltest::Body(r)["data"], json::parse(R"({"candles":[],"hint":"connection-offline"})")) << r.body;
  EXPECT_EQ(script_->ohlcv_calls, 1) << "the trader's venue was asked on the other user's behalf";
}

INSTANTIATE_TEST_SUITE_P(Engines, ChartServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& i) { return i.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
