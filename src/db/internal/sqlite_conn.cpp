#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "db/storage_full.hpp"
#include "db/internal/conn.hpp"
#include "global/format.hpp"
#include "global/text_hash.hpp"

namespace db::internal {

global::Error Interrupted() { return global::Error::Wrap(global::errs::kCanceled, "statement interrupted"); }

global::Result<SQLiteConfig> ParseSQLiteDSN(std::string_view dsn) {
  SQLiteConfig cfg;
  auto q = dsn.find('?');
  cfg.path = std::string(dsn.substr(0, q));
  if (cfg.path.empty()) return global::Errorf("sqlite: empty database path");
  if (q == std::string_view::npos) return cfg;
  std::string_view rest = dsn.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (key == "_journal_mode") {
      cfg.journal_mode = std::string(val);
    } else if (key == "_busy_timeout") {
      int ms = 0;
      auto r = std::from_chars(val.data(), val.data() + val.size(), ms);
      if (r.ec != std::errc() || r.ptr != val.data() + val.size() || ms < 0) {
        return global::Errorf("sqlite: invalid _busy_timeout %q", std::string(val));
      }
      cfg.busy_timeout_ms = ms;
    } else if (key == "_synchronous") {
      cfg.synchronous = std::string(val);
    } else if (key == "_txlock") {
      if (val != "immediate" && val != "deferred") return global::Errorf("sqlite: invalid _txlock %q", std::string(val));
      cfg.txlock_immediate = val == "immediate";
    } else {
      return global::Errorf("sqlite: unknown connection parameter %q", std::string(key));
    }
  }
  // Pragma values are spliced into statement text: allow only words.
  for (const std::string* v : {&cfg.journal_mode, &cfg.synchronous}) {
    for (char c : *v) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return global::Errorf("sqlite: invalid pragma value %q", *v);
    }
  }
  return cfg;
}

