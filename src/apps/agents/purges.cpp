// The nightly purges of the agents app: tasks past their 30 days in the
// trash, then the snapshots nothing names; stale chats of the users who
// asked for it. Both run on the scheduler's workers, never for a request,
// and delete each session in a transaction of its own.

#include "apps/agents/purges.hpp"

#include <algorithm>

#include "apps/agents/internal/log.hpp"
#include "conf/keys.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "scheduler/scheduler.hpp"

namespace agents {

using internal::Log;

namespace {

const clk::Clock& ClockOf(const PurgeDeps& deps) { return deps.clock != nullptr ? *deps.clock : clk::Default(); }

global::Time NowOf(const PurgeDeps& deps) { return global::Time::FromSys(ClockOf(deps).Now()); }

// The texts one registration logs, in the words of its job.
struct JobTexts {
  std::string_view id, name, pattern;
  const char* callback_failed;
  const char* check_failed;
  const char* create_failed;
};

constexpr JobTexts kSessionPurge{kSessionPurgeTaskID, kSessionPurgeTaskName, kSessionPurgePattern,
                                 "session purge callback: %v", "session purge task check: %v",
                                 "session purge task: %v"};
constexpr JobTexts kChatPurge{kChatPurgeTaskID, kChatPurgeTaskName, kChatPurgePattern,
                              "aichat auto-purge callback: %v", "aichat auto-purge task check: %v",
                              "aichat auto-purge task: %v"};

// The callback first: a task stored by an earlier start fires after the
// scheduler loads it, and must find its callback. A stored task keeps its
// pattern; a check that fails creates nothing rather than risk a second.
void Register(scheduler::Scheduler& s, const JobTexts& t, scheduler::TaskCallback cb) {
  const std::string id(t.id);
  if (auto err = s.RegisterCallback(id, std::move(cb))) {
    Log().Warnf(t.callback_failed, err);
    return;
  }
  auto has = s.HasTask(id);
  if (!has.ok()) {
    Log().Warnf(t.check_failed, has.error());
    return;
  }
  if (*has) return;
  if (auto err = s.CreateRepeatingTask(id, std::string(t.name), std::string(t.pattern), {scheduler::WithLocking(true)}))
    Log().Warnf(t.create_failed, err);
}

}  // namespace

void RegisterDeletedTaskPurge(scheduler::Scheduler& s, const PurgeDeps& deps) {
  Register(s, kSessionPurge, [deps](const context::Context& c, const std::string&, const scheduler::TaskData&) {
    return ProcessSessionPurge(c, deps, NowOf(deps));
  });
}

void RegisterAichatAutoPurge(scheduler::Scheduler& s, const PurgeDeps& deps) {
  Register(s, kChatPurge, [deps](const context::Context& c, const std::string&, const scheduler::TaskData&) {
    ProcessChatAutoPurge(c, deps, NowOf(deps));
    return global::Error{};
  });
}

void RegisterPurges(scheduler::Scheduler& s, Store& store, RunningCheck running) {
  const PurgeDeps deps{.store = &store, .running = std::move(running)};
  RegisterAichatAutoPurge(s, deps);
  RegisterDeletedTaskPurge(s, deps);
}

global::Error ProcessSessionPurge(const context::Context& c, const PurgeDeps& deps, const global::Time& now) {
  const global::Time cutoff = now.Add(-kTrashRetention);
  auto n = deps.store->PurgeExpiredSoftDeletedSessions(c, cutoff);
  if (!n.ok()) return n.error();
  if (*n > 0) Log().Infof("session purge: removed %d task(s) past the %s retention window", *n, kTrashRetention);
  auto blobs = deps.store->GCChangeBlobs(c);
  if (!blobs.ok()) {
    Log().Warnf("change blob GC: %v", blobs.error());
  } else if (*blobs > 0) {
    Log().Infof("change blob GC: reclaimed %d snapshot(s)", *blobs);
  }
  return {};
}

void ProcessChatAutoPurge(const context::Context& c, const PurgeDeps& deps, const global::Time& now) {
  const db::DB users_db = deps.users ? deps.users() : db::MainDB();
  auto users = users_db.WithContext(c).Query("SELECT id FROM users WHERE active = ? ORDER BY id", {true});
  if (!users.ok()) {
    Log().Errorf("aichat auto-purge: fetch users: %v", users.error());
    return;
  }
  const conf::Config& cfg = deps.settings != nullptr ? *deps.settings : conf::Instance(conf::kCoreAppID);
  for (const auto& row : users->rows) {
    if (c.Err()) return;  // the run's deadline passed; the next night goes on
    const auto user = static_cast<std::uint64_t>(row[0].Int());
    if (!cfg.Get(user, conf::keys::kAIAutoPurgeEnabled)) continue;
    // A limit of 0 purges everything that is not a favourite or running; a
    // negative one (the settings refuse it) counts as 0 rather than as a
    // cutoff in the future.
    const std::int64_t days = std::max<std::int64_t>(0, cfg.Get(user, conf::keys::kAIAutoPurgeTTL));
    const std::int64_t cutoff = now.Add(-std::chrono::hours(24) * days).UnixMilli();
    auto ids = deps.store->StaleChatSessionIDs(c, user, cutoff);
    if (!ids.ok()) {
      Log().Errorf("aichat auto-purge: stale conversations for user %d: %v", user, ids.error());
      continue;
    }
    std::int64_t removed = 0;
    for (const std::string& id : *ids) {
      if (deps.running && deps.running(id)) continue;
      if (auto err = deps.store->DeleteSessionHard(c, id)) {
        Log().Errorf("aichat auto-purge: delete %s (user %d): %v", id, user, err);
        continue;
      }
      ++removed;
    }
    if (removed > 0) Log().Debugf("aichat auto-purge: removed %d old conversations for user %d", removed, user);
  }
}

// ---- the store's side ----

global::Result<std::int64_t> Store::PurgeExpiredSoftDeletedSessions(const context::Context& c,
                                                                    const global::Time& cutoff) {
  auto rows = db_.WithContext(c).Query(
      "SELECT id, user_id FROM agent_sessions WHERE deleted_at IS NOT NULL AND deleted_at < ? ORDER BY CASE WHEN "
      "COALESCE(parent_session_id, '') = '' THEN 0 ELSE 1 END",
      {cutoff});
  if (!rows.ok()) return rows.error();
  // Top-level tasks first, so a tree goes in one transaction; a child whose
  // tree went before finds nothing and is logged as such.
  std::int64_t removed = 0;
  for (const auto& row : rows->rows) {
    const std::string& id = row[0].Text();
    const auto user = static_cast<std::uint64_t>(row[1].Int());
    if (auto err = DeleteSession(c, user, id, true)) {
      Log().Errorf("session purge: hard-delete %s (user %d): %v", id, user, err);
      continue;
    }
    ++removed;
  }
  return removed;
}

global::Result<std::vector<std::string>> Store::StaleChatSessionIDs(const context::Context& c, std::uint64_t user,
                                                                    std::int64_t cutoff_ms) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT id FROM agent_sessions WHERE user_id = ? AND kind = ? AND favorited = ? AND updated_at < ? AND "
      "deleted_at IS NULL",
      {user, std::string(kKindChat), false, cutoff_ms});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->rows.size());
  for (const auto& row : rows->rows) out.push_back(row[0].Text());
  return out;
}

global::Error Store::DeleteSessionHard(const context::Context& c, const std::string& id) {
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("DELETE FROM agent_sessions WHERE id = ? AND kind = ?", {id, std::string(kKindChat)});
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    for (const char* sql : {"DELETE FROM agent_session_events WHERE session_id = ?",
                            "DELETE FROM agent_event_htmls WHERE session_id = ?",
                            "DELETE FROM agent_todos WHERE session_id = ?"})
      if (auto r = tx.Exec(sql, {id}); !r.ok()) return r.error();
    return DeleteSearchDocs(tx, fts_, dialect_, {id});
  });
}

}  // namespace agents
