#pragma once
// Plugin logs: the records plugins write through `log_record`, one table for
// all plugins of all apps, the per-app query and mark routes, and the hourly
// clean-up.
//
//   pluginmgr::logging::LogStorage store;                 // on db::MainDB()
//   store.StoreLog({.PluginID = "p1", .EventType = "sync", .Message = "done"});
//   pluginmgr::logging::RegisterLogRoutes(app_group, "datasrc");
//   pluginmgr::logging::RegisterLogCleanup(*scheduler::Main());

#include <chrono>
#include <cstdint>
#include <string>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "querybuilder/querybuilder.hpp"
#include "web/app.hpp"

namespace scheduler {
class Scheduler;
}

namespace pluginmgr::logging {

/// One row of table "plugin_log_records".
struct PluginLogRecord {
  std::uint64_t ID = 0;
  std::string PluginID;
  std::string EventType;
  global::Time Timestamp;
  std::string Message;
  json::Value Data;
  bool Marked = false;

  PluginLogRecord& SetData(json::Value data);
  PluginLogRecord& SetMessage(std::string message);
  /// Inserts the record like LogStorage::StoreLog.
  global::Error Record();
  static void Describe(rec::Record<PluginLogRecord>& r);
};

/// The clean-up's scheduler task and its settings (core settings, global).
inline constexpr const char* kCleanupTaskID = "clear-old-plugin-logs";
inline constexpr const char* kCleanupTaskName = "Clear old plugin logs";
inline constexpr const char* kCleanupPattern = "0 * * * *";

/// The plugin log store. Holds no state beyond its handle and clock; safe
/// for concurrent use.
class LogStorage {
 public:
  /// On `h` (db::MainDB() at each call when null) and `clock`
  /// (clk::Default() when null).
  explicit LogStorage(db::DB h = {}, const clk::Clock* clock = nullptr) : h_(std::move(h)), clock_(clock) {}

  /// Inserts the record as given; the database assigns the ID.
  global::Error StoreLog(PluginLogRecord& record) const;
  /// Sets `marked` on the record `record_id` of `plugin_id`; none is no error.
  global::Error MarkLogRecord(const std::string& plugin_id, std::uint64_t record_id, bool mark) const;
  /// Deletes the records strictly older than now minus `retention`, except
  /// (when `keep` > 0) the `keep` newest of those expired records.
  global::Error CleanupOldLogs(std::chrono::nanoseconds retention, std::int64_t keep) const;

 private:
  global::Result<db::DB> Handle() const;
  db::DB h_;
  const clk::Clock* clock_;
};

/// Creates or extends the table on `h` (the main handle when null).
void EnsureTable(const db::DB* h = nullptr);

/// The query's allowed fields, operators and order fields.
const querybuilder::QueryBuilder& LogQueryBuilder();

/// True when a filter of `g` or of any group nested in it names `field`.
bool HasFilterField(const querybuilder::FilterGroup& g, std::string_view field);

/// A query without "page" and "pageSize" gets at most this many records (as
/// page 1 of that size, with the full count), so one reply stays bounded.
inline constexpr int kMaxUnpagedLogRecords = 10000;

struct LogRouteOptions {
  int max_unpaged = kMaxUnpagedLogRecords;
};

/// POST /plugins/logs and POST /plugins/logs/mark on `group`; failures are
/// logged under `app_id`.
void RegisterLogRoutes(web::RouteGroup& group, std::string app_id, LogStorage storage = LogStorage(),
                       LogRouteOptions options = {});

/// Adds the clean-up listener for "clear-old-plugin-logs" (it runs the
/// clean-up on every event of the task with the settings' values) and
/// creates the hourly task unless it exists.
void RegisterLogCleanup(scheduler::Scheduler& s, LogStorage storage = LogStorage());
/// One clean-up with the current settings' values.
global::Error RunLogCleanup(const LogStorage& storage);

}  // namespace pluginmgr::logging
