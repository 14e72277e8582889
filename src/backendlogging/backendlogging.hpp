#pragma once
// The backend log store: every line of the process logger, copied into the
// SQLite file backend_logging/terminal_logs.db (table `terminal_logs`) of the
// application data directory, where administrators query, export and follow
// it (routes.hpp).
//
//   backendlogging::Init();                        // start-up, before the apps
//   backendlogging::CleanupOldLogs(30, 100000);    // the periodic cleanup
//
// `Init` installs the `HybridFormatter` as a sink of the process logger: it
// switches the terminal output after `logging.terminal.enabled` and hands each
// line to a `BufferedDBWriter` while `logging.database.enabled` is on. The
// writer stores lines in batches (one multi-row insert each) and hands every
// stored record to the live stream. Every `logging.*` setting takes effect when
// it changes. The buffer is bounded: lines beyond it are dropped, counted and
// warned about, and whatever is buffered is stored when the server publishes
// Shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backendlogging/writer.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/slot.hpp"

namespace backendlogging {

/// The data directory (under the app data base directory) and file.
inline constexpr std::string_view kDataDir = "backend_logging";
inline constexpr std::string_view kFileName = "terminal_logs.db";
/// The app ID of the package's own lines.
inline constexpr std::string_view kOwnAppID = "logging";
/// How often subscriptions of users without a browser connection are dropped.
inline constexpr auto kStreamSweepInterval = std::chrono::seconds(30);

struct InitOptions {
  /// Lines the writer holds before it drops new ones.
  std::size_t max_buffered = kDefaultMaxBuffered;
  /// Times of the stored records' CreatedAt and of the age rule. Null:
  /// clk::Default(). Must outlive the installed state.
  const clk::Clock* clock = nullptr;
};

/// Follows the settings-changed event for "app.logging." keys (and
/// MainSchedulerReady for the cleanup task), starts the 30-second sweep of
/// stream subscriptions, then `InitGlobalDBLogger`. Returns the error of `InitGlobalDBLogger` (start-up
/// logs it and goes on). A second call first takes down what the first set up
/// (storing what is buffered).
global::Error Init(const InitOptions& options = {});

/// Builds the hybrid formatter from the settings; with database logging on
/// opens the log database ("failed to initialize log database: %w", then
/// nothing is installed) and gives the formatter a writer. Installs the
/// formatter as a sink of the process logger.
global::Error InitGlobalDBLogger();

/// Applies the current `logging.*` settings to the installed formatter;
/// "hybrid formatter not initialized" before InitGlobalDBLogger.
global::Error UpdateLoggingConfig();

/// Creates the data directory ("failed to ensure app dir for backend logging:
/// %w"), opens terminal_logs.db ("failed to initialize log database: %w") and
/// ensures the table. Does nothing when the database is open already.
global::Error InitLogDatabase();

/// The log database; a null handle while it is not open.
db::DB LogDB();

/// Inserts `records` in one batch, filling in ID and CreatedAt. Nothing for
/// an empty list; "log database not initialized" without a database.
global::Error StoreLogRecords(std::vector<TerminalLogRecord>& records);

/// Deletes records created more than `max_age_days` days ago (0: no age
/// rule; "failed to delete old logs by age: %w"), then, while more than
/// `max_records` remain, the ones with the lowest IDs (0: no count rule;
/// "failed to delete excess logs: %w").
global::Error CleanupOldLogs(std::int64_t max_age_days, std::int64_t max_records);

/// {"totalRecords", "oldestRecord", "newestRecord", "levelCounts"}: the count,
/// the CreatedAt of the lowest and highest ID (the zero time on an empty
/// table) and the count per stored level.
global::Result<json::Value> GetLogStats();

/// The distinct non-empty app IDs of the stored records.
global::Result<std::vector<std::string>> GetDistinctAppIDs();

/// True when terminal or database logging is on (the routes' gate).
bool IsLoggingEnabled();

/// The cleanup run on a schedule: nothing while logging is off; else the
/// age and count rules of the settings, then an info line with the records
/// remaining. Its failure is logged and returned.
global::Error CleanupOldLogRecords();

/// The scheduled cleanup: its ID (also the callback's), its cron pattern
/// (minute 0 of every fourth hour, UTC).
inline constexpr std::string_view kCleanupTaskID = "database-log-cleanup";
inline constexpr const char* kCleanupPattern = "0 */4 * * *";

/// Registers CleanupOldLogRecords with the main task scheduler and creates
/// the repeating task "database-log-cleanup" ("Clean up old log records",
/// per-run locking) unless it exists; an existing task is left as it is.
/// Does nothing without a main scheduler. Init runs it when the scheduler
/// announces MainSchedulerReady; the failure of the existence check or of
/// the creation is returned.
global::Error RegisterLogCleanupTask();

/// The installed formatter; null before InitGlobalDBLogger.
std::shared_ptr<HybridFormatter> Formatter();

/// The package logger (app ID "logging").
const logging::Logger& Logger();

/// Stores what the writer holds now and returns after it is stored (the
/// Shutdown event runs it).
void FlushNow();

/// The formatter, writer, log database, subscriptions and sweep of one
/// server.
struct State;
/// A fresh state, installed until the returned owner ends. Ending it removes
/// the sink, stores what is buffered and closes the log database.
global::Installed<State> InstallState();

struct ExportState;
/// Installs a fresh export state for the owner's lifetime; the export
/// directory and what is in it go when it ends.
global::Installed<ExportState> InstallExportState();
/// The private directory CSV exports are written to, made on first use.
global::Result<std::string> ExportDir();

}  // namespace backendlogging
