// Import jobs: their routes, the minute check that runs due jobs, the start
// that moves jobs missed while the server was down, and one run, which asks
// the job's plugin for events and keeps those newer than the job's
// threshold.

#include <algorithm>

#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "apps/planner/recipes.hpp"
#include "db/store.hpp"
#include "fsbrowse/glob.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "plugin_common/planner/import_event.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace planner {

using internal::Log;

namespace {

namespace ptypes = pluginmgr::types;

// The longest title pattern a job may keep.
constexpr std::size_t kMaxTitlePattern = 500;
constexpr std::string_view kJobNotFound = "Import job not found";

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

void Fail(web::Ctx& c, std::string_view sentence, const global::Error& cause = {},
          int code = global::kCodeInternal) {
  global::ReplyFail(c, Log(), code, sentence, cause);
}

global::Time NextRunAfter(const global::Time& now, std::int64_t hours) { return now.Add(std::chrono::hours(hours)); }

global::Error LoadJobTags(const db::DB& h, std::vector<types::ImportJob>& jobs) {
  std::vector<std::uint64_t> ids;
  ids.reserve(jobs.size());
  for (const auto& j : jobs) ids.push_back(j.ID);
  auto tags = internal::TagsOf(h, internal::kImportJobLinks, ids);
  if (!tags.ok()) return tags.error();
  for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].Tags = std::move((*tags)[i]);
  return {};
}

// The user's job with its tags; kNotFound when there is none.
global::Result<types::ImportJob> UserJob(const db::DB& h, std::uint64_t id, std::uint64_t uid) {
  auto jobs = h.Find<types::ImportJob>("id = ? AND user_id = ?", {id, uid});
  if (!jobs.ok()) return jobs.error();
  if (jobs->empty()) return global::errs::kNotFound;
  if (auto err = LoadJobTags(h, *jobs)) return err;
  return std::move(jobs->front());
}

// The session user's job named by the body {"id": N}; answered when there
// is none.
std::optional<types::ImportJob> BodyJob(web::Ctx& c, const db::DB& h) {
  internal::IDBody body;
  if (!global::ReadJSON(c, body)) return std::nullopt;
  auto job = UserJob(h, body.ID, session::GetUserID(c));
  if (!job.ok()) {
    Fail(c, kJobNotFound, job.error(), global::kCodeNotFound);
    return std::nullopt;
  }
  return std::move(*job);
}

// "[2 3]" of the indexes.
std::string IndexList(const std::vector<std::size_t>& indexes) {
  std::string out = "[";
  for (std::size_t i = 0; i < indexes.size(); ++i) out += (i == 0 ? "" : " ") + std::to_string(indexes[i]);
  return out + "]";
}

}  // namespace

std::shared_ptr<std::mutex> PlannerApp::JobLock(std::uint64_t job_id) {
  std::lock_guard<std::mutex> hold(job_locks_mu_);
  std::erase_if(job_locks_, [](const auto& entry) { return entry.second.expired(); });
  if (auto held = job_locks_[job_id].lock()) return held;
  auto fresh = std::make_shared<std::mutex>();
  job_locks_[job_id] = fresh;
  return fresh;
}

void PlannerApp::ListImportJobs(web::Ctx& c) {
  db::DB h = Store(c);
  auto jobs = h.Find<types::ImportJob>("user_id = ?", {session::GetUserID(c)}, {.order = "id ASC"});
  if (!jobs.ok()) return Fail(c, "Failed to fetch import jobs", jobs.error());
  if (auto err = LoadJobTags(h, *jobs)) return Fail(c, "Failed to fetch import jobs", err);
  global::ReplyOK(c, *jobs);
}

