// Reminder rules: their routes and the task that, every minute, notifies
// each rule's channel of the matching events that start one lead time
// later.

#include <algorithm>
#include <cctype>
#include <limits>

#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace planner {

using internal::ReminderLog;

namespace {

/// The most rules one save may carry.
constexpr std::size_t kMaxRulesPerSave = 100;
/// The most IDs one delete may name.
constexpr std::size_t kMaxIDsPerDelete = 1000;

struct SaveBody {
  std::vector<types::GlobalReminder> Reminders;
  static void Describe(rec::Record<SaveBody>& r) {
    r.Name("planner.SaveRemindersBody");
    r.Field("Reminders", &SaveBody::Reminders).Json("reminders");
  }
};

struct DeleteBody {
  std::optional<std::vector<std::uint64_t>> IDs;
  static void Describe(rec::Record<DeleteBody>& r) {
    r.Name("planner.DeleteRemindersBody");
    r.Field("IDs", &DeleteBody::IDs).Json("ids").Rules("required");
  }
};

db::DB Store(web::Ctx& c) { return db::MainDB().WithContext(c.Context()); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

void Pushed(std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kRemindersUpdatedEvent)}.Send();
}

}  // namespace

global::Result<std::chrono::nanoseconds> ParseLeadTime(std::int64_t value, std::string_view interval) {
  using std::chrono::nanoseconds;
  if (value == 0 && interval.empty()) return nanoseconds(0);
  struct Unit {
    std::string_view name;
    std::int64_t ns;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1000},
                                    {"\xC2\xB5s", 1000},
                                    {"ms", 1000000},
                                    {"s", 1000000000},
                                    {"m", 60000000000},
                                    {"h", 3600000000000}};
  for (const Unit& u : kUnits) {
    if (interval != u.name) continue;
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / u.ns;
    if (value > limit || value < -limit) return global::Errorf("time: invalid duration \"%d%s\"", value, interval);
    return nanoseconds(value * u.ns);
  }
  if (interval.empty()) return global::Errorf("time: missing unit in duration \"%d\"", value);
  return global::Errorf("time: unknown unit \"%s\" in duration \"%d%s\"", interval, value, interval);
}

bool ReminderMatches(const std::vector<types::ReminderPattern>& patterns, const types::Event& ev) {
  for (const auto& p : patterns) {
    std::string_view text;
    if (p.Field == "title") text = ev.Title;
    else if (p.Field == "description") text = ev.Notes;
    if (p.Op == "equals") {
      if (Lower(text) != Lower(p.Value)) return false;
    } else if (p.Op == "contains") {
      if (Lower(text).find(Lower(p.Value)) == std::string::npos) return false;
    }
  }
  return true;
}

global::Error ProcessGlobalReminders(const db::DB& h, const global::Time& now) {
  auto rules = h.Find<types::GlobalReminder>("enabled = ?", {true}, {.order = "id ASC"});
  if (!rules.ok()) return global::Errorf("failed to fetch enabled global reminders: %v", rules.error());
  const global::Time minute = now.UTC().Truncate(std::chrono::minutes(1));
  for (const auto& rule : *rules) {
    auto lead = ParseLeadTime(rule.LeadTimeValue, rule.LeadTimeInterval);
    if (!lead.ok()) {
      ReminderLog().Errorf("Failed to parse lead time for reminder (id=%d): %v", rule.ID, lead.error());
      continue;
    }
    const global::Time from = minute.Add(*lead);
    const global::Time to = from.Add(std::chrono::seconds(60));
    auto events = h.Find<types::Event>("user_id = ? AND start_date >= ? AND start_date < ?", {rule.UserID, from, to},
                                       {.order = "start_date ASC, id ASC"});
    if (!events.ok()) {
      ReminderLog().Errorf("Failed to fetch events for reminder (id=%d): %v", rule.ID, events.error());
      continue;
    }
    const double minutes = std::chrono::duration<double>(*lead).count() / 60.0;
    for (const auto& ev : *events) {
      if (!ReminderMatches(rule.Patterns, ev)) continue;
      // Only a channel of the rule's own user.
      auto svc = notifications::DefaultRegistry().GetForUser(rule.UserID, rule.NotificationService.ID);
      if (!svc.ok() || !*svc) {
        ReminderLog().Errorf("Failed to get notification service for reminder (id=%d): %v", rule.ID,
                             svc.ok() ? global::Error::New("no channel") : svc.error());
        continue;
      }
      auto built = notifications::NewMessage()
                       .SetTitle(rule.NotificationService.Config.Title)
                       .SetMessage(rule.NotificationService.Config.Message)
                       .SetRcpt(rule.NotificationService.Config.Rcpt)
                       .SetContext({{"title", ev.Title}, {"start", ev.StartDate}, {"end", ev.EndDate},
                                    {"minutes", minutes}})
                       .Build();
      (void)(*svc)->Send(built.title, built.message, built.rcpt);
      ReminderLog().Infof("Triggered global reminder (id=%d) for event (id=%d)", rule.ID, ev.ID);
    }
  }
  return {};
}

