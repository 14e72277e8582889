#pragma once
// The agents app's two nightly jobs on the persistent scheduler: the purge
// of tasks that sat in the trash for 30 days (followed by the collection of
// file snapshots nothing names any more), and the purge of chats each user
// let go stale, sparing favourites and chats that are running.
//
//   agents::RegisterPurges(*scheduler::Main(), store, [&](const std::string& s) { return runner.IsRunning(s); });
//
// Registration never fails: every failure is one warning, and a task stored
// by an earlier start is kept with its stored pattern.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "apps/agents/store.hpp"
#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace scheduler {
class Scheduler;
}

namespace agents {

/// The scheduler task of the trash purge, daily at 02:30 UTC.
inline constexpr std::string_view kSessionPurgeTaskID = "agent-session-purge";
inline constexpr std::string_view kSessionPurgeTaskName = "Agent Session Purge Job";
inline constexpr std::string_view kSessionPurgePattern = "30 2 * * *";
/// The scheduler task of the chat purge, daily at 02:00 UTC.
inline constexpr std::string_view kChatPurgeTaskID = "aichat-auto-purge";
inline constexpr std::string_view kChatPurgeTaskName = "AI Chat Auto-Purge Job";
inline constexpr std::string_view kChatPurgePattern = "0 2 * * *";

/// How long a deleted task stays in the trash before it is removed for good.
inline constexpr std::chrono::hours kTrashRetention{24 * 30};

/// Whether a session has a run in progress.
using RunningCheck = std::function<bool(const std::string& session)>;

/// What the jobs work on. Everything must outlive the scheduler's callbacks
/// (the app's store and its run engine live as long as the process).
struct PurgeDeps {
  Store* store = nullptr;
  /// Null: no session counts as running.
  RunningCheck running;
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
  /// The database of the users table; empty: the main database at each run.
  std::function<db::DB()> users;
  /// The core settings; null: conf::Instance(conf::kCoreAppID) at each run.
  conf::Config* settings = nullptr;
};

/// Registers the trash purge's callback and creates its task when none is
/// stored yet.
void RegisterDeletedTaskPurge(scheduler::Scheduler& s, const PurgeDeps& deps);
/// The same for the chat purge.
void RegisterAichatAutoPurge(scheduler::Scheduler& s, const PurgeDeps& deps);
/// Both, the chat purge first; with the app's defaults for the clock, the
/// users and the settings.
void RegisterPurges(scheduler::Scheduler& s, Store& store, RunningCheck running);

/// One run of the trash purge at `now`: the tasks deleted more than 30 days
/// before it, then the snapshot collection. Only a failed selection of the
/// expired tasks is an error; the collection's failure is a warning.
global::Error ProcessSessionPurge(const context::Context& c, const PurgeDeps& deps, const global::Time& now);
/// One run of the chat purge at `now`, for every active user who switched
/// it on. Never fails: each failure is logged and the run goes on.
void ProcessChatAutoPurge(const context::Context& c, const PurgeDeps& deps, const global::Time& now);

}  // namespace agents
