#pragma once
// The default session store: every session value as one row of table
// `sessions` in a SQLite file of its own, so sessions survive a restart.
//
//   auto conn = sqlitesession::OpenFile("session.db");   // WAL, busy timeout 5s
//   auto store = sqlitesession::New(*conn);
//   session::EnableSessionsFromSettings(app, *store, {});
//
// Table: sessions (sid TEXT, key TEXT, value BLOB, expires INTEGER,
// PRIMARY KEY (sid, key)). Each session has one info row (key
// "__session_info__", empty value) whose `expires` is the session's expiry;
// values are stored as JSON; times are Unix seconds.

#include <memory>
#include <shared_mutex>
#include <string>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "session/store.hpp"

namespace sqlitesession {

/// The connection options appended to the file path.
inline constexpr std::string_view kConnectionOptions = "?_journal_mode=WAL&_busy_timeout=5000&_synchronous=NORMAL";

/// The key of a session's own row.
inline constexpr std::string_view kInfoKey = "__session_info__";

/// Thread-safe: writers hold `mu_` exclusively for the whole operation,
/// readers shared, so a reader never sees half of a change made here.
class Database final : public session::Store {
 public:
  /// Use New.
  Database(db::DB service, const clk::Clock& clock);

  void SetLogger(session::StoreLog log) override;
  clk::TimePoint Acquire(std::string_view sid, clk::Duration lifetime) override;
  std::optional<clk::TimePoint> Expiry(std::string_view sid) override;
  /// One query for the info row and every value of the session.
  global::Result<std::optional<session::Snapshot>> Load(std::string_view sid) override;
  global::Error OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) override;
  global::Error Set(std::string_view sid, std::string_view key, const json::Value& value, clk::Duration ttl,
                    bool immutable) override;
  global::Error Decode(std::string_view sid, std::string_view key, json::Value& out) override;
  global::Error Visit(std::string_view sid,
                      const std::function<void(std::string_view, const json::Value&)>& fn) override;
  std::int64_t Len(std::string_view sid) override;
  bool Delete(std::string_view sid, std::string_view key) override;
  global::Error Clear(std::string_view sid) override;
  global::Error Release(std::string_view sid) override;
  global::Result<std::int64_t> ReleaseExpired(clk::TimePoint now) override;
  global::Error Close() override;

  /// The open session file.
  const db::DB& Service() const { return service_; }

 private:
  friend global::Result<std::shared_ptr<Database>> New(db::DB service, const clk::Clock& clock);
  void Log(const global::Error& err) const;
  std::int64_t Unix(clk::TimePoint t) const;

  db::DB service_;
  const clk::Clock& clock_;
  std::string table_ = "sessions";
  mutable std::shared_mutex log_mu_;
  session::StoreLog logger_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

/// Opens the SQLite file at `path` with kConnectionOptions.
global::Result<db::DB> OpenFile(const std::string& path);

/// A store over `service`, creating table `sessions` when missing; the
/// table's error is returned and no store is made. The clock must outlive
/// the store.
global::Result<std::shared_ptr<Database>> New(db::DB service, const clk::Clock& clock = clk::Default());

}  // namespace sqlitesession
