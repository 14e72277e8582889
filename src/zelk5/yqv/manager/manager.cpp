#include "zelk5/yqv/manager/manager.hpp"

#include <algorithm>
#include <exception>

#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/strat/notifier.hpp"
#include "zelk5/yqv/strat/proxy_feed.hpp"
#include "zelk5/yqv/types/events.hpp"

namespace zelk5::yqv::manager {

using ::global::Errorf;
using ::global::Time;
using yqv::global::Log;
using yqv::global::ManagerLog;

const ::global::Error kErrNotRunning = ::global::Error::New("no running strategy found for trigger");

namespace {

constexpr auto kBackoffFirst = std::chrono::seconds(10);
constexpr auto kBackoffMost = std::chrono::seconds(300);
// Trigger locks are pruned once this many are kept.
constexpr std::size_t kTriggerLocksPrune = 1024;

// The data-source manager's exchange client of one connection.
class ExchangeSource final : public AccountSource {
 public:
  explicit ExchangeSource(datasrc::helpers::exchange::Target t) : src_(t) {}
  ::global::Result<account::PositionsResponse> GetPositions(const std::vector<account::ScopeType>& scopes) override {
    return src_.GetPositions(scopes);
  }
  ::global::Result<account::OrdersResponse> GetOrders(bool open_only) override { return src_.GetOrders(open_only); }

