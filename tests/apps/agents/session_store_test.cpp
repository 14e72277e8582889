// The agents store's session setters, titles and drafts, descendants, and
// soft and hard deletion with everything that hangs off a session and the
// triggers that wait for it, on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include "event_store_fixture.hpp"

namespace {

using agentcore::Event;
using agents::AgentDeferredMessage;
using agents::AgentSession;
using agents::Session;
using agentstest::Ev;

TEST(DeriveTitle, CollapsesCutsAndTrims) {
  const std::string hundred(100, 'x');
  // 70 characters whose last space within the first 64 sits at byte 20 or 40.
  const std::string early = std::string(20, 'a') + " " + std::string(49, 'b');
  const std::string late = std::string(40, 'a') + " " + std::string(29, 'b');
  const std::string colon = std::string(60, 'a') + ": -" + std::string(10, 'z');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  hello \t\n   world  ", "hello world"},
      {hundred, std::string(64, 'x')},
      {early, early.substr(0, 64)},
      {late, std::string(40, 'a')},
      {colon, std::string(60, 'a')},
      {std::string(70, 'a') + "...", std::string(64, 'a')},
      {"", ""},
      {std::string(63, 'a') + "é" + "tail", std::string(63, 'a') + "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(agents::DeriveTitle(c.in), c.want);
  }
  // 64 code points of two bytes each: the cut counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "é";
  EXPECT_EQ(agents::DeriveTitle(wide), wide.substr(0, 128));
}

class SessionStore : public agentstest::EventStore {
 protected:
  std::string Task(std::uint64_t user, const std::string& parent = "", const std::string& status = "idle") {
    Session s{.UserID = user, .Status = status, .ParentSessionID = parent};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    return s.ID;
  }
  AgentSession Row(const std::string& id) {
    auto r = h_.Find<AgentSession>("id = ?", {id}, {.unscoped = true});
    EXPECT_TRUE(r.ok());
    return r.ok() && !r->empty() ? r->front() : AgentSession{};
  }
  bool Exists(const std::string& id) {
    auto r = h_.Find<AgentSession>("id = ?", {id}, {.unscoped = true});
    return r.ok() && !r->empty();
  }
  std::int64_t Rows(const std::string& table, const std::string& session) {
    auto r = h_.Query("SELECT COUNT(*) FROM " + table + " WHERE session_id = ?", {session});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  void Park(const std::string& waiting, const std::string& trigger, std::uint64_t user) {
    AgentDeferredMessage m{.SessionID = waiting, .UserID = user, .TriggerSessionID = trigger, .State = "waiting"};
    ASSERT_FALSE(h_.Insert(m));
  }
  // Rows of every kind that a hard deletion removes.
  void Fill(const std::string& id) {
    std::vector<Event> batch = {Ev(id, "user/message", R"({"text":"needle here"})")};
    ASSERT_FALSE(store_->Append(ctx_, id, batch));
    ASSERT_TRUE(store_->EnsureEventHTML(ctx_, id, 1, "*hi*").second);
    agents::AgentFileChange fc{.SessionID = id, .Tool = "write", .Path = "a.txt", .Op = "created"};
    ASSERT_FALSE(h_.Insert(fc));
    ASSERT_TRUE(h_.Exec("INSERT INTO agent_todos (session_id, seq, content, status) VALUES (?, 1, 'x', 'pending')",
                        {id})
                    .ok());
  }
  std::size_t Hits(std::uint64_t user) {
    auto hits = store_->Search(ctx_, {.Query = "needle", .Mode = "content", .UserID = user});
    EXPECT_TRUE(hits.ok());
    return hits.ok() ? hits->size() : 0;
  }
};

TEST_P(SessionStore, SettersTitlesAndDrafts) {
  const std::string id = Task(1);
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = 5 WHERE id = ?", {id}).ok());
  ASSERT_FALSE(store_->SessionStatus(ctx_, id, "running"));
  ASSERT_FALSE(store_->SessionModel(ctx_, id, "gpt"));
  ASSERT_FALSE(store_->SessionThinking(ctx_, id, "high"));
  ASSERT_FALSE(store_->SessionConnection(ctx_, id, 4));
  AgentSession r = Row(id);
  EXPECT_EQ(r.Status, "running");
  EXPECT_EQ(r.Model, "gpt");
  EXPECT_EQ(r.ThinkingLevel, "high");
  EXPECT_EQ(r.ConnectionID, 4u);
  EXPECT_GT(r.UpdatedAt, 5);
  EXPECT_FALSE(store_->SessionStatus(ctx_, "unknown", "done")) << "no owner check, no row is no error";
  EXPECT_FALSE(Exists("unknown"));
  EXPECT_EQ(*store_->SessionUserID(ctx_, id), 1u);
  EXPECT_EQ(store_->SessionByAnyID(ctx_, id)->Model, "gpt");

  // Titles: a derived one is kept once it exists; a custom one is marked.
  auto t = store_->EnsureTitle(ctx_, 1, id, "  first   message ");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "first message");
  EXPECT_FALSE(Row(id).TitleCustom);
  EXPECT_EQ(*store_->EnsureTitle(ctx_, 1, id, "second"), "first message");
  EXPECT_TRUE(store_->EnsureTitle(ctx_, 2, id, "x").error().Is(global::errs::kNotFound));
  ASSERT_FALSE(store_->SessionTitle(ctx_, 1, id, "Mine"));
  EXPECT_TRUE(Row(id).TitleCustom);
  EXPECT_TRUE(store_->SessionTitle(ctx_, 2, id, "Theirs").Is(global::errs::kNotFound));
  EXPECT_EQ(Row(id).Title, "Mine");