void PlannerApp::SaveImportJob(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  types::ImportJob body;
  if (!global::ReadJSON(c, body)) return;
  if (body.Tags.size() > internal::kMaxTagsPerRequest || body.TitlePattern.size() > kMaxTitlePattern) {
    return Fail(c, "Failed to update import job", {}, global::kCodeInvalidInput);
  }
  db::DB h = Store(c);
  const global::Time now = global::Time::Now().UTC();
  std::optional<types::ImportJob> stored;
  if (body.ID != 0) {
    auto got = UserJob(h, body.ID, uid);
    if (!got.ok()) return Fail(c, kJobNotFound, got.error(), global::kCodeNotFound);
    stored = std::move(*got);
  }
  // The calendar and the plugin are checked here, not only when the job
  // runs: a job names nothing of another user's nor another app's plugin.
  if (!GetUserCalendar(h, uid, body.CalendarID, &c).ok()) return;
  auto plugin = pm_ ? pm_->GetPluginInfo(body.PluginID) : global::Result<ptypes::PluginInfo>(global::errs::kNotFound);
  if (!plugin.ok() || plugin->AppID != kAppID || plugin->Category != kImportCategory ||
      plugin->ID != body.PluginRecID) {
    return Fail(c, "Import plugin not found", plugin.ok() ? global::Error{} : plugin.error(), global::kCodeNotFound);
  }

  body.UserID = uid;
  body.UpdatedAt = now;
  std::string_view sentence;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (!stored) {
      sentence = "Failed to create import job";
      body.Enabled = true;
      body.NextRun = NextRunAfter(now, body.IntervalHours);
      body.CreatedAt = now;
      if (auto e = tx.Insert(body)) return e;
    } else {
      sentence = "Failed to clear existing tags for import job";
      if (auto e = internal::RemoveTagLinks(tx, internal::kImportJobLinks, {stored->ID})) return e;
      sentence = "Failed to update import job";
      body.CreatedAt = stored->CreatedAt;
      const bool reenabled = body.Enabled && !stored->Enabled;
      body.NextRun = body.IntervalHours != stored->IntervalHours || reenabled
                         ? std::optional<global::Time>(NextRunAfter(now, body.IntervalHours))
                         : stored->NextRun;
      if (auto n = tx.Update(body); !n.ok()) return n.error();
    }
    return internal::ReplaceTagLinks(tx, internal::kImportJobLinks, body.ID, uid, body.Tags, std::nullopt);
  });
  if (err) return Fail(c, sentence, err);
  auto saved = UserJob(h, body.ID, uid);
  if (!saved.ok()) return Fail(c, "Failed to update import job", saved.error());
  global::ReplyOK(c, *saved);
}

void PlannerApp::DeleteImportJob(web::Ctx& c) {
  db::DB h = Store(c);
  auto job = BodyJob(c, h);
  if (!job) return;
  // The job's own tag links go with it; the events it imported stay.
  std::string sentence;
  if (auto err = internal::DeleteRowsAndLinks(h, "planner_import_jobs", internal::kImportJobLinks, {job->ID},
                                              "import job", sentence)) {
    return Fail(c, "Failed to delete import job", err);
  }
  global::ReplyOK(c);
}

void PlannerApp::RunImportJob(web::Ctx& c) {
  db::DB h = Store(c);
  auto job = BodyJob(c, h);
  if (!job) return;
  if (auto err = ExecuteImportJob(c.Context(), h, job->ID, global::Time::Now())) {
    return Fail(c, "Failed to run import job", err);
  }
  global::ReplyOK(c);
}

