#include "apps/dashboard/ai_jobs/ai_jobs.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "aijobs/aijobs.hpp"
#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/types/types.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace dashboard::ai_jobs {

using internal::Log;
using types::Widget;

namespace {

// Every list in a save body is short: tool names and URL patterns.
constexpr std::size_t kMaxListItems = 200;
constexpr std::size_t kMaxSaveBody = 256 * 1024;

struct NotifyMessage {
  std::string Title;
  std::string Message;
  std::string Rcpt;
  static void Describe(rec::Record<NotifyMessage>& r) {
    r.Name("dashboard.NotifyMessage");
    r.Field("Title", &NotifyMessage::Title).Json("title");
    r.Field("Message", &NotifyMessage::Message).Json("message");
    r.Field("Rcpt", &NotifyMessage::Rcpt).Json("rcpt");
  }
};

struct NotifyTarget {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Type;
  NotifyMessage Config;
  static void Describe(rec::Record<NotifyTarget>& r) {
    r.Name("dashboard.NotifyTarget");
    r.Field("ID", &NotifyTarget::ID).Json("id");
    r.Field("Name", &NotifyTarget::Name).Json("name");
    r.Field("Type", &NotifyTarget::Type).Json("type");
    r.Field("Config", &NotifyTarget::Config).Json("config");
  }
};

struct SaveJobBody {
  std::uint64_t WidgetID = 0;
  std::string Name;
  std::string Prompt;
  std::optional<std::vector<std::string>> EnabledTools;
  std::string ToolsFromScope;
  std::optional<std::uint64_t> ConnectionID;
  std::string Model;
  std::string ScheduleType;
  std::string Interval;
  std::string Cron;
  std::int64_t InjectHistory = 0;
  std::vector<std::string> AllowedURLs;
  std::optional<NotifyTarget> NotifyConfig;
  std::string NotificationPrompt;
  static void Describe(rec::Record<SaveJobBody>& r) {
    r.Name("dashboard.SaveJobBody");
    r.Field("WidgetID", &SaveJobBody::WidgetID).Json("widgetId");
    r.Field("Name", &SaveJobBody::Name).Json("name");
    r.Field("Prompt", &SaveJobBody::Prompt).Json("prompt").Rules("required");
    r.Field("EnabledTools", &SaveJobBody::EnabledTools).Json("enabledTools");
    r.Field("ToolsFromScope", &SaveJobBody::ToolsFromScope).Json("toolsFromScope");
    r.Field("ConnectionID", &SaveJobBody::ConnectionID).Json("connectionId");
    r.Field("Model", &SaveJobBody::Model).Json("model");
    r.Field("ScheduleType", &SaveJobBody::ScheduleType).Json("scheduleType");
    r.Field("Interval", &SaveJobBody::Interval).Json("interval");
    r.Field("Cron", &SaveJobBody::Cron).Json("cron");
    r.Field("InjectHistory", &SaveJobBody::InjectHistory).Json("injectHistory");
    r.Field("AllowedURLs", &SaveJobBody::AllowedURLs).Json("allowedUrls");
    r.Field("NotifyConfig", &SaveJobBody::NotifyConfig).Json("notifyConfig");
    r.Field("NotificationPrompt", &SaveJobBody::NotificationPrompt).Json("notificationPrompt");
  }
};

struct ConnItem {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Service;
  static void Describe(rec::Record<ConnItem>& r) {
    r.Name("dashboard.ConnItem");
    r.Field("ID", &ConnItem::ID).Json("id");
    r.Field("Label", &ConnItem::Label).Json("label");
    r.Field("Service", &ConnItem::Service).Json("service");
  }
};

struct RunList {
  std::vector<aijobs::Run> Runs;
  std::int64_t Total = 0;
  static void Describe(rec::Record<RunList>& r) {
    r.Name("dashboard.RunList");
    r.Field("Runs", &RunList::Runs).Json("runs");
    r.Field("Total", &RunList::Total).Json("total");
  }
};

struct RunID {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<RunID>& r) {
    r.Name("dashboard.RunID");
    r.Field("ID", &RunID::ID).Json("runId");
  }
};

std::optional<std::uint64_t> ParseID(std::string_view p) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), id);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  return id;
}

// A query number; `def` when it is missing or not a number.
std::int64_t QueryInt(web::Ctx& c, std::string_view key, std::int64_t def) {
  const std::string_view p = c.Query(key);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return def;
  return v;
}