namespace {

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db, int busy_timeout_ms) : db_(db), busy_timeout_(busy_timeout_ms) {
    if (busy_timeout_ms > 0) sqlite3_busy_handler(db_, &SQLiteConn::OnBusy, this);
  }
  ~SQLiteConn() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  global::Result<std::int64_t> Run(std::string_view sql, const Args& args, const AbortFn& abort,
                                   RowSink* sink) override {
    if (abort && abort()) return Interrupted();
    // A statement waits for other connections' locks in OnBusy, which also
    // asks the statement's abort function, if it has one, between sleeps.
    struct Current {
      SQLiteConn* c;
      ~Current() {
        c->abort_ = nullptr;
        c->busy_aborted_ = false;
      }
    } current{this};
    busy_aborted_ = false;
    if (abort) abort_ = &abort;
    sqlite3_stmt* stmt = nullptr;
    if (auto err = Prepare(sql, stmt)) return err;
    struct Reset {
      sqlite3_stmt* s;
      sqlite3* db;
      bool progress;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (progress) sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
    } reset{stmt, db_, static_cast<bool>(abort)};
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(stmt)) {
      return global::Errorf("sql: expected %d arguments, got %d", sqlite3_bind_parameter_count(stmt),
                            static_cast<int>(args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto err = Bind(stmt, static_cast<int>(i + 1), args[i])) return err;
    }
    if (abort) {
      sqlite3_progress_handler(
          db_, 1000, [](void* p) -> int { return (*static_cast<const AbortFn*>(p))() ? 1 : 0; },
          const_cast<AbortFn*>(&abort));
    }
    // Counted as a difference so that a query does not report the changes
    // of the statement before it.
    sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
    const int ncols = sqlite3_column_count(stmt);
    if (sink != nullptr && ncols > 0) {
      // Reused from call to call: a row costs no allocation here.
      cells_.resize(ncols);
      if (sink->WantsNames()) {
        names_.resize(ncols);
        for (int c = 0; c < ncols; ++c) names_[c] = sqlite3_column_name(stmt, c);
        sink->Begin(names_);
      }
    }
    // A sink that fails stops receiving rows, but the statement still runs
    // to its end so that its own failure, if any, is the one reported.
    global::Error refused;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        if (sink == nullptr || ncols == 0 || refused) continue;
        for (int c = 0; c < ncols; ++c) cells_[c] = Column(stmt, c);
        refused = sink->Row(cells_);
        if (refused.Is(kEnoughRows)) break;
        continue;
      }
      return Failure(rc);
    }
    if (refused && !refused.Is(kEnoughRows)) return refused;
    return static_cast<std::int64_t>(sqlite3_total_changes64(db_) - changes_before);
  }

  bool Healthy() const override { return true; }

  std::optional<std::uint64_t> DataVersion() override {
    sqlite3_stmt* stmt = nullptr;
    if (Prepare("PRAGMA data_version", stmt)) return std::nullopt;
    std::optional<std::uint64_t> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    return out;
  }

  void CheckpointInBackground(std::shared_ptr<WalCheckpointer> checkpointer) override {
    if (!checkpointer || !InWalMode()) return;
    checkpointer_ = std::move(checkpointer);
    // Replaces SQLite's own hook, which checkpoints inside the commit.
    sqlite3_wal_hook(db_, &SQLiteConn::OnWalCommit, this);
  }

  const volatile unsigned char* WalIndex() override {
    // A read transaction (the data version's) maps the index first.
    if (!InWalMode() || !DataVersion()) return nullptr;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
      return nullptr;
    }
    void volatile* region = nullptr;
    constexpr int kWalIndexPage = 32768;  // the index's page size, fixed by its format
    if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &region) != SQLITE_OK || region == nullptr) return nullptr;
    return static_cast<const volatile unsigned char*>(region);
  }

 private:
  bool InWalMode() {
    sqlite3_stmt* stmt = nullptr;
    if (Prepare("PRAGMA journal_mode", stmt)) return false;
    bool wal = false;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      wal = mode != nullptr && std::string_view(mode) == "wal";
    }
    sqlite3_reset(stmt);
    return wal;
  }

  // After each commit in WAL mode, with the pages the log now holds.
  static int OnWalCommit(void* self_ptr, sqlite3* db, const char* name, int pages) {
    auto* self = static_cast<SQLiteConn*>(self_ptr);
    const bool woken = pages >= WalCheckpointer::kWakePages && self->checkpointer_->Wake();
    if (pages >= WalCheckpointer::kInlinePages || (pages >= WalCheckpointer::kWakePages && !woken)) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  // Waits for a lock held by another connection, up to the busy timeout,
  // looking again after 50 us and then twice as long each time up to 2 ms
  // (SQLite's own handler sleeps 1 to 100 ms, so a writer behind a commit of
  // a millisecond lost up to 25 ms); the running statement's abort function,
  // if it has one, is asked before each sleep.
  static int OnBusy(void* self_ptr, int count) {
    auto* self = static_cast<SQLiteConn*>(self_ptr);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) self->busy_since_ = now;
    if (self->abort_ != nullptr && (*self->abort_)()) {
      self->busy_aborted_ = true;
      return 0;
    }
    auto left = self->busy_timeout_ - std::chrono::duration_cast<std::chrono::microseconds>(now - self->busy_since_);
    if (left <= std::chrono::microseconds::zero()) return 0;
    const std::chrono::microseconds delay = std::min(kBusyFirstWait * (1 << std::min(count, 6)), kBusyLongestWait);
    std::this_thread::sleep_for(std::min(delay, left));
    return 1;
  }

  global::Error Prepare(std::string_view sql, sqlite3_stmt*& stmt) {
    // A hit looks the text up as it stands; only a miss copies it. The same
    // statement again (a loop of point reads) is not even hashed.
    if (last_ != nullptr && last_->first == sql) {
      stmt = last_->second;
      return {};
    }
    if (auto it = cache_.find(sql); it != cache_.end()) {
      last_ = &*it;
      stmt = it->second;
      return {};
    }
    std::string key(sql);
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return Failure(rc);
    if (stmt == nullptr) return global::Errorf("sql: empty statement");
    for (const char* p = tail; p != nullptr && *p != '\0'; ++p) {
      if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
        sqlite3_finalize(stmt);
        return global::Errorf("sql: only one statement per call");
      }
    }
    if (cache_.size() >= kCacheSize) {
      for (auto& [s, st] : cache_) sqlite3_finalize(st);
      cache_.clear();
    }
    last_ = &*cache_.emplace(std::move(key), stmt).first;
    return {};
  }

  global::Error Bind(sqlite3_stmt* stmt, int i, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Value::Type::kNull: rc = sqlite3_bind_null(stmt, i); break;
      case Value::Type::kBool:
      case Value::Type::kInt:
        if (v.OutOfRange()) return global::Errorf("sql: argument %d: unsigned value out of the integer range", i);
        rc = sqlite3_bind_int64(stmt, i, v.Int());
        break;
      case Value::Type::kFloat: rc = sqlite3_bind_double(stmt, i, v.Float()); break;
      // The arguments outlive the statement's use of them (Run clears the
      // bindings before it returns), so SQLite need not copy the bytes.
      case Value::Type::kText:
        rc = sqlite3_bind_text64(stmt, i, v.Text().data(), v.Text().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Value::Type::kBlob:
        rc = sqlite3_bind_blob64(stmt, i, v.Text().data(), v.Text().size(), SQLITE_STATIC);
        break;
      case Value::Type::kList: return global::Errorf("sql: argument %d: unexpanded list", i);
    }
    return rc == SQLITE_OK ? global::Error{} : Failure(rc);
  }

  // The bytes of texts and blobs stay in the statement until its next step.
  // The cell is read through its sqlite3_value: one column look-up instead
  // of one per accessor. Such a value is not protected by the connection's
  // mutex, which is fine for a connection used by one thread at a time.
  static Cell Column(sqlite3_stmt* stmt, int c) {
    Cell out;
    sqlite3_value* v = sqlite3_column_value(stmt, c);
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        out.type = Value::Type::kInt;
        out.i = sqlite3_value_int64(v);
        break;
      case SQLITE_FLOAT:
        out.type = Value::Type::kFloat;
        out.f = sqlite3_value_double(v);
        break;
      case SQLITE_TEXT: {
        out.type = Value::Type::kText;
        // The pointer first: sqlite3_value_bytes then gives the length of
        // that text.
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        if (p != nullptr) out.s = std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
      }
      case SQLITE_BLOB: {
        out.type = Value::Type::kBlob;
        auto* p = static_cast<const char*>(sqlite3_value_blob(v));
        if (p != nullptr) out.s = std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        break;
      }
      default: break;
    }
    return out;
  }

  global::Error Failure(int rc) const {
    if (rc == SQLITE_INTERRUPT) return Interrupted();
    if (busy_aborted_ && (rc & 0xff) == SQLITE_BUSY) return Interrupted();
    std::string msg = sqlite3_errmsg(db_);
    int ext = sqlite3_extended_errcode(db_);
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return global::Error::WithCause(msg, kUniqueViolation);
    }
    if ((rc & 0xff) == SQLITE_FULL || (ext & 0xff) == SQLITE_FULL) return global::Error::WithCause(msg, kStorageFull);
    return global::Error::New(msg);
  }

  static constexpr std::size_t kCacheSize = 128;
  static constexpr std::chrono::microseconds kBusyFirstWait{50};
  static constexpr std::chrono::microseconds kBusyLongestWait{2000};
  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  const AbortFn* abort_ = nullptr;  // of the running statement, while OnBusy is installed
  bool busy_aborted_ = false;       // the busy handler gave up for abort_
  std::chrono::steady_clock::time_point busy_since_{};
  std::shared_ptr<WalCheckpointer> checkpointer_;  // set in WAL mode only
  using Cache = std::unordered_map<std::string, sqlite3_stmt*, global::TextHash, global::TextEqual>;
  Cache cache_;
  Cache::value_type* last_ = nullptr;  // the entry used last; entries stay put until the cache is cleared
  std::vector<const char*> names_;  // of the running statement's columns
  std::vector<Cell> cells_;         // the current row
};

}  // namespace

