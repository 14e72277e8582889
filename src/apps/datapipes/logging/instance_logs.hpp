#pragma once
// The event log of every pipe instance: starts, stops and node errors,
// written in batches so that the signal path never waits on the database,
// read page by page, marked by the user, purged per instance and cleaned up
// by age.
//
//   logging::Init(dir, executor);           // once, at the app's set-up
//   logging::Store().Record(logging::NewLogRecord(id, logging::kEventError).SetMessage("..."));
//   auto page = logging::Store().GetLogs(id, 1, 50);

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batchwriter/writer.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"

namespace datapipes::logging {

inline constexpr std::string_view kEventStart = "start";
inline constexpr std::string_view kEventStop = "stop";
inline constexpr std::string_view kEventError = "error";

/// The log's own SQLite file, used when the main database is SQLite.
inline constexpr std::string_view kLogFileName = "datapipes_instance_logs.db";
/// Records per insert, and the longest a record waits for one.
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::chrono::seconds kFlushInterval{2};

/// One log entry; table "instance_log_records".
struct InstanceLogRecord {
  std::uint64_t ID = 0;
  std::uint64_t InstanceID = 0;
  std::string EventType;
  global::Time Timestamp;
  std::string Message;
  json::Value Data;  // a map of extra detail; null unless set
  bool Marked = false;

  InstanceLogRecord& SetMessage(std::string text) {
    Message = std::move(text);
    return *this;
  }
  InstanceLogRecord& SetData(json::Value map) {
    Data = std::move(map);
    return *this;
  }
  static void Describe(rec::Record<InstanceLogRecord>& r);
};

/// A record of the instance with `Timestamp` now (UTC).
InstanceLogRecord NewLogRecord(std::uint64_t instance_id, std::string_view event_type);

/// One page of a log, newest first.
struct LogPage {
  std::vector<InstanceLogRecord> Logs;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int TotalPages = 0;
  static void Describe(rec::Record<LogPage>& r);
};

/// The store. Thread-safe: Record appends under the batch writer's lock;
/// reads, marks and deletes use the database handle directly, and do not
/// see records still waiting for their batch.
class LogStorage {
 public:
  /// A store on `handle` (table created when missing) whose batches flush
  /// on `executor`, which must outlive the store.
  LogStorage(db::DB handle, bool own_handle, concurrency::Executor& executor);
  /// Close().
  ~LogStorage();
  LogStorage(const LogStorage&) = delete;
  LogStorage& operator=(const LogStorage&) = delete;

  /// Hands a copy to the batch writer; never waits on the database. A
  /// failed batch is logged and dropped.
  void Record(const InstanceLogRecord& r);
  /// Page `page` (1 when not above 0) of `page_size` (10 when not above 0)
  /// records of the instance, newest first, with the count and the number
  /// of pages (rounded up; 0 without records).
  global::Result<LogPage> GetLogs(std::uint64_t instance_id, int page, int page_size) const;
  /// Sets "marked" on the record with that ID of that instance; no such
  /// record is not an error.
  global::Error MarkLogRecord(std::uint64_t instance_id, std::uint64_t record_id, bool marked) const;
  /// Deletes every record of the instance, those still waiting for their
  /// batch included.
  global::Error PurgeLogsOfInstance(std::uint64_t instance_id) const;
  /// Deletes the records older than `retention` (before now minus it), of
  /// all instances together, except the newest `keep` of them when `keep`
  /// is above 0. Newer records always stay.
  global::Error CleanupOldLogs(std::chrono::nanoseconds retention, int keep) const;
  /// Writes what the writer still holds and waits until it has; then
  /// closes the store's own database file. Idempotent.
  void Close();

  const db::DB& Handle() const { return db_; }

 private:
  db::DB db_;
  bool own_handle_;
  std::unique_ptr<batchwriter::Writer<InstanceLogRecord>> writer_;
  bool closed_ = false;
};

/// The process-wide store's holder; installed by the program's services.
struct State {
  std::unique_ptr<LogStorage> store;
  ~State();
};
global::Installed<State> InstallState();

/// Opens the process-wide store: when the main database is SQLite, its own
/// file kLogFileName in `dir` (which must exist) with the main database's
/// SQLite settings; otherwise the main database itself. A store opened
/// before is closed first. Fails when the file cannot be opened.
global::Error Init(const std::string& dir, concurrency::Executor& executor);
/// The process-wide store; stops the process when Init has not run.
LogStorage& Store();
/// Closes the process-wide store (shutdown): its last batch is written.
void Shutdown();

}  // namespace datapipes::logging