global::Error PlannerApp::ExecuteImportJob(const context::Context& ctx, const db::DB& h, std::uint64_t job_id,
                                           const global::Time& at) {
  const std::shared_ptr<std::mutex> lock = JobLock(job_id);
  std::lock_guard<std::mutex> hold(*lock);
  // Read under the lock: a run that just ended has moved the threshold.
  auto jobs = h.Find<types::ImportJob>("id = ?", {job_id});
  if (!jobs.ok()) return global::Errorf("failed to load import job: %w", jobs.error());
  if (jobs->empty()) return global::Errorf("failed to load import job: %w", global::errs::kNotFound);
  if (auto err = LoadJobTags(h, *jobs)) return global::Errorf("failed to load import job: %w", err);
  const types::ImportJob& job = jobs->front();
  if (!job.Enabled) return {};
  if (!pm_) return global::Errorf("failed to get plugin instance for job %d: %w", job_id, global::errs::kNotFound);

  const auto rctx = ptypes::NewRecipeContext("import_job")
                        .WithDependency(std::string(kDepUserID), job.UserID)
                        .WithDependency(std::string(kDepCalendarID), job.CalendarID);
  auto inst = pm_->GetPluginInstanceWrappedWithRecipe(ctx, job.PluginID, rctx, {});
  if (!inst.ok()) return global::Errorf("failed to get plugin instance for job %d: %w", job_id, inst.error());
  struct ShutDown {
    pluginmgr::instance::PluginInstance* p;
    ~ShutDown() { (void)p->Shutdown(); }
  } shut_down{inst->get()};

  const global::Time now = at.UTC();
  const global::Time to = now.AddDate(0, 0, static_cast<int>(std::min<std::int64_t>(job.MaxDays, 100'000)));
  const global::Time from = job.ImportThresholdDate;
  if (!from.After(to)) {
    ptypes::Command cmd{.Name = std::string(kImportCommand),
                        .Params = json::Value{{"from", from.UTC().Format(global::kRFC3339Nano)},
                                              {"to", to.Format(global::kRFC3339Nano)}}};
    const ptypes::Response r = (*inst)->HandleCommand(ctx, cmd);
    if (!r.Result) return global::Errorf("plugin execution failed: %s", r.Error);
    if (!r.Data.is_array()) return global::Error::New("plugin returned invalid data format");
    if (!r.Data.empty()) {
      if (auto cal = GetUserCalendar(h, job.UserID, job.CalendarID); !cal.ok()) {
        return global::Errorf("invalid calendar or user: %v", cal.error());
      }
      std::optional<fsbrowse::Glob> pattern;
      if (!job.TitlePattern.empty()) {
        pattern.emplace(job.TitlePattern, fsbrowse::Glob::Syntax::kText);
        if (!pattern->Valid()) {
          return global::Errorf("failed to compile title pattern: %v",
                                global::Errorf("malformed pattern %q", job.TitlePattern));
        }
      }
      global::Time newest = from;
      std::vector<std::size_t> failed;
      std::vector<types::Event> fresh;
      for (std::size_t i = 0; i < r.Data.size(); ++i) {
        plugin_common::planner::ImportEvent item;
        const json::Value& element = r.Data[i];
        if (!element.is_object() || plugin_common::planner::DecodeImportEvent(element, item)) {
          failed.push_back(i);
          continue;
        }
        if (!item.StartDate.After(from)) continue;
        if (item.Title.empty() || item.StartDate.IsZero()) {
          failed.push_back(i);
          continue;
        }
        if (item.EndDate.IsZero()) item.EndDate = item.StartDate;
        if (item.Timezone.empty()) item.Timezone = "UTC";
        if (pattern && !pattern->Match(item.Title)) continue;
        fresh.push_back({.CalendarID = job.CalendarID,
                         .UserID = job.UserID,
                         .Title = std::move(item.Title),
                         .StartDate = item.StartDate,
                         .EndDate = item.EndDate,
                         .Notes = std::move(item.Notes),
                         .ImportID = job.ID,
                         .Timezone = std::move(item.Timezone),
                         .Tags = job.Tags});
        if (item.StartDate.After(newest)) newest = item.StartDate;
      }
      // The events and the threshold that excludes them next time commit
      // together: no failure in between can import them twice.
      auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
        for (auto& ev : fresh) {
          if (auto e = tx.Insert(ev)) return global::Errorf("failed to save event: %v", e);
          if (!job.Tags.empty()) {
            if (auto e = internal::ReplaceTagLinks(tx, internal::kEventLinks, ev.ID, job.UserID, job.Tags,
                                                   std::nullopt)) {
              return global::Errorf("failed to associate tags with event: %v", e);
            }
          }
        }
        auto n = tx.Exec("UPDATE planner_import_jobs SET import_threshold_date = ? WHERE id = ?", {newest, job.ID});
        if (!n.ok()) return global::Errorf("failed to update import job: %v", n.error());
        return {};
      });
      if (err) return err;
      if (!fresh.empty()) {
        (void)ws::UserMsg{.UserIDs = {job.UserID}, .Event = std::string(kEventsImportedEvent)}.Send();
      }
      if (!failed.empty()) {
        Log().Warnf("Some events failed to import for job %d: %s", job.ID, IndexList(failed));
      }
    }
  }
  auto n = h.Exec("UPDATE planner_import_jobs SET last_run = ?, next_run = ? WHERE id = ?",
                  {now, NextRunAfter(now, job.IntervalHours), job.ID});
  if (!n.ok()) return global::Errorf("failed to update job status for job %d: %w", job.ID, n.error());
  return {};
}

global::Error PlannerApp::CheckAndRunDueImportJobs(const context::Context& ctx, const db::DB& h,
                                                   const global::Time& now) {
  auto due = h.Find<types::ImportJob>("enabled = ? AND next_run IS NOT NULL AND next_run <= ?", {true, now.UTC()},
                                      {.order = "id ASC"});
  if (!due.ok()) return global::Errorf("failed to find due import jobs: %w", due.error());
  for (const auto& job : *due) {
    if (auto err = ExecuteImportJob(ctx, h, job.ID, now)) {
      Log().Errorf("Failed to execute import job %d: %v", job.ID, err);
    }
  }
  return {};
}

void PlannerApp::InitializeExistingImportJobs(const db::DB& h, const global::Time& at) {
  auto jobs = h.Find<types::ImportJob>("enabled = ?", {true});
  if (!jobs.ok()) {
    Log().Errorf("Failed to load existing import jobs: %v", jobs.error());
    return;
  }
  const global::Time now = at.UTC();
  for (const auto& job : *jobs) {
    if (job.NextRun && !job.NextRun->Before(now)) continue;
    (void)h.Exec("UPDATE planner_import_jobs SET next_run = ? WHERE id = ?",
                 {NextRunAfter(now, job.IntervalHours), job.ID});
  }
}

void PlannerApp::StartImportJobScheduler() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Warnf("import jobs: no scheduler");
    return;
  }
  if (auto err = s->RegisterCallback(std::string(kImportTaskID),
                                     [this](const context::Context& ctx, const std::string&,
                                            const scheduler::TaskData&) {
                                       return CheckAndRunDueImportJobs(ctx, db::MainDB().WithContext(ctx),
                                                                       global::Time::Now());
                                     })) {
    Log().Warnf("import jobs callback: %v", err);
  } else if (auto has = s->HasTask(std::string(kImportTaskID)); !has.ok() || !*has) {
    // A task stored by an earlier run keeps running the callback above.
    (void)s->CreateRepeatingTaskWithInterval(std::string(kImportTaskID), "Check for due import jobs",
                                             std::chrono::seconds(60), {scheduler::WithLocking(true)});
  }
  InitializeExistingImportJobs(db::MainDB(), global::Time::Now());
}

void PlannerApp::OnPluginDeleted(const std::string& plugin_id, const std::string& app_id,
                                 const std::string& category) {
  if (app_id != kAppID || category != kImportCategory) return;
  // Import plugins are installed for the whole app: every user's jobs of
  // the plugin go, with their own tag links; the events they imported stay.
  const db::DB h = db::MainDB();
  (void)h.Transaction([&](const db::DB& tx) -> global::Error {
    auto links = tx.Exec(global::Sprintf("DELETE FROM %s WHERE %s IN (SELECT id FROM planner_import_jobs "
                                         "WHERE plugin_id = ?)",
                                         internal::kImportJobLinks.table, internal::kImportJobLinks.column),
                         {plugin_id});
    if (!links.ok()) return links.error();
    auto rows = tx.DeleteWhere<types::ImportJob>("plugin_id = ?", {plugin_id});
    return rows.ok() ? global::Error{} : rows.error();
  });
}

}  // namespace planner
