// The agents store's event log and sessions on SQLite and PostgreSQL: the
// append's numbering, checks and all-or-nothing batches, the projection
// onto the session row, the readers and the keyset scan, concurrent
// appends, and creating, listing and looking up tasks and chats.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "apps/agents/store.hpp"
#include "db/db_fixture.hpp"
#include "event_store_fixture.hpp"
#include "support/run_process.hpp"

namespace {

using agentcore::Event;
using agents::AgentSession;
using agents::Session;
using agentstest::EventStore;
using agentstest::Ev;
using agentstest::NowMs;

TEST_P(EventStore, AppendNumbersEachSessionWithoutGapsAndResumesAfterACut) {
  std::vector<Event> two = {Ev("a", "user/message", R"({"text":"one"})"), Ev("a", "turn/start")};
  ASSERT_FALSE(store_->Append(ctx_, "a", two));
  EXPECT_EQ(two[0].Seq, 1);
  EXPECT_EQ(two[1].Seq, 2);
  std::vector<Event> one = {Ev("a", "turn/end")};
  ASSERT_FALSE(store_->Append(ctx_, "a", one));
  EXPECT_EQ(one[0].Seq, 3);
  std::vector<Event> other = {Ev("b", "turn/start")};
  ASSERT_FALSE(store_->Append(ctx_, "b", other));
  EXPECT_EQ(other[0].Seq, 1) << "every session counts from 1";
  // A cut of the log (rewind) resumes numbering at the new maximum.
  ASSERT_TRUE(h_.Exec("DELETE FROM agent_session_events WHERE session_id = 'a' AND seq > 1").ok());
  std::vector<Event> after = {Ev("a", "turn/start")};
  ASSERT_FALSE(store_->Append(ctx_, "a", after));
  EXPECT_EQ(after[0].Seq, 2);
  std::vector<Event> none;
  EXPECT_FALSE(store_->Append(ctx_, "zz", none));
  EXPECT_EQ(Count("zz"), 0);
  EXPECT_FALSE(store_->GetSessionRow(ctx_, 0, "zz").ok()) << "an empty batch writes nothing";
}

TEST_P(EventStore, RefusedBatchesStoreNothing) {
  std::vector<Event> seed = {Ev("a", "turn/start")};
  ASSERT_FALSE(store_->Append(ctx_, "a", seed));
  struct Case {
    std::string name;
    std::vector<Event> batch;
    std::string want;
    bool invalid_event = false, unknown_type = false;
  };
  auto with_seq = [](Event e, std::int64_t seq) {
    e.Seq = seq;
    return e;
  };
  auto with_time = [](Event e, std::int64_t t) {
    e.Time = t;
    return e;
  };
  const std::vector<Case> cases = {
      {"foreign session id", {Ev("a", "turn/start"), Ev("b", "turn/end")},
       R"(append: event 1 carries session id "b", expected "a")"},
      {"seq gap after a good event", {with_seq(Ev("a", "turn/end"), 2), with_seq(Ev("a", "turn/start"), 9)},
       "seq gap: got 9, expected 3 for turn/start"},
      {"type in other letter case", {Ev("a", "turn/start"), Ev("a", "Turn/End")}, "unknown event type: Turn/End",
       false, true},
      {"empty data", {Ev("a", "turn/start"), Ev("a", "turn/end", "")}, "invalid event: empty data payload", true},
      {"negative time", {with_time(Ev("a", "turn/end"), -5)}, "invalid event: negative timestamp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> batch = c.batch;
    auto err = store_->Append(ctx_, "a", batch);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.As<agentcore::ErrInvalidEvent>() != nullptr, c.invalid_event) << "returned as it is";
    EXPECT_EQ(err.As<agentcore::ErrUnknownEventType>() != nullptr, c.unknown_type);
    EXPECT_EQ(Count("a"), 1);
  }
  std::vector<Event> right = {with_seq(Ev("a", "turn/end"), 2)};
  EXPECT_FALSE(store_->Append(ctx_, "a", right)) << "the correct next number is accepted";
  EXPECT_EQ(Count("a"), 2);
}

TEST_P(EventStore, TimesAndTheSessionRowFollowEachBatch) {
  const std::int64_t before = NowMs();
  std::vector<Event> batch = {Ev("a", "turn/start"), Ev("a", "step/start"), Ev("a", "step/end")};
  batch[1].Time = 1234;
  ASSERT_FALSE(store_->Append(ctx_, "a", batch));
  const std::int64_t after = NowMs();
  EXPECT_GE(batch[0].Time, before);
  EXPECT_LE(batch[0].Time, after);
  EXPECT_EQ(batch[2].Time, batch[0].Time) << "one batch time";
  EXPECT_EQ(batch[1].Time, 1234);
  auto log = store_->ReadBySession(ctx_, "a", 0, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[1].Time, 1234);
  EXPECT_EQ((*log)[2].Time, batch[0].Time);

  // The first append to an unknown ID creates the minimal row.
  auto row = h_.First<AgentSession>("id = ?", {"a"});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Status, "idle");
  EXPECT_EQ(row->Kind, "task");
  EXPECT_EQ(row->UserID, 0u);
  EXPECT_EQ(row->LastSeq, 3);
  EXPECT_EQ(row->CreatedAt, batch[0].Time);
  EXPECT_EQ(row->UpdatedAt, batch[0].Time);

