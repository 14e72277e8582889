// The strategy manager on both databases, with real strategies over an
// in-memory market feed whose warm-up the test holds, a scripted venue per
// connection and a fake clock: start, stop and restart with their refusals,
// a restart while warming up, rapid toggles from eight threads, set-up and
// shut-down, and the account monitor (positions handed to the strategies,
// attribution by open trade, closes, the orders cache, back-off).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "db/db_fixture.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"
#include "zelk5/yqv/fakes.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"

namespace zelk5::yqv {
namespace {

using ::global::Time;
namespace account = plugin_common::exchange::account;
using manager::StratManager;

// A market feed whose WaitReady holds every strategy in "waiting" until the
// test opens the gate (or the strategy's context ends). It counts the
// strategies inside WaitReady per proxy key and remembers the most that
// were ever inside at once.
class GateFeed final : public strat::MarketFeed {
 public:
  ::global::Result<bool> Connect() override { return true; }
  ::global::Error WaitReady(const context::Context& c, const std::string& key) override {
    std::unique_lock lock(mu_);
    int& n = inside_[key];
    ++n;
    most_ = std::max(most_, n);
    cv_.notify_all();
    while (!open_ && !c.IsDone()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    --inside_[key];
    cv_.notify_all();
    return c.IsDone() ? c.Err() : ::global::Error();
  }
  ::global::Result<std::vector<strat::OHLCVRecord>> History(const context::Context&, const std::string&,
                                                           const std::string&, const Time&, int) override {
    return std::vector<strat::OHLCVRecord>{};
  }
  ::global::Result<strat::CandleQueuePtr> Stream(const context::Context&, const std::string&,
                                                 const std::string&) override {
    return std::make_shared<strat::CandleQueue>(16);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Inside() const {
    std::lock_guard lock(mu_);
    int all = 0;
    for (const auto& [k, n] : inside_) all += n;
    return all;
  }
  int Most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> inside_;
  int most_ = 0;
  bool open_ = false;
};

// A user without a market-proxy connection: every warm-up fails at once.
class NoProxyFeed final : public strat::MarketFeed {
 public:
  ::global::Result<bool> Connect() override { return false; }
  ::global::Error WaitReady(const context::Context&, const std::string&) override { return Unused(); }
  ::global::Result<std::vector<strat::OHLCVRecord>> History(const context::Context&, const std::string&,
                                                           const std::string&, const Time&, int) override {
    return Unused();
  }
  ::global::Result<strat::CandleQueuePtr> Stream(const context::Context&, const std::string&,
                                                 const std::string&) override {
    return Unused();
  }

 private:
  static ::global::Error Unused() { return ::global::Error::New("no market-proxy connection"); }
};

// The venue of each connection: its futures positions and open orders, a
// failure switch and the number of requests of each kind.
struct Venue {
  std::vector<account::Position> positions;
  std::vector<account::Order> orders;
  bool fail = false;
  // Runs at the start of each positions call, outside the venues' lock.
  std::function<void()> before_positions;
  int positionCalls = 0;
  int orderCalls = 0;
};

class ScriptedSource final : public manager::AccountSource {
 public:
  ScriptedSource(std::mutex& mu, Venue& v) : mu_(mu), v_(v) {}
  ::global::Result<account::PositionsResponse> GetPositions(const std::vector<account::ScopeType>& scopes) override {
    std::function<void()> before;
    {
      std::lock_guard lock(mu_);
      before = v_.before_positions;
    }
    if (before) before();
    std::lock_guard lock(mu_);
    ++v_.positionCalls;
    if (v_.fail) return ::global::Errorf("venue down");
    account::PositionsResponse r;
    for (const auto& s : scopes) r.Scopes[s].Positions = v_.positions;
    return r;
  }
  ::global::Result<account::OrdersResponse> GetOrders(bool open_only) override {
    std::lock_guard lock(mu_);
    ++v_.orderCalls;
    if (v_.fail || !open_only) return ::global::Errorf("venue down");
    account::OrdersResponse r;
    r.Scopes[account::kScopeFutures].Orders = v_.orders;
    return r;
  }

 private:
  std::mutex& mu_;
  Venue& v_;
};

account::Order MakeOrder(std::string id, std::string symbol, std::string type) {
  account::Order o;
  o.OrderID = std::move(id);
  o.Symbol = std::move(symbol);
  o.Type = std::move(type);
  o.Side = "sell";
  o.Quantity = "1";
  return o;
}

account::Position MakePosition(std::string symbol, std::string side) {
  account::Position p;
  p.Symbol = std::move(symbol);
  p.Side = std::move(side);
  p.Quantity = "2.5";
  p.EntryPrice = "101.5";
  p.UnrealizedPnL = "-3.25";
  return p;
}

class StratManagerTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    yqv::global::EnsureTables(h_);
    cache_dir_ = std::filesystem::temp_directory_path() /
                 ("yqv-manager-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(cache_dir_);
  }
  void TearDown() override {
    manager_.reset();
    std::filesystem::remove_all(cache_dir_);
    dbtest::DialectTest::TearDown();
  }

  StratManager& Manager(std::string cache_path = "") {
    StratManager::Options o;
    o.db = h_;
    o.clock = &clock_;
    o.events = sink_;
    o.cache_path = cache_path.empty() ? (cache_dir_ / "cache.db").string() : cache_path;
    o.build = [this](const context::Context& ctx, const yqv::global::Account& a, const trigger::Trigger& t) {
      std::shared_ptr<strat::MarketFeed> feed = feed_;
      if (t.Market.Symbol == kNoProxySymbol) feed = std::make_shared<NoProxyFeed>();
      auto s = strat::YQVStrat::New(ctx, a, t,
                                    {.persister = strat::NewDBPersister(h_, t), .events = sink_, .feed = feed,
                                     .clock = &clock_});
      std::lock_guard lock(built_mu_);
      built_.push_back(s);
      return s;
    };
    o.source = [this](std::uint64_t, std::uint64_t conn) {
      std::lock_guard lock(venues_mu_);
      return std::make_shared<ScriptedSource>(venues_mu_, venues_[conn]);
    };
    manager_ = std::make_unique<StratManager>(std::move(o));
    return *manager_;
  }

  std::uint64_t AddAccount(std::uint64_t user, std::uint64_t conn) {
    yqv::global::Account a{.UserID = user, .ConnectionID = conn, .AccountCurrency = "USD"};
    EXPECT_FALSE(h_.Insert(a));
    return a.ID;
  }

  std::uint64_t AddTrigger(std::uint64_t account_id, std::string symbol, bool enabled = true,
                           std::string timeframe_unit = "h") {
    trigger::Trigger t;
    t.UserID = 7;
    t.AccountID = account_id;
    t.RangeType = "custom";
    t.CustomRangeTop = 110;
    t.CustomRangeBottom = 100;
    t.Market.Symbol = std::move(symbol);
    t.Market.Base = "BTC";
    t.Timeframe.Value = 1;
    t.Timeframe.Unit = plugin_common::trading::Unit(timeframe_unit);
    trigger::ApplyInsertDefaults(t);
    t.Enabled = enabled;
    EXPECT_FALSE(h_.Insert(t));
    return t.ID;
  }

  // An open trade row of the trigger (with its range and signal).
  void OpenTrade(std::uint64_t trigger_id) {
    trigger::Trigger t = *h_.First<trigger::Trigger>("id = ?", {trigger_id});
    auto p = strat::NewDBPersister(h_, t);
    auto r = std::make_shared<strat::rangeprovider::Range>();
    r->StartTime = Time::FromUnix(1700000000);
    r->EndTime = Time::FromUnix(1700003600);
    r->Top = num::FromString("110");
    r->Bottom = num::FromString("100");
    r->Status = strat::rangeprovider::kActive;
    auto range = p->UpsertRange(r);
    ASSERT_TRUE(range.ok()) << range.error().Text();
    strat::Signal s{.Direction = "buy", .Timestamp = Time::FromUnix(1700003600), .Price = num::FromString("111")};
    auto signal = p->InsertSignal(*range, s, s.Timestamp);
    ASSERT_TRUE(signal.ok());
    ASSERT_TRUE(p->InsertTrade(*range, *signal, s, "250", s.Timestamp).ok());
  }

  std::string TradeStatus(std::uint64_t trigger_id) {
    auto t = h_.First<yqv::global::Trade>("trigger_id = ?", {trigger_id});
    return t.ok() ? t->Status : "none";
  }

  // Moves the fake clock by one monitor interval and waits for the tick.
  void Tick() {
    clock_.Advance(manager::kMonitorInterval);
    manager_->MonitorExecutor().WaitIdle();
  }

  std::vector<json::Value> Events(std::string_view name, std::uint64_t trigger_id) {
    std::vector<json::Value> out;
    for (const auto& [event, payload] : sink_->Events()) {
      if (event == name && payload.value("triggerId", std::uint64_t{0}) == trigger_id) out.push_back(payload);
    }
    return out;
  }

  bool WaitState(std::uint64_t id, const std::string& want) {
    return testsupport::WaitUntil([&] { return manager_->GetRunningState(id).first == want; },
                                  std::chrono::seconds(10));
  }

  clk::Fake clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1735689600))};  // 2025-01-01
  std::shared_ptr<GateFeed> feed_ = std::make_shared<GateFeed>();
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  std::mutex venues_mu_;
  std::map<std::uint64_t, Venue> venues_;
  std::filesystem::path cache_dir_;
  // Every strategy the manager built; a trigger of kNoProxySymbol gets one
  // whose warm-up fails.
  static constexpr const char* kNoProxySymbol = "NOPROXY-USD";
  std::mutex built_mu_;
  std::vector<std::weak_ptr<strat::YQVStrat>> built_;
  std::unique_ptr<StratManager> manager_;
};

