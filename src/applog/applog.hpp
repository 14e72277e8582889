#pragma once
// The app log: a short-lived list of notable events that apps report for
// administrators (a failed app set-up, a failed background job, an
// available update).
//
//   applog::Init({.executor = &services.Timers()});        // once, at start
//   applog::Send("Error", err, {"planner", "purge"});      // from anywhere
//
// Send never blocks: it puts the message on a queue of kQueueCapacity
// messages and drops it with a warning when the queue is full. One writer
// takes the messages in order, pushes each to the socket room "admin" as the
// event "app-log" (before it is stored, so the pushed record has "id" 0) and
// inserts it into the table `app_log_msgs` of the main database. A task on
// the executor drops messages older than kRetention every kPurgeInterval.
// Administrators list and clear the stored messages through two routes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "web/app.hpp"

namespace applog {

/// A message's level. Free text; Send treats "Error" and "Warning" alone
/// specially.
using ApplogLevel = std::string;

inline constexpr std::string_view kLevelError = "Error";
inline constexpr std::string_view kLevelWarning = "Warning";
inline constexpr std::string_view kLevelInfo = "Info";

/// Messages the queue holds before Send starts dropping.
inline constexpr std::size_t kQueueCapacity = 10'000;
/// How often stored messages are purged, first one interval after Init.
inline constexpr auto kPurgeInterval = std::chrono::hours(1);
/// How long a stored message is kept at least.
inline constexpr auto kRetention = std::chrono::hours(12);

/// The room and event of the live push.
inline constexpr std::string_view kRoom = "admin";
inline constexpr std::string_view kEvent = "app-log";

/// One message, table `app_log_msgs` of the main database.
struct AppLogMsg {
  std::uint64_t ID = 0;
  std::string Data;   // the reported value as text
  global::Time Ts;    // when it was sent, UTC
  ApplogLevel Level;
  std::string Tags;   // the tags joined by ","

  static void Describe(rec::Record<AppLogMsg>& r);
};

struct InitOptions {
  /// Runs the hourly purge; it must outlive the installed state (start-up
  /// passes its Timers()). Null: the state runs its own executor.
  concurrency::Executor* executor = nullptr;
  /// Time stamps of Send and the purge's cut-off. Null: clk::Default().
  /// Must outlive the installed state.
  const clk::Clock* clock = nullptr;
  /// False leaves the writer stopped until StartWriter (the queue fills
  /// and drops as it would behind a stalled database).
  bool start_writer = true;
};

/// Ensures the table on the main database (a failure is fatal, as for
/// db::EnsureTable), starts the writer and schedules the purge on the
/// installed state. Call once at start, after the main database is open; a
/// second call only ensures the table again.
void Init(const InitOptions& options = {});

/// Starts the writer of a state initialised with `.start_writer = false`;
/// does nothing when it already runs.
void StartWriter();

/// Queues one message whose data is `data` unchanged. Never blocks; safe
/// from any thread. "Error" also writes `data` to the process log at error
/// level, "Warning" at warn level. A full queue drops the message and logs
/// "App log channel full. Discarding value." at warn level.
void SendText(std::string_view level, std::string data, const std::vector<std::string>& tags = {});

/// SendText with `value` in its default text form (%v: a text unchanged,
/// numbers plainly, an error's text).
template <class T>
void Send(std::string_view level, const T& value, const std::vector<std::string>& tags = {}) {
  SendText(level, global::Sprintf("%v", value), tags);
}

/// Inserts one row on the main database; a zero ID is filled in.
global::Error Write(AppLogMsg& msg);

/// Every stored message, newest first.
global::Result<std::vector<AppLogMsg>> List();

/// Deletes every stored message.
global::Error Purge();

/// Deletes the messages sent before `cutoff`.
global::Error PurgeBefore(const global::Time& cutoff);

/// The message as four texts for tables: the time ("2006-01-02
/// 15:04:05.999999999 -0700 MST"), the level, the tags and the data.
std::array<std::string, 4> StringSlice(const AppLogMsg& msg);

/// GET /applog/list and POST /applog/clear on `api` (the /api group).
/// Both answer a bare 403 unless the request's role allows everything.
global::Error RegisterRoutes(web::RouteGroup& api);

/// The queue, the writer and the purge task of one server.
struct State;
/// A fresh state (empty queue, nothing running), installed until the
/// returned owner ends. Ending it cancels the purge, then closes the queue
/// and waits for the writer to store what is still queued. End it before
/// the main database and the socket registry it uses.
global::Installed<State> InstallState();

}  // namespace applog
