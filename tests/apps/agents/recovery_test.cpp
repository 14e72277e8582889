// Closing the logs of runs a stopped server cut off, on SQLite and
// PostgreSQL: the answers for open calls and prompts, the closing turn end,
// the statuses swept and left alone, the PostgreSQL recovery lock, and the
// header reason a continued task sends.

#include <gtest/gtest.h>

#include "apps/agents/recovery.hpp"
#include "event_store_fixture.hpp"
#include "global/logging.hpp"

namespace {

using agentcore::Event;
using agents::Session;
using agentstest::Ev;

class Recovery : public agentstest::EventStore {
 protected:
  std::string Task(const std::string& status, const std::vector<Event>& log) {
    Session s{.UserID = 1, .Status = status};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    std::vector<Event> batch;
    for (Event e : log) {
      e.SessionID = s.ID;
      batch.push_back(e);
    }
    EXPECT_FALSE(store_->Append(ctx_, s.ID, batch));
    return s.ID;
  }
  // (type, data as a JSON value) of the events after `after`.
  std::vector<std::pair<std::string, json::Value>> After(const std::string& id, std::int64_t after) {
    auto log = store_->ReadBySession(ctx_, id, after, 0);
    EXPECT_TRUE(log.ok());
    std::vector<std::pair<std::string, json::Value>> out;
    std::int64_t seq = after;
    for (const Event& e : log.ok() ? *log : std::vector<Event>{}) {
      EXPECT_EQ(e.Seq, ++seq) << "consecutive after the old last seq";
      out.emplace_back(e.Type, *json::Parse(e.Data));
    }
    return out;
  }
  std::string Status(const std::string& id) {
    auto rows = h_.Query("SELECT status FROM agent_sessions WHERE id = ?", {id});
    return rows.ok() && !rows->empty() ? rows->rows[0][0].Text() : "?";
  }
  static Event Call(const std::string& id, const std::string& name) {
    return Ev("", "tool/call", json::Value{{"callID", id}, {"name", name}}.dump());
  }
  static Event Result(const std::string& id) { return Ev("", "tool/result", json::Value{{"callID", id}}.dump()); }
  static Event Asked(const std::string& id) { return Ev("", "approval/asked", json::Value{{"confirmID", id}}.dump()); }
  static json::Value Dead(const std::string& id, const std::string& name) {
    return json::Value{
        {"callID", id}, {"isError", true}, {"name", name}, {"text", "run interrupted before this tool call completed"}};
  }
};

TEST_P(Recovery, OpenCallsAndPromptsAreAnsweredAndTheTurnClosed) {
  logging::Capture log;
  const json::Value ended = {{"reason", "interrupted"}};
  const json::Value cancelled = {{"confirmID", "p1"}, {"decision", "cancelled"}};
  const std::string open = Task("running", {Ev("", "turn/start"), Call("A", "read"), Call("B", "grep"), Result("B"),
                                            Call("C", "write"), Asked("p1"), Asked("p2"),
                                            Ev("", "approval/decided", R"({"confirmID":"p2"})")});
  const std::string closed = Task("needs-answer", {Ev("", "turn/start"), Call("A", "read"), Result("A"),
                                                   Ev("", "turn/end", R"({"reason":"done"})")});
  const std::string renamed = Task("running", {Call("X", "first"), Ev("", "turn/end"), Call("X", "second")});
  const std::string idle = Task("idle", {Call("Z", "read")});
  const std::string done = Task("done", {Call("Z", "read")});
  const std::string gone = Task("running", {Call("Z", "read")});
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ? WHERE id = ?", {global::Time::Now(), gone}).ok());

  agents::RecoverInterruptedRuns(*store_);

  struct Case {
    std::string name, id;
    std::int64_t last;
    std::vector<std::pair<std::string, json::Value>> added;
    std::string status, line;
  };
  const std::vector<Case> cases = {
      {"open calls", open, 8,
       {{"tool/result", Dead("A", "read")}, {"tool/result", Dead("C", "write")}, {"approval/decided", cancelled},
        {"turn/end", ended}},
       "interrupted", "recovered session " + open + ": settled 3 dead tool call(s)/approval(s)"},
      {"already closed", closed, 4, {}, "interrupted", "recovered session " + closed + " as interrupted"},
      {"one call ID twice: the later name; the turn end is not last", renamed, 3,
       {{"tool/result", Dead("X", "second")}, {"turn/end", ended}}, "interrupted",
       "recovered session " + renamed + ": settled 1 dead tool call(s)/approval(s)"},
      {"idle is not read", idle, 1, {}, "idle", ""},
      {"done is not read", done, 1, {}, "done", ""},
      {"soft-deleted is not read", gone, 1, {}, "running", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(After(c.id, c.last), c.added);
    EXPECT_EQ(Status(c.id), c.status);
    if (!c.line.empty()) EXPECT_TRUE(log.Contains(logging::Level::kInfo, c.line)) << log.Text();
    EXPECT_EQ(log.Text().find("session " + c.id) != std::string::npos, !c.line.empty());
  }

  // A second start finds nothing left to do.
  agents::RecoverInterruptedRuns(*store_);
  EXPECT_EQ(After(open, 12), (std::vector<std::pair<std::string, json::Value>>{}));
}

TEST_P(Recovery, CallsWhoseDataDoesNotDecodeAreIgnored) {
  if (GetParam() == db::Dialect::kPostgres) GTEST_SKIP() << "PostgreSQL stores JSON payloads only";
  const std::string id = Task("running", {Ev("", "tool/call", "{not json"), Ev("", "tool/call", R"({"name":"x"})"),
                                          Ev("", "turn/end")});
  auto dead = agents::DeadRunEvents(*store_, ctx_, id);
  ASSERT_TRUE(dead.ok());
  EXPECT_TRUE(dead->empty()) << "no call ID, no answer";
  agents::RecoverInterruptedRuns(*store_);
  EXPECT_TRUE(After(id, 3).empty());
  EXPECT_EQ(Status(id), "interrupted");
}

TEST_P(Recovery, AnotherHolderOfTheLockStopsTheSweep) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "the recovery lock is PostgreSQL's";
  const std::string id = Task("running", {Call("A", "read")});
  db::DB other = Reopen();
  auto held = other.Query("SELECT pg_try_advisory_lock(hashtext('brimel_agents_recovery'))");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held->rows[0][0].Bool());
  {
    logging::Capture log;
    agents::RecoverInterruptedRuns(*store_);
    EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                             "recovery: another instance holds the recovery lock — skipping sweep"))
        << log.Text();
    EXPECT_EQ(Status(id), "running");
    EXPECT_TRUE(After(id, 1).empty());
  }
  ASSERT_TRUE(other.Query("SELECT pg_advisory_unlock(hashtext('brimel_agents_recovery'))").ok());
  other.Close();
  agents::RecoverInterruptedRuns(*store_);
  EXPECT_EQ(Status(id), "interrupted");
  EXPECT_EQ(After(id, 1).size(), 2u);
  // The sweep let the lock go: another holder can take it now.
  db::DB again = Reopen();
  auto retake = again.Query("SELECT pg_try_advisory_lock(hashtext('brimel_agents_recovery'))");
  ASSERT_TRUE(retake.ok());
  EXPECT_TRUE(retake->rows[0][0].Bool());
  again.Close();
}

TEST_P(Recovery, HeaderReasonFollowsTheLog) {
  struct Case {
    std::vector<Event> log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{Ev("", "user/message", R"({"text":"hi"})")}, "initial"},
      {{Ev("", "user/message", R"({"text":"hi"})"), Ev("", "assistant/message", R"({"text":"yo"})")}, "resume"},
      {{Ev("", "turn/start"), Ev("", "turn/end")}, "resume"},
  };
  for (const Case& c : cases) {
    const std::string id = Task("idle", c.log);
    EXPECT_EQ(agents::HeaderReason(*store_, ctx_, id), c.want);
  }
  EXPECT_EQ(agents::HeaderReason(*store_, ctx_, "no-such-task"), "initial");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Recovery, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