  // A live row gets last_seq and updated_at, nothing else.
  Session s{.UserID = 7, .Title = "kept", .Status = "running"};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = 5 WHERE id = ?", {s.ID}).ok());
  std::vector<Event> next = {Ev(s.ID, "assistant/message", R"({"text":"x"})")};
  ASSERT_FALSE(store_->Append(ctx_, s.ID, next));
  auto got = store_->GetSession(ctx_, 7, s.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->LastSeq, 1);
  EXPECT_EQ(got->UpdatedAt, next[0].Time);
  EXPECT_EQ(got->Status, "running") << "no event type changes the status";
  EXPECT_EQ(got->Title, "kept");
}

TEST_P(EventStore, AppendToASoftDeletedSessionFailsRecognisably) {
  Session s{.UserID = 1};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::Now(), s.ID}).ok());
  std::vector<Event> batch = {Ev(s.ID, "user/message", R"({"text":"late"})")};
  auto err = store_->Append(ctx_, s.ID, batch);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(agents::ErrSessionDeleted));
  EXPECT_EQ(err.Text(), "append to deleted session " + s.ID + ": session deleted");
  EXPECT_EQ(Count(s.ID), 0);
  EXPECT_FALSE(store_->GetSession(ctx_, 1, s.ID).ok());
}

