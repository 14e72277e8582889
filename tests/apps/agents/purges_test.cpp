// The agents app's nightly jobs on SQLite and PostgreSQL with every time
// taken from a fake clock: trashed tasks past 30 days with their trees and
// the snapshots they leave unnamed, stale chats of the users who switched
// the purge on, and the registration of both on the scheduler.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/purges.hpp"
#include "apps/agents/store.hpp"
#include "clk/clock.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "conf/keys.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "types/types.hpp"

namespace {

using namespace std::chrono_literals;
using agents::Session;

class Purges : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    ASSERT_FALSE(db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                   : db::ExtendedDialector("sqlite", (dir_ / "test.db").string())));
    conftest::UseSecret("agents-purges-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    for (const char* name : {"ann", "bob", "cid", "dan"}) {
      types::User u;
      u.Email = std::string(name) + "@example.org";
      u.Username = name;
      ASSERT_FALSE(main.Insert(u));
      users_[name] = u.ID;
    }
    ASSERT_TRUE(main.Exec("UPDATE users SET active = ? WHERE id <> ?", {true, users_["dan"]}).ok());
    ASSERT_TRUE(main.Exec("UPDATE users SET active = ? WHERE id = ?", {false, users_["dan"]}).ok());
    conf::Init();
    conf::SetupSettings();
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
    deps_ = agents::PurgeDeps{.store = store_.get(),
                              .running = [this](const std::string& id) { return running_.count(id) > 0; },
                              .clock = &clock_};
    logging::SetLevel(logging::Level::kDebug);
  }
  void TearDown() override {
    logging::SetLevel(logging::Level::kInfo);
    store_.reset();
    if (auto h = db::MainDB()) h.Close();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  global::Time Now() const { return global::Time::FromSys(clock_.Now()); }
  std::int64_t NowMs() const { return Now().UnixMilli(); }

  std::string Task(const std::string& user, const std::string& parent = "") {
    Session s{.UserID = users_[user], .ParentSessionID = parent};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    std::vector<agentcore::Event> batch = {{.SessionID = s.ID, .Type = "user/message", .Data = R"({"text":"hi"})"}};
    EXPECT_FALSE(store_->Append(ctx_, s.ID, batch));
    return s.ID;
  }
  // A chat with an event, a cached rendering and a to-do, last updated
  // `age` ago.
  std::string Chat(const std::string& user, std::chrono::milliseconds age, bool favorite = false) {
    auto row = store_->CreateChatSession(ctx_, users_[user], "", "t", "m", "", 0, favorite, 0, 0);
    EXPECT_TRUE(row.ok());
    if (!row.ok()) return "";
    std::vector<agentcore::Event> batch = {{.SessionID = row->ID, .Type = "user/message", .Data = R"({"text":"x"})"}};
    EXPECT_FALSE(store_->Append(ctx_, row->ID, batch));
    EXPECT_TRUE(store_->EnsureEventHTML(ctx_, row->ID, 1, "*x*").second);
    EXPECT_TRUE(h_.Exec("INSERT INTO agent_todos (session_id, seq, content, status) VALUES (?, 1, 'x', 'pending')",
                        {row->ID})
                    .ok());
    Touch(row->ID, NowMs() - age.count());
    return row->ID;
  }
  void Touch(const std::string& id, std::int64_t ms) {
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = ? WHERE id = ?", {ms, id}).ok());
  }
  void TrashedAt(const std::string& id, const global::Time& t) {
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {t, id}).ok());
  }
  bool Exists(const std::string& id) {
    auto r = h_.Query("SELECT COUNT(*) FROM agent_sessions WHERE id = ?", {id});
    EXPECT_TRUE(r.ok());
    return r.ok() && r->rows[0][0].Int() == 1;
  }
  std::int64_t Count(const std::string& sql, const db::Args& args = {}) {
    auto r = h_.Query(sql, args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  std::int64_t Rows(const std::string& table, const std::string& session) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE session_id = ?", {session});
  }
  conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  // Stored as it is: the settings' own writer refuses ages below a day,
  // which older rows may still hold.
  void StoreTTL(const std::string& user, std::int64_t days) {
    ASSERT_TRUE(h_.Exec("UPDATE settings SET value = ? WHERE user_id = ? AND key IN (?, ?)",
                        {std::to_string(days), users_[user], std::string(conf::keys::kAIAutoPurgeTTL.name),
                         conf::CoreFullKey(conf::keys::kAIAutoPurgeTTL.name)})
                    .ok());
    Core().ClearCache();
    ASSERT_EQ(Core().Get(users_[user], conf::keys::kAIAutoPurgeTTL), days);
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();
  clk::Fake clock_{global::Time::Date(2026, 6, 1, 1, 0, 0, 0, global::Location::UTC()).ToSys()};
  clk::ScopedDefault use_clock_{clock_};
  context::Context ctx_;
  std::unique_ptr<agents::Store> store_;
  std::map<std::string, std::uint64_t> users_;
  std::set<std::string> running_;
  agents::PurgeDeps deps_;
};

TEST_P(Purges, TrashedTasksGoAfterThirtyDaysWithTheirTreesThenUnnamedSnapshots) {
  const std::string young = Task("ann");
  const std::string old = Task("ann");
  const std::string old_kid = Task("ann", old);
  const std::string live = Task("ann");
  const std::string live_chat = Chat("ann", 400 * 24h);
  const std::string trashed_chat = Chat("ann", 1h);
  const std::string parent = Task("bob");
  const std::string child = Task("bob", parent);
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, users_["ann"], old, true));
  TrashedAt(young, Now().Add(-29 * 24h));
  TrashedAt(old, Now().Add(-31 * 24h));
  TrashedAt(old_kid, Now().Add(-31 * 24h));
  TrashedAt(trashed_chat, Now().Add(-31 * 24h));
  TrashedAt(parent, Now().Add(-31 * 24h));
  TrashedAt(child, Now().Add(-31 * 24h));
  // Contents: one named by a live task's change, one only by the old
  // task's child's change, one by nothing (a baseline's).
  for (const char* blob : {"kept", "old", "loose"}) ASSERT_FALSE(store_->PutBlob(ctx_, agents::ChangeHash(blob), blob));
  agents::AgentFileChange keep{.SessionID = live, .Tool = "write", .Path = "a", .Op = "created",
                               .AfterHash = agents::ChangeHash("kept")};
  agents::AgentFileChange gone{.SessionID = old_kid, .Tool = "write", .Path = "b", .Op = "created",
                               .AfterHash = agents::ChangeHash("old")};
  ASSERT_FALSE(store_->RecordChange(ctx_, keep));
  ASSERT_FALSE(store_->RecordChange(ctx_, gone));

  logging::Capture cap;
  ASSERT_FALSE(agents::ProcessSessionPurge(ctx_, deps_, Now()));
  for (const std::string& id : {old, old_kid, parent, child, trashed_chat}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Exists(id));
    EXPECT_EQ(Rows("agent_session_events", id), 0);
  }
  EXPECT_EQ(Rows("agent_file_changes", old_kid), 0);
  for (const std::string& id : {young, live, live_chat}) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Rows("agent_session_events", young), 1);
  // The parent's tree took the child along, so the child's own turn finds
  // nothing; the tree counts once.
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "session purge: hard-delete " + child)) << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "record not found")) << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "session purge: removed 3 task(s) past the 720h0m0s retention window"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "change blob GC: reclaimed 2 snapshot(s)")) << cap.Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_change_blobs"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_change_blobs WHERE hash = ?", {agents::ChangeHash("kept")}), 1);

  // A night with nothing to do says nothing; the young task goes two days on.
  logging::Capture quiet;
  ASSERT_FALSE(agents::ProcessSessionPurge(ctx_, deps_, Now()));
  EXPECT_FALSE(quiet.Contains(logging::Level::kInfo, "removed")) << quiet.Text();
  EXPECT_FALSE(quiet.Contains(logging::Level::kInfo, "reclaimed")) << quiet.Text();
  EXPECT_TRUE(Exists(young));
  clock_.Advance(2 * 24h);
  ASSERT_FALSE(agents::ProcessSessionPurge(ctx_, deps_, Now()));
  EXPECT_FALSE(Exists(young));

  // A selection that cannot run fails the run.
  auto [dead, cancel] = context::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(agents::ProcessSessionPurge(dead, deps_, Now()));
}