  // Drafts leave updated_at alone.
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = 5 WHERE id = ?", {id}).ok());
  struct Draft {
    std::string text;
    std::vector<std::string> images;
    std::string stored;
  };
  for (const Draft& d : std::vector<Draft>{{"half a thought", {"img1", "img2"}, R"(["img1","img2"])"},
                                           {"no images", {}, ""}}) {
    SCOPED_TRACE(d.text);
    ASSERT_FALSE(store_->SessionDraftWithImages(ctx_, 1, id, d.text, d.images));
    EXPECT_EQ(Row(id).DraftImages, d.stored);
    auto got = store_->GetDraftWithImages(ctx_, 1, id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, d.text);
    EXPECT_EQ(got->second, d.images);
  }
  EXPECT_EQ(Row(id).UpdatedAt, 5);
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET draft_images = '[1, \"x\"]' WHERE id = ?", {id}).ok());
  EXPECT_TRUE(store_->GetDraftWithImages(ctx_, 1, id)->second.empty()) << "not a list of strings: none, no error";
  EXPECT_TRUE(store_->SessionDraft(ctx_, 2, id, "x").Is(global::errs::kNotFound));
  EXPECT_TRUE(store_->GetDraftWithImages(ctx_, 2, id).error().Is(global::errs::kNotFound));
}

TEST_P(SessionStore, SoftDeletionHidesTheTreeOrNothing) {
  const std::string root = Task(1), child = Task(1, root), grandchild = Task(1, child), busy = Task(1, root);
  ASSERT_FALSE(store_->SessionStatus(ctx_, busy, "needs-answer"));
  auto below = store_->SessionDescendantIDs(ctx_, 1, root);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(below->size(), 3u);
  EXPECT_EQ(below->back(), grandchild) << "level by level";
  Fill(root);
  std::vector<std::string> hooked;
  bool seen_before_commit = false;
  db::DB other = Reopen();
  store_->SetSessionDeleteHook([&](const std::string& id) {
    hooked.push_back(id);
    auto r = other.Query("SELECT deleted_at FROM agent_sessions WHERE id = ?", {root});
    seen_before_commit = r.ok() && !r->empty() && r->rows[0][0].IsNull();
  });

  // A running descendant blocks the whole tree.
  auto err = store_->SoftDeleteSession(ctx_, 1, root, true);
  EXPECT_TRUE(err.Is(agents::ErrInvalidInput));
  EXPECT_EQ(err.Text(), "invalid: task started running");
  for (const auto& id : {root, child, grandchild, busy}) EXPECT_FALSE(Row(id).DeletedAt.has_value());
  EXPECT_TRUE(hooked.empty());
  EXPECT_EQ(Hits(1), 1u);

  ASSERT_FALSE(store_->SessionStatus(ctx_, busy, "done"));
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, 1, root, true));
  EXPECT_EQ(hooked.size(), 4u);
  EXPECT_EQ(hooked.front(), root);
  EXPECT_TRUE(seen_before_commit) << "the hook runs inside the transaction";
  for (const auto& id : {root, child, grandchild, busy}) {
    EXPECT_TRUE(Row(id).DeletedAt.has_value());
    EXPECT_FALSE(store_->GetSession(ctx_, 1, id).ok());
  }
  EXPECT_EQ(Hits(1), 0u) << "search documents go at once";
  EXPECT_EQ(Rows("agent_session_events", root), 1) << "rows stay until the purge";
  other.Close();

  struct Refusal {
    std::uint64_t user;
    std::string id;
    bool not_found;
  };
  const std::string running = Task(1, "", "running");
  for (const Refusal& r : std::vector<Refusal>{{1, root, true}, {2, running, true}, {1, running, false}}) {
    SCOPED_TRACE(r.id);
    auto e = store_->SoftDeleteSession(ctx_, r.user, r.id, false);
    EXPECT_EQ(e.Is(global::errs::kNotFound), r.not_found);
    EXPECT_EQ(e.Is(agents::ErrInvalidInput), !r.not_found);
  }
}

