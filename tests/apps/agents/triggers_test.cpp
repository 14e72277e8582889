// Messages parked until another task ends, on SQLite and PostgreSQL: each
// condition against each ending of the trigger task, parking twice and at
// once, parking on a task that has ended, the start-up sweep, the two
// routes and the account put in front of a fired message.

#include <gtest/gtest.h>

#include <thread>

#include "apps/agents/triggers.hpp"
#include "db/db.hpp"
#include "delegation_fixture.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace scripted = agents::scripted;

class Triggers : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    triggers_ = std::make_shared<agents::Triggers>(agents::Triggers::Deps{
        .store = store_.get(),
        .runner = [this] { return runner_.get(); },
        .user = [](web::Ctx& c) { return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User")))); }});
    runner_->EvaluateTriggers = [this](const std::string& s, std::string_view st) { triggers_->EvaluateTriggers(s, st); };
    runner_->Notify = [this](const context::Context&, std::uint64_t user, const std::string& session,
                             const std::string& kind, const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      if (title != "Related task didn't run") return;
      notes_.push_back(std::to_string(user) + "|" + session + "|" + kind + "|" + body);
    };
    api_.emplace(web_.Group("/api/agents"));
    ASSERT_FALSE(agents::Triggers::Mount(*api_, triggers_));
    client_.emplace(web_);
  }
  void TearDown() override {
    client_.reset();
    if (runner_) runner_->EvaluateTriggers = nullptr;
    triggers_.reset();
    DelegationRunner::TearDown();
  }
  // A task that waits on `parent` under `on`, answering "ran" when it runs.
  std::string Waiter(const std::string& parent, const std::string& on, std::uint64_t user = 1) {
    const std::string id = Task({{.chunks = {"ran"}}}, "waiter", user);
    EXPECT_TRUE(h_.Exec("UPDATE agent_sessions SET parent_session_id = ?, trigger_on = ? WHERE id = ?", {parent, on, id}).ok());
    return id;
  }
  std::string Status(const std::string& id) { return store_->SessionByAnyID(ctx_, id)->Status; }
  std::string State(const std::string& waiter) {
    auto row = triggers_->LatestDeferred(ctx_, waiter);
    EXPECT_TRUE(row.ok());
    return row.ok() && *row ? (*row)->State : "none";
  }
  std::int64_t Waiting(const std::string& waiter) {
    auto r = h_.Query("SELECT COUNT(*) FROM agent_deferred_messages WHERE session_id = ? AND state = 'waiting'", {waiter});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->rows[0][0].Int() : -1;
  }
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::string Post(const std::string& path, int user = 1) {
    web::TestRequest req{.method = "POST", .target = "/api/agents" + path, .headers = {{"X-User", std::to_string(user)}}};
    auto r = client_->Do(req);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::shared_ptr<agents::Triggers> triggers_;
  web::App web_;
  std::optional<web::RouteGroup> api_;
  std::optional<web::TestClient> client_;
  std::vector<std::string> notes_;
};

TEST(TriggerTexts, PreambleWithAndWithoutTail) {
  EXPECT_EQ(agents::OutcomePreamble("build", "done", "all green"),
            "[Related task context] Task 'build' just finished (status: done).\nIts last response:\nall green\n\n");
  EXPECT_EQ(agents::OutcomePreamble("build", "error", ""),
            "[Related task context] Task 'build' just finished (status: error).\n\n");
}

TEST_P(Triggers, EachConditionAgainstEachEnding) {
  struct Ending {
    std::string status;
    std::string tail;  // the parent's last answer, "" for none
  };
  const std::vector<Ending> endings = {{"done", "all good"}, {"error", ""}, {"interrupted", ""}};
  const struct {
    std::string on;
    std::vector<bool> fires;  // per ending above
    std::string words;
  } conditions[] = {
      {"success", {true, false, false}, "on success"},
      {"failure", {false, true, true}, "on failure"},
      {"any", {true, true, true}, "any ending"},
  };
  for (const auto& cond : conditions) {
    for (std::size_t e = 0; e < endings.size(); ++e) {
      const Ending& end = endings[e];
      SCOPED_TRACE(cond.on + " / " + end.status);
      auto held = std::make_shared<scripted::Latch>();
      std::vector<scripted::Step> steps;
      if (end.status == "done") steps = {{.chunks = {"all good"}}};
      if (end.status == "error") steps = {{.error = "model exploded"}};
      if (end.status == "interrupted") steps = {{.chunks = {"hm"}, .hold = held}};
      const std::string parent = Task(steps, "parent");
      const std::string waiter = Waiter(parent, cond.on);
      auto [turn, err] = triggers_->HandleUserTurn(ctx_, 1, waiter, "next step", {});
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(turn.deferred);
      EXPECT_EQ(Status(waiter), "waiting");
      ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, parent, "go", {}).second);
      if (end.status == "interrupted") {
        ASSERT_TRUE(held->WaitReached());
        runner_->Interrupt(parent);
      }
      ASSERT_TRUE(Ended(parent));
      ASSERT_EQ(Status(parent), end.status);
      ASSERT_TRUE(Ended(waiter));
      if (cond.fires[e]) {
        EXPECT_EQ(State(waiter), "fired");
        EXPECT_EQ(Messages(waiter), (std::vector<std::string>{agents::OutcomePreamble("parent", end.status, end.tail) +
                                                              "next step"}));
        EXPECT_EQ(Status(waiter), "done");
      } else {
        EXPECT_EQ(State(waiter), "dropped");
        EXPECT_TRUE(Messages(waiter).empty());
        EXPECT_EQ(Status(waiter), "idle");
        const std::string note = "1|" + waiter + "|completion|'parent' finished with " + end.status +
                                 "; the trigger was set to " + cond.words + ".";
        auto notes = Notes();
        EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << testing::PrintToString(notes);
      }
    }
  }
}

