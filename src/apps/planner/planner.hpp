#pragma once
// The planner: each user's trading calendars with dated events and market
// biases, their tags and attachment files, in the main database. Routes
// live under `/api/planner` behind the session and app guards; every read
// and write is limited to the session user's rows, and changes are pushed
// to that user's browsers.
//
// One instance for the run, constructed empty; `Setup` runs once on the
// start-up path. Handlers run concurrently on the server's workers and
// share no state of the app's own beyond the settings store and the
// attachment directory, both fixed by `Setup`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "apps/planner/types/records.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"

namespace pluginmgr {
class AppPluginManager;
}  // namespace pluginmgr

namespace planner {

inline constexpr std::string_view kAppID = "brimel_planner";

/// The pushed events.
inline constexpr std::string_view kCalendarUpdatedEvent = "calendar-updated";
inline constexpr std::string_view kTagsUpdatedEvent = "tags-updated";
inline constexpr std::string_view kEventUpdatedEvent = "event-updated";
inline constexpr std::string_view kEventsImportedEvent = "events-imported";
inline constexpr std::string_view kBiasUpdatedEvent = "bias-updated";

/// The default calendar every user gets.
inline constexpr std::string_view kDefaultCalendarName = "Trading";
inline constexpr std::string_view kDefaultCalendarColor = "#1c56df";

/// Gives the user the default calendar when they have none (its insert
/// error is ignored); only the read's error is returned.
global::Error EnsureOneCalendar(const db::DB& h, std::uint64_t user_id);
/// The user's calendars by name, each with its tags.
global::Result<std::vector<types::Calendar>> CalendarsByUserID(const db::DB& h, std::uint64_t user_id);
/// The calendar when it is the user's; otherwise the failure "Calendar not
/// found" (logged, and answered on `c` when given).
global::Result<types::Calendar> GetUserCalendar(const db::DB& h, std::uint64_t user_id, std::uint64_t calendar_id,
                                                web::Ctx* c = nullptr);

inline constexpr std::string_view kRemindersUpdatedEvent = "global-reminders-updated";
/// The scheduler tasks.
inline constexpr std::string_view kRemindersTaskID = "planner-global-reminders";
inline constexpr std::string_view kPurgeTaskID = "planner-auto-purge";
inline constexpr std::string_view kImportTaskID = "planner-import-job";
/// The command an import plugin answers with its events.
inline constexpr std::string_view kImportCommand = "import_events";

/// The lead time of a rule: "%d%s" of value and interval read as a
/// duration with the units ns, us, µs, ms, s, m and h ("0" alone is no
/// time); any other text (a day "d", no unit) fails.
global::Result<std::chrono::nanoseconds> ParseLeadTime(std::int64_t value, std::string_view interval);
/// Whether every pattern holds for the event (none: every event).
bool ReminderMatches(const std::vector<types::ReminderPattern>& patterns, const types::Event& ev);
/// One run of the reminder task at `now`: each enabled rule notifies, through
/// its user's own channel, the matching events of its user that start in
/// [minute of now + lead, + 60 s). Only the load of the rules fails the run.
global::Error ProcessGlobalReminders(const db::DB& h, const global::Time& now);

/// Deletes the events (their tag links, then rows, in one transaction, then
/// their files); `sentence` names the step that failed.
global::Error DeleteEventRows(const db::DB& h, const std::string& dir, const std::vector<types::Event>& events,
                              std::string& sentence);

/// A listing of events: the range (both bounds inclusive, on start or on
/// end), the quick filter text and the tags (any one of them).
struct EventQuery {
  global::Time From;
  global::Time To;
  std::string QuickFilter;
  std::vector<types::Tag> Tags;
};
/// Wrapped by the refusal of a quick filter.
extern const global::Error kErrQuickFilter;
/// The user's events of the query with their tags, by start.
global::Result<std::vector<types::Event>> ListEventsDB(const db::DB& h, std::uint64_t user_id, const EventQuery& q);

/// Fills the tags of the events.
global::Error LoadEventTags(const db::DB& h, std::vector<types::Event>& events);

class PlannerApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "planner"; }
  /// One entry per calendar of the user, by name; empty when the read fails.
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has their rows.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "A simple calendar like app to plan your trading weeks."; }
  std::string Icon() const override { return "planner"; }
  std::string Name() const override { return "Planner"; }
  /// The sign-in subscription, the settings store, the tables, the settings,
  /// the attachment directory (whose failure is the result) and the routes.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The directory of the user's attachment files (not created here).
  std::string GetUserAttachmentDir(std::uint64_t user_id) const;

  // Calendars and tags (calendars.cpp).
  void ListCalendars(web::Ctx& c);
  void SaveCalendar(web::Ctx& c);
  void DeleteCalendar(web::Ctx& c);
  void ListTag(web::Ctx& c);
  void SaveTag(web::Ctx& c);
  void DeleteTag(web::Ctx& c);
  // Events and their files (events.cpp). The saves read the form only when
  // the body is within the size setting.
  void SaveEvent(web::Ctx& c);
  void ListEvents(web::Ctx& c);
  void DeleteEvent(web::Ctx& c);
  void DeleteMatchingEvents(web::Ctx& c);
  void DeleteImportedEvents(web::Ctx& c);
  void GetAttachment(web::Ctx& c);
  // Market biases (biases.cpp).
  void SaveBias(web::Ctx& c);
  void ListBias(web::Ctx& c);
  void DeleteBias(web::Ctx& c);
  void DeleteMatchingBiases(web::Ctx& c);

  // Reminder rules (reminders.cpp).
  void ListReminders(web::Ctx& c);
  void SaveReminders(web::Ctx& c);
  void DeleteReminders(web::Ctx& c);

  /// One run of the daily purge at `now`: for each active user with a purge
  /// on, the events that started (the biases dated) more than the user's
  /// days (1 to 365) before `now`, with their tag links and files. A
  /// failure ends the run, is logged and sent to the app log; the run
  /// itself never fails.
  void ProcessAutoPurge(const db::DB& h, const global::Time& now);

  // Import jobs (imports.cpp).
  void ListImportJobs(web::Ctx& c);
  /// A job's calendar must be the user's and its plugin an installed
  /// import plugin of the planner (ID and record ID agreeing) at every save.
  void SaveImportJob(web::Ctx& c);
  void DeleteImportJob(web::Ctx& c);
  void RunImportJob(web::Ctx& c);

  /// One run of the job at `now`: a disabled job is left alone; otherwise
  /// its plugin's events newer than the job's threshold, up to `now` plus
  /// its days, become events of its calendar with its tags, and the events
  /// and the new threshold are written in one transaction; then the run
  /// time and the next are stored. A failure changes neither. Runs of one
  /// job never overlap in this process.
  global::Error ExecuteImportJob(const context::Context& ctx, const db::DB& h, std::uint64_t job_id,
                                 const global::Time& now);
  /// The minute check: every enabled job due at `now`, in turn; a failing
  /// job is logged and the next one runs. Only the load fails the check.
  global::Error CheckAndRunDueImportJobs(const context::Context& ctx, const db::DB& h, const global::Time& now);
  /// At start: every enabled job without a next run, or due before `now`,
  /// is moved to one interval after `now`.
  void InitializeExistingImportJobs(const db::DB& h, const global::Time& now);
  /// Removes every user's jobs of a deleted import plugin of the planner.
  void OnPluginDeleted(const std::string& plugin_id, const std::string& app_id, const std::string& category);

  /// The size setting in bytes, read at each call (negative counts as 0).
  std::int64_t UploadLimitBytes() const;

 private:
  void SetupSettings();
  void StartMonitoringGlobalReminders();
  void AutoPurgeJob();
  void StartImportJobScheduler();
  /// The lock of one job's runs; entries of jobs no run holds are dropped.
  std::shared_ptr<std::mutex> JobLock(std::uint64_t job_id);

  std::atomic<conf::Config*> cfg_{nullptr};
  /// Set once by Setup before any route exists.
  std::string attachment_dir_;
  /// Set once by Setup before any route exists.
  std::shared_ptr<pluginmgr::AppPluginManager> pm_;
  std::mutex job_locks_mu_;
  std::map<std::uint64_t, std::weak_ptr<std::mutex>> job_locks_;
};

}  // namespace planner