// Start, stop and restart with every refusal, the states a caller reads and
// the monitor that exists exactly while a strategy does.
TEST_P(StratManagerTest, StartStopRestartAndTheirRefusals) {
  StratManager& m = Manager();
  const auto acc = AddAccount(7, 11);
  const auto on = AddTrigger(acc, "BTC-USD");
  const auto off = AddTrigger(acc, "ETH-USD", false);
  const auto bad_tf = AddTrigger(acc, "SOL-USD", true, "x");
  const auto orphan = AddTrigger(acc + 100, "XRP-USD");

  EXPECT_FALSE(m.MonitorRunning());
  ASSERT_FALSE(m.StartStrategy(on));
  EXPECT_TRUE(m.IsRunning(on));
  EXPECT_TRUE(m.MonitorRunning());
  ASSERT_TRUE(WaitState(on, strat::kStateWaitingForProxy));

  struct Case {
    std::uint64_t id;
    std::string want;
  };
  const std::vector<Case> refusals = {
      {on, "strategy for trigger " + std::to_string(on) + " is already running"},
      {off, "trigger " + std::to_string(off) + " is not enabled"},
      {9999, "failed to load trigger 9999: "},
      {orphan, "failed to load account " + std::to_string(acc + 100) + ": "},
      {bad_tf, "failed to build the strategy of trigger " + std::to_string(bad_tf)},
  };
  for (const auto& c : refusals) {
    auto err = m.StartStrategy(c.id);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    if (c.id != on) EXPECT_FALSE(m.IsRunning(c.id)) << c.want;
  }
  EXPECT_EQ(m.RunningTriggers(), std::vector<std::uint64_t>{on});

  // Read operations of a trigger without strategy.
  auto [state, err] = m.GetRunningState(off);
  EXPECT_EQ(state, manager::kStateNotRunning);
  EXPECT_TRUE(err.Is(manager::kErrNotRunning));
  EXPECT_EQ(err.Text(), "no running strategy found for trigger " + std::to_string(off));
  EXPECT_TRUE(m.GetStrategy(off).error().Is(manager::kErrNotRunning));
  EXPECT_TRUE(m.GetStrategyActiveRange(off).error().Is(manager::kErrNotRunning));
  EXPECT_TRUE(m.ResetStrategyFlips(off).Is(manager::kErrNotRunning));
  EXPECT_TRUE(m.StopStrategy(off).Is(manager::kErrNotRunning));
  ASSERT_TRUE(m.GetStrategy(on).ok());
  EXPECT_EQ((*m.GetStrategy(on))->Trigger().ID, on);

  // The gate opens: the strategy warms up and goes live.
  feed_->Open();
  ASSERT_TRUE(WaitState(on, strat::kStateLive));
  EXPECT_FALSE(m.ResetStrategyFlips(on));

  ASSERT_FALSE(m.StopStrategy(on));
  EXPECT_FALSE(m.IsRunning(on));
  EXPECT_FALSE(m.MonitorRunning());

  // A restart of a trigger that is not running starts it; of one that was
  // disabled meanwhile it stops it and says so.
  ASSERT_FALSE(m.RestartStrategy(on));
  EXPECT_TRUE(m.IsRunning(on));
  EXPECT_TRUE(m.MonitorRunning());
  trigger::Trigger t = *h_.First<trigger::Trigger>("id = ?", {on});
  t.Enabled = false;
  ASSERT_FALSE(h_.Save(t));
  auto restarted = m.RestartStrategy(on);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted.Text(), "trigger " + std::to_string(on) + " is not enabled");
  EXPECT_FALSE(m.IsRunning(on));
  EXPECT_FALSE(m.MonitorRunning());
}

