#pragma once
// The once-a-minute scheduler task of a background widget monitor: the
// callback is registered at every start, the task itself is created once
// and then kept by the scheduler.

#include <functional>
#include <string>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/error.hpp"
#include "global/time.hpp"
#include "scheduler/scheduler.hpp"

namespace dashboard::internal {

/// Second 0 of every minute, UTC.
inline constexpr const char* kEveryMinute = "0 * * * * *";

/// One run of a monitor over the main database at the given time.
using MonitorRun = std::function<global::Error(const db::DB& main, const global::Time& now)>;

/// Registers `run` under `id` and creates the repeating task `id` named
/// `name` when it is not stored yet (the creation's answer is not
/// needed: an existing task keeps running). Fails, registering nothing,
/// when the scheduler cannot tell whether the task exists. No scheduler:
/// nothing to do.
inline global::Error StartMinuteTask(scheduler::Scheduler* s, const std::string& id, const std::string& name,
                                     MonitorRun run) {
  if (s == nullptr) return {};
  auto has = s->HasTask(id);
  if (!has.ok()) return has.error();
  (void)s->RegisterCallback(id, [run = std::move(run)](const context::Context& ctx, const std::string&,
                                                       const scheduler::TaskData&) {
    return run(db::MainDB().WithContext(ctx), global::Time::Now());
  });
  if (!*has) (void)s->CreateRepeatingTask(id, name, kEveryMinute);
  return {};
}

}  // namespace dashboard::internal