TEST_P(Triggers, ParkingTwiceAndAtOnceKeepsOneRow) {
  const std::string parent = Task({}, "parent");
  const std::string waiter = Waiter(parent, "success");
  ASSERT_FALSE(triggers_->HandleUserTurn(ctx_, 1, waiter, "first", {}).second);
  ASSERT_FALSE(triggers_->HandleUserTurn(ctx_, 1, waiter, "second", {.Model = "m2"}).second);
  EXPECT_EQ(Waiting(waiter), 1);
  auto row = triggers_->WaitingDeferred(ctx_, waiter);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Text, "second");
  EXPECT_EQ((*row)->Model, "m2");
  // The index refuses a second waiting row with the typed error.
  agents::AgentDeferredMessage dup{.SessionID = waiter, .UserID = 1, .TriggerSessionID = parent, .TriggerOn = "success"};
  auto err = triggers_->CreateWaitingDeferred(ctx_, dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();

  // Eight requests at once on a fresh waiter: one row, holding one of them.
  const std::string other = Waiter(parent, "success");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (triggers_->HandleUserTurn(context::Context{}, 1, other, "t" + std::to_string(i), {}).second) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Waiting(other), 1);
  auto rows = h_.Query("SELECT COUNT(*) FROM agent_deferred_messages WHERE session_id = ?", {other});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 1);

  // Images cannot wait.
  auto [turn, img] = triggers_->HandleUserTurn(ctx_, 1, waiter, "look", {.Images = {"a.png"}});
  ASSERT_TRUE(img);
  EXPECT_TRUE(img.Is(agents::ErrInvalidInput));
  EXPECT_TRUE(img.Text().starts_with("image attachments are not supported on tasks parked on a trigger")) << img.Text();
}

TEST_P(Triggers, ParkingOnAnEndedTaskRunsAtOnce) {
  const std::string parent = Task({{.chunks = {std::string(5000, 'r')}}}, "parent");
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, parent, "go", {}).second);
  ASSERT_TRUE(Ended(parent));
  EXPECT_EQ(triggers_->LastAssistantTail(ctx_, parent, agents::kTriggerTailBytes), std::string(4096, 'r') + "…");
  const std::string waiter = Waiter(parent, "success");
  auto [turn, err] = triggers_->HandleUserTurn(ctx_, 1, waiter, "now", {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(turn.immediate);
  EXPECT_FALSE(turn.deferred);
  ASSERT_TRUE(Ended(waiter));
  EXPECT_EQ(Messages(waiter),
            (std::vector<std::string>{agents::OutcomePreamble("parent", "done", std::string(4096, 'r') + "…") + "now"}));
  // A status that is not an ending changes nothing.
  const std::string later = Waiter(parent, "any");
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET status = 'running' WHERE id = ?", {parent}).ok());
  ASSERT_TRUE(triggers_->HandleUserTurn(ctx_, 1, later, "x", {}).first.deferred);
  triggers_->EvaluateTriggers(parent, "needs-answer");
  EXPECT_EQ(State(later), "waiting");
}

TEST_P(Triggers, ARefusedSendDropsTheRow) {
  const std::string parent = Task({{.chunks = {"ok"}}}, "parent");
  const std::string waiter = Waiter(parent, "any");
  ASSERT_TRUE(triggers_->HandleUserTurn(ctx_, 1, waiter, "go on", {.Thinking = "Not A Level"}).first.deferred);
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, parent, "go", {}).second);
  ASSERT_TRUE(Ended(parent));
  EXPECT_EQ(State(waiter), "dropped");
  EXPECT_EQ(Status(waiter), "idle");
  EXPECT_EQ(Notes(), (std::vector<std::string>{"1|" + waiter + "|completion|Its stored connection or model is no longer valid."}));
}