// A restart while the first strategy still waits for the proxy cancels it
// and waits for its task before the new one starts; the failed warm-up of
// the first one leaves the new entry alone.
TEST_P(StratManagerTest, RestartWhileWarmingUpNeverRunsTwo) {
  StratManager& m = Manager();
  const auto id = AddTrigger(AddAccount(7, 11), "BTC-USD");
  ASSERT_FALSE(m.StartStrategy(id));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_->Inside() == 1; }, std::chrono::seconds(10)));
  auto first = *m.GetStrategy(id);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(m.RestartStrategy(id));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_->Inside() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(feed_->Most(), 1);
  EXPECT_TRUE(m.IsRunning(id));
  EXPECT_NE(*m.GetStrategy(id), first);
  feed_->Open();
  ASSERT_TRUE(WaitState(id, strat::kStateLive));
  EXPECT_EQ(m.RunningTriggers(), std::vector<std::uint64_t>{id});
}

// 1,000 toggles from eight threads over four triggers, half of them while
// the strategies warm up: never two strategies of a trigger at once, the
// manager's list agrees with the last toggle of each trigger, and once all
// are toggled off nothing is left waiting or running.
TEST_P(StratManagerTest, RapidTogglesFromEightClients) {
  StratManager& m = Manager();
  const auto acc = AddAccount(7, 11);
  std::vector<std::uint64_t> ids;
  for (const char* s : {"A-USD", "B-USD", "C-USD", "D-USD"}) ids.push_back(AddTrigger(acc, s));
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c));
      for (int i = 0; i < 125; ++i) {
        const std::uint64_t id = ids[rng() % ids.size()];
        // A toggle: off when running, else on.
        if (m.IsRunning(id)) {
          (void)m.StopStrategy(id);
        } else {
          (void)m.StartStrategy(id);
        }
        if (c == 0 && i == 60) feed_->Open();
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_EQ(feed_->Most(), 1);
  for (auto id : ids) {
    if (m.IsRunning(id)) ASSERT_FALSE(m.StopStrategy(id));
  }
  EXPECT_TRUE(m.RunningTriggers().empty());
  EXPECT_EQ(feed_->Inside(), 0);
  EXPECT_FALSE(m.MonitorRunning());
}

