#include "backendlogging/backendlogging.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "backendlogging/internal/log.hpp"
#include "backendlogging/settings.hpp"
#include "backendlogging/stream.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace backendlogging {

namespace {

void SendToUser(std::uint64_t user_id, const TerminalLogRecord& r) {
  json::Value data = json::Value::object();
  data["id"] = r.ID;
  data["appId"] = r.AppID;
  data["timestamp"] = r.Timestamp.String();
  data["level"] = r.Level;
  data["message"] = r.Message;
  // A failed send only means the user's browser went away.
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = std::string(kLogAddedEvent), .Data = std::move(data)}.Send();
}

// Settings changes reach a state only while it is the one they were
// subscribed for (the bus keeps subscribers for its whole life).
struct Generation {
  std::atomic<bool> live{true};
};

}  // namespace

struct State {
  State() : stream(SendToUser) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { TakeDown(); }

  const clk::Clock& Clock() const {
    const clk::Clock* c = clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : clk::Default();
  }

  // Removes the sink, stores what is buffered, stops the sweep, forgets the
  // subscriptions and closes the log database; the terminal output is
  // switched back on.
  void TakeDown() {
    std::shared_ptr<HybridFormatter> f;
    std::shared_ptr<BufferedDBWriter> w;
    std::unique_ptr<concurrency::Executor> ex;
    std::shared_ptr<Generation> gen;
    int sink = 0;
    {
      std::lock_guard lk(mu);
      f = std::move(formatter);
      sink = std::exchange(sink_id, 0);
      ex = std::move(executor);
      gen = std::move(generation);
    }
    if (gen) gen->live = false;
    if (sink != 0) logging::RemoveSink(sink);
    if (f) {
      w = f->TakeWriter();
      logging::SetTerminalOutput(true);
    }
    if (w) w->Close();
    if (ex) ex->Stop();
    stream.DropDisconnected([] { return std::vector<std::uint64_t>{}; });
    db::DB h;
    {
      std::lock_guard lk(db_mu);
      h = std::exchange(log_db, db::DB{});
    }
    if (h) (void)h.Close();
  }

  Subscriptions stream;
  std::atomic<const clk::Clock*> clock{nullptr};
  std::atomic<std::size_t> max_buffered{kDefaultMaxBuffered};

  mutable std::mutex db_mu;  // guards log_db
  db::DB log_db;

  // Serialises reconfiguration (settings changes, Init, take-down).
  std::mutex config_mu;

  mutable std::mutex mu;  // guards the members below
  std::shared_ptr<HybridFormatter> formatter;
  int sink_id = 0;
  std::unique_ptr<concurrency::Executor> executor;  // flushes and the sweep
  std::shared_ptr<Generation> generation;
  logging::Logger logger = [] {
    logging::Logger l;
    logging::AttachAppID(l, std::string(kOwnAppID));
    return l;
  }();
};