TEST_P(Purges, StaleChatsGoForUsersWhoSwitchedItOn) {
  for (const char* u : {"ann", "bob", "dan"}) ASSERT_FALSE(Core().Set(users_[u], conf::keys::kAIAutoPurgeEnabled, true));
  StoreTTL("bob", 0);
  const std::chrono::milliseconds day = 24h;
  // ann: the default of 30 days.
  const std::string stale = Chat("ann", 31 * day);
  const std::string at_cutoff = Chat("ann", 30 * day);
  const std::string young = Chat("ann", 29 * day);
  const std::string favorite = Chat("ann", 900 * day, true);
  const std::string busy = Chat("ann", 90 * day);
  const std::string trashed = Chat("ann", 90 * day);
  TrashedAt(trashed, Now().Add(-1h));
  const std::string task = Task("ann");
  Touch(task, NowMs() - (90 * day).count());
  running_.insert(busy);
  // bob: an age of 0 takes everything not touched this very millisecond.
  const std::string bob_past = Chat("bob", 1ms);
  const std::string bob_now = Chat("bob", 0ms);
  const std::string bob_favorite = Chat("bob", 5 * day, true);
  // cid never switched it on; dan is no longer active.
  const std::string cid_old = Chat("cid", 400 * day);
  const std::string dan_old = Chat("dan", 400 * day);

  logging::Capture cap;
  agents::ProcessChatAutoPurge(ctx_, deps_, Now());
  for (const std::string& id : {stale, bob_past}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Exists(id));
    for (const char* table : {"agent_session_events", "agent_event_htmls", "agent_todos"})
      EXPECT_EQ(Rows(table, id), 0) << table;
  }
  for (const std::string& id :
       {at_cutoff, young, favorite, busy, trashed, task, bob_now, bob_favorite, cid_old, dan_old})
    EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Rows("agent_session_events", busy), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kDebug,
                           "aichat auto-purge: removed 1 old conversations for user " + std::to_string(users_["ann"])))
      << cap.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kDebug,
                           "aichat auto-purge: removed 1 old conversations for user " + std::to_string(users_["bob"])));

  // The run ended: a later night takes it. The chat at the cutoff is a
  // millisecond past it then.
  running_.clear();
  clock_.Advance(1ms);
  agents::ProcessChatAutoPurge(ctx_, deps_, Now());
  EXPECT_FALSE(Exists(busy));
  EXPECT_FALSE(Exists(at_cutoff));
  EXPECT_FALSE(Exists(bob_now));
  for (const std::string& id : {young, favorite, trashed, task, bob_favorite, cid_old, dan_old})
    EXPECT_TRUE(Exists(id)) << id;

  // Only chats: a task's ID removes nothing, an unknown ID is no error; a
  // trashed chat goes when named.
  EXPECT_FALSE(store_->DeleteSessionHard(ctx_, task));
  EXPECT_TRUE(Exists(task));
  EXPECT_FALSE(store_->DeleteSessionHard(ctx_, "no-such-chat"));
  EXPECT_FALSE(store_->DeleteSessionHard(ctx_, trashed));
  EXPECT_FALSE(Exists(trashed));
  EXPECT_EQ(Rows("agent_session_events", trashed), 0);
}

