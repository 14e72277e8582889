#pragma once
// The contract between the session manager and the place that keeps session
// values (the SQLite file, the log-structured store, test doubles).
//
// A session is a set of (key, JSON value) pairs under one session
// identifier, plus the session's own expiry. The manager keeps no copy of
// the values; a CachedStore (cached_store.hpp) in front of the store keeps
// the sessions that requests read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"

namespace session {

/// Where a store writes its failed statements: error level, the bare error
/// text. A quiet log discards everything. Cheap to copy; thread-safe.
class StoreLog {
 public:
  StoreLog() = default;
  StoreLog(logging::Logger logger, bool quiet) : logger_(std::move(logger)), quiet_(quiet) {}
  void Error(const global::Error& err) const {
    if (!quiet_ && err) logger_.Print(logging::Level::kError, err.Text());
  }
  bool Quiet() const { return quiet_; }

 private:
  logging::Logger logger_;
  bool quiet_ = false;
};

/// The failure of `Decode` when the session holds no such key. Not logged.
extern const global::Error kNoRows;  // "sql: no rows in result set"
/// What a closed store answers (wrapped with the store's own prefix); the
/// manager stops its periodic purge on it.
extern const global::Error kStoreClosed;  // "session store is closed"

/// A session as the store holds it: its own expiry and every value.
struct Snapshot {
  clk::TimePoint expires;
  std::vector<std::pair<std::string, json::Value>> values;
};

/// Session storage. Implementations are safe for concurrent use by all
/// request tasks. Times are read from the clock the store was made with.
class Store {
 public:
  virtual ~Store() = default;

  /// Replaces the log for failed operations.
  virtual void SetLogger(StoreLog log) = 0;

  /// Registers the session `sid`. When the store knows it, returns its stored
  /// expiry unchanged (also when it lies in the past); otherwise records it
  /// with expiry now + `lifetime` and returns the zero time point.
  virtual clk::TimePoint Acquire(std::string_view sid, clk::Duration lifetime) = 0;
  /// The stored expiry of session `sid` (also when it lies in the past), or
  /// none when the store does not hold it or cannot be read. Never writes:
  /// looking at a session that does not exist must not create it, or every
  /// anonymous request would leave a row behind.
  virtual std::optional<clk::TimePoint> Expiry(std::string_view sid) = 0;
  /// The session's expiry and all its values, read together; none when the
  /// store does not hold the session. Never writes. An error means the
  /// store could not be read (the caller may fall back to Expiry). The
  /// default reads Expiry, then Visit; a store that can read both at once
  /// should.
  virtual global::Result<std::optional<Snapshot>> Load(std::string_view sid);
  /// Sets the expiry of every row of the session to now + `lifetime`.
  virtual global::Error OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) = 0;
  /// Writes one value (replacing an earlier one of the same key) that lives
  /// `ttl` from now. `immutable` is passed along for stores that care; the
  /// stores of this program do not enforce it.
  virtual global::Error Set(std::string_view sid, std::string_view key, const json::Value& value,
                            clk::Duration ttl, bool immutable) = 0;
  /// Reads one value into `out`; kNoRows when absent.
  virtual global::Error Decode(std::string_view sid, std::string_view key, json::Value& out) = 0;
  /// The value of `key`, or none on any failure.
  std::optional<json::Value> Get(std::string_view sid, std::string_view key) {
    json::Value v;
    if (Decode(sid, key, v)) return std::nullopt;
    return v;
  }
  /// Calls `fn` for every value of the session (never the session's own
  /// bookkeeping entry). Entries that fail to decode are logged and skipped.
  virtual global::Error Visit(std::string_view sid,
                              const std::function<void(std::string_view key, const json::Value& value)>& fn) = 0;
  /// The number of values of the session; 0 on failure.
  virtual std::int64_t Len(std::string_view sid) = 0;
  /// True when a value was removed.
  virtual bool Delete(std::string_view sid, std::string_view key) = 0;
  /// Removes every value but keeps the session itself.
  virtual global::Error Clear(std::string_view sid) = 0;
  /// Removes the session with all its values.
  virtual global::Error Release(std::string_view sid) = 0;
  /// Removes every session whose own expiry is at or before `now`; returns
  /// how many went. The manager calls it periodically.
  virtual global::Result<std::int64_t> ReleaseExpired(clk::TimePoint now) = 0;
  /// Closes the underlying database; later calls fail.
  virtual global::Error Close() = 0;
};

using StorePtr = std::shared_ptr<Store>;

}  // namespace session
