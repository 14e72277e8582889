// The SQLite engine: one private in-memory database per statement.

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_set>

#include "codec/percent.hpp"
#include "datasrc/aisql/internal/engines.hpp"
#include "global/format.hpp"

namespace aisql::internal {

std::string ReadOnlyURI(std::string_view path) {
  return "file:" + codec::PercentEncode(path, codec::kPath) + "?mode=ro&immutable=0";
}

namespace {

constexpr int kMaxValueBytes = 64 << 20;

// What the authorizer needs: the shared names, the only tables of "src" a
// statement may read.
struct AuthState {
  const std::unordered_set<std::string>* shared;
};

int Authorize(void* arg, int action, const char* detail1, const char* /*detail2*/, const char* database,
              const char* /*trigger_or_view*/) {
  const auto* st = static_cast<const AuthState*>(arg);
  switch (action) {
    case SQLITE_READ:
      if (database != nullptr && std::strcmp(database, "src") == 0) {
        return detail1 != nullptr && st->shared->contains(detail1) ? SQLITE_OK : SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_FUNCTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// Everything one statement opened, closed in reverse order on every way out.
struct Session {
  sqlite3* db = nullptr;
  context::Registration wake;  // must end before the database closes
  sqlite3_stmt* stmt = nullptr;

  ~Session() {
    wake = context::Registration();
    if (stmt != nullptr) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// The driver's message, wrapping the context's error when the context ended
// the statement (so callers can tell a time-out by identity).
global::Error DriverError(sqlite3* db, const context::Context& c) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  if (c.IsDone()) return global::Error::WithCause(msg, c.Err());
  return global::Error::New(msg);
}

class SQLiteEngine final : public Engine {
 public:
  SQLiteEngine(std::string path, Config config) : path_(std::move(path)), config_(std::move(config)) {
    scoped_.insert(config_.Schema.ScopedTables.begin(), config_.Schema.ScopedTables.end());
    shared_.insert(config_.Schema.SharedTables.begin(), config_.Schema.SharedTables.end());
  }

  global::Result<Result> RunQuery(const context::Context& parent, std::uint64_t user_id,
                                  std::string_view statement) override {
    if (user_id > static_cast<std::uint64_t>(INT64_MAX)) {
      return global::Errorf("aisql: user id %d out of range", user_id);
    }
    // Named variables rather than a structured binding: lambdas below use
    // them, which clang before 16 refuses for bindings.
    context::Context c;
    context::CancelFn cancel;
    std::tie(c, cancel) = context::WithTimeout(parent, config_.Timeout);
    struct Release {
      context::CancelFn& fn;
      ~Release() { fn(); }
    } release{cancel};

    Session s;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (int rc = sqlite3_open_v2(":memory:", &s.db, flags, nullptr); rc != SQLITE_OK) {
      return global::Errorf("aisql: open in-memory: %w", DriverError(s.db, c));
    }
    // No extensions, no writes to the schema tables, and no functions with
    // side effects run from the schema of the attached file.
    sqlite3_db_config(s.db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(s.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(s.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_timeout(s.db, 5000);
    // One value may not grow past kMaxValueBytes (SQLite allows a GB), so
    // that a statement cannot build a huge text or blob in memory.
    sqlite3_limit(s.db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    // The time-out interrupts a running step at once; the progress handler
    // catches a context that ended between steps.
    s.wake = c.OnCancel([db = s.db] { sqlite3_interrupt(db); });
    sqlite3_progress_handler(
        s.db, 1000, [](void* p) -> int { return static_cast<const context::Context*>(p)->IsDone() ? 1 : 0; }, &c);

    auto exec = [&](const std::string& sql, auto&& bind) -> global::Error {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(s.db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        return DriverError(s.db, c);
      }
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, &sqlite3_finalize);
      bind(st);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return DriverError(s.db, c);
      return {};
    };
    auto no_args = [](sqlite3_stmt*) {};

    // The path is bound, never spliced into the statement.
    std::string uri = ReadOnlyURI(path_);
    if (auto err = exec("ATTACH DATABASE ? AS src", [&](sqlite3_stmt* st) {
          sqlite3_bind_text(st, 1, uri.c_str(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
        })) {
      return global::Errorf("aisql: attach source: %w", err);
    }
    for (const auto& name : config_.Schema.ScopedTables) {
      std::string q = QuoteIdent(name);
      if (auto err = exec("CREATE TABLE main." + q + " AS SELECT * FROM src." + q + " WHERE user_id = ?",
                          [&](sqlite3_stmt* st) { sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(user_id)); })) {
        return global::Errorf("aisql: copy %s: %w", name, err);
      }
    }
    for (const auto& name : config_.Schema.SharedTables) {
      std::string q = QuoteIdent(name);
      // A view over a missing table is only refused when read; reading it
      // once here names the table instead of failing the statement later.
      global::Error err = exec("CREATE TEMP VIEW " + q + " AS SELECT * FROM src." + q, no_args);
      if (!err) err = exec("SELECT * FROM temp." + q + " LIMIT 0", no_args);
      if (err) return global::Errorf("aisql: shared view %s: %w", name, err);
    }

    AuthState auth{&shared_};
    sqlite3_set_authorizer(s.db, &Authorize, &auth);

    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s.db, statement.data(), static_cast<int>(statement.size()), &s.stmt, &tail) !=
        SQLITE_OK) {
      return global::Errorf("aisql: query: %w", DriverError(s.db, c));
    }
    if (s.stmt == nullptr) return global::Errorf("aisql: query: %w", global::Error::New("empty statement"));
    // A second statement is refused rather than silently left out.
    if (tail != nullptr && tail < statement.data() + statement.size()) {
      sqlite3_stmt* next = nullptr;
      int rc = sqlite3_prepare_v2(s.db, tail, static_cast<int>(statement.data() + statement.size() - tail), &next,
                                  nullptr);
      if (next != nullptr) sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) {
        return global::Errorf("aisql: query: %w", global::Error::New("more than one statement"));
      }
    }
    if (sqlite3_stmt_readonly(s.stmt) == 0) {
      return global::Errorf("aisql: query: %w", global::Error::New("not authorized"));
    }

    Result out;
    int ncol = sqlite3_column_count(s.stmt);
    out.Columns.reserve(ncol);
    for (int i = 0; i < ncol; ++i) {
      const char* name = sqlite3_column_name(s.stmt, i);
      if (name == nullptr) return global::Errorf("aisql: read columns: %w", DriverError(s.db, c));
      out.Columns.emplace_back(name);
    }
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(s.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return global::Errorf(first ? "aisql: query: %w" : "aisql: rows: %w", DriverError(s.db, c));
      }
      if (static_cast<int>(out.Rows.size()) >= config_.RowLimit) {
        out.Truncated = true;
        break;
      }
      auto& row = out.Rows.emplace_back();
      row.reserve(ncol);
      for (int i = 0; i < ncol; ++i) {
        switch (sqlite3_column_type(s.stmt, i)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s.stmt, i))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s.stmt, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default: {  // text, and blobs given as text
            const void* p = sqlite3_column_blob(s.stmt, i);
            int n = sqlite3_column_bytes(s.stmt, i);
            row.emplace_back(std::string(p != nullptr ? static_cast<const char*>(p) : "", static_cast<std::size_t>(n)));
          }
        }
      }
    }
    return out;
  }

  global::Error Close() override { return {}; }

 private:
  const std::string path_;
  const Config config_;
  std::unordered_set<std::string> scoped_;
  std::unordered_set<std::string> shared_;
};

}  // namespace

global::Result<std::unique_ptr<Engine>> NewSQLite(std::string_view path, Config config) {
  if (auto err = CheckSchema(config.Schema)) return err;
  return std::unique_ptr<Engine>(std::make_unique<SQLiteEngine>(std::string(path), std::move(config)));
}

}  // namespace aisql::internal