 private:
  datasrc::helpers::exchange::ExchangeDataSrc src_;
};

::global::Error NotRunning(std::uint64_t trigger_id) { return Errorf("%w %d", kErrNotRunning, trigger_id); }

}  // namespace

std::string OrdersCacheKey(std::uint64_t trigger_id) { return ::global::Sprintf("orders:%d", trigger_id); }

void TradeOrdersCacheEntry::Describe(rec::Record<TradeOrdersCacheEntry>& r) {
  r.Name("zelk5_yqv.tradeOrdersCacheEntry");
  r.Field("FetchedAt", &TradeOrdersCacheEntry::FetchedAt).Json("fetchedAt");
  r.Field("Orders", &TradeOrdersCacheEntry::Orders).Json("orders");
  r.Field("Position", &TradeOrdersCacheEntry::Position).Json("position").OmitEmpty();
  r.Field("PositionFetchedAt", &TradeOrdersCacheEntry::PositionFetchedAt).Json("positionFetchedAt");
}

void ConnectionBackoff::RecordFailure(clk::TimePoint now) {
  const int n = failures;
  ++failures;
  auto wait = kBackoffFirst * (1 << std::min(n, 5));
  nextTry = now + std::min<clk::Duration>(wait, kBackoffMost);
}

bool ConnectionBackoff::ShouldSkip(clk::TimePoint now) const {
  return failures > 0 && nextTry.has_value() && now < *nextTry;
}

// One entry of strategies: the strategy, its cancel, the trigger and account
// as loaded at start, and whether its start task has ended.
struct StratManager::Running {
  std::shared_ptr<strat::YQVStrat> strategy;
  context::CancelFn cancel;
  trigger::Trigger trigger;
  yqv::global::Account account;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

StratManager::StratManager() : StratManager(Options{}) {}

StratManager::StratManager(Options o)
    : o_(std::move(o)),
      clock_(o_.clock != nullptr ? *o_.clock : clk::Default()),
      monitor_exec_(std::make_unique<concurrency::Executor>(clock_)) {
  if (!o_.events) o_.events = strat::NewUserMessageSink();
}

StratManager::~StratManager() {
  closing_ = true;
  StopAllStrategies();
  // Start tasks whose strategy failed are no longer listed; they end with
  // their warm-up, and are joined here with the others.
  std::vector<StartThread> ending;
  {
    std::lock_guard lock(tasks_mu_);
    ending.swap(start_threads_);
  }
  ending.clear();
  monitor_exec_->Stop();
}

db::DB StratManager::DB() const { return o_.db ? o_.db : db::MainDB(); }

Time StratManager::NowUTC() const { return Time::FromSys(clock_.Now()).UTC(); }

std::shared_ptr<std::mutex> StratManager::TriggerLock(std::uint64_t trigger_id) {
  std::lock_guard lock(trigger_locks_mu_);
  if (trigger_locks_.size() >= kTriggerLocksPrune) {
    std::erase_if(trigger_locks_, [](const auto& kv) { return kv.second.expired(); });
  }
  auto& slot = trigger_locks_[trigger_id];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    slot = mu;
  }
  return mu;
}

std::shared_ptr<strat::YQVStrat> StratManager::BuildDefault(const context::Context& ctx,
                                                            const yqv::global::Account& a,
                                                            const trigger::Trigger& t) const {
  strat::Deps deps{.persister = strat::NewDBPersister(DB(), t),
                   .client = strat::NewExchangeOrderClient(a.UserID, a.ConnectionID),
                   .events = o_.events,
                   .feed = strat::NewProxyFeed(t.UserID),
                   .notifier = strat::NewChannelNotifier(strat::AppNotifySettings()),
                   .clock = o_.clock};
  return strat::YQVStrat::New(ctx, a, t, std::move(deps));
}

::global::Error StratManager::LoadAndStartEnabledStrategies() {
  auto rows = DB().Find<trigger::Trigger>("enabled = ?", {true}, {.order = "\"id\""});
  if (!rows.ok()) return Errorf("failed to load enabled triggers: %w", rows.error());
  ManagerLog().Infof("Found %d enabled triggers", rows->size());
  for (const auto& t : *rows) {
    if (auto err = StartStrategy(t.ID)) {
      ManagerLog().Errorf("Failed to start strategy for trigger %d: %v", t.ID, err);
    }
  }
  return {};
}

::global::Error StratManager::StartStrategy(std::uint64_t trigger_id) {
  auto mu = TriggerLock(trigger_id);
  std::lock_guard op(*mu);
  return StartLocked(trigger_id);
}

::global::Error StratManager::StartLocked(std::uint64_t trigger_id) {
  if (closing_) return Errorf("strategy manager is shutting down");
  // The trigger's own lock keeps other starts and stops of this trigger
  // out, so the rows are read and the strategy built without the
  // strategies lock.
  if (IsRunning(trigger_id)) return Errorf("strategy for trigger %d is already running", trigger_id);
  auto t = DB().First<trigger::Trigger>("id = ?", {trigger_id});
  if (!t.ok()) return Errorf("failed to load trigger %d: %w", trigger_id, t.error());
  if (!t->Enabled) return Errorf("trigger %d is not enabled", trigger_id);
  auto a = DB().First<yqv::global::Account>("id = ?", {t->AccountID});
  if (!a.ok()) return Errorf("failed to load account %d: %w", t->AccountID, a.error());

  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto s = o_.build ? o_.build(ctx, *a, *t) : BuildDefault(ctx, *a, *t);
  if (!s) {
    cancel();
    return Errorf("failed to build the strategy of trigger %d: timeframe %q is not valid", trigger_id,
                  t->Timeframe.String());
  }
  s->SetOnPositionClosed([this, trigger_id] { ClearCachedPosition(trigger_id); });
  auto r = std::make_shared<Running>();
  r->strategy = s;
  r->cancel = cancel;
  r->trigger = *t;
  r->account = *a;
  // A live failure restarts the strategy, off the failing task.
  std::weak_ptr<Running> weak = r;
  s->SetOnFailure([this, trigger_id, weak](const ::global::Error&) {
    monitor_exec_->After(clk::Duration::zero(), [this, trigger_id, weak] {
      RunningPtr still;
      {
        std::shared_lock lock(strategies_mu_);
        auto it = strategies_.find(trigger_id);
        if (it != strategies_.end()) still = it->second;
      }
      if (still && still == weak.lock()) {
        if (auto err = RestartStrategy(trigger_id)) {
          ManagerLog().Errorf("Failed to restart strategy for trigger %d: %v", trigger_id, err);
        }
      }
    });
  });
  std::unique_lock lock(strategies_mu_);
  strategies_[trigger_id] = r;
  {
    std::lock_guard tasks(tasks_mu_);
    // The threads of ended start tasks are joined here (they only return
    // by now), so the list holds the warm-ups under way.
    std::erase_if(start_threads_, [](const StartThread& t) { return t.ended->load(); });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Lasts as long as the warm-up; the manager's end joins it.
    start_threads_.push_back({ended, std::jthread([this, r, ended]() mutable {
                                RunTask(r);
                                // The entry (and the strategy) goes before the
                                // thread counts as ended.
                                r.reset();
                                ended->store(true);
                              })});
  }
  EnsureAccountMonitorRunning();
  lock.unlock();
  ManagerLog().Infof("Strategy for trigger %d started successfully", trigger_id);
  return {};
}

void StratManager::RunTask(const RunningPtr& r) {
  const std::uint64_t id = r->trigger.ID;
  ManagerLog().Infof("Starting strategy for trigger %d (%s)", id, r->trigger.Market.Symbol);
  try {
    if (auto err = r->strategy->Start()) {
      ManagerLog().Errorf("Strategy for trigger %d failed: %v", id, err);
      TaskFailed(r);
    }
  } catch (const std::exception& e) {
    ManagerLog().Errorf("PANIC in strategy for trigger %d: %v", id, e.what());
    TaskFailed(r);
  } catch (...) {
    ManagerLog().Errorf("PANIC in strategy for trigger %d: %v", id, "unknown exception");
    TaskFailed(r);
  }
  {
    std::lock_guard lock(r->mu);
    r->done = true;
  }
  r->cv.notify_all();
}

void StratManager::TaskFailed(const RunningPtr& r) {
  {
    std::unique_lock lock(strategies_mu_);
    auto it = strategies_.find(r->trigger.ID);
    // A stop and a new start of the same trigger leave the newer entry.
    if (it != strategies_.end() && it->second == r) strategies_.erase(it);
    // Under the lock, so that a start right after cannot lose its monitor.
    if (strategies_.empty()) StopAccountMonitor();
  }
  r->cancel();
}

void StratManager::Await(const RunningPtr& r) {
  {
    std::unique_lock lock(r->mu);
    r->cv.wait(lock, [&] { return r->done; });
  }
  r->strategy->Stop();
}

::global::Error StratManager::StopStrategy(std::uint64_t trigger_id) {
  auto mu = TriggerLock(trigger_id);
  std::lock_guard op(*mu);
  return StopLocked(trigger_id);
}

::global::Error StratManager::StopLocked(std::uint64_t trigger_id) {
  RunningPtr r;
  {
    std::unique_lock lock(strategies_mu_);
    auto it = strategies_.find(trigger_id);
    if (it == strategies_.end()) return NotRunning(trigger_id);
    r = it->second;
    ManagerLog().Infof("Stopping strategy for trigger %d (%s)", trigger_id, r->trigger.Market.Symbol);
    r->cancel();
    strategies_.erase(it);
    {
      std::lock_guard positions(last_positions_mu_);
      last_positions_.erase(trigger_id);
    }
    if (strategies_.empty()) StopAccountMonitor();
  }
  // The start task ends once its warm-up sees the cancel; only then may a
  // new strategy of this trigger start.
  Await(r);
  ManagerLog().Infof("Strategy for trigger %d stopped successfully", trigger_id);
  return {};
}

void StratManager::SetEvents(std::shared_ptr<strat::EventSink> events) {
  if (events) o_.events = std::move(events);
}

void StratManager::StopAllStrategies() {
  std::vector<RunningPtr> all;
  {
    std::unique_lock lock(strategies_mu_);
    ManagerLog().Infof("Stopping all %d running strategies", strategies_.size());
    for (auto& [id, r] : strategies_) {
      ManagerLog().Infof("Stopping strategy for trigger %d", id);
      r->cancel();
      all.push_back(r);
    }
    strategies_.clear();
    StopAccountMonitor();
  }
  for (const auto& r : all) Await(r);
  // A tick already under way ends before this returns (outside the
  // strategies lock, which the tick's snapshot takes).
  { std::lock_guard tick(tick_mu_); }
  ManagerLog().Infof("All strategies stopped");
}

::global::Error StratManager::RestartStrategy(std::uint64_t trigger_id) {
  auto mu = TriggerLock(trigger_id);
  std::lock_guard op(*mu);
  if (IsRunning(trigger_id)) {
    if (auto err = StopLocked(trigger_id)) return Errorf("failed to stop strategy: %w", err);
  }
  return StartLocked(trigger_id);
}

bool StratManager::IsRunning(std::uint64_t trigger_id) const {
  std::shared_lock lock(strategies_mu_);
  return strategies_.contains(trigger_id);
}

std::pair<std::string, ::global::Error> StratManager::GetRunningState(std::uint64_t trigger_id) const {
  std::shared_lock lock(strategies_mu_);
  auto it = strategies_.find(trigger_id);
  if (it == strategies_.end()) return {kStateNotRunning, NotRunning(trigger_id)};
  return {it->second->strategy->GetExecutionState(), {}};
}

::global::Result<std::shared_ptr<strat::YQVStrat>> StratManager::GetStrategy(std::uint64_t trigger_id) const {
  std::shared_lock lock(strategies_mu_);
  auto it = strategies_.find(trigger_id);
  if (it == strategies_.end()) return NotRunning(trigger_id);
  return it->second->strategy;
}

::global::Result<strat::ActiveRangeInfo> StratManager::GetStrategyActiveRange(std::uint64_t trigger_id) const {
  std::shared_lock lock(strategies_mu_);
  auto it = strategies_.find(trigger_id);
  if (it == strategies_.end()) return NotRunning(trigger_id);
  return it->second->strategy->GetActiveRange();
}

::global::Error StratManager::ResetStrategyFlips(std::uint64_t trigger_id) const {
  std::shared_lock lock(strategies_mu_);
  auto it = strategies_.find(trigger_id);
  if (it == strategies_.end()) return NotRunning(trigger_id);
  it->second->strategy->ResetFlips();
  return {};
}

std::vector<std::uint64_t> StratManager::RunningTriggers() const {
  std::shared_lock lock(strategies_mu_);
  std::vector<std::uint64_t> out;
  out.reserve(strategies_.size());
  for (const auto& [id, r] : strategies_) out.push_back(id);
  return out;
}

// ---- the account monitor ----

void StratManager::EnsureAccountMonitorRunning() {
  std::lock_guard lock(monitor_mu_);
  if (monitor_task_ != 0) return;
  monitor_task_ = monitor_exec_->Every(kMonitorInterval, [this] { RunAccountMonitorTick(); });
  if (monitor_task_ == 0) {
    ManagerLog().Errorf("Failed to create scheduler: %v", "the monitor's executor has stopped");
  }
}

void StratManager::StopAccountMonitor() {
  std::lock_guard lock(monitor_mu_);
  if (monitor_task_ == 0) return;
  // Never waits for a tick in progress: the caller may hold the strategies
  // lock that the tick's snapshot takes.
  monitor_exec_->Cancel(monitor_task_);
  monitor_task_ = 0;
}

bool StratManager::MonitorRunning() const {
  std::lock_guard lock(monitor_mu_);
  return monitor_task_ != 0;
}

ConnectionBackoff StratManager::Backoff(std::uint64_t connection_id) const {
  std::lock_guard lock(backoff_mu_);
  auto it = backoff_.find(connection_id);
  return it == backoff_.end() ? ConnectionBackoff{} : it->second;
}

std::vector<StratManager::RunningPtr> StratManager::SnapshotStrategies() const {
  std::shared_lock lock(strategies_mu_);
  std::vector<RunningPtr> out;
  out.reserve(strategies_.size());
  for (const auto& [id, r] : strategies_) out.push_back(r);
  return out;
}

std::shared_ptr<AccountSource> StratManager::GetExchangeDataSrc(std::uint64_t user_id, std::uint64_t connection_id) {
  {
    std::shared_lock lock(data_sources_mu_);
    auto it = data_sources_.find(connection_id);
    if (it != data_sources_.end()) return it->second;
  }
  std::shared_ptr<AccountSource> made =
      o_.source ? o_.source(user_id, connection_id)
                : std::make_shared<ExchangeSource>(datasrc::helpers::exchange::Target{user_id, connection_id});
  std::unique_lock lock(data_sources_mu_);
  auto [it, inserted] = data_sources_.emplace(connection_id, made);
  return it->second;
}

void StratManager::RunAccountMonitorTick() {
  std::lock_guard tick(tick_mu_);
  auto snapshot = SnapshotStrategies();
  if (snapshot.empty()) return;
  std::map<std::uint64_t, std::vector<RunningPtr>> by_connection;
  std::vector<RunningPtr> polled;
  polled.reserve(snapshot.size());
  for (const auto& r : snapshot) {
    if (r->account.ConnectionID == 0) continue;
    by_connection[r->account.ConnectionID].push_back(r);
    polled.push_back(r);
  }
  // Which triggers hold an open trade: one query for the whole tick. The
  // entries of every connection go to the cache in one write at the end.
  const auto owners = OpenTradeOwners(polled);
  std::vector<std::pair<std::string, std::string>> cached;
  cached.reserve(polled.size());
  for (const auto& [conn, entries] : by_connection) {
    {
      std::lock_guard lock(backoff_mu_);
      if (backoff_[conn].ShouldSkip(clock_.Now())) continue;
    }
    auto src = GetExchangeDataSrc(entries.front()->account.UserID, conn);
    auto positions = src->GetPositions({account::kScopeFutures});
    auto orders = src->GetOrders(true);
    if (!positions.ok()) {
      ManagerLog().Errorf("Failed to fetch positions for connection %d: %v", conn, positions.error());
    }
    if (!orders.ok()) {
      ManagerLog().Errorf("Failed to fetch orders for connection %d: %v", conn, orders.error());
    }
    if (!positions.ok() || !orders.ok()) {
      int failures = 0;
      clk::TimePoint next;
      {
        std::lock_guard lock(backoff_mu_);
        ConnectionBackoff& b = backoff_[conn];
        b.RecordFailure(clock_.Now());
        failures = b.failures;
        next = *b.nextTry;
      }
      ManagerLog().Warnf("Connection %d: %d consecutive failures, next retry at %s", conn, failures,
                         Time::FromSys(next).In(::global::Location::Local()).Format("15:04:05"));
      continue;
    }
    {
      std::lock_guard lock(backoff_mu_);
      ConnectionBackoff& b = backoff_[conn];
      b.failures = 0;
      b.nextTry.reset();
    }
    // Indexes pointing into the two answers, which live until the end of
    // this connection's turn: nothing is copied but the position each
    // strategy keeps.
    std::map<std::string_view, std::vector<const account::Order*>> orders_of;
    if (auto it = orders->Scopes.find(account::kScopeFutures); it != orders->Scopes.end()) {
      for (const auto& o : it->second.Orders) orders_of[o.Symbol].push_back(&o);
    }
    std::map<std::string_view, const account::Position*> position_of;
    if (auto it = positions->Scopes.find(account::kScopeFutures); it != positions->Scopes.end()) {
      for (const auto& p : it->second.Positions) position_of[p.Symbol] = &p;
    }
    for (const auto& r : entries) {
      const std::string& symbol = r->trigger.Market.Symbol;
      const account::Position* position = nullptr;
      if (auto it = position_of.find(symbol); it != position_of.end()) position = it->second;
      const std::vector<const account::Order*>* list = nullptr;
      if (auto it = orders_of.find(symbol); it != orders_of.end()) list = &it->second;
      std::optional<account::Position> held;
      if (position != nullptr) held = *position;
      // The strategy always learns the exchange's position of its market.
      r->strategy->UpdatePosition(held);
      if (owners.contains(r->trigger.ID)) {
        TrackPosition(r, held);
      } else {
        RecordFlatPosition(r->trigger.ID);
        position = nullptr;
        list = nullptr;
      }
      cached.emplace_back(OrdersCacheKey(r->trigger.ID),
                          EmitAccountUpdate(r, position, list, orders->FetchedAt, positions->FetchedAt));
    }
  }
  MergeTradeStateCache(cached);
}

std::set<std::uint64_t> StratManager::OpenTradeOwners(const std::vector<RunningPtr>& entries) const {
  std::set<std::uint64_t> out;
  db::DB h = DB();
  if (!h || entries.empty()) return out;
  // Batches of IDs keep each statement well under the databases' limits on
  // bound parameters.
  constexpr std::size_t kBatch = 500;
  for (std::size_t from = 0; from < entries.size(); from += kBatch) {
    const std::size_t to = std::min(entries.size(), from + kBatch);
    std::string marks;
    db::Args args = {std::string("open")};
    for (std::size_t i = from; i < to; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(entries[i]->trigger.ID);
    }
    auto rows = h.Query(::global::Sprintf("SELECT DISTINCT trigger_id FROM %s WHERE status = ? AND trigger_id IN (%s)",
                                          yqv::global::Trade::TableName(), marks),
                        args);
    if (!rows.ok()) {
      ManagerLog().Errorf("Failed to load open trades for position attribution: %v", rows.error());
      continue;
    }
    for (const auto& row : rows->rows) out.insert(static_cast<std::uint64_t>(row[0].Int()));
  }
  return out;
}

void StratManager::TrackPosition(const RunningPtr& r, const std::optional<account::Position>& p) {
  std::optional<account::Position> previous;
  {
    std::lock_guard lock(last_positions_mu_);
    auto it = last_positions_.find(r->trigger.ID);
    if (it != last_positions_.end()) previous = it->second;
    last_positions_[r->trigger.ID] = p;
  }
  if (!previous) return;
  if (p && p->Side == previous->Side) return;
  SendPositionClosed(r, *previous);
}

void StratManager::RecordFlatPosition(std::uint64_t trigger_id) {
  std::lock_guard lock(last_positions_mu_);
  last_positions_[trigger_id] = std::nullopt;
}

void StratManager::SendPositionClosed(const RunningPtr& r, const account::Position& p) {
  o_.events->Send(r->trigger.UserID, types::kEventPositionClosed,
                  {{"triggerId", r->trigger.ID},
                   {"symbol", r->trigger.Market.Symbol},
                   {"side", p.Side},
                   {"quantity", p.Quantity},
                   {"entryPrice", p.EntryPrice},
                   {"unrealizedPnl", p.UnrealizedPnL}});
}

std::string StratManager::EmitAccountUpdate(const RunningPtr& r, const account::Position* p,
                                            const std::vector<const account::Order*>* orders, const Time& orders_at,
                                            const Time& positions_at) {
  // The push and the cache entry are written as JSON text from the records'
  // own encoding, each order and the position once (a dynamic value per
  // trigger would cost a parse of each).
  std::string stops = "[";
  std::string targets = "[";
  std::string all = "null";
  if (orders && !orders->empty()) {
    all = "[";
    std::string one;
    for (const account::Order* o : *orders) {
      one.clear();
      rec::AppendJSON(one, *o);
      auto add = [&](std::string& list) {
        if (list.size() > 1) list += ',';
        list += one;
      };
      if (o->Type == "stop") add(stops);
      if (o->Type == "take_profit") add(targets);
      add(all);
    }
    all += ']';
  }
  stops += ']';
  targets += ']';
  std::string position = "null";
  if (p != nullptr) {
    position.clear();
    rec::AppendJSON(position, *p);
  }

  std::string update = "{\"triggerId\":" + std::to_string(r->trigger.ID) +
                       ",\"updateType\":\"accountUpdate\",\"update\":{\"position\":" + position +
                       ",\"stopLossOrders\":" + stops + ",\"takeProfitOrders\":" + targets + ",\"orders\":" + all +
                       "}}";
  o_.events->SendJSON(r->trigger.UserID, types::kEventStratUpdate, std::move(update));

  // The entry in the field order of TradeOrdersCacheEntry.
  std::string entry = "{\"fetchedAt\":";
  rec::AppendJSON(entry, orders_at.IsZero() ? NowUTC() : orders_at);
  entry += ",\"orders\":" + all;
  if (p != nullptr) entry += ",\"position\":" + position;
  entry += ",\"positionFetchedAt\":";
  rec::AppendJSON(entry, positions_at.IsZero() ? NowUTC() : positions_at);
  entry += '}';
  return entry;
}

// ---- the orders cache ----

::global::Result<kvcache::Cache*> StratManager::GetCache() {
  std::call_once(cache_once_, [&] {
    std::string path = o_.cache_path;
    if (path.empty()) {
      if (auto err = files::EnsureAppDir(yqv::global::kAppID)) {
        cache_err_ = err;
        return;
      }
      path = files::AppDataDir(yqv::global::kAppID, {kOrdersCacheFile});
    }
    // Every entry is rewritten at the next tick: commits need not wait for
    // the disk.
    auto c = kvcache::Cache::New(path, kOrdersCacheCleanup, clock_, {.no_sync = true});
    if (!c.ok()) {
      cache_err_ = c.error();
      return;
    }
    cache_ = std::move(*c);
  });
  if (cache_err_) return cache_err_;
  return cache_.get();
}

::global::Result<TradeOrdersCacheEntry> StratManager::CachedOrders(std::uint64_t trigger_id) {
  auto c = GetCache();
  if (!c.ok()) return c.error();
  TradeOrdersCacheEntry e;
  if (auto err = (*c)->Get(OrdersCacheKey(trigger_id), e)) return err;
  return e;
}

void StratManager::MergeTradeStateCache(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return;
  auto c = GetCache();
  if (!c.ok()) {
    ManagerLog().Errorf("Failed to init orders cache: %v", c.error());
    return;
  }
  // The entries of the whole tick go in one transaction (one commit to
  // the file instead of one per trigger); each replaces the trigger's
  // earlier one. A failed write leaves the previous entries to expire by
  // themselves.
  if (auto err = (*c)->SetJSONMany(entries, kOrdersCacheTTL)) {
    ManagerLog().Errorf("Failed to store orders cache: %v", err);
  }
}

void StratManager::ClearCachedPosition(std::uint64_t trigger_id) {
  auto c = GetCache();
  if (!c.ok()) return;
  TradeOrdersCacheEntry e;
  if ((*c)->Get(OrdersCacheKey(trigger_id), e)) return;  // missing, expired or unreadable
  e.Position.reset();
  e.PositionFetchedAt = NowUTC();
  if (auto err = (*c)->Set(OrdersCacheKey(trigger_id), kOrdersCacheTTL, e)) {
    ManagerLog().Errorf("Failed to clear cached position for trigger %d: %v", trigger_id, err);
  }
}

StratManager& GetStratManager() { return ::global::SlotOf<StratManager>().Get(); }

::global::Installed<StratManager> InstallStratManager() { return ::global::Install<StratManager>(); }

}  // namespace zelk5::yqv::manager