// The session user's widget and the job it links (0: none); nothing when
// the request has been answered.
struct Linked {
  Widget widget;
  std::uint64_t job_id = 0;
};

std::optional<Linked> LoadWidget(web::Ctx& c, std::uint64_t uid, std::uint64_t widget_id) {
  db::Owned<Widget> widgets(db::MainDB().WithContext(c.Context()), uid, {.missing = "Widget not found"});
  auto w = widgets.Load(widget_id);
  if (!w.ok()) {
    global::ReplyError(c, Log(), w.error());
    return std::nullopt;
  }
  Linked out{.widget = std::move(w).value()};
  out.job_id = types::ConfigJobID(out.widget);
  return out;
}

std::optional<Linked> WidgetFromPath(web::Ctx& c, std::uint64_t uid) {
  auto id = ParseID(c.Param("widgetId"));
  if (!id) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid widget ID");
    return std::nullopt;
  }
  return LoadWidget(c, uid, *id);
}

aijobs::Manager* Jobs(web::Ctx& c, std::string_view sentence) {
  aijobs::Manager* m = aijobs::Main();
  if (m == nullptr) global::ReplyFail(c, Log(), global::kCodeInternal, sentence, global::Error::New("no AI job manager"));
  return m;
}

void ListConnections(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = db::MainDB().WithContext(c.Context()).Find<datasrc::core::Connection>(
      "user_id = ? AND category = ?", {uid, "ai"}, {.order = "id ASC"});
  if (!rows.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load connections", rows.error());
  }
  std::vector<ConnItem> items;
  items.reserve(rows->size());
  for (const auto& row : *rows) {
    items.push_back({.ID = row.ID, .Label = row.Label.empty() ? row.Service : row.Label, .Service = row.Service});
  }
  global::ReplyOK(c, items);
}

void ListModels(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto id = ParseID(c.Param("connId"));
  if (!id) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid connection ID");
  datasrc::Response r;
  if (auto ds = datasrc::Manager()) {
    // Refused before the cache or the source unless the user owns it.
    r = ds->RequestFor(c.Context(), uid, *id, {.Name = "getModels"});
  } else {
    r.Error = "datasrc not initialized";
  }
  if (!r.Result) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, global::Error::New(r.Error), r.Error), c);
    return;
  }
  std::vector<std::string> names = aijobs::ModelNames(r.Data);
  if (names.empty()) return global::ReplyOK(c);
  global::ReplyOK(c, names);
}

void ListTools(web::Ctx& c) {
  global::ReplyOK(c, aichat::ListAvailableTools(aijobs::kScopeKey, session::GetUserID(c)));
}

void GetJob(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto linked = WidgetFromPath(c, uid);
  if (!linked) return;
  aijobs::Manager* m = aijobs::Main();
  if (linked->job_id == 0 || m == nullptr) return global::ReplyOK(c);
  auto job = m->Get(linked->job_id, uid);
  if (!job.ok()) return global::ReplyOK(c);
  global::ReplyOK(c, *job);
}

void SaveJob(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  SaveJobBody body;
  if (!global::ReadJSON(c, body)) return;
  const bool tools_too_long = body.EnabledTools && body.EnabledTools->size() > kMaxListItems;
  if (tools_too_long || body.AllowedURLs.size() > kMaxListItems) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Too many list items");
  }
  auto linked = LoadWidget(c, uid, body.WidgetID);
  if (!linked) return;
  aijobs::Manager* m = Jobs(c, linked->job_id != 0 ? "Failed to update AI job" : "Failed to create AI job");
  if (m == nullptr) return;
  aijobs::Job job{.UserID = uid,
                  .Name = std::move(body.Name),
                  .Prompt = std::move(body.Prompt),
                  .ScopeKey = std::string(aijobs::kScopeKey),
                  .EnabledTools = std::move(body.EnabledTools),
                  .ToolsFromScope = std::move(body.ToolsFromScope),
                  .ConnectionID = body.ConnectionID,
                  .Model = std::move(body.Model),
                  .ScheduleType = body.ScheduleType.empty() ? std::string(aijobs::kScheduleManual)
                                                            : std::move(body.ScheduleType),
                  .Interval = std::move(body.Interval),
                  .Cron = std::move(body.Cron),
                  .InjectHistory = body.InjectHistory,
                  .NotificationPrompt = std::move(body.NotificationPrompt),
                  .KeepRuns = body.InjectHistory,
                  .AllowedURLs = std::move(body.AllowedURLs)};
  if (body.NotifyConfig && body.NotifyConfig->ID != 0) {
    const NotifyTarget& t = *body.NotifyConfig;
    job.NotifyConfig = notifications::NotificationConfig{
        .ID = t.ID, .Name = t.Name, .Type = t.Type,
        .Config = {.Title = t.Config.Title, .Message = t.Config.Message, .Rcpt = t.Config.Rcpt}};
  }
  if (linked->job_id != 0) {
    auto updated = m->Update(linked->job_id, uid, job);
    if (!updated.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update AI job", updated.error());
    }
    return global::ReplyOK(c, *updated);
  }
  auto created = m->CreateJob(std::move(job));
  if (!created.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create AI job", created.error());
  }
  Widget& w = linked->widget;
  w.Config = std::map<std::string, json::Value>{{"jobId", created->ID}};
  constexpr std::string_view kFields[] = {"Config"};
  if (auto n = db::UpdateFields(db::MainDB().WithContext(c.Context()), w, kFields, "user_id = ?", {uid}); !n.ok()) {
    Log().Warnf("failed to link widget %d to AI job %d: %v", w.ID, created->ID, n.error());
  }
  global::ReplyOK(c, *created);
}

