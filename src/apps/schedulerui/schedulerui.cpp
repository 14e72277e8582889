#include "apps/schedulerui/schedulerui.hpp"

#include "accessctl/access.hpp"
#include "apps/maker.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "types/types.hpp"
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
bool Admitted(web::Ctx& c) {
  if (accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) return true;
  c.Status(403);
  c.StopExecution();
  return false;
}

// The main scheduler, or a failure answered with `sentence`.
scheduler::Scheduler* SchedulerOr(web::Ctx& c, std::string_view sentence) {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) global::ReplyFail(c, kCodeFailed, sentence, global::Error::New("scheduler not running"), kAppID);
  return s;
}

// The four routes that take a task id and call one operation.
void TaskRoute(web::RouteGroup& api, const std::string& path,
               global::Error (scheduler::Scheduler::*op)(const std::string&), std::string_view failure,
               std::optional<std::string> ok) {
  api.Post(path, [op, failure, ok](web::Ctx& c) {
    if (!Admitted(c)) return;
    TaskRequest req;
    if (!global::ReadJSON(c, req)) return;
    scheduler::Scheduler* s = SchedulerOr(c, failure);
    if (s == nullptr) return;
    if (auto err = (s->*op)(req.TaskID); err) {
      global::ReplyFail(c, kCodeFailed, failure, err, kAppID);
      return;
    }
    if (ok) {
      global::ReplyOK(c, *ok);
    } else {
      global::ReplyOK(c);
    }
  });
}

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

  s.api.Post("/tasks", [](web::Ctx& c) {
    if (!Admitted(c)) return;
    scheduler::Scheduler* sched = SchedulerOr(c, "Failed to list tasks");
    if (sched == nullptr) return;
    auto tasks = sched->ListTasks();
    if (!tasks.ok()) {
      global::ReplyFail(c, kCodeFailed, "Failed to list tasks", tasks.error(), kAppID);
      return;
    }
    global::ReplyOK(c, *tasks);
  });
  s.api.Post("/task/logs", [](web::Ctx& c) {
    if (!Admitted(c)) return;
    TaskLogQuery q;
    if (!global::ReadJSON(c, q)) return;
    scheduler::Scheduler* sched = SchedulerOr(c, "Failed to retrieve task logs");
    if (sched == nullptr) return;
    auto page = sched->GetTaskLogs(q.TaskID, q.Pagination.Page, q.Pagination.Limit, q.Pagination.SortBy,
                                   q.Pagination.SortDir);
    if (!page.ok()) {
      global::ReplyFail(c, kCodeFailed, "Failed to retrieve task logs", page.error(), kAppID);
      return;
    }
    global::ReplyOK(c, *page);
  });
  s.api.Post("/task/logs/mark", [](web::Ctx& c) {
    if (!Admitted(c)) return;
    MarkRequest req;
    if (!global::ReadJSON(c, req)) return;
    scheduler::Scheduler* sched = SchedulerOr(c, "Failed to mark task log");
    if (sched == nullptr) return;
    if (auto err = sched->MarkLog(req.TaskID, req.RecID, req.Mark); err) {
      global::ReplyFail(c, kCodeFailed, "Failed to mark task log", err, kAppID);
      return;
    }
    global::ReplyOK(c);
  });
  TaskRoute(s.api, "/tasks/delete", &scheduler::Scheduler::DeleteTask, "Failed to delete task",
            "Task deleted successfully");
  TaskRoute(s.api, "/tasks/pause", &scheduler::Scheduler::PauseTask, "Failed to pause task",
            "Task paused successfully");
  TaskRoute(s.api, "/tasks/resume", &scheduler::Scheduler::ResumeTask, "Failed to resume task",
            "Task resumed successfully");
  TaskRoute(s.api, "/tasks/run", &scheduler::Scheduler::RunTaskNow, "Failed to run task", std::nullopt);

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