namespace {

State& St() { return global::SlotOf<State>().Get(); }

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

HybridFormatter::Switches ReadSwitches() {
  return {.terminal = Core().Get(0, keys::kTerminalEnabled), .database = Core().Get(0, keys::kDatabaseEnabled)};
}

std::size_t ReadBatchSize() {
  const std::int64_t n = Core().Get(0, keys::kBatchSize);
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

clk::Duration ReadFlushInterval() {
  std::int64_t s = Core().Get(0, keys::kFlushInterval);
  if (s < 1) s = keys::kFlushInterval.fallback;
  return std::chrono::seconds(s);
}

concurrency::Executor& Executor(State& st) {
  std::lock_guard lk(st.mu);
  if (!st.executor) st.executor = std::make_unique<concurrency::Executor>(st.Clock());
  return *st.executor;
}

global::Error StoreInto(State& st, std::vector<TerminalLogRecord>& records) {
  if (records.empty()) return {};
  db::DB h;
  {
    std::lock_guard lk(st.db_mu);
    h = st.log_db;
  }
  if (!h) return global::Error::New("log database not initialized");
  const global::Time now = global::Time::FromSys(st.Clock().Now()).UTC();
  for (auto& r : records) {
    r.ID = 0;
    r.CreatedAt = now;
  }
  return h.InsertMany(records);
}

// The writer works on the state that made it: its last flush runs while that
// state ends, when the slot no longer holds it.
std::shared_ptr<BufferedDBWriter> NewBufferedDBWriter(State& st) {
  return std::make_shared<BufferedDBWriter>(
      [&st](std::vector<TerminalLogRecord>& batch) { return StoreInto(st, batch); },
      [&st](const TerminalLogRecord& r) { st.stream.Broadcast(r); },
      WriterOptions{.batch_size = ReadBatchSize(),
                    .flush_interval = ReadFlushInterval(),
                    .max_buffered = st.max_buffered.load()},
      Executor(st));
}

// Brings the formatter in line with the settings: the two switches, a writer
// while database logging is on (opening the database when needed), the
// writer's batch size and interval.
void Reconfigure(State& st, HybridFormatter& f) {
  const HybridFormatter::Switches s = ReadSwitches();
  f.SetFlags(s);
  std::shared_ptr<BufferedDBWriter> w = f.Writer();
  if (!s.database && w) {
    // Stores what it holds; the database stays open for the routes.
    f.TakeWriter()->Close();
    return;
  }
  if (s.database && !w) {
    if (auto err = InitLogDatabase(); err) {
      Log().Errorf("Failed to open the log database: %v", err);
      return;
    }
    f.SetDatabaseWriter(NewBufferedDBWriter(st));
    return;
  }
  if (w) w->UpdateConfig(ReadBatchSize(), ReadFlushInterval());
}

}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

global::Error Init(const InitOptions& options) {
  State& st = St();
  auto gen = std::make_shared<Generation>();
  {
    std::lock_guard cfg(st.config_mu);
    st.TakeDown();
    st.clock.store(options.clock, std::memory_order_release);
    st.max_buffered = options.max_buffered;
    std::lock_guard lk(st.mu);
    st.generation = gen;
  }
  auto& bus = events::Default();
  bus.Subscribe<events::SettingChanged>([gen](const events::SettingChanged& e) {
    if (!gen->live || !e.Key.starts_with(keys::kChangePrefix)) return;
    if (auto err = UpdateLoggingConfig(); err) Log().Errorf("Failed to update logging configuration: %v", err);
  });
  // Whatever is buffered is stored before the process ends.
  bus.Subscribe<events::Shutdown>([gen](const events::Shutdown&) {
    if (gen->live) FlushNow();
  });
  // The cleanup task joins the scheduler once its stored tasks are loaded.
  bus.Subscribe<events::MainSchedulerReady>([gen](const events::MainSchedulerReady&) {
    if (!gen->live) return;
    if (auto err = RegisterLogCleanupTask(); err) Log().Errorf("Failed to register log cleanup task: %v", err);
  });
  Executor(st).Every(kStreamSweepInterval, [gen] {
    if (gen->live) CleanupDisconnectedSubscriptions();
  });
  return InitGlobalDBLogger();
}

global::Error InitGlobalDBLogger() {
  State& st = St();
  std::lock_guard cfg(st.config_mu);
  auto f = std::make_shared<HybridFormatter>();
  const HybridFormatter::Switches s = ReadSwitches();
  if (s.database) {
    if (auto err = InitLogDatabase(); err) return global::Errorf("failed to initialize log database: %w", err);
    f->SetDatabaseWriter(NewBufferedDBWriter(st));
  }
  f->SetFlags(s);
  int old_sink = 0;
  std::shared_ptr<HybridFormatter> old;
  {
    std::lock_guard lk(st.mu);
    old = std::exchange(st.formatter, f);
    old_sink = std::exchange(st.sink_id, 0);
  }
  if (old_sink != 0) logging::RemoveSink(old_sink);
  if (old) {
    if (auto w = old->TakeWriter()) w->Close();
  }
  const int id = logging::AddSink([weak = std::weak_ptr<HybridFormatter>(f)](const logging::Line& line) {
    if (auto hf = weak.lock()) hf->Format(line);
  });
  std::lock_guard lk(st.mu);
  st.sink_id = id;
  return {};
}

global::Error UpdateLoggingConfig() {
  State& st = St();
  std::lock_guard cfg(st.config_mu);
  std::shared_ptr<HybridFormatter> f;
  {
    std::lock_guard lk(st.mu);
    f = st.formatter;
  }
  if (!f) return global::Error::New("hybrid formatter not initialized");
  Reconfigure(st, *f);
  return {};
}

global::Error InitLogDatabase() {
  State& st = St();
  std::lock_guard lk(st.db_mu);
  if (st.log_db) return {};
  if (auto err = files::EnsureAppDir(kDataDir); err) {
    return global::Errorf("failed to ensure app dir for backend logging: %w", err);
  }
  const std::string path = files::AppDataDir(kDataDir, {kFileName});
  // Always SQLite, whatever the main database is: WAL and the busy timeout
  // come with the dialect.
  auto h = db::LoadDB(db::GetDialect("sqlite", path));
  if (!h.ok()) return global::Errorf("failed to initialize log database: %w", h.error());
  db::EnsureTable<TerminalLogRecord>(&*h);
  st.log_db = *h;
  return {};
}

db::DB LogDB() {
  State& st = St();
  std::lock_guard lk(st.db_mu);
  return st.log_db;
}

namespace {

global::Result<db::DB> OpenDB() {
  db::DB h = LogDB();
  if (!h) return global::Error::New("log database not initialized");
  return h;
}

}  // namespace

global::Error StoreLogRecords(std::vector<TerminalLogRecord>& records) { return StoreInto(St(), records); }

global::Error CleanupOldLogs(std::int64_t max_age_days, std::int64_t max_records) {
  auto h = OpenDB();
  if (!h.ok()) return h.error();
  if (max_age_days > 0) {
    const global::Time cutoff =
        global::Time::FromSys(St().Clock().Now()).UTC().Add(-std::chrono::hours(24) * max_age_days);
    auto n = h->Exec("DELETE FROM terminal_logs WHERE created_at < ?", {cutoff});
    if (!n.ok()) return global::Errorf("failed to delete old logs by age: %w", n.error());
  }
  if (max_records > 0) {
    auto count = h->Count<TerminalLogRecord>();
    if (!count.ok()) return global::Errorf("failed to delete excess logs: %w", count.error());
    if (*count > max_records) {
      // Everything up to the (count - max)th lowest ID goes.
      auto n = h->Exec(
          "DELETE FROM terminal_logs WHERE id <= (SELECT id FROM terminal_logs ORDER BY id ASC LIMIT 1 OFFSET ?)",
          {*count - max_records - 1});
      if (!n.ok()) return global::Errorf("failed to delete excess logs: %w", n.error());
    }
  }
  return {};
}

global::Result<json::Value> GetLogStats() {
  auto h = OpenDB();
  if (!h.ok()) return h.error();
  auto count = h->Count<TerminalLogRecord>();
  if (!count.ok()) return count.error();
  json::Value out = json::Value::object();
  out["totalRecords"] = *count;
  global::Time oldest, newest;
  auto ends = h->Query(
      "SELECT (SELECT created_at FROM terminal_logs ORDER BY id ASC LIMIT 1), "
      "(SELECT created_at FROM terminal_logs ORDER BY id DESC LIMIT 1)");
  if (ends.ok() && ends->size() == 1) {
    if (auto t = global::ParseRFC3339(ends->rows[0][0].Text()); t.ok()) oldest = *t;
    if (auto t = global::ParseRFC3339(ends->rows[0][1].Text()); t.ok()) newest = *t;
  }
  out["oldestRecord"] = oldest.UTC().String();
  out["newestRecord"] = newest.UTC().String();
  json::Value levels = json::Value::object();
  if (auto rows = h->Query("SELECT level, COUNT(*) FROM terminal_logs GROUP BY level"); rows.ok()) {
    for (const auto& row : rows->rows) levels[row[0].Text()] = row[1].Int();
  }
  out["levelCounts"] = std::move(levels);
  return out;
}

global::Result<std::vector<std::string>> GetDistinctAppIDs() {
  auto h = OpenDB();
  if (!h.ok()) return h.error();
  auto rows = h->Query("SELECT DISTINCT app_id FROM terminal_logs WHERE app_id <> '' ORDER BY app_id");
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) out.push_back(row[0].Text());
  return out;
}