void PlannerApp::StartMonitoringGlobalReminders() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    ReminderLog().Warnf("no scheduler: reminders are not watched");
    return;
  }
  if (auto err = s->RegisterCallback(std::string(kRemindersTaskID),
                                     [](const context::Context&, const std::string&, const scheduler::TaskData&) {
                                       return ProcessGlobalReminders(db::MainDB(), global::Time::Now());
                                     })) {
    ReminderLog().Warnf("reminders callback: %v", err);
    return;
  }
  auto has = s->HasTask(std::string(kRemindersTaskID));
  if (has.ok() && *has) return;
  if (auto err = s->CreateRepeatingTask(std::string(kRemindersTaskID), "Planner Global Reminders", "0 * * * * *", {})) {
    ReminderLog().Warnf("reminders task: %v", err);
  }
}

void PlannerApp::ListReminders(web::Ctx& c) {
  auto rules = Store(c).Find<types::GlobalReminder>("user_id = ?", {session::GetUserID(c)}, {.order = "id ASC"});
  if (!rules.ok()) {
    return global::ReplyFail(c, ReminderLog(), global::kCodeInternal, "Failed to fetch reminders. Please try again.",
                             global::Errorf("failed to fetch reminders: %v", rules.error()));
  }
  global::ReplyOK(c, *rules);
}

void PlannerApp::SaveReminders(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  SaveBody body;
  if (!global::ReadJSON(c, body, {.skip_validation = true})) return;
  constexpr std::string_view kFailed = "Failed to save reminder. Please try again.";
  if (body.Reminders.size() > kMaxRulesPerSave) {
    return global::ReplyFail(c, ReminderLog(), global::kCodeInvalidInput, kFailed,
                             global::Errorf("failed to save reminder: more than %d rules", kMaxRulesPerSave));
  }
  db::DB h = Store(c);
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (auto& rule : body.Reminders) {
      rule.UserID = uid;
      if (rule.ID == 0) {
        if (auto e = tx.Insert(rule)) return e;
        continue;
      }
      // An existing rule must be the user's; another's changes nothing.
      auto owned = tx.Query("SELECT id FROM planner_global_reminders WHERE id = ? AND user_id = ?", {rule.ID, uid});
      if (!owned.ok()) return owned.error();
      if (owned->size() != 1) return global::Errorf("reminder %d is not the user's", rule.ID);
      if (auto u = tx.Update(rule); !u.ok()) return u.error();
    }
    return {};
  });
  if (err) {
    return global::ReplyFail(c, ReminderLog(), global::kCodeInternal, kFailed,
                             global::Errorf("failed to save reminder: %v", err));
  }
  Pushed(uid);
  global::ReplyOK(c);
}

void PlannerApp::DeleteReminders(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  DeleteBody body;
  if (!global::ReadJSON(c, body)) return;
  if (body.IDs->empty()) return global::ReplyOK(c);
  if (body.IDs->size() > kMaxIDsPerDelete) {
    return global::ReplyFail(c, ReminderLog(), global::kCodeInvalidInput, "Failed to delete reminders",
                             global::Errorf("failed to delete reminders: more than %d ids", kMaxIDsPerDelete));
  }
  db::Args args{uid};
  std::string marks;
  for (std::uint64_t id : *body.IDs) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto n = Store(c).Exec("DELETE FROM planner_global_reminders WHERE user_id = ? AND id IN (" + marks + ")", args);
  if (!n.ok()) {
    return global::ReplyFail(c, ReminderLog(), global::kCodeInternal, "Failed to delete reminders",
                             global::Errorf("failed to delete reminders: %v", n.error()));
  }
  Pushed(uid);
  global::ReplyOK(c);
}

}  // namespace planner