// Set-up starts every enabled trigger that is not removed, whatever fails
// for one of them; shut-down stops them all, the monitor with them.
TEST_P(StratManagerTest, SetUpStartsEnabledTriggersAndShutDownStopsAll) {
  const auto acc = AddAccount(7, 11);
  const auto a = AddTrigger(acc, "A-USD");
  const auto b = AddTrigger(acc, "B-USD");
  const auto disabled = AddTrigger(acc, "C-USD", false);
  const auto broken = AddTrigger(acc, "D-USD", true, "x");
  const auto removed = AddTrigger(acc, "E-USD");
  trigger::Trigger gone = *h_.First<trigger::Trigger>("id = ?", {removed});
  ASSERT_TRUE(h_.Delete(gone).ok());

  StratManager& m = Manager();
  ASSERT_FALSE(m.LoadAndStartEnabledStrategies());
  EXPECT_EQ(m.RunningTriggers(), (std::vector<std::uint64_t>{a, b}));
  EXPECT_FALSE(m.IsRunning(disabled));
  EXPECT_FALSE(m.IsRunning(broken));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_->Inside() == 2; }, std::chrono::seconds(10)));

  m.StopAllStrategies();
  EXPECT_TRUE(m.RunningTriggers().empty());
  EXPECT_EQ(feed_->Inside(), 0);
  EXPECT_FALSE(m.MonitorRunning());
  for (auto id : {a, b}) {
    EXPECT_EQ(m.GetRunningState(id).first, manager::kStateNotRunning);
    EXPECT_FALSE(m.IsRunning(id));
  }
  // A set-up on a store without its tables reports the load failure.
  ASSERT_TRUE(h_.Exec("DROP TABLE zelk5_yqv_triggers").ok());
  auto err = m.LoadAndStartEnabledStrategies();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to load enabled triggers: ", 0), 0U) << err.Text();
}