bool IsLoggingEnabled() {
  const auto s = ReadSwitches();
  return s.terminal || s.database;
}

global::Error CleanupOldLogRecords() {
  if (!IsLoggingEnabled()) return {};
  const std::int64_t max_age = Core().Get(0, keys::kMaxAge);
  const std::int64_t max_records = Core().Get(0, keys::kMaxRecords);
  if (auto err = CleanupOldLogs(max_age, max_records); err) {
    Logger().Errorf("Failed to clean up old log records: %v", err);
    return err;
  }
  auto stats = GetLogStats();
  if (!stats.ok()) {
    Logger().Warnf("Failed to get log stats after cleanup: %v", stats.error());
    return {};
  }
  Logger().Infof("Log cleanup completed: %v records remaining", (*stats)["totalRecords"].get<std::int64_t>());
  return {};
}

global::Error RegisterLogCleanupTask() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) return {};
  // Callbacks live in memory: registered at every start; a second
  // registration in one process keeps the first.
  (void)s->RegisterCallback(std::string(kCleanupTaskID),
                            [](const context::Context&, const std::string&, const scheduler::TaskData&) {
                              return CleanupOldLogRecords();
                            });
  auto exists = s->HasTask(std::string(kCleanupTaskID));
  if (!exists.ok()) return exists.error();
  if (*exists) return {};
  if (auto err = scheduler::CreateTaskRetrying([&] {
        return s->CreateRepeatingTask(std::string(kCleanupTaskID), "Clean up old log records", kCleanupPattern,
                                      {scheduler::WithLocking(true)});
      })) {
    return err;
  }
  Logger().Infof("Database log cleanup task registered");
  return {};
}

std::shared_ptr<HybridFormatter> Formatter() {
  State& st = St();
  std::lock_guard lk(st.mu);
  return st.formatter;
}

const logging::Logger& Logger() { return St().logger; }

void FlushNow() {
  if (auto f = Formatter()) {
    if (auto w = f->Writer()) w->Flush();
  }
}

Subscriptions& Stream() { return St().stream; }

void BroadcastLogRecord(const TerminalLogRecord& record) { St().stream.Broadcast(record); }

void CleanupDisconnectedSubscriptions() {
  St().stream.DropDisconnected([] { return ws::Connections().ListIDs(); });
}

}  // namespace backendlogging