TEST_P(SessionStore, DeletingWithoutDescendantsDetachesTheChildren) {
  const std::string parent = Task(1), child = Task(1, parent), grandchild = Task(1, child);
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, 1, parent, false));
  EXPECT_EQ(Row(child).ParentSessionID, "");
  EXPECT_FALSE(Row(child).DeletedAt.has_value());
  EXPECT_EQ(Row(grandchild).ParentSessionID, child);
  const std::string p2 = Task(1), c2 = Task(1, p2);
  ASSERT_FALSE(store_->DeleteSession(ctx_, 1, p2, false));
  EXPECT_TRUE(Exists(c2));
  EXPECT_EQ(Row(c2).ParentSessionID, "");
}

TEST_P(SessionStore, DeletingATriggerCancelsWhatWaitsForIt) {
  const std::string trigger = Task(1), waiter = Task(1, trigger, "waiting"), bystander = Task(1, "", "waiting");
  Park(waiter, trigger, 1);
  Park(bystander, "elsewhere", 1);
  Park(trigger, "elsewhere", 1);  // parked by the deleted task itself
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, 1, trigger, false));
  auto msgs = h_.Find<AgentDeferredMessage>("", {}, {.order = "\"id\""});
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u) << "the deleted task's own parked message is gone";
  EXPECT_EQ((*msgs)[0].State, "cancelled");
  EXPECT_GT((*msgs)[0].UpdatedAt, 0);
  EXPECT_EQ((*msgs)[1].State, "waiting");
  EXPECT_EQ(Row(waiter).Status, "idle");
  EXPECT_EQ(Row(bystander).Status, "waiting");
}

TEST_P(SessionStore, HardDeletionRemovesEverythingOfTheTree) {
  const std::string root = Task(1), child = Task(1, root), kept = Task(1);
  Fill(root);
  Fill(child);
  Fill(kept);
  Park(root, "elsewhere", 1);
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET deleted_at = ?, status = 'running' WHERE id = ?",
                      {global::Time::Now(), child})
                  .ok());
  int hooked = 0;
  store_->SetSessionDeleteHook([&](const std::string&) { ++hooked; });

  struct Refusal {
    std::uint64_t user;
    std::string id;
    bool not_found;
  };
  const std::string running = Task(1, "", "running");
  for (const Refusal& r : std::vector<Refusal>{{1, "nope", true}, {2, root, true}, {1, running, false}}) {
    SCOPED_TRACE(r.id);
    auto e = store_->DeleteSession(ctx_, r.user, r.id, true);
    EXPECT_EQ(e.Is(global::errs::kNotFound), r.not_found);
    EXPECT_EQ(e.Is(agents::ErrInvalidInput), !r.not_found);
  }
  ASSERT_FALSE(store_->DeleteSession(ctx_, 1, root, true)) << "a running soft-deleted descendant does not block";
  for (const auto& id : {root, child}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Exists(id));
    for (const char* table : {"agent_session_events", "agent_event_htmls", "agent_file_changes", "agent_todos",
                              "agent_deferred_messages"})
      EXPECT_EQ(Rows(table, id), 0) << table;
  }
  EXPECT_EQ(Hits(1), 1u) << "only the kept task is still found";
  EXPECT_EQ(Rows("agent_session_events", kept), 1);
  EXPECT_EQ(Rows("agent_todos", kept), 1);
  EXPECT_EQ(hooked, 0) << "hard deletion calls no hook";

  // A soft-deleted task of the user can be removed for good.
  const std::string soft = Task(1);
  ASSERT_FALSE(store_->SoftDeleteSession(ctx_, 1, soft, false));
  EXPECT_FALSE(store_->DeleteSession(ctx_, 1, soft, false));
  EXPECT_FALSE(Exists(soft));
}

INSTANTIATE_TEST_SUITE_P(Dialects, SessionStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