// The end stops and joins every start task, a failed one too (its thread
// holds the last reference to its strategy): no strategy outlives the
// manager.
TEST_P(StratManagerTest, TheEndLeavesNoStrategyBehind) {
  const auto acc = AddAccount(7, 11);
  const auto warming = AddTrigger(acc, "A-USD");
  const auto failing = AddTrigger(acc, kNoProxySymbol);
  StratManager& m = Manager();
  ASSERT_FALSE(m.StartStrategy(warming));
  ASSERT_FALSE(m.StartStrategy(failing));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return feed_->Inside() == 1 && !m.IsRunning(failing); },
                                     std::chrono::seconds(10)));
  manager_.reset();
  std::lock_guard lock(built_mu_);
  ASSERT_EQ(built_.size(), 2U);
  for (const auto& s : built_) EXPECT_TRUE(s.expired()) << "a strategy outlived its manager";
}

// One tick: one positions and one orders request per connection in use,
// the market's position handed to each strategy, attribution by open
// trade, the account update and the cache entry per trigger; a position
// that goes away is reported closed and its trade row closes after two
// reports without it.
TEST_P(StratManagerTest, MonitorFeedsPositionsPushesAndCaches) {
  StratManager& m = Manager();
  const auto acc = AddAccount(7, 11);
  const auto flat_acc = AddAccount(7, 0);  // no connection: never polled
  const auto owner = AddTrigger(acc, "BTC-USD");
  const auto bystander = AddTrigger(acc, "BTC-USD");
  const auto unpolled = AddTrigger(flat_acc, "BTC-USD");
  OpenTrade(owner);
  {
    std::lock_guard lock(venues_mu_);
    Venue& v = venues_[11];
    v.positions = {MakePosition("BTC-USD", "long"), MakePosition("ETH-USD", "short")};
    v.orders = {MakeOrder("sl", "BTC-USD", "stop"), MakeOrder("tp", "BTC-USD", "take_profit"),
                MakeOrder("sm", "BTC-USD", "stop_market"), MakeOrder("lim", "BTC-USD", "limit"),
                MakeOrder("other", "ETH-USD", "stop")};
  }
  for (auto id : {owner, bystander, unpolled}) ASSERT_FALSE(m.StartStrategy(id));
  feed_->Open();
  for (auto id : {owner, bystander, unpolled}) ASSERT_TRUE(WaitState(id, strat::kStateLive));

  Tick();
  {
    std::lock_guard lock(venues_mu_);
    EXPECT_EQ(venues_[11].positionCalls, 1);
    EXPECT_EQ(venues_[11].orderCalls, 1);
    EXPECT_FALSE(venues_.contains(0));
  }
  const std::string now = testing::TimeText(Time::FromSys(clock_.Now()));

  auto owned = m.CachedOrders(owner);
  ASSERT_TRUE(owned.ok()) << owned.error().Text();
  ASSERT_TRUE(owned->Position.has_value());
  EXPECT_EQ(owned->Position->Side, "long");
  ASSERT_TRUE(owned->Orders.has_value());
  std::vector<std::string> listed;
  for (const auto& o : *owned->Orders) listed.push_back(o.OrderID);
  EXPECT_EQ(listed, (std::vector<std::string>{"sl", "tp", "sm", "lim"}));
  EXPECT_EQ(testing::TimeText(owned->FetchedAt), now);
  EXPECT_EQ(testing::TimeText(owned->PositionFetchedAt), now);

  auto stranger = m.CachedOrders(bystander);
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(stranger->Position.has_value());
  EXPECT_FALSE(stranger->Orders.has_value());
  EXPECT_FALSE(m.CachedOrders(unpolled).ok());

  // The entries on disk, as LMDB itself reads the file: the orders in the
  // exchange records' snake case, the position in camel case, the fetch
  // times of the fake clock; a trigger without orders stores null and no
  // position key.
  if (testsupport::RunProcess({"/usr/bin/python3", "-c", "import lmdb"}).status == 0) {
    auto on_disk = [&](std::uint64_t id) {
      const std::string script =
          "import lmdb, sys\n"
          "env = lmdb.open(sys.argv[1], subdir=False, readonly=True, lock=False, max_dbs=2)\n"
          "with env.begin() as txn:\n"
          "    db = env.open_db(b'data', txn=txn, create=False)\n"
          "    v = txn.get(sys.argv[2].encode(), db=db)\n"
          "    sys.stdout.write(v.decode() if v else '')\n";
      auto out = testsupport::RunProcess({"/usr/bin/python3", "-c", script, (cache_dir_ / "cache.db").string(),
                                          "orders:" + std::to_string(id)});
      return json::Value::parse(out.status == 0 ? out.out : "", nullptr, false);
    };
    const json::Value mine = on_disk(owner);
    ASSERT_TRUE(mine.is_object()) << "no readable entry for the owner's trigger";
    EXPECT_EQ(mine["fetchedAt"], now) << mine.dump();
    EXPECT_EQ(mine["positionFetchedAt"], now) << mine.dump();
    ASSERT_EQ(mine["orders"].size(), 4U) << mine.dump();
    EXPECT_EQ(mine["orders"][0]["order_id"], "sl") << mine.dump();
    EXPECT_EQ(mine["orders"][0]["type"], "stop") << mine.dump();
    EXPECT_EQ(mine["position"]["side"], "long") << mine.dump();
    EXPECT_EQ(mine["position"]["entryPrice"], "101.5") << mine.dump();
    const json::Value bystanders = on_disk(bystander);
    ASSERT_TRUE(bystanders.is_object());
    EXPECT_TRUE(bystanders.contains("orders") && bystanders["orders"].is_null()) << bystanders.dump();
    EXPECT_FALSE(bystanders.contains("position")) << bystanders.dump();
    EXPECT_TRUE(on_disk(unpolled).is_discarded()) << "a trigger without connection has no entry";
  }

  // The pushes: the owner's update lists only exact stop and take-profit
  // types in the filtered lists; the bystander's carries nulls.
  auto updates = Events("yqv_strat_update", owner);
  ASSERT_EQ(updates.size(), 1U);
  const json::Value& u = updates[0]["update"];
  EXPECT_EQ(updates[0]["updateType"], "accountUpdate");
  EXPECT_EQ(u["position"]["side"], "long");
  ASSERT_EQ(u["stopLossOrders"].size(), 1U);
  EXPECT_EQ(u["stopLossOrders"][0]["order_id"], "sl");
  ASSERT_EQ(u["takeProfitOrders"].size(), 1U);
  EXPECT_EQ(u["takeProfitOrders"][0]["order_id"], "tp");
  EXPECT_EQ(u["orders"].size(), 4U);
  auto theirs = Events("yqv_strat_update", bystander);
  ASSERT_EQ(theirs.size(), 1U);
  EXPECT_TRUE(theirs[0]["update"]["position"].is_null());
  EXPECT_TRUE(theirs[0]["update"]["orders"].is_null());
  EXPECT_EQ(theirs[0]["update"]["stopLossOrders"], json::Value::array());
  EXPECT_TRUE(Events("yqv_strat_update", unpolled).empty());
  EXPECT_TRUE(Events("yqv_position_closed", owner).empty());  // first sighting

  // The long goes away: one close with the earlier position's fields; the
  // trade row closes on the second report without a position.
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].positions.clear();
  }
  Tick();
  auto closed = Events("yqv_position_closed", owner);
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0], (json::Value{{"triggerId", owner},
                                    {"symbol", "BTC-USD"},
                                    {"side", "long"},
                                    {"quantity", "2.5"},
                                    {"entryPrice", "101.5"},
                                    {"unrealizedPnl", "-3.25"}}));
  EXPECT_TRUE(Events("yqv_position_closed", bystander).empty());
  EXPECT_EQ(TradeStatus(owner), "open");
  Tick();
  EXPECT_EQ(TradeStatus(owner), "closed");
  EXPECT_EQ(Events("yqv_position_closed", owner).size(), 1U);
  EXPECT_FALSE(m.CachedOrders(owner)->Position.has_value());

  // Entries expire 15 minutes after their last write once nobody polls.
  m.StopAllStrategies();
  clock_.Advance(manager::kOrdersCacheTTL + std::chrono::seconds(1));
  EXPECT_FALSE(m.CachedOrders(bystander).ok());
}

