// The daily purge: each active user's events and biases older than the
// days the user chose, when the user switched the purge on.

#include <algorithm>

#include "applog/applog.hpp"
#include "apps/planner/internal/attachments.hpp"
#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/planner.hpp"
#include "apps/planner/settings.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "scheduler/scheduler.hpp"

namespace planner {

using internal::Log;

namespace {

constexpr std::string_view kPurgeFailed =
    "Failed to run auto-purge job for the Planner. Please check application logs for more details.";

void PurgeFailed(const global::Error& cause) {
  global::ExtError e = global::NewExtError(global::kCodeInternal, cause, kPurgeFailed);
  e.LogTo(Log());
  applog::Send("Error", std::string(kPurgeFailed));
}

// The user's age setting, within 1 to 365 days.
std::int64_t Days(const conf::Config& cfg, std::uint64_t uid, const conf::IntKey& key) {
  return std::clamp<std::int64_t>(cfg.Get(uid, key), 1, 365);
}

}  // namespace

void PlannerApp::AutoPurgeJob() {
  scheduler::Scheduler* s = scheduler::Main();
  if (s == nullptr) {
    Log().Warnf("no scheduler: the automatic purge is off");
    return;
  }
  if (auto err = s->RegisterCallback(std::string(kPurgeTaskID),
                                     [this](const context::Context&, const std::string&, const scheduler::TaskData&) {
                                       ProcessAutoPurge(db::MainDB(), global::Time::Now());
                                       return global::Error{};
                                     })) {
    Log().Warnf("auto-purge callback: %v", err);
    return;
  }
  auto has = s->HasTask(std::string(kPurgeTaskID));
  if (has.ok() && *has) return;
  // Minute 0 of hour 0: once a day at 00:00 UTC.
  if (auto err = s->CreateRepeatingTask(std::string(kPurgeTaskID), "Planner Auto Purge Job", "0 */30 * * *",
                                        {scheduler::WithLocking(true)})) {
    Log().Warnf("auto-purge task: %v", err);
  }
}

void PlannerApp::ProcessAutoPurge(const db::DB& h, const global::Time& now) {
  conf::Config* cfg = cfg_.load();
  if (cfg == nullptr) return PurgeFailed(global::Error::New("planner settings are not set up"));
  auto users = h.Query("SELECT id FROM users WHERE active = ? ORDER BY id", {true});
  if (!users.ok()) {
    return PurgeFailed(global::Errorf("failed to fetch users while running the cronjob in autoPurgeJob: %v",
                                      users.error()));
  }
  for (const auto& row : users->rows) {
    const auto uid = static_cast<std::uint64_t>(row[0].Int());
    const std::string dir = GetUserAttachmentDir(uid);
    if (cfg->Get(uid, kPurgeEventsEnabled)) {
      const global::Time cutoff = now.UTC().Add(-std::chrono::hours(24) * Days(*cfg, uid, kPurgeEventsTTL));
      auto old = h.Find<types::Event>("user_id = ? AND start_date < ?", {uid, cutoff});
      std::string sentence;
      global::Error err = old.ok() ? DeleteEventRows(h, dir, *old, sentence) : old.error();
      if (err) {
        return PurgeFailed(
            global::Errorf("failed to delete old events while running the cronjob in autoPurgeJob: %v", err));
      }
      Log().Debugf("Purged %d old events for user %d", old->size(), uid);
    }
    if (cfg->Get(uid, kPurgeBiasEnabled)) {
      const global::Time cutoff = now.UTC().Add(-std::chrono::hours(24) * Days(*cfg, uid, kPurgeBiasTTL));
      // Day texts: the biases of the days before the cutoff's day.
      auto old = h.Find<types::Bias>("user_id = ? AND date < ?", {uid, types::DateOnly(cutoff).String()});
      global::Error err = old.ok() ? global::Error{} : old.error();
      if (!err) {
        std::vector<std::uint64_t> ids;
        for (const auto& b : *old) ids.push_back(b.ID);
        std::string sentence;
        err = internal::DeleteRowsAndLinks(h, "planner_bias", internal::kBiasLinks, ids, "bias", sentence);
      }
      if (!err) {
        for (const auto& b : *old) {
          internal::RemoveFiles(dir, b.Attachments, "Failed to delete attachment of a purged bias");
        }
      }
      if (err) {
        return PurgeFailed(
            global::Errorf("failed to delete old bias entries while running the cronjob in autoPurgeJob: %v", err));
      }
      Log().Debugf("Purged %d old bias entries for user %d", old->size(), uid);
    }
  }
}

}  // namespace planner