TEST_P(Triggers, TheStartUpSweep) {
  const std::string ended = Task({}, "ended");
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET status = 'done' WHERE id = ?", {ended}).ok());
  const std::string busy = Task({}, "busy");
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET status = 'running' WHERE id = ?", {busy}).ok());
  // Rows left by the last run of the program.
  auto park = [&](const std::string& waiter, const std::string& trigger) {
    agents::AgentDeferredMessage row{.SessionID = waiter, .UserID = 1, .TriggerSessionID = trigger, .TriggerOn = "any",
                                     .Text = "resume"};
    ASSERT_FALSE(triggers_->CreateWaitingDeferred(ctx_, row));
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET status = 'waiting' WHERE id = ?", {waiter}).ok());
  };
  const std::string orphan1 = Waiter("gone", "any"), orphan2 = Waiter("gone", "any");
  const std::string fires = Waiter(ended, "any"), keeps = Waiter(busy, "any");
  park(orphan1, "gone");
  park(orphan2, "gone");
  park(fires, ended);
  park(keeps, busy);
  triggers_->SweepTriggers();
  ASSERT_TRUE(Ended(fires));
  EXPECT_EQ(State(orphan1), "cancelled");
  EXPECT_EQ(State(orphan2), "cancelled");
  EXPECT_EQ(Status(orphan1), "idle");
  EXPECT_EQ(Status(orphan2), "idle");
  EXPECT_EQ(State(fires), "fired");
  EXPECT_EQ(Messages(fires), (std::vector<std::string>{agents::OutcomePreamble("ended", "done", "") + "resume"}));
  EXPECT_EQ(State(keeps), "waiting");
  EXPECT_EQ(Status(keeps), "waiting");
}

TEST_P(Triggers, RunNowAndCancelRoutes) {
  const std::string parent = Task({}, "parent");
  const std::string waiter = Waiter(parent, "success");
  ASSERT_TRUE(triggers_->HandleUserTurn(ctx_, 1, waiter, "parked text", {}).first.deferred);
  const struct {
    std::string path;
    int user;
    std::string reply;
  } refusals[] = {
      {"/sessions/nope/trigger/run-now", 1, R"({"result":false,"data":"Task not found.","code":1018})"},
      {"/sessions/" + waiter + "/trigger/run-now", 2, R"({"result":false,"data":"Task not found.","code":1018})"},
      {"/sessions/" + parent + "/trigger/cancel", 1, R"({"result":false,"data":"No pending trigger.","code":1009})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Post(r.path, r.user), r.reply) << r.path;
  EXPECT_EQ(Post("/sessions/" + waiter + "/trigger/run-now"), R"({"result":true,"data":null,"code":0})");
  ASSERT_TRUE(Ended(waiter));
  EXPECT_EQ(Messages(waiter), (std::vector<std::string>{"parked text"})) << "no account in front";
  EXPECT_EQ(Post("/sessions/" + waiter + "/trigger/run-now"), R"({"result":false,"data":"No pending trigger.","code":1009})");
  EXPECT_EQ(Post("/sessions/" + waiter + "/trigger/cancel"), R"({"result":false,"data":"No pending trigger.","code":1009})");
  // A row another path already moved: the conditional move refuses.
  auto row = triggers_->LatestDeferred(ctx_, waiter);
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_TRUE(triggers_->MarkDeferred(ctx_, (*row)->ID, "cancelled").Is(agents::ErrInvalidInput));

  const std::string second = Waiter(parent, "success");
  ASSERT_TRUE(triggers_->HandleUserTurn(ctx_, 1, second, "never", {}).first.deferred);
  EXPECT_EQ(Post("/sessions/" + second + "/trigger/cancel"), R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(State(second), "cancelled");
  EXPECT_EQ(Status(second), "idle");
  EXPECT_TRUE(Messages(second).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Triggers, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