TEST_P(EventStore, InvalidUTF8InAPayloadIsReplacedSoTheEventIsKept) {
  std::vector<Event> batch = {Ev("a", "tool/result", "{\"text\":\"bad \xff\xfe bytes\"}")};
  ASSERT_FALSE(store_->Append(ctx_, "a", batch)) << "PostgreSQL must not refuse the event";
  auto log = store_->ReadBySession(ctx_, "a", 0, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  auto data = json::Parse((*log)[0].Data);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ((*data)["text"], "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST_P(EventStore, ReadersSelectByCursorTypeAndCount) {
  std::vector<Event> batch = {Ev("a", "turn/start"),     Ev("a", "compaction/end", R"({"n":1})"),
                              Ev("a", "turn/end"),       Ev("a", "compaction/end", R"({"n":2})"),
                              Ev("a", "turn/start")};
  ASSERT_FALSE(store_->Append(ctx_, "a", batch));
  struct Read {
    std::int64_t after;
    int limit;
    std::vector<std::int64_t> want;
  };
  for (const Read& r : std::vector<Read>{{0, 0, {1, 2, 3, 4, 5}}, {2, 0, {3, 4, 5}}, {1, 2, {2, 3}}, {5, 0, {}},
                                         {0, -1, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(std::to_string(r.after) + "/" + std::to_string(r.limit));
    auto got = store_->ReadBySession(ctx_, "a", r.after, r.limit);
    ASSERT_TRUE(got.ok());
    std::vector<std::int64_t> seqs;
    for (const Event& e : *got) seqs.push_back(e.Seq);
    EXPECT_EQ(seqs, r.want);
  }
  auto last = store_->LastEventOfType(ctx_, "a", "compaction/end");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->Seq, 4);
  EXPECT_EQ(json::Parse((*last)->Data)->at("n"), 2) << "keys and values survive the JSON column";
  auto missing = store_->LastEventOfType(ctx_, "a", "approval/asked");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto hist = store_->EventTypeHistogram(ctx_, "a");
  ASSERT_TRUE(hist.ok());
  EXPECT_EQ(*hist, (std::map<std::string, std::int64_t>{{"compaction/end", 2}, {"turn/end", 1}, {"turn/start", 2}}));
  EXPECT_EQ(*store_->CompactionCount(ctx_, "a"), 2);
  EXPECT_EQ(*store_->CompactionCount(ctx_, "nobody"), 0);

  // A stored row that fails validation fails the read instead of being skipped.
  ASSERT_TRUE(h_.Exec("INSERT INTO agent_session_events (session_id, seq, \"type\", \"time\", data) VALUES "
                      "('a', 6, 'bogus/type', 1, '{}')")
                  .ok());
  auto bad = store_->ReadBySession(ctx_, "a", 0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unknown event type: bogus/type");
  EXPECT_FALSE(store_->LastEventOfType(ctx_, "a", "bogus/type").ok());
}

// The newest event of a type is looked up by session and type together
// even after the planner has statistics that make the single type index
// look cheap: many sessions, each with a long log of one common type.
TEST_P(EventStore, TheNewestEventOfATypeIsFoundThroughTheSessionAndType) {
  for (int s = 0; s < 40; ++s) {
    const std::string id = "s" + std::to_string(s);
    std::vector<Event> batch;
    batch.push_back(Ev(id, "compaction/end", R"({"n":1})"));
    for (int i = 0; i < 60; ++i) batch.push_back(Ev(id, i % 2 ? "turn/end" : "turn/start"));
    ASSERT_FALSE(store_->Append(ctx_, id, batch));
  }
  ASSERT_TRUE(h_.Exec("ANALYZE").ok());
  const bool pg = GetParam() == db::Dialect::kPostgres;
  const std::string query =
      "SELECT session_id, seq FROM agent_session_events WHERE session_id = 's7' AND \"type\" = 'compaction/end' "
      "ORDER BY seq DESC LIMIT 1";
  auto plan = h_.Query((pg ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + query);
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  std::string text;
  for (const auto& row : plan->rows)
    for (const auto& cell : row) text += cell.String() + " ";
  EXPECT_NE(text.find("idx_agent_session_events_session_type_seq"), std::string::npos) << text;
  auto last = store_->LastEventOfType(ctx_, "s7", "compaction/end");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->SessionID, "s7");
  EXPECT_EQ((*last)->Seq, 1);
}

TEST_P(EventStore, ScanWalksEveryEventInKeysetPages) {
  // 2,300 events in three sessions, many sharing one time, so that pages
  // break inside runs of equal times and equal sessions.
  for (const std::string s : {"s2", "s1", "s3"}) {
    std::vector<Event> batch;
    for (int i = 0; i < 700; ++i) {
      Event e = Ev(s, "assistant/chunk", R"({"text":"t"})");
      e.Time = 100 + i / 300;
      batch.push_back(e);
    }
    ASSERT_FALSE(store_->Append(ctx_, s, batch));
  }
  std::vector<Event> late = {Ev("s0", "turn/end")};
  late[0].Time = 50;
  ASSERT_FALSE(store_->Append(ctx_, "s0", late));
  std::vector<std::tuple<std::int64_t, std::string, std::int64_t>> seen;
  ASSERT_FALSE(store_->Scan(ctx_, [&](const Event& e) {
    seen.emplace_back(e.Time, e.SessionID, e.Seq);
    return global::Error{};
  }));
  ASSERT_EQ(seen.size(), 2101u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), seen.size()) << "no row twice";
  EXPECT_EQ(std::get<1>(seen.front()), "s0");
  int calls = 0;
  auto err = store_->Scan(ctx_, [&](const Event&) {
    return ++calls == 1500 ? global::Error::New("stop here") : global::Error{};
  });
  EXPECT_EQ(err.Text(), "stop here");
  EXPECT_EQ(calls, 1500);
}

TEST_P(EventStore, EightThreadsAppendToOneTaskWithoutGaps) {
  Session s{.UserID = 1};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  constexpr int kThreads = 8, kBatches = 1000;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kBatches) {
        std::vector<Event> batch = {Ev(s.ID, "assistant/chunk", R"({"text":"a"})"),
                                    Ev(s.ID, "assistant/chunk", R"({"text":"b"})")};
        if (store_->Append(ctx_, s.ID, batch)) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto rows = h_.Query("SELECT COUNT(*), COUNT(DISTINCT seq), MAX(seq), MIN(seq) FROM agent_session_events WHERE "
                       "session_id = ?",
                       {s.ID});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 2 * kBatches);
  EXPECT_EQ(rows->rows[0][1].Int(), 2 * kBatches);
  EXPECT_EQ(rows->rows[0][2].Int(), 2 * kBatches);
  EXPECT_EQ(rows->rows[0][3].Int(), 1);
  EXPECT_EQ(store_->GetSession(ctx_, 1, s.ID)->LastSeq, 2 * kBatches);
  // The database's own client sees the same: WAL on SQLite, 1..n without gaps.
  const std::string sql = "select count(*), count(distinct seq), max(seq) from agent_session_events where session_id='" +
                          s.ID + "'";
  const std::string n = std::to_string(2 * kBatches);
  const auto client = GetParam() == db::Dialect::kSQLite
                          ? testsupport::RunProcess({"/usr/bin/sqlite3", (dir_ / "test.db").string(),
                                                     "pragma journal_mode; " + sql})
                          : testsupport::RunProcess({"/usr/bin/psql", dsn_, "-At", "-c", sql});
  EXPECT_EQ(client.out, (GetParam() == db::Dialect::kSQLite ? "wal\n" : "") + n + "|" + n + "|" + n);
}

TEST_P(EventStore, TwoFirstBatchesRacingForARowlessTaskLoseOnlyOne) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "SQLite's writers take turns on the database lock";
  // The first batch's transaction holds seq 1 uncommitted; the second reads
  // the same MAX, waits on the key and fails on it once the first commits.
  std::promise<void> inserted;
  auto first = std::async(std::launch::async, [&] {
    return h_.Transaction([&](const db::DB& tx) {
      std::vector<Event> batch = {Ev("race", "user/message", R"({"text":"first"})")};
      if (auto err = store_->AppendTx(tx, "race", batch)) return err;
      inserted.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return global::Error{};
    });
  });
  inserted.get_future().wait();
  std::vector<Event> second = {Ev("race", "user/message", R"({"text":"second"})")};
  auto err = store_->Append(ctx_, "race", second);
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();
  EXPECT_EQ(err.Text().rfind("append user/message @1: ", 0), 0u) << err.Text();
  auto log = store_->ReadBySession(ctx_, "race", 0, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Data.find("first") != std::string::npos, true);
  std::vector<Event> retry = {Ev("race", "user/message", R"({"text":"second"})")};
  ASSERT_FALSE(store_->Append(ctx_, "race", retry));
  EXPECT_EQ(retry[0].Seq, 2) << "the refused batch can simply be sent again";
}

TEST_P(EventStore, SessionsAreCreatedListedAndFoundPerOwner) {
  const std::int64_t before = NowMs();
  Session a{.ProjectID = "p1", .WorkspaceID = "w1", .UserID = 1, .Title = "a", .DelegationDepth = 2,
            .Status = "", .CreatedAt = 5, .UpdatedAt = 6};
  ASSERT_FALSE(store_->CreateSession(ctx_, a));
  EXPECT_TRUE(std::regex_match(a.ID, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(a.Status, "idle");
  EXPECT_GE(a.CreatedAt, before);
  EXPECT_EQ(a.UpdatedAt, a.CreatedAt);
  EXPECT_EQ(a.DelegationDepth, 2);
  Session b{.ID = "given", .ProjectID = "p1", .UserID = 1, .Status = "done"};
  ASSERT_FALSE(store_->CreateSession(ctx_, b));
  Session c{.ProjectID = "p2", .UserID = 1};
  ASSERT_FALSE(store_->CreateSession(ctx_, c));
  Session foreign{.ProjectID = "p1", .UserID = 2};
  ASSERT_FALSE(store_->CreateSession(ctx_, foreign));
  auto chat = store_->CreateChatSession(ctx_, 1, "alpha", "chat", "m", "", 0, false, 0, 0);
  ASSERT_TRUE(chat.ok());
  Session gone{.ProjectID = "p1", .UserID = 1};
  ASSERT_FALSE(store_->CreateSession(ctx_, gone));
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::Now(), gone.ID}).ok());
  // Newest update first: b, then a, then c.
  for (const auto& [id, at] : std::vector<std::pair<std::string, int>>{{c.ID, 10}, {a.ID, 20}, {b.ID, 30}})
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = ? WHERE id = ?", {at, id}).ok());

  struct List {
    std::string project, workspace;
    int limit;
    std::vector<std::string> want;
  };
  for (const List& l : std::vector<List>{{"", "", 0, {b.ID, a.ID, c.ID}},
                                         {"p1", "", 0, {b.ID, a.ID}},
                                         {"p1", "w1", 0, {a.ID}},
                                         {"", "", 2, {b.ID, a.ID}}}) {
    SCOPED_TRACE(l.project + "/" + l.workspace);
    auto got = store_->ListSessions(ctx_, 1, l.limit, l.project, l.workspace);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> ids;
    for (const Session& s : *got) ids.push_back(s.ID);
    EXPECT_EQ(ids, l.want);
  }
  auto proj = store_->ProjectSessions(ctx_, 1, "p1", 0);
  ASSERT_TRUE(proj.ok());
  EXPECT_EQ(proj->size(), 2u);
  EXPECT_TRUE(store_->ProjectSessions(ctx_, 1, "", 0)->empty());

  struct Lookup {
    std::uint64_t user;
    std::string id;
    bool found;
  };
  for (const Lookup& l : std::vector<Lookup>{{1, a.ID, true}, {2, a.ID, false}, {1, gone.ID, false},
                                             {1, "nope", false}, {2, foreign.ID, true}}) {
    SCOPED_TRACE(l.id);
    auto s = store_->GetSession(ctx_, l.user, l.id);
    EXPECT_EQ(s.ok(), l.found);
    if (!s.ok()) EXPECT_TRUE(s.error().Is(global::errs::kNotFound));
    auto row = store_->GetSessionRow(ctx_, l.user, l.id);
    EXPECT_EQ(row.ok(), l.found);
  }
  EXPECT_EQ(agents::ToJSON(*store_->GetSession(ctx_, 1, "given")).dump(),
            R"({"ConnectionID":0,"CreatedAt":)" + std::to_string(b.CreatedAt) +
                R"(,"DelegationDepth":0,"ID":"given","LastSeq":0,"Model":"","ParentSessionID":"","ProjectID":"p1",)"
                R"("SkillID":"","Status":"done","ThinkingLevel":"","Title":"","TriggerOn":"","UpdatedAt":30,)"
                R"("UserID":1,"WorkspaceID":""})");
}