void RunJob(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto linked = WidgetFromPath(c, uid);
  if (!linked) return;
  if (linked->job_id == 0) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "No AI job configured",
                             global::Errorf("no job linked to widget %d", linked->widget.ID));
  }
  aijobs::Manager* m = Jobs(c, "Failed to trigger AI job run");
  if (m == nullptr) return;
  auto run = m->TriggerRun(linked->job_id, uid);
  if (!run.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to trigger AI job run", run.error());
  global::ReplyOK(c, RunID{.ID = *run});
}

void CancelJob(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto linked = WidgetFromPath(c, uid);
  if (!linked) return;
  if (linked->job_id == 0) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "No AI job configured",
                             global::Errorf("no job linked to widget %d", linked->widget.ID));
  }
  aijobs::Manager* m = Jobs(c, "Failed to cancel AI job run");
  if (m == nullptr) return;
  if (auto err = m->CancelRun(linked->job_id, uid)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to cancel AI job run", err);
  }
  global::ReplyOK(c);
}

void ListRuns(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto linked = WidgetFromPath(c, uid);
  if (!linked) return;
  if (linked->job_id == 0) return global::ReplyOK(c, std::vector<aijobs::Run>{});
  std::int64_t limit = QueryInt(c, "limit", 20);
  if (limit <= 0) limit = 20;
  std::int64_t offset = QueryInt(c, "offset", 0);
  if (offset < 0) offset = 0;
  aijobs::Manager* m = Jobs(c, "Failed to load runs");
  if (m == nullptr) return;
  // ListRuns turns a limit above 100 into 20; an offset this large finds nothing.
  auto page = m->ListRuns(linked->job_id, uid, static_cast<int>(std::min<std::int64_t>(limit, 1000)),
                          static_cast<int>(std::min<std::int64_t>(offset, std::numeric_limits<int>::max())));
  if (!page.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load runs", page.error());
  global::ReplyOK(c, RunList{.Runs = std::move(page->runs), .Total = page->total});
}

void LatestRun(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto linked = WidgetFromPath(c, uid);
  if (!linked) return;
  if (linked->job_id == 0) return global::ReplyOK(c);
  aijobs::Manager* m = Jobs(c, "Failed to load latest run");
  if (m == nullptr) return;
  auto run = m->GetLatestRun(linked->job_id, uid);
  if (!run.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load latest run", run.error());
  if (!*run) return global::ReplyOK(c);
  global::ReplyOK(c, **run);
}

}  // namespace

global::Error RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Route<> kRoutes[] = {
      {"GET", "/ai-job/connections", &ListConnections},
      {"GET", "/ai-job/connections/{connId:uint64}/models", &ListModels},
      {"GET", "/ai-job/tools", &ListTools},
      {"GET", "/ai-job/{widgetId:uint64}", &GetJob},
      {"POST", "/ai-job/save", &SaveJob, {.max_body = kMaxSaveBody}},
      {"POST", "/ai-job/{widgetId:uint64}/run", &RunJob},
      {"POST", "/ai-job/{widgetId:uint64}/cancel", &CancelJob},
      {"GET", "/ai-job/{widgetId:uint64}/runs", &ListRuns},
      {"GET", "/ai-job/{widgetId:uint64}/runs/latest", &LatestRun},
  };
  return web::Mount(api, kRoutes);
}

}  // namespace dashboard::ai_jobs