// A side change is a close too; a trigger without open trade never reports
// one, though its strategy still gets the position.
TEST_P(StratManagerTest, SideChangeClosesOnlyForTheTradeOwner) {
  StratManager& m = Manager();
  const auto acc = AddAccount(7, 11);
  const auto owner = AddTrigger(acc, "BTC-USD");
  const auto bystander = AddTrigger(acc, "BTC-USD");
  OpenTrade(owner);
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].positions = {MakePosition("BTC-USD", "long")};
  }
  for (auto id : {owner, bystander}) ASSERT_FALSE(m.StartStrategy(id));
  feed_->Open();
  for (auto id : {owner, bystander}) ASSERT_TRUE(WaitState(id, strat::kStateLive));
  Tick();
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].positions = {MakePosition("BTC-USD", "short")};
  }
  Tick();
  auto closed = Events("yqv_position_closed", owner);
  ASSERT_EQ(closed.size(), 1U);
  EXPECT_EQ(closed[0]["side"], "long");
  EXPECT_TRUE(Events("yqv_position_closed", bystander).empty());
  Tick();  // still short: nothing new
  EXPECT_EQ(Events("yqv_position_closed", owner).size(), 1U);
}

TEST(ConnectionBackoff, WaitsDoubleFromTenSecondsUpToFiveMinutes) {
  const clk::TimePoint t0{std::chrono::seconds(1000)};
  manager::ConnectionBackoff b;
  EXPECT_FALSE(b.ShouldSkip(t0));
  const std::vector<int> waits = {10, 20, 40, 80, 160, 300, 300, 300};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    b.RecordFailure(t0);
    EXPECT_EQ(b.failures, static_cast<int>(i + 1));
    EXPECT_EQ(*b.nextTry - t0, std::chrono::seconds(waits[i])) << "failure " << i + 1;
    EXPECT_TRUE(b.ShouldSkip(t0 + std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1)));
    EXPECT_FALSE(b.ShouldSkip(t0 + std::chrono::seconds(waits[i])));
  }
}