TEST_P(Purges, BothJobsAreStoredOnceAndRunAtNight) {
  const std::string old = Task("ann");
  TrashedAt(old, Now().Add(-31 * 24h));
  ASSERT_FALSE(Core().Set(users_["ann"], conf::keys::kAIAutoPurgeEnabled, true));
  const std::string chat = Chat("ann", 40 * 24h);
  {
    auto s = scheduler::NewScheduler(h_, {}, {.clock = &clock_, .workers = 2});
    agents::RegisterAichatAutoPurge(*s, deps_);
    agents::RegisterDeletedTaskPurge(*s, deps_);
    auto tasks = s->ListTasks();
    ASSERT_TRUE(tasks.ok());
    std::map<std::string, scheduler::Task> by_id;
    for (const auto& t : *tasks) by_id[t.ID] = t;
    ASSERT_TRUE(by_id.count("agent-session-purge") && by_id.count("aichat-auto-purge"));
    const scheduler::Task& purge = by_id["agent-session-purge"];
    EXPECT_EQ(purge.Name, "Agent Session Purge Job");
    EXPECT_EQ(purge.CronPattern, "30 2 * * *");
    EXPECT_EQ(purge.Type, "repeating");
    EXPECT_TRUE(purge.UseLocking);
    EXPECT_EQ(purge.TimeoutSec, 300);
    EXPECT_EQ(purge.MaxRetries, 0);
    const scheduler::Task& chats = by_id["aichat-auto-purge"];
    EXPECT_EQ(chats.Name, "AI Chat Auto-Purge Job");
    EXPECT_EQ(chats.CronPattern, "0 2 * * *");
    EXPECT_TRUE(chats.UseLocking);

    // A second registration in the same process finds the callback taken.
    logging::Capture cap;
    agents::RegisterDeletedTaskPurge(*s, deps_);
    EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "session purge callback: callback already exists")) << cap.Text();

    // 01:00 now: the chats at 02:00, the trash at 02:30.
    clock_.Advance(1h);
    s->WaitIdle();
    EXPECT_FALSE(Exists(chat));
    EXPECT_TRUE(Exists(old));
    clock_.Advance(30min);
    s->WaitIdle();
    EXPECT_FALSE(Exists(old));
  }
  // Someone moved the trash job to another hour; the next start keeps that
  // and creates nothing, and the stored task runs its new callback.
  ASSERT_TRUE(h_.Exec("UPDATE tasks SET cron_pattern = ? WHERE id = ?", {"15 4 * * *", "agent-session-purge"}).ok());
  const std::int64_t before = Count("SELECT COUNT(*) FROM tasks");
  const std::string later = Task("ann");
  TrashedAt(later, Now().Add(-31 * 24h));
  auto s = scheduler::NewScheduler(h_, {}, {.clock = &clock_, .workers = 2});
  logging::Capture cap;
  agents::RegisterPurges(*s, *store_, nullptr);
  ASSERT_FALSE(s->LoadExistingTasks());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = ? AND cron_pattern = ?",
                  {std::string("agent-session-purge"), std::string("15 4 * * *")}),
            1);
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "purge")) << cap.Text();
  clock_.Set(global::Time::Date(2026, 6, 1, 4, 14, 0, 0, global::Location::UTC()).ToSys());
  s->WaitIdle();
  EXPECT_TRUE(Exists(later));
  clock_.Advance(1min);
  s->WaitIdle();
  EXPECT_FALSE(Exists(later));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Purges, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