global::Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteConfig& cfg) {
  // SQLite's memory statistics put one process-wide mutex around every
  // allocation it makes; nothing reads them, so they are off. This only
  // takes effect before SQLite's first use in the process.
  static const bool kMemStatsOff = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)kMemStatsOff;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(cfg.path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return global::Errorf("unable to open database file %s: %s", cfg.path, msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  auto conn = std::make_unique<SQLiteConn>(raw, cfg.busy_timeout_ms);
  auto pragma = [&](const std::string& sql) -> global::Error {
    auto r = conn->Run(sql, {}, nullptr, nullptr);
    return r.ok() ? global::Error{} : r.error();
  };
  if (!cfg.journal_mode.empty()) {
    if (auto err = pragma("PRAGMA journal_mode=" + cfg.journal_mode)) return err;
  }
  if (!cfg.synchronous.empty()) {
    if (auto err = pragma("PRAGMA synchronous=" + cfg.synchronous)) return err;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

bool WalCheckpointer::Wake() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  pending_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), "db checkpoint");
  }
  cv_.notify_one();
  return true;
}

void WalCheckpointer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(thread_);
    cv_.notify_one();
  }
  if (t.joinable()) t.join();
}

void WalCheckpointer::Run() {
  // A connection of its own, without the hook: its checkpoints commit
  // nothing. Without one, the committing connections checkpoint
  // themselves (Wake's callers see the log grow past the inline mark).
  SQLiteConfig cfg = cfg_;
  cfg.journal_mode.clear();  // the file's mode stays as its stores set it
  auto conn = OpenSQLite(cfg);
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return pending_ || stopped_; });
    if (stopped_) break;
    pending_ = false;
    if (!conn.ok()) continue;
    lock.unlock();
    // PASSIVE never waits for readers or writers; what it cannot copy now
    // the next wake copies.
    if ((*conn)->Run("PRAGMA wal_checkpoint(PASSIVE)", {}, nullptr, nullptr).ok()) completed_.fetch_add(1);
    lock.lock();
  }
  lock.unlock();
  if (conn.ok()) conn->reset();
}

}  // namespace db::internal