// A failing connection is polled again only after its back-off, nothing is
// pushed or cached for its triggers meanwhile, and one good poll resets it.
TEST_P(StratManagerTest, FailingConnectionBacksOff) {
  StratManager& m = Manager();
  const auto id = AddTrigger(AddAccount(7, 11), "BTC-USD");
  const auto healthy = AddTrigger(AddAccount(7, 12), "BTC-USD");
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].fail = true;
  }
  ASSERT_FALSE(m.StartStrategy(id));
  ASSERT_FALSE(m.StartStrategy(healthy));
  // Polls at 5 s (fails, next at 15 s), 15 s (next at 35 s), 35 s (next at
  // 75 s): three polls in 70 s of ticks.
  for (int i = 0; i < 14; ++i) Tick();
  {
    std::lock_guard lock(venues_mu_);
    EXPECT_EQ(venues_[11].positionCalls, 3);
    EXPECT_EQ(venues_[11].orderCalls, 3);
    EXPECT_EQ(venues_[12].positionCalls, 14);
    venues_[11].fail = false;
  }
  EXPECT_EQ(m.Backoff(11).failures, 3);
  EXPECT_TRUE(Events("yqv_strat_update", id).empty());
  EXPECT_FALSE(m.CachedOrders(id).ok());
  Tick();  // 75 s: polled, good
  EXPECT_EQ(m.Backoff(11).failures, 0);
  EXPECT_FALSE(m.Backoff(11).nextTry.has_value());
  EXPECT_EQ(Events("yqv_strat_update", id).size(), 1U);
  EXPECT_TRUE(m.CachedOrders(id).ok());
}

