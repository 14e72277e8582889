#include "apps/schedulerui/schedulerui.hpp"

#include "accessctl/access.hpp"
#include "appcore/maker.hpp"
#include "apps/schedulerui/internal/log.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "types/types.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace schedulerui {
namespace {

constexpr int kCodeFailed = 1000;

struct TaskLogQuery {
  std::string TaskID;
  types::Pagination Pagination;
  static void Describe(rec::Record<TaskLogQuery>& r) {
    r.Name("schedulerui.TaskLogQuery");
    r.Field("TaskID", &TaskLogQuery::TaskID).Json("taskId").Rules("required");
    r.Field("Pagination", &TaskLogQuery::Pagination).Json("pagination");
  }
};

struct MarkRequest {
  std::string TaskID;
  std::uint64_t RecID = 0;
  bool Mark = false;
  static void Describe(rec::Record<MarkRequest>& r) {
    r.Name("schedulerui.MarkRequest");
    r.Field("TaskID", &MarkRequest::TaskID).Json("taskId");
    r.Field("RecID", &MarkRequest::RecID).Json("recId");
    r.Field("Mark", &MarkRequest::Mark).Json("mark");
  }
};

struct TaskRequest {
  std::string TaskID;
  static void Describe(rec::Record<TaskRequest>& r) {
    r.Name("schedulerui.TaskRequest");
    r.Field("TaskID", &TaskRequest::TaskID).Json("taskId").Rules("required");
  }
};

json::Value Column(const char* name, const char* label, const char* width) {
  return {{"name", name}, {"label", label}, {"width", width}, {"visible", true}, {"sortable", true}};
}

// Tasks are the server's: only roles that allow everything steer them.
void AdminOnly(web::Ctx& c) {
  if (!accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) {
    c.Status(403);
    c.StopExecution();
    return;
  }
  c.Next();
}

// The main scheduler, or a failure answered with `sentence`.
scheduler::Scheduler* SchedulerOr(web::Ctx& c, std::string_view sentence) {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) global::ReplyFail(c, Log(), kCodeFailed, sentence, global::Error::New("scheduler not running"));
  return s;
}

// What the four routes that take a task id share: one operation on it.
void RunTaskOp(web::Ctx& c, global::Error (scheduler::Scheduler::*op)(const std::string&), std::string_view failure,
               std::optional<std::string_view> ok) {
  TaskRequest req;
  if (!global::ReadJSON(c, req)) return;
  scheduler::Scheduler* s = SchedulerOr(c, failure);
  if (s == nullptr) return;
  if (auto err = (s->*op)(req.TaskID); err) {
    global::ReplyFail(c, Log(), kCodeFailed, failure, err);
    return;
  }
  if (ok) {
    global::ReplyOK(c, std::string(*ok));
  } else {
    global::ReplyOK(c);
  }
}

void ListTasks(web::Ctx& c) {
  scheduler::Scheduler* sched = SchedulerOr(c, "Failed to list tasks");
  if (sched == nullptr) return;
  auto tasks = sched->ListTasks();
  if (!tasks.ok()) {
    global::ReplyFail(c, Log(), kCodeFailed, "Failed to list tasks", tasks.error());
    return;
  }
  global::ReplyOK(c, *tasks);
}

void TaskLogs(web::Ctx& c) {
  TaskLogQuery q;
  if (!global::ReadJSON(c, q)) return;
  scheduler::Scheduler* sched = SchedulerOr(c, "Failed to retrieve task logs");
  if (sched == nullptr) return;
  auto page =
      sched->GetTaskLogs(q.TaskID, q.Pagination.Page, q.Pagination.Limit, q.Pagination.SortBy, q.Pagination.SortDir);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), kCodeFailed, "Failed to retrieve task logs", page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

void MarkTaskLog(web::Ctx& c) {
  MarkRequest req;
  if (!global::ReadJSON(c, req)) return;
  scheduler::Scheduler* sched = SchedulerOr(c, "Failed to mark task log");
  if (sched == nullptr) return;
  if (auto err = sched->MarkLog(req.TaskID, req.RecID, req.Mark); err) {
    global::ReplyFail(c, Log(), kCodeFailed, "Failed to mark task log", err);
    return;
  }
  global::ReplyOK(c);
}

void DeleteTask(web::Ctx& c) {
  RunTaskOp(c, &scheduler::Scheduler::DeleteTask, "Failed to delete task", "Task deleted successfully");
}
void PauseTask(web::Ctx& c) {
  RunTaskOp(c, &scheduler::Scheduler::PauseTask, "Failed to pause task", "Task paused successfully");
}
void ResumeTask(web::Ctx& c) {
  RunTaskOp(c, &scheduler::Scheduler::ResumeTask, "Failed to resume task", "Task resumed successfully");
}
void RunTask(web::Ctx& c) { RunTaskOp(c, &scheduler::Scheduler::RunTaskNow, "Failed to run task", std::nullopt); }

constexpr web::Guard kAdmin[] = {AdminOnly};

constexpr web::Route<> kRoutes[] = {
    {"POST", "/tasks", &ListTasks, {}, kAdmin},
    {"POST", "/task/logs", &TaskLogs, {}, kAdmin},
    {"POST", "/task/logs/mark", &MarkTaskLog, {}, kAdmin},
    {"POST", "/tasks/delete", &DeleteTask, {}, kAdmin},
    {"POST", "/tasks/pause", &PauseTask, {}, kAdmin},
    {"POST", "/tasks/resume", &ResumeTask, {}, kAdmin},
    {"POST", "/tasks/run", &RunTask, {}, kAdmin},
};

}  // namespace

std::vector<conf::Setting> Settings() {
  conf::Setting format;
  format.Key = "dateTimeFormat";
  format.Label = "Timestamp Format";
  format.Type = conf::kTypeString;
  format.Category = "Tasks";
  format.Value = "MM/dd/yyyy hh:mm:ss";
  format.DefaultValue = "MM/dd/yyyy hh:mm:ss";
  format.IsUserSpecific = true;

  conf::Setting table;
  table.Key = "tasks.tableConfig";
  table.Label = "Tasks Table Columns";
  table.Type = conf::kTypeKeyVal;
  table.IsUserSpecific = true;
  table.HideFromSettingsUI = true;
  const json::Value columns = {{"columns",
                                {Column("id", "ID", "200px"), Column("name", "Name", "250px"),
                                 Column("type", "Type", "125px"), Column("status", "Status", "120px"),
                                 Column("cron_pattern", "Schedule", "150px"), Column("last_run", "Last Run", "180px"),
                                 Column("next_run", "Next Run", "180px")}}};
  table.Value = columns;
  table.DefaultValue = columns;
  return {format, table};
}

json::Value EventMessage(const std::string& task_id, const std::string& event, const json::Value& payload) {
  return {{"taskID", task_id}, {"event", event}, {"data", payload}};
}

std::string SchedulerUIApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void SchedulerUIApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(Settings());
}

global::Error SchedulerUIApp::Setup(apps::SetupContext& s) {
  logging::AttachAppID(log_, std::string(kAppID));
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  cfg.EnsureSettings(Settings());

  if (auto err = web::Mount(s.api, kRoutes)) return err;

  if (scheduler::Scheduler* sched = scheduler::Main()) {
    sched->AddListener("*", [](const std::string& task_id, const std::string& event, const json::Value& payload) {
      ws::Broadcast(kRoom, kEvent, EventMessage(task_id, event, payload));
    });
  } else {
    log_.Warnf("no task scheduler runs; task events are not pushed");
  }
  return {};
}

}  // namespace schedulerui
