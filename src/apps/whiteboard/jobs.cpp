// The app's five scheduled tasks and their wrappers: each takes the time
// from the app's clock, runs its operation, sends its pushes and reports a
// failure to the log and the app log, never to the scheduler.

#include "apps/whiteboard/internal/log.hpp"
#include "apps/whiteboard/settings.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "applog/applog.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace whiteboard {

using internal::Log;

namespace {

void LogAndSend(const std::string& message, const global::Error& cause) {
  if (cause) {
    Log().Errorf("%s (code %d): %v", message, global::kCodeInternal, cause);
  } else {
    Log().Errorf("%s (code %d)", message, global::kCodeInternal);
  }
  applog::SendText("Error", message, {std::string(kAppID)});
}

}  // namespace

global::Time WhiteboardApp::JobTime() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return global::Time::FromUnixNano(ns).In(global::Location::Local());
}

std::int64_t WhiteboardApp::RetentionDays(std::uint64_t user_id, const conf::IntKey& key) const {
  conf::Config* cfg = cfg_.load();
  return cfg != nullptr ? cfg->Get(user_id, key) : key.fallback;
}

void WhiteboardApp::ReportJobError(const std::string& task_name, const global::Error& err) {
  LogAndSend(task_name + " failed. Please check the application log.", err);
}

void WhiteboardApp::ScheduleJob(scheduler::Scheduler& s, const std::string& id, const std::string& name,
                                const std::string& pattern, std::function<void()> work) {
  (void)s.RegisterCallback(id, [work = std::move(work)](const context::Context&, const std::string&,
                                                        const scheduler::TaskData&) -> global::Error {
    work();
    return {};
  });
  // A task stored by an earlier start answers kTaskExists, which counts as
  // success: it keeps running with its stored pattern.
  auto err = scheduler::CreateTaskRetrying(
      [&] { return s.CreateRepeatingTask(id, name, pattern, {scheduler::WithLocking(true)}); });
  if (err) LogAndSend("Couldn't schedule " + name + ".", err);
}

void WhiteboardApp::RegisterJobs() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    LogAndSend("Couldn't schedule the whiteboard's housekeeping.", global::Error::New("no scheduler"));
    return;
  }
  ScheduleJob(*s, std::string(kSessionTaskID), "Whiteboard session versions", "*/5 * * * *", [this] {
    SessionRun run = svc_.RunSessionCheckpoints(JobTime());
    for (const std::string& id : run.board_ids) NotifyCheckpoints(id);
    if (run.err) ReportJobError("Whiteboard session versions", run.err);
  });
  ScheduleJob(*s, std::string(kTrashTaskID), "Whiteboard trash cleanup", "0 3 * * *", [this] {
    TrashRun run = svc_.RunTrashPurge(JobTime(), [this](std::uint64_t uid) {
      return RetentionDays(uid, kTrashRetentionDays);
    });
    for (const auto& [uid, ids] : run.purged) NotifyBoardsUpdated(uid, ids);
    if (run.err) ReportJobError("Whiteboard trash cleanup", run.err);
  });
  ScheduleJob(*s, std::string(kTombstoneTaskID), "Whiteboard deleted element cleanup", "5 3 * * *", [this] {
    if (auto n = svc_.RunTombstonePurge(JobTime()); !n.ok()) ReportJobError("Whiteboard deleted element cleanup", n.error());
  });
  ScheduleJob(*s, std::string(kRetentionTaskID), "Whiteboard version cleanup", "10 3 * * *", [this] {
    auto n = svc_.RunCheckpointRetention(JobTime(), [this](std::uint64_t uid) {
      return RetentionDays(uid, kCheckpointRetentionDays);
    });
    if (!n.ok()) ReportJobError("Whiteboard version cleanup", n.error());
  });
  ScheduleJob(*s, std::string(kAssetTaskID), "Whiteboard asset cleanup", "15 3 * * *", [this] {
    if (auto n = svc_.RunAssetGC(JobTime()); !n.ok()) ReportJobError("Whiteboard asset cleanup", n.error());
  });
}

}  // namespace whiteboard