// Stopping every strategy (the app's shutdown) returns only once a monitor
// tick under way has ended, so no tick is still calling a venue when the
// program's services go.
TEST_P(StratManagerTest, StoppingEveryStrategyWaitsForAMonitorTickUnderWay) {
  StratManager& m = Manager();
  const auto id = AddTrigger(AddAccount(7, 11), "BTC-USD");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::atomic<bool> left{false};
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].before_positions = [&] {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      left = true;
    };
  }
  ASSERT_FALSE(m.StartStrategy(id));
  clock_.Advance(manager::kMonitorInterval);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return entered; })) << "no tick reached the venue";
  }
  std::atomic<bool> stopped{false};
  bool left_at_stop = false;
  std::thread stopper([&] {
    m.StopAllStrategies();
    left_at_stop = left.load();
    stopped = true;
  });
  // A stop that did not wait would return in this time.
  (void)testsupport::WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(2));
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(left_at_stop) << "the stop returned while a tick was still calling the venue";
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].before_positions = nullptr;
  }
}

// A tick that hangs in a venue's request holds no manager lock: other
// triggers start and stop and the manager answers meanwhile. Ticks never
// overlap, and the intervals a slow tick overran are dropped, so the next
// poll comes on the schedule after it ends.
TEST_P(StratManagerTest, ASlowTickHoldsNoLockAndDelaysTheNext) {
  StratManager& m = Manager();
  const auto id = AddTrigger(AddAccount(7, 11), "BTC-USD");
  const auto other = AddTrigger(AddAccount(7, 12), "ETH-USD");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most_inside = 0;
  bool released = false;
  {
    std::lock_guard lock(venues_mu_);
    venues_[11].before_positions = [&] {
      std::unique_lock l(mu);
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      --inside;
    };
  }
  auto release = [&] {
    {
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
  };
  ASSERT_FALSE(m.StartStrategy(id));
  clock_.Advance(manager::kMonitorInterval);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return inside == 1; })) << "no tick reached the venue";
  }
  // Three more intervals and a second pass while the tick hangs.
  clock_.Advance(3 * manager::kMonitorInterval + std::chrono::seconds(1));

  // Start, read and stop another trigger while the tick waits on the venue.
  auto meanwhile = std::async(std::launch::async, [&] {
    const bool started = !m.StartStrategy(other);
    const bool running = m.IsRunning(other) && m.IsRunning(id);
    const bool read = m.GetRunningState(id).first != "not_running";
    const bool stopped = !m.StopStrategy(other);
    return started && running && read && stopped;
  });
  const bool answered = meanwhile.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release();
  EXPECT_TRUE(answered) << "the manager blocked behind a tick's venue request";
  EXPECT_TRUE(meanwhile.get());

  manager_->MonitorExecutor().WaitIdle();
  {
    std::lock_guard lock(venues_mu_);
    EXPECT_EQ(venues_[11].positionCalls, 1) << "the overrun intervals were polled afterwards";
  }
  Tick();
  {
    std::lock_guard lock(venues_mu_);
    EXPECT_EQ(venues_[11].positionCalls, 2);
    venues_[11].before_positions = nullptr;
  }
  std::lock_guard l(mu);
  EXPECT_EQ(most_inside, 1) << "two ticks overlapped";
}

// An orders cache that cannot be opened fails every reader with the same
// error, and the monitor still pushes its updates.
TEST_P(StratManagerTest, UnopenableCacheKeepsItsErrorAndTheTickGoesOn) {
  const auto blocker = cache_dir_ / "file";
  { std::ofstream(blocker) << "x"; }
  StratManager& m = Manager((blocker / "cache.db").string());
  const auto id = AddTrigger(AddAccount(7, 11), "BTC-USD");
  ASSERT_FALSE(m.StartStrategy(id));
  Tick();
  EXPECT_EQ(Events("yqv_strat_update", id).size(), 1U);
  auto first = m.GetCache();
  auto second = m.GetCache();
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(first.error().Text(), second.error().Text());
  EXPECT_FALSE(m.CachedOrders(id).ok());
}

INSTANTIATE_TEST_SUITE_P(Dialects, StratManagerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace zelk5::yqv