TEST_P(EventStore, ChatsAreScopedStampedAndChangedThroughTheirFourColumns) {
  const std::int64_t before = NowMs();
  auto old = store_->CreateChatSession(ctx_, 1, "alpha", "old", "m1", "be brief", 3, true, 1000, 2000);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->CreatedAt, 1000);
  EXPECT_EQ(old->UpdatedAt, 2000);
  EXPECT_EQ(old->Kind, "chat");
  auto sub = store_->CreateChatSession(ctx_, 1, "alpha:x", "sub", "", "", 0, false, 0, 0);
  ASSERT_TRUE(sub.ok());
  EXPECT_GE(sub->CreatedAt, before);
  auto other = store_->CreateChatSession(ctx_, 1, "alphabet", "other", "", "", 0, false, 0, 0);
  ASSERT_TRUE(other.ok());
  Session task{.UserID = 1};
  ASSERT_FALSE(store_->CreateSession(ctx_, task));

  struct Scope {
    std::string scope;
    std::set<std::string> want;
  };
  for (const Scope& s : std::vector<Scope>{{"alpha", {old->ID, sub->ID}},
                                           {"", {old->ID, sub->ID, other->ID}},
                                           {"alpha:x", {sub->ID}},
                                           // A scope's "%" and "_" are its own letters.
                                           {"%", {}},
                                           {"alph_", {}}}) {
    SCOPED_TRACE(s.scope);
    auto got = store_->ListChatSessions(ctx_, 1, s.scope, 0);
    ASSERT_TRUE(got.ok());
    std::set<std::string> ids;
    for (const AgentSession& r : *got) ids.insert(r.ID);
    EXPECT_EQ(ids, s.want);
  }
  auto tasks = store_->ListSessions(ctx_, 1, 0, "", "");
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u) << "task lists never show chats";

  agents::Store::ChatFields f;
  f.Favorited = false;
  f.ConnectionID = 9;
  f.Model = "m2";
  ASSERT_FALSE(store_->SetSessionChatFields(ctx_, 1, old->ID, f));
  auto row = store_->GetSessionRow(ctx_, 1, old->ID);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->Favorited);
  EXPECT_EQ(row->ConnectionID, 9u);
  EXPECT_EQ(row->Model, "m2");
  EXPECT_EQ(row->SystemInstruction, "be brief") << "an absent field is kept";
  EXPECT_GE(row->UpdatedAt, before);
  auto err = store_->SetSessionChatFields(ctx_, 2, old->ID, f);
  EXPECT_TRUE(err.Is(global::errs::kNotFound)) << "another user's chat";
}

INSTANTIATE_TEST_SUITE_P(Dialects, EventStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
