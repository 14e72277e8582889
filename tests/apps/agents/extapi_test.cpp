// The agents' external endpoints, called with signed requests through the
// gateway's whole chain on each database engine: a task's event page, sent
// messages, the held-message queue, interrupts, approval answers and parked
// follow-up tasks, each for the key's owner only. Runs play scripted model
// steps.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accessctl/access.hpp"
#include "agentcore/confirm.hpp"
#include "aiproviders/usermodels.hpp"
#include "datasrc/core/connection.hpp"
#include "apps/agents/schedules.hpp"
#include "notifications/types.hpp"
#include "scheduler/scheduler.hpp"
#include "agentcore/events.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "externalapi/extapi_fixture.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "apps/agents/extapi.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"
#include "web/ws_client.hpp"

namespace {

using extapitest::GatewayTest;

constexpr std::uint64_t kAnn = 7;
constexpr std::uint64_t kBob = 8;

class AgentsExtTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The two key owners, as accounts: per-user settings belong to users.
    db::DB main = db::MainDB();
    for (auto [id, name] : {std::pair{kAnn, "ann"}, std::pair{kBob, "bob"}}) {
      types::User u;
      u.ID = id;
      u.Email = std::string(name) + "@example.org";
      u.Username = name;
      u.Active = true;
      ASSERT_FALSE(main.Insert(u));
      ASSERT_EQ(u.ID, id);
    }
    agents::DeclareSettings();
    agents::scripted::Register();
    app_ = std::make_unique<agents::AgentsApp>();
    // On SQLite the app's store is a file of its own, as in the program:
    // the gateway's commits to the main database (a key's last use) do not
    // move the store's change stamp.
    db::DB store = db::MainDB();
    if (GetParam() == db::Dialect::kSQLite) {
      auto own = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir_ / "agents.db").string()});
      ASSERT_TRUE(own.ok()) << own.error().Text();
      store = std::move(own).value();
    }
    ASSERT_FALSE(app_->SetupWith(store));
    runner_ = app_->GetRunner();
    ASSERT_NE(runner_, nullptr);
    // Connection N plays the script of that number, for whoever asks.
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      return agents::RunConnection{.ID = id, .UserID = owner_of_conn_, .Service = "scripted",
                                   .Config = {{"script", Script(id)}}};
    };
    Mount();
    ann_ = NewKey({"agents.read", "agents.write"}, kAnn);
    bob_ = NewKey({"agents.read", "agents.write"}, kBob);
  }
  void TearDown() override {
    if (runner_ != nullptr)
      EXPECT_TRUE(testsupport::WaitUntil([&] { return !AnyRunning(); })) << "a run outlived its test";
    app_.reset();
    GatewayTest::TearDown();
  }

  std::string Script(std::uint64_t conn) const { return "ext-" + std::string(schema_) + "-" + std::to_string(conn); }

  bool AnyRunning() {
    for (const auto& id : tasks_)
      if (runner_->IsRunning(id)) return true;
    return false;
  }

  // A task of `user` on connection `conn`.
  std::string Task(std::uint64_t user, std::uint64_t conn = 1, std::string parent = "", std::string on = "") {
    agents::Session s{.UserID = user, .Model = "m", .ConnectionID = conn, .Status = "idle"};
    s.ParentSessionID = std::move(parent);
    s.TriggerOn = std::move(on);
    EXPECT_FALSE(app_->GetStore()->CreateSession(context::Context(), s));
    tasks_.push_back(s.ID);
    return s.ID;
  }

  // Each call one second after the last: the gateway refuses a signature
  // it has seen.
  web::TestResponse Signed(const externalapi::APIKey& k, std::string method, std::string target, std::string body) {
    clock_.Advance(std::chrono::seconds(1));
    return Send(k, {.method = std::move(method), .target = "/extapi/agents/v1/agents" + target, .body = std::move(body)});
  }
  json::Value Call(const externalapi::APIKey& k, std::string method, std::string target, std::string body = "") {
    auto r = Signed(k, std::move(method), target, std::move(body));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return Body(r);
  }

  static std::pair<int, std::string> Outcome(const json::Value& v) {
    if (v.value("result", false)) return {-1, ""};
    return {v.value("code", -2), v["data"].is_string() ? v["data"].get<std::string>() : v["data"].dump()};
  }

  // Waits until the task's log holds an event of `type` whose data has
  // `text` as its "text" ("" for any) and the task has no run going.
  bool WaitForEvent(const std::string& id, std::string_view type, const std::string& text = "") {
    return testsupport::WaitUntil([&] {
      if (runner_->IsRunning(id)) return false;
      auto log = app_->GetStore()->ReadBySession(context::Context(), id, 0, 0);
      if (!log.ok()) return false;
      for (const auto& e : *log) {
        if (e.Type != type) continue;
        auto v = json::Parse(e.Data);
        if (text.empty() || (v.ok() && json::StringOr(*v, "text") == text)) return true;
      }
      return false;
    });
  }

  std::vector<std::int64_t> Seqs(const json::Value& page) {
    std::vector<std::int64_t> out;
    for (const auto& e : page["events"]) out.push_back(e["seq"].get<std::int64_t>());
    return out;
  }

  std::unique_ptr<agents::AgentsApp> app_;
  agents::Runner* runner_ = nullptr;
  std::uint64_t owner_of_conn_ = kAnn;
  externalapi::APIKey ann_, bob_;
  std::vector<std::string> tasks_;
};

TEST_P(AgentsExtTest, AFirstReadFoldsFinishedChunksAndLaterReadsNeverDo) {
  const std::string id = Task(kAnn);
  std::vector<agentcore::Event> batch;
  auto add = [&](std::string_view type, std::string data) {
    batch.push_back({.SessionID = id, .Type = std::string(type), .Data = std::move(data)});
  };
  for (int i = 1; i <= 4; ++i) add(agentcore::kUserMessage, R"({"text":"hi"})");
  for (int i = 5; i <= 9; ++i) add(agentcore::kAssistantChunk, R"({"delta":"x"})");
  add(agentcore::kAssistantMessage, R"({"text":"xxxxx"})");
  add(agentcore::kAssistantChunk, R"({"delta":"y"})");
  add(agentcore::kAssistantChunk, "[1,2]");
  ASSERT_FALSE(app_->GetStore()->Append(context::Context(), id, batch));
  ASSERT_EQ(batch.back().Seq, 12);

  struct Case {
    std::string query;
    std::vector<std::int64_t> seqs;
    std::int64_t last;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 10, 11, 12}, 12},
      {"?fromSeq=abc", {1, 2, 3, 4, 10, 11, 12}, 12},
      {"?fromSeq=4", {5, 6, 7, 8, 9, 10, 11, 12}, 12},
      {"?fromSeq=12", {}, 0},
  };
  for (const Case& tc : cases) {
    json::Value v = Call(ann_, "GET", "/sessions/" + id + "/events" + tc.query);
    ASSERT_EQ(v.value("result", false), true) << tc.query << " " << v.dump();
    EXPECT_EQ(Seqs(v["data"]), tc.seqs) << tc.query;
    EXPECT_EQ(v["data"]["lastSeq"], tc.last) << tc.query;
    EXPECT_EQ(v["data"]["running"], false);
    EXPECT_TRUE(v["data"]["queued"].is_array() && v["data"]["queued"].empty());
    EXPECT_TRUE(v["data"]["context"].contains("limit")) << v["data"].dump();
  }
  json::Value first = Call(ann_, "GET", "/sessions/" + id + "/events");
  // A payload that is no object reads as null; an object as itself.
  EXPECT_TRUE(first["data"]["events"].back()["data"].is_null());
  EXPECT_EQ(first["data"]["events"][0]["data"]["text"], "hi");

  // Another user's key sees no such task.
  EXPECT_EQ(Outcome(Call(bob_, "GET", "/sessions/" + id + "/events")),
            (std::pair<int, std::string>{1018, "Session not found."}));
}

// A poll past the end of the log, or the same page again, is answered from
// what the last read kept while nothing was committed to the store (SQLite
// tells through its change stamp; elsewhere every poll reads), with the very
// bytes a read gives; a commit anywhere in the store makes the next poll
// read, and a new event shows in it.
TEST_P(AgentsExtTest, AQuietPollGivesTheBytesOfAReadAndAnyCommitShowsInTheNext) {
  const std::string id = Task(kAnn);
  std::vector<agentcore::Event> log{
      {.SessionID = id, .Type = std::string(agentcore::kUserMessage), .Data = R"({"text":"go"})"},
      {.SessionID = id, .Type = std::string(agentcore::kAssistantChunk), .Data = R"({"delta":"o"})"},
      {.SessionID = id, .Type = std::string(agentcore::kAssistantMessage),
       .Data = R"({"text":"ok","usage":{"inputTokens":4,"outputTokens":2}})"},
      {.SessionID = id, .Type = std::string(agentcore::kAssistantChunk), .Data = "[1]"}};
  ASSERT_FALSE(app_->GetStore()->Append(context::Context(), id, log));
  ASSERT_EQ(log.back().Seq, 4);
  auto stored = app_->GetStore()->ReadBySession(context::Context(), id, 0, 0);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 4u);

  auto counters = std::make_shared<db::OpCounters>();
  app_->GetStore()->DB().AddCounters(counters);
  const bool stamped = app_->GetStore()->DB().ChangeStamp().has_value();
  auto reads = [&] { return counters->reads.load(); };
  auto Parse = [](const std::string& body) {
    auto v = json::Parse(body);
    EXPECT_TRUE(v.ok()) << body;
    return v.ok() ? *v : json::Value();
  };
  const std::string poll = "/sessions/" + id + "/events?fromSeq=4";
  auto bytes = [&](const externalapi::APIKey& k) {
    web::TestResponse r = Signed(k, "GET", poll, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  };
  // A poll counts as quiet when it reads nothing; without a stamp every
  // poll reads.
  auto expect_quiet = [&](std::int64_t before, const char* what) {
    if (stamped) {
      EXPECT_EQ(reads(), before) << what << ": quiet polls read nothing";
    } else {
      EXPECT_GT(reads(), before) << what << ": without a stamp every poll reads";
    }
  };

  const json::Value full = Call(ann_, "GET", "/sessions/" + id + "/events");
  const std::int64_t after_full = reads();
  EXPECT_GT(after_full, 0);
  auto event = [&](std::size_t i, json::Value data) {
    const agentcore::Event& e = (*stored)[i];
    return json::Value{{"seq", e.Seq}, {"type", e.Type}, {"time", e.Time}, {"data", std::move(data)}};
  };
  // The limit comes from the connection's model; the figure under test is
  // the tokens of the last answer.
  const json::Value context{{"used", 6}, {"limit", full["data"]["context"]["limit"]}};
  // The key holder's page: no draft, deferred message, to-dos or HTML, a
  // payload that is no object as null, the finished chunk folded.
  EXPECT_EQ(full["data"], (json::Value{{"events", json::Value::array({event(0, {{"text", "go"}}),
                                                                      event(2, json::Parse(log[2].Data).value()),
                                                                      event(3, nullptr)})},
                                       {"lastSeq", 4},
                                       {"running", false},
                                       {"queued", json::Value::array()},
                                       {"context", context}}))
      << full.dump();

  // The read kept its page: the same page again is quiet and the same
  // bytes, a poll at the log's end too.
  const std::string full_bytes = Signed(ann_, "GET", "/sessions/" + id + "/events", "").body;
  EXPECT_EQ(Parse(full_bytes), full);
  expect_quiet(after_full, "the full page again");
  const std::string kept = bytes(ann_);
  expect_quiet(after_full, "after the full page");
  EXPECT_EQ(Parse(kept)["data"], (json::Value{{"events", json::Value::array()},
                                             {"lastSeq", 0},
                                             {"running", false},
                                             {"queued", json::Value::array()},
                                             {"context", context}}))
      << kept;
  std::int64_t before = reads();
  EXPECT_EQ(bytes(ann_), kept) << "quiet again";
  expect_quiet(before, "quiet again");
  EXPECT_EQ(Outcome(Parse(bytes(bob_))), (std::pair<int, std::string>{1018, "Session not found."}))
      << "another user's poll after the owner's";

  // A commit the page does not show (another user's task) makes the next
  // poll read, and the read gives the bytes the kept state gave.
  Task(kBob);
  before = reads();
  EXPECT_EQ(bytes(ann_), kept) << "read again after an unrelated commit";
  EXPECT_GT(reads(), before);
  before = reads();
  EXPECT_EQ(bytes(ann_), kept);
  expect_quiet(before, "after the read");

  // A new answer past the poll's end shows at once, with its context figure,
  // and is then kept in turn.
  std::vector<agentcore::Event> more{{.SessionID = id, .Type = std::string(agentcore::kAssistantMessage),
                                      .Data = R"({"text":"more","usage":{"inputTokens":7,"outputTokens":3}})"}};
  ASSERT_FALSE(app_->GetStore()->Append(context::Context(), id, more));
  const json::Value fresh = Parse(bytes(ann_));
  ASSERT_EQ(fresh["data"]["events"].size(), 1u) << fresh.dump();
  EXPECT_EQ(fresh["data"]["events"][0]["seq"], 5);
  EXPECT_EQ(fresh["data"]["lastSeq"], 5);
  EXPECT_EQ(fresh["data"]["context"]["used"], 10);
  const std::string past = "/sessions/" + id + "/events?fromSeq=5";
  const std::string quiet_read = Signed(ann_, "GET", past, "").body;
  before = reads();
  EXPECT_EQ(Signed(ann_, "GET", past, "").body, quiet_read);
  EXPECT_EQ(Parse(quiet_read)["data"]["context"]["used"], 10);
  expect_quiet(before, "at the new end");

  // The full page after the write reads and shows the new answer.
  const json::Value refreshed = Call(ann_, "GET", "/sessions/" + id + "/events");
  EXPECT_EQ(Seqs(refreshed["data"]), (std::vector<std::int64_t>{1, 3, 5})) << "the chunk before the new answer folds";
  EXPECT_EQ(refreshed["data"]["lastSeq"], 5);
  before = reads();
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/events"), refreshed);
  expect_quiet(before, "the full page after the write, again");
  EXPECT_EQ(Seqs(Call(ann_, "GET", "/sessions/" + id + "/events?fromSeq=3")["data"]),
            (std::vector<std::int64_t>{4, 5}))
      << "a page from elsewhere reads";

  // Deleted: the next poll reads and finds no task.
  ASSERT_FALSE(app_->GetStore()->DeleteSession(context::Context(), kAnn, id, false));
  EXPECT_EQ(Outcome(Parse(bytes(ann_))), (std::pair<int, std::string>{1018, "Session not found."}));
}

// The context figure's limit comes from the task's connection and the
// owner's model entries, which live in the main database: a page answered
// from the kept state shows a limit changed there at once, without the
// task's log being read again; a task without a connection has none to
// look up.
TEST_P(AgentsExtTest, AKeptPageShowsTheLimitOfTheModelEntriesAsTheyStand) {
  ASSERT_FALSE(aiproviders::EnsureUserModelsTable());
  auto lookups = std::make_shared<std::atomic<int>>(0);
  runner_->LoadConnection = [this, lookups](std::uint64_t id) -> global::Result<agents::RunConnection> {
    ++*lookups;
    return agents::RunConnection{.ID = id, .UserID = owner_of_conn_, .Service = "scripted",
                                 .Config = {{"script", Script(id)}}};
  };
  const std::string bound = Task(kAnn);
  agents::Session loose{.UserID = kAnn, .Model = "m", .Status = "idle"};
  ASSERT_FALSE(app_->GetStore()->CreateSession(context::Context(), loose));
  for (const std::string& id : {bound, loose.ID}) {
    std::vector<agentcore::Event> log{
        {.SessionID = id, .Type = std::string(agentcore::kUserMessage), .Data = R"({"text":"go"})"},
        {.SessionID = id, .Type = std::string(agentcore::kAssistantMessage),
         .Data = R"({"text":"ok","usage":{"inputTokens":4,"outputTokens":2}})"}};
    ASSERT_FALSE(app_->GetStore()->Append(context::Context(), id, log));
  }
  auto counters = std::make_shared<db::OpCounters>();
  app_->GetStore()->DB().AddCounters(counters);
  const bool stamped = app_->GetStore()->DB().ChangeStamp().has_value();
  auto limit_of = [&](const std::string& target) {
    const json::Value page = Call(ann_, "GET", target);
    EXPECT_EQ(page["data"]["context"]["used"], 6) << page.dump();
    return page["data"]["context"]["limit"];
  };

  // The full page and a poll at its end, then the same two answered from
  // what they kept: no entry for the model yet.
  const std::string full = "/sessions/" + bound + "/events";
  const std::string poll = full + "?fromSeq=2";
  EXPECT_EQ(limit_of(full), 0);
  EXPECT_EQ(limit_of(poll), 0);
  EXPECT_GT(lookups->load(), 0);

  // The owner's entry of the model gives the limit; the kept pages show it
  // without reading the log again.
  ASSERT_TRUE(aiproviders::UpsertUserModel(kAnn, "scripted", "m", "M", false, 4096, std::nullopt, {}, "").ok());
  std::int64_t reads = counters->reads.load();
  EXPECT_EQ(limit_of(poll), 4096);
  EXPECT_EQ(limit_of(full), 4096);
  if (stamped) EXPECT_EQ(counters->reads.load(), reads) << "the kept pages read the log again";
  auto entry = aiproviders::UpsertUserModel(kAnn, "scripted", "m", "M", false, 8192, std::nullopt, {}, "");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(limit_of(poll), 8192);
  EXPECT_EQ(limit_of(full), 8192);
  ASSERT_FALSE(aiproviders::DeleteUserModel(kAnn, entry->ID));
  EXPECT_EQ(limit_of(poll), 0);

  // Without a connection there is nothing to look up, kept or read.
  const int before = lookups->load();
  EXPECT_EQ(limit_of("/sessions/" + loose.ID + "/events"), 0);
  EXPECT_EQ(limit_of("/sessions/" + loose.ID + "/events?fromSeq=2"), 0);
  EXPECT_EQ(lookups->load(), before);
}

TEST_P(AgentsExtTest, MessagesStartRunsAndAreRefusedWithoutContentOrOwnership) {
  agents::scripted::Define(Script(1), {{.chunks = {"Hel", "lo"}}});
  const std::string id = Task(kAnn);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":""})")),
            (std::pair<int, std::string>{1009, "text or images required"}));
  // Not JSON at all, or nothing: a bare 400.
  for (const std::string body : {"", "{not json", "[1]"}) {
    auto r = Signed(ann_, "POST", "/sessions/" + id + "/messages", body);
    EXPECT_EQ(r.status, 400) << "'" << body << "'";
    EXPECT_TRUE(r.body.empty()) << r.body;
  }
  EXPECT_EQ(Outcome(Call(bob_, "POST", "/sessions/" + id + "/messages", R"({"text":"hi"})")),
            (std::pair<int, std::string>{1000, "Failed to start the run."}));
  // The run engine's own refusal reaches the caller without its suffix.
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"go","thinking":"Loud!"})")),
            (std::pair<int, std::string>{1009, "invalid thinking level \"Loud!\""}));
  EXPECT_FALSE(runner_->IsRunning(id));

  json::Value sent = Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"go"})");
  ASSERT_EQ(sent.value("result", false), true) << sent.dump();
  EXPECT_EQ(sent["data"], (json::Value{{"deferred", false}, {"immediate", false}, {"ok", true}, {"queued", false}}));
  EXPECT_TRUE(WaitForEvent(id, agentcore::kAssistantMessage, "Hello"));

  // A read-only key is stopped by the gateway before any of this runs.
  auto reader = NewKey({"agents.read"}, kAnn);
  auto r = Signed(reader, "POST", "/sessions/" + id + "/messages", R"({"text":"again"})");
  EXPECT_NE(Body(r).value("result", true), true) << r.body;
  EXPECT_EQ(Call(reader, "GET", "/sessions/" + id + "/events")["result"], true);
}

TEST_P(AgentsExtTest, HeldMessagesAreEditedUntilTheRunTakesThemAndInterruptsNeedARun) {
  auto hold = std::make_shared<agents::scripted::Latch>();
  agents::scripted::Define(Script(1), {{.chunks = {"a"}, .hold = hold}, {.chunks = {"b"}}});
  const std::string id = Task(kAnn);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + id + "/interrupt")),
            (std::pair<int, std::string>{0, "no active run"}));
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"first"})")["result"], true);
  ASSERT_TRUE(hold->WaitReached(20000));
  json::Value q = Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"second","queue":true})");
  ASSERT_EQ(q["data"]["queued"], true) << q.dump();
  json::Value page = Call(ann_, "GET", "/sessions/" + id + "/events");
  ASSERT_EQ(page["data"]["running"], true);
  ASSERT_EQ(page["data"]["queued"].size(), 1u) << page.dump();
  const std::string qid = std::to_string(page["data"]["queued"][0]["id"].get<std::uint64_t>());
  // Another user's view of the same task holds nothing of it.
  EXPECT_EQ(Outcome(Call(bob_, "PUT", "/sessions/" + id + "/queue/" + qid, R"({"text":"mine"})")),
            (std::pair<int, std::string>{1009, "already delivered"}));
  EXPECT_EQ(Outcome(Call(bob_, "POST", "/sessions/" + id + "/interrupt")),
            (std::pair<int, std::string>{0, "no active run"}));
  EXPECT_EQ(Outcome(Call(ann_, "PUT", "/sessions/" + id + "/queue/x", R"({"text":"e"})")),
            (std::pair<int, std::string>{1009, "invalid queue id"}));
  EXPECT_EQ(Call(ann_, "PUT", "/sessions/" + id + "/queue/" + qid, R"({"text":"edited"})")["result"], true);
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/events")["data"]["queued"][0]["text"], "edited");

  hold->Release();
  // The run takes the held message as it is now, and answers it.
  ASSERT_TRUE(WaitForEvent(id, agentcore::kUserMessage, "edited"));
  ASSERT_TRUE(WaitForEvent(id, agentcore::kAssistantMessage, "b"));
  EXPECT_EQ(Outcome(Call(ann_, "PUT", "/sessions/" + id + "/queue/" + qid, R"({"text":"late"})")),
            (std::pair<int, std::string>{1009, "already delivered"}));
  EXPECT_EQ(Outcome(Call(ann_, "DELETE", "/sessions/" + id + "/queue/" + qid)),
            (std::pair<int, std::string>{1009, "already delivered"}));

  // A run that is going is interrupted for its owner.
  auto hold2 = std::make_shared<agents::scripted::Latch>();
  agents::scripted::Define(Script(1), {{.chunks = {"c"}, .hold = hold2}});
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"third"})")["result"], true);
  ASSERT_TRUE(hold2->WaitReached(20000));
  EXPECT_EQ(Call(ann_, "POST", "/sessions/" + id + "/interrupt")["data"], (json::Value{{"ok", true}}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(id); }));
}

TEST_P(AgentsExtTest, AnApprovalIsAnsweredOnceAndOnlyByItsUser) {
  const std::string id = Task(kAnn);
  auto req = runner_->Gate().NewRequest(kAnn, id, "shell", "Run ls", {});
  ASSERT_TRUE(req.ok());
  std::atomic<bool> asked = false;
  agentcore::Decision got;
  std::thread asker([&] { got = runner_->Gate().Ask(context::Context(), *req, [&] { asked = true; }).first; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return asked.load(); }));
  const std::string body = R"({"confirmID":")" + req->ConfirmID + R"(","allow":true})";
  EXPECT_EQ(Outcome(Call(bob_, "POST", "/confirm", body)),
            (std::pair<int, std::string>{0, "unknown or already resolved confirmation"}));
  EXPECT_EQ(Call(ann_, "POST", "/confirm", body)["data"].is_null(), true);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/confirm", body)),
            (std::pair<int, std::string>{0, "unknown or already resolved confirmation"}));
  asker.join();
  EXPECT_EQ(got, agentcore::kAllowedOnce);
}

TEST_P(AgentsExtTest, AParkedTaskRunsNowOrIsCancelledOnce) {
  agents::scripted::Define(Script(2), {{.chunks = {"done"}}});
  const std::string parent = Task(kAnn, 1);
  const std::string child = Task(kAnn, 2, parent, "success");
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + child + "/trigger/run-now")),
            (std::pair<int, std::string>{1009, "No pending trigger."}));
  json::Value parked = Call(ann_, "POST", "/sessions/" + child + "/messages", R"({"text":"follow up"})");
  ASSERT_EQ(parked["data"]["deferred"], true) << parked.dump();
  EXPECT_EQ(Outcome(Call(bob_, "POST", "/sessions/" + child + "/trigger/run-now")),
            (std::pair<int, std::string>{1018, "Task not found."}));
  EXPECT_EQ(Call(ann_, "POST", "/sessions/" + child + "/trigger/run-now")["result"], true);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + child + "/trigger/cancel")),
            (std::pair<int, std::string>{1009, "No pending trigger."}));
  EXPECT_TRUE(WaitForEvent(child, agentcore::kAssistantMessage, "done"));

  // A second parked message, cancelled: the task goes back to idle.
  const std::string other = Task(kAnn, 2, parent, "success");
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + other + "/messages", R"({"text":"later"})")["data"]["deferred"], true);
  EXPECT_EQ(Call(ann_, "POST", "/sessions/" + other + "/trigger/cancel")["result"], true);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + other + "/trigger/run-now")),
            (std::pair<int, std::string>{1009, "No pending trigger."}));
}

TEST_P(AgentsExtTest, TasksAreListedRenamedForkedRewoundAndDeletedForTheirOwnerOnly) {
  const std::string id = Task(kAnn);
  const std::string bobs = Task(kBob);
  std::vector<agentcore::Event> batch;
  for (const char* t : {"one", "two", "three"})
    batch.push_back({.SessionID = id, .Type = std::string(agentcore::kUserMessage),
                     .Data = std::string(R"({"text":")") + t + "\"}"});
  ASSERT_FALSE(app_->GetStore()->Append(context::Context(), id, batch));
  auto seqs = [&](const std::string& task) { return Seqs(Call(ann_, "GET", "/sessions/" + task + "/events")["data"]); };

  json::Value list = Call(ann_, "GET", "/sessions");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["ID"], id);

  // Another user's task is out of reach whatever the call.
  using Out = std::pair<int, std::string>;
  struct Case {
    std::string method, path, body;
    Out want;
  };
  const std::vector<Case> foreign = {
      {"POST", "/rename", R"({"title":"x"})", {1018, "Task not found."}},
      {"POST", "/fork", "", {1018, "Task not found."}},
      {"POST", "/rewind", R"({"fromSeq":0})", {1018, "Task not found."}},
      {"POST", "/delete", "{}", {1018, "Task not found."}},
  };
  for (const Case& tc : foreign)
    EXPECT_EQ(Outcome(Call(ann_, tc.method, "/sessions/" + bobs + tc.path, tc.body)), tc.want) << tc.path;
  EXPECT_EQ(app_->GetStore()->GetSession(context::Context(), kBob, bobs)->Title, "");

  // An empty title is a title.
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/rename", R"({"title":"named"})")["result"], true);
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/rename", R"({"title":""})")["result"], true);
  EXPECT_EQ(app_->GetStore()->GetSession(context::Context(), kAnn, id)->Title, "");

  // A fork without a body copies everything; with fromSeq up to it.
  json::Value whole = Call(ann_, "POST", "/sessions/" + id + "/fork", "");
  ASSERT_EQ(whole["result"], true) << whole.dump();
  tasks_.push_back(whole["data"]["ID"]);
  EXPECT_EQ(whole["data"]["UserID"], kAnn);
  EXPECT_EQ(seqs(whole["data"]["ID"]), (std::vector<std::int64_t>{1, 2, 3}));
  json::Value part = Call(ann_, "POST", "/sessions/" + id + "/fork", R"({"fromSeq":2})");
  tasks_.push_back(part["data"]["ID"]);
  EXPECT_EQ(seqs(part["data"]["ID"]), (std::vector<std::int64_t>{1, 2}));

  // A rewind deletes events: without a readable fromSeq it does nothing.
  for (const std::string body : {"", "{", "{}", R"({"fromSeq":"1"})"})
    EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + id + "/rewind", body)), (Out{1009, "fromSeq is required"}))
        << body;
  EXPECT_EQ(seqs(id), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(Call(ann_, "POST", "/sessions/" + id + "/rewind", R"({"fromSeq":1})")["result"], true);
  EXPECT_EQ(seqs(id), (std::vector<std::int64_t>{1}));

  // Exec info of a workspace that is not the owner's reports the server.
  json::Value info = Call(ann_, "GET", "/exec/info?workspaceID=nope");
  ASSERT_EQ(info["result"], true);
  EXPECT_FALSE(info["data"].contains("machine")) << info.dump();
  EXPECT_TRUE(info["data"].contains("backend") && info["data"].contains("mode")) << info.dump();

  // Deletion: a running subtask stops a delete of the family, not of the
  // parent alone.
  auto hold = std::make_shared<agents::scripted::Latch>();
  agents::scripted::Define(Script(4), {{.chunks = {"z"}, .hold = hold}});
  const std::string child = Task(kAnn, 4, id, "");
  ASSERT_FALSE(runner_->SendMessage(context::Context(), kAnn, child, "go", 0, "", ""));
  ASSERT_TRUE(hold->WaitReached(20000));
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions/" + id + "/delete", R"({"deleteChildren":true})")),
            (Out{1009, "invalid: task is running"}));
  EXPECT_TRUE(app_->GetStore()->GetSession(context::Context(), kAnn, id).ok());
  EXPECT_EQ(Call(ann_, "POST", "/sessions/" + id + "/delete", "{}")["result"], true);
  EXPECT_FALSE(app_->GetStore()->GetSession(context::Context(), kAnn, id).ok());
  EXPECT_TRUE(app_->GetStore()->GetSession(context::Context(), kAnn, child).ok());
  hold->Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner_->IsRunning(child); }));
  const auto sessions = Call(ann_, "GET", "/sessions")["data"];
  ASSERT_TRUE(sessions.is_array()) << sessions.dump();
  EXPECT_FALSE(sessions.empty()) << "the child is still listed";
  for (const auto& row : sessions) EXPECT_NE(row["ID"], id);
}

TEST_P(AgentsExtTest, ChangeReviewChecksTheIDAndTheOwnerFirst) {
  const std::string id = Task(kAnn);
  const std::string bobs = Task(kBob);
  using Out = std::pair<int, std::string>;
  struct Case {
    std::string method, target, body;
    Out want;
  };
  const std::vector<Case> cases = {
      {"GET", "/sessions/nope/changes/12a/diff", "", {1009, "invalid change id"}},
      {"POST", "/sessions/nope/changes/12a/revert", "{}", {1009, "invalid change id"}},
      {"GET", "/sessions/" + bobs + "/changes", "", {1018, "Session not found."}},
      {"GET", "/sessions/" + bobs + "/changes/content?hash=abc", "", {1018, "Session not found."}},
      {"GET", "/sessions/" + bobs + "/changes/1/diff", "", {1018, "Session not found."}},
      {"POST", "/sessions/" + bobs + "/changes/1/revert", "{}", {1018, "Session not found."}},
      {"POST", "/sessions/" + bobs + "/changes/restore", R"({"seq":0})", {1018, "Session not found."}},
      {"GET", "/sessions/" + id + "/changes/content", "", {1009, "hash is required"}},
      {"GET", "/sessions/" + id + "/changes/content?hash=abc", "", {1018, "content was not captured"}},
      {"GET", "/sessions/" + id + "/changes/99/diff", "", {1018, "Change not found."}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Outcome(Call(ann_, tc.method, tc.target, tc.body)), tc.want) << tc.target;
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/changes")["data"], (json::Value{{"changes", json::Value::array()}}));
  // A workspace that is not the caller's has no context files.
  json::Value files = Call(ann_, "GET", "/context-files?workspaceID=nope");
  EXPECT_EQ(files["result"], true) << files.dump();
  EXPECT_EQ(files["data"], json::Value::array());
}

TEST_P(AgentsExtTest, TheFileIndexListsOnlyTheServersOwnWorkspacesOfTheOwner) {
  auto project = app_->GetStore()->CreateProject(context::Context(), kAnn, "p", {}, {});
  ASSERT_TRUE(project.ok()) << project.error().Text();
  // A workspace on one of the owner's machines: its path names the machine's disk.
  agents::AgentWorkspace remote{.ID = "ws-remote", .ProjectID = project->ID, .UserID = kAnn, .Name = "r",
                                .Path = "/", .MachineID = "m-1"};
  ASSERT_FALSE(app_->GetStore()->DB().Insert(remote));
  using Out = std::pair<int, std::string>;
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/fs/files", R"({"workspaceID":"ws-remote"})")),
            (Out{1009, "The workspace is on a machine; its files are listed there."}));
  EXPECT_EQ(Outcome(Call(bob_, "POST", "/fs/files", R"({"workspaceID":"ws-remote"})")),
            (Out{1018, "Workspace not found."}));
  EXPECT_EQ(Signed(ann_, "POST", "/fs/files", "").status, 400);
  // Read-only keys browse: these POSTs only read.
  auto reader = NewKey({"agents.read"}, kAnn);
  EXPECT_EQ(Outcome(Call(reader, "POST", "/fs/files", R"({"workspaceID":"nope"})")), (Out{1018, "Workspace not found."}));
  EXPECT_NE(Outcome(Call(reader, "POST", "/fs/list", R"({"path":"/"})")).second, "Insufficient permissions");
}

TEST_P(AgentsExtTest, ProjectsAndWorkspacesAreKeptForTheOwnerWithTheirTargetsChecked) {
  using Out = std::pair<int, std::string>;
  json::Value made = Call(ann_, "POST", "/projects", R"({"name":"alpha","roots":["/srv"],"userID":8})");
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string pid = made["data"]["id"];
  // Created without roots, whatever the body names.
  EXPECT_EQ(made["data"], (json::Value{{"id", pid}, {"name", "alpha"}, {"roots", nullptr}, {"workspaces", json::Value::array()}}));
  // Each member names paths in their own folder below the base.
  const std::string base = ::testing::TempDir() + "extapi-base-" + std::string(schema_);
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kFsBrowseBaseDir, base));
  const std::string dir = base + "/ann/ws", bobs = base + "/bob/ws";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(bobs);
  struct Case {
    std::string who, method, target, body;
    Out want;
  };
  const std::vector<Case> refused = {
      {"ann", "POST", "/projects", R"({"name":""})", {1009, "invalid: project name is required"}},
      {"bob", "PUT", "/projects/" + pid, R"({"name":"mine"})", {1018, "Project not found."}},
      {"ann", "PUT", "/projects/" + pid, R"({"roots":["/proc/1"]})", {0, "root /proc/1 is outside the allowed filesystem scope"}},
      {"bob", "DELETE", "/projects/" + pid, "", {1018, "Project not found."}},
      {"ann", "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":"/proc"})",
       {0, "root /proc is outside the allowed filesystem scope"}},
      {"bob", "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":")" + bobs + R"("})", {1018, "Project not found."}},
      {"bob", "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":")" + dir + R"("})",
       {0, "root " + dir + " is outside the allowed filesystem scope"}},
      {"ann", "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":")" + dir + R"(","machineId":"m-9"})",
       {0, "invalid: unknown machine"}},
  };
  for (const Case& tc : refused)
    EXPECT_EQ(Outcome(Call(tc.who == "ann" ? ann_ : bob_, tc.method, tc.target, tc.body)), tc.want)
        << tc.method << " " << tc.target << " " << tc.body;
  for (const char* target : {"/projects", "/projects/x", "/workspaces/x"})
    EXPECT_EQ(Signed(ann_, std::string(target) == "/projects" ? "POST" : "PUT", target, "").status, 400) << target;
  // Nothing refused was stored.
  json::Value list = Call(ann_, "GET", "/projects");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["roots"], nullptr);
  EXPECT_EQ(list["data"][0]["name"], "alpha");

  json::Value ws = Call(ann_, "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":")" + dir + R"("})");
  ASSERT_EQ(ws["result"], true) << ws.dump();
  const std::string wid = ws["data"]["id"];
  EXPECT_EQ(ws["data"], (json::Value{{"id", wid}, {"name", "w"}, {"path", dir}}));
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/projects/" + pid + "/workspaces", R"({"name":"w","path":")" + dir + R"("})")).first,
            1009);
  EXPECT_EQ(Outcome(Call(bob_, "PUT", "/workspaces/" + wid, R"({"name":"mine"})")), (Out{1018, "Workspace not found."}));
  EXPECT_EQ(Outcome(Call(ann_, "PUT", "/workspaces/" + wid, R"({"path":"/sys"})")),
            (Out{0, "root /sys is outside the allowed filesystem scope"}));
  EXPECT_EQ(Call(ann_, "PUT", "/workspaces/" + wid, R"({"name":"renamed"})")["data"]["name"], "renamed");
  json::Value upd = Call(ann_, "PUT", "/projects/" + pid, R"({"name":"beta","roots":[")" + dir + R"("]})");
  EXPECT_EQ(upd["data"], (json::Value{{"id", pid}, {"name", "beta"}, {"roots", {dir}}, {"workspaces", nullptr}}));
  list = Call(ann_, "GET", "/projects");
  EXPECT_EQ(list["data"][0]["workspaces"], (json::Value{{{"id", wid}, {"name", "renamed"}, {"path", dir}}}));
  EXPECT_EQ(Call(bob_, "GET", "/projects")["data"], json::Value::array());

  // Deleting a project keeps its tasks unless asked, and only the owner's.
  auto second = app_->GetStore()->CreateProject(context::Context(), kAnn, "second", {}, {});
  ASSERT_TRUE(second.ok());
  auto task_in = [&](const std::string& project) {
    agents::Session s{.ProjectID = project, .UserID = kAnn, .Model = "m", .ConnectionID = 1, .Status = "idle"};
    EXPECT_FALSE(app_->GetStore()->CreateSession(context::Context(), s));
    tasks_.push_back(s.ID);
    return s.ID;
  };
  const std::string kept = task_in(pid), gone = task_in(second->ID);
  EXPECT_EQ(Outcome(Call(bob_, "DELETE", "/workspaces/" + wid)), (Out{1018, "Workspace not found."}));
  EXPECT_EQ(Call(ann_, "DELETE", "/workspaces/" + wid)["data"], (json::Value{{"ok", true}}));
  EXPECT_EQ(Call(ann_, "DELETE", "/projects/" + pid, "{broken")["data"], (json::Value{{"ok", true}}));
  EXPECT_EQ(Call(ann_, "DELETE", "/projects/" + second->ID, R"({"deleteTasks":true})")["data"], (json::Value{{"ok", true}}));
  auto still = app_->GetStore()->GetSession(context::Context(), kAnn, kept);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->ProjectID, "");
  EXPECT_FALSE(app_->GetStore()->GetSession(context::Context(), kAnn, gone).ok());
  EXPECT_EQ(Call(ann_, "GET", "/projects")["data"], json::Value::array());
}

TEST_P(AgentsExtTest, AIConnectionsAndCustomModelsAreTheOwnersOwn) {
  using Out = std::pair<int, std::string>;
  db::EnsureTable<datasrc::core::Connection>();
  ASSERT_FALSE(aiproviders::EnsureUserModelsTable());
  auto add = [](std::uint64_t user, std::string label, std::string service, std::string category) {
    datasrc::core::Connection k;
    k.UserID = user;
    k.Label = std::move(label);
    k.Service = std::move(service);
    k.Category = std::move(category);
    k.Type = "builtin";
    EXPECT_FALSE(db::MainDB().Insert(k));
    return k.ID;
  };
  const std::uint64_t second = add(kAnn, "zeta", "openai", "ai");
  const std::uint64_t first = add(kAnn, "alpha", "openai", "ai");
  const std::uint64_t broker = add(kAnn, "broker", "binance", "exchange");
  const std::uint64_t bobs = add(kBob, "bob's", "openai", "ai");
  EXPECT_EQ(Call(ann_, "GET", "/ai-connections")["data"],
            (json::Value{{{"id", first}, {"label", "alpha"}, {"service", "openai"}},
                         {{"id", second}, {"label", "zeta"}, {"service", "openai"}}}));

  const std::string exchange = std::to_string(broker);
  struct Case {
    std::string body;
    Out want;
  };
  const std::vector<Case> refused = {
      {R"({"model":"","connectionID":)" + std::to_string(first) + "}", {1009, "model is required"}},
      {R"({"model":"m","connectionID":)" + std::to_string(bobs) + "}", {1018, "Connection not found."}},
      {R"({"model":"m","connectionID":)" + exchange + "}", {1018, "Connection not found."}},
      {R"({"model":"m"})", {1018, "Connection not found."}},
      {R"({"model":"m","connectionID":)" + std::to_string(first) + R"(,"reasoningLevels":["9x"]})",
       {1009, "invalid reasoning level \"9x\""}},
      {R"({"model":"m","connectionID":)" + std::to_string(first) + R"(,"defaultReasoningLevel":"extreme"})",
       {1009, "default reasoning level \"extreme\" must be one of the declared levels"}},
  };
  for (const Case& tc : refused) EXPECT_EQ(Outcome(Call(ann_, "POST", "/user-models", tc.body)), tc.want) << tc.body;
  EXPECT_EQ(Signed(ann_, "POST", "/user-models", "").status, 400);
  EXPECT_EQ(Call(ann_, "GET", "/user-models")["data"], json::Value::array());

  json::Value saved = Call(ann_, "POST", "/user-models",
                           R"({"model":"gpt-x","connectionID":)" + std::to_string(first) +
                               R"(,"displayName":"X","contextWindow":0,"maxOutputTokens":4096,)"
                               R"("reasoningLevels":[" High ","high","low"],"defaultReasoningLevel":"low"})");
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::string id = saved["data"]["id"];
  EXPECT_EQ(saved["data"], (json::Value{{"id", id}, {"service", "openai"}, {"model", "gpt-x"}, {"displayName", "X"},
                                        {"supportsReasoning", false}, {"contextWindow", 0}, {"maxOutputTokens", 4096},
                                        {"reasoningLevels", {"high", "low"}}, {"defaultReasoningLevel", "low"}}));
  // The entry belongs to the service: a save through the other connection
  // of it changes the same entry.
  json::Value again = Call(ann_, "POST", "/user-models", R"({"model":"gpt-x","connectionID":)" + std::to_string(second) + "}");
  EXPECT_EQ(again["data"]["id"], id);
  EXPECT_EQ(again["data"]["reasoningLevels"], nullptr);
  EXPECT_EQ(Call(ann_, "GET", "/user-models?service=openai")["data"].size(), 1u);
  EXPECT_EQ(Call(ann_, "GET", "/user-models?service=other")["data"], json::Value::array());
  EXPECT_EQ(Call(bob_, "GET", "/user-models")["data"], json::Value::array());
  EXPECT_EQ(Outcome(Call(bob_, "DELETE", "/user-models/" + id)), (Out{1009, "Failed to delete user model."}));
  EXPECT_EQ(Call(ann_, "DELETE", "/user-models/" + id)["data"], (json::Value{{"ok", true}}));
  EXPECT_EQ(Outcome(Call(ann_, "DELETE", "/user-models/" + id)), (Out{1009, "Failed to delete user model."}));
}

TEST_P(AgentsExtTest, MCPServersAreReadByTheOwnerAndChangedOnlyByAdministrators) {
  using Out = std::pair<int, std::string>;
  // An administrator beside the two plain users.
  global::Installed<accessctl::internal::State> roles = accessctl::InstallState();
  accessctl::Init();
  auto admin_role = accessctl::GetAdminRole();
  ASSERT_TRUE(admin_role.ok());
  types::User root;
  root.Email = "root@example.org";
  root.Username = "root";
  root.RoleID = admin_role->ID;
  root.Active = true;
  ASSERT_FALSE(db::MainDB().Insert(root));
  // A user made after the start gets the per-user settings rows.
  agents::DeclareSettings();
  auto admin = NewKey({"agents.read", "agents.write"}, root.ID);

  const Out refused{1030, "Managing MCP servers requires an admin role."};
  EXPECT_EQ(Outcome(Call(ann_, "PUT", "/mcp/servers", "{broken")), refused);
  EXPECT_EQ(Outcome(Call(ann_, "PUT", "/mcp/servers", "[]")), refused);
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/mcp/servers/restart", R"({"name":"x"})")), refused);
  EXPECT_EQ(Call(ann_, "GET", "/mcp/servers")["data"], nullptr);
  EXPECT_EQ(Call(ann_, "GET", "/mcp/servers/status")["data"],
            (json::Value{{"canManage", false}, {"servers", json::Value::array()}}));

  const std::string list = R"([{"name":"remote","transport":"http","url":"http://127.0.0.1:9/mcp","enabled":false}])";
  ASSERT_EQ(Outcome(Call(admin, "PUT", "/mcp/servers", list)), (Out{-1, ""}));
  EXPECT_EQ(Signed(admin, "PUT", "/mcp/servers", "{broken").status, 400);
  EXPECT_EQ(Outcome(Call(admin, "PUT", "/mcp/servers", R"([{"name":"f","transport":"ftp"}])")),
            (Out{1009, "Invalid MCP server config."}));
  json::Value stored = Call(admin, "GET", "/mcp/servers")["data"];
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["name"], "remote");
  EXPECT_EQ(stored[0]["url"], "http://127.0.0.1:9/mcp");
  json::Value status = Call(admin, "GET", "/mcp/servers/status")["data"];
  EXPECT_EQ(status["canManage"], true);
  ASSERT_EQ(status["servers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["servers"][0]["name"], "remote");
  // Names are compared exactly.
  EXPECT_EQ(Outcome(Call(admin, "POST", "/mcp/servers/restart", R"({"name":" remote"})")),
            (Out{1018, "MCP server \" remote\" not found."}));
  // Another user's list is another list.
  EXPECT_EQ(Call(ann_, "GET", "/mcp/servers")["data"], nullptr);
  ASSERT_EQ(Outcome(Call(admin, "PUT", "/mcp/servers", "[]")), (Out{-1, ""}));
  EXPECT_EQ(Call(admin, "GET", "/mcp/servers")["data"], nullptr);

  json::Value tools = Call(ann_, "GET", "/tools")["data"];
  ASSERT_TRUE(tools["tools"].is_array()) << tools.dump();
  EXPECT_TRUE(tools.contains("execBackend"));
}

TEST_P(AgentsExtTest, WhitelistedSettingsKeepTheirTypesAndAServiceMustBeTheOwners) {
  using Out = std::pair<int, std::string>;
  db::EnsureTable<notifications::ServiceConnection>();
  auto service = [](std::uint64_t user, std::string label) {
    notifications::ServiceConnection n;
    n.UserID = user;
    n.Label = std::move(label);
    n.Type = "webhook";
    n.Config = json::Value{{"url", "https://example.org/secret-hook"}};
    n.Enabled = true;
    EXPECT_FALSE(db::MainDB().Insert(n));
    return n.ID;
  };
  const std::uint64_t mine = service(kAnn, "phone"), bobs = service(kBob, "bob's");
  json::Value listed = Call(ann_, "GET", "/notification-services")["data"];
  EXPECT_EQ(listed, (json::Value{{{"id", mine}, {"label", "phone"}, {"type", "webhook"}, {"enabled", true}}}));
  EXPECT_EQ(listed.dump().find("secret-hook"), std::string::npos);

  // Defaults as read before anything is written.
  struct Read {
    std::string key;
    json::Value want;
  };
  for (const Read& r : std::vector<Read>{{"composer.thinking", "off"}, {"notify.onCompletion", true},
                                         {"rail.projectsOrder", json::Value::array()}, {"composer.model", ""}})
    EXPECT_EQ(Call(ann_, "GET", "/settings/" + r.key)["data"], (json::Value{{"key", r.key}, {"value", r.want}})) << r.key;

  struct Write {
    std::string key, value;
    Out want;  // {-1, ""}: stored
  };
  const std::vector<Write> writes = {
      {"mobile.ui", R"({})", {1009, "unknown setting"}},
      {"exec.allowYolo", "true", {1009, "unknown setting"}},
      {"notify.serviceID", "5", {1009, "value must be a string"}},
      {"notify.serviceID", R"("abc")", {1009, "serviceID must be a service id"}},
      {"notify.serviceID", "\"" + std::to_string(bobs) + "\"", {1009, "unknown notification service"}},
      {"notify.serviceID", "\" " + std::to_string(mine) + " \"", {-1, ""}},
      {"notify.onNeedsAnswer", R"("false")", {1009, "value must be a boolean"}},
      {"notify.onNeedsAnswer", "false", {-1, ""}},
      {"rail.projectsOrder", R"(["a",1])", {1009, "value must be a string array"}},
      {"rail.projectsOrder", R"(["b","a"])", {-1, ""}},
      {"composer.model", R"(["x"])", {1009, "value must be a string"}},
      {"composer.model", R"("3:gpt-x")", {-1, ""}},
  };
  for (const Write& w : writes)
    EXPECT_EQ(Outcome(Call(ann_, "POST", "/settings/" + w.key, R"({"value":)" + w.value + "}")), w.want)
        << w.key << " " << w.value;
  EXPECT_EQ(Outcome(Call(ann_, "GET", "/settings/mobile.ui")), (Out{1009, "unknown setting"}));
  EXPECT_EQ(Signed(ann_, "POST", "/settings/composer.model", "").status, 400);
  for (const Read& r : std::vector<Read>{{"notify.serviceID", " " + std::to_string(mine) + " "},
                                         {"notify.onNeedsAnswer", false},
                                         {"rail.projectsOrder", {"b", "a"}},
                                         {"composer.model", "3:gpt-x"}})
    EXPECT_EQ(Call(ann_, "GET", "/settings/" + r.key)["data"]["value"], r.want) << r.key;
  // A null list stores none; a blank service switches alerts off.
  EXPECT_EQ(Call(ann_, "POST", "/settings/rail.projectsOrder", R"({"value":null})")["data"],
            (json::Value{{"key", "rail.projectsOrder"}, {"value", nullptr}}));
  EXPECT_EQ(Call(ann_, "GET", "/settings/rail.projectsOrder")["data"]["value"], json::Value::array());
  EXPECT_EQ(Call(ann_, "POST", "/settings/notify.serviceID", R"({"value":""})")["result"], true);
  // Bob's settings are his own.
  EXPECT_EQ(Call(bob_, "GET", "/settings/notify.onNeedsAnswer")["data"]["value"], true);
  EXPECT_EQ(Call(bob_, "GET", "/notification-services")["data"].size(), 1u);
}

TEST_P(AgentsExtTest, SchedulesAreMadeListedAndRemovedOnTheOwnersTasksOnly) {
  using Out = std::pair<int, std::string>;
  auto sched = scheduler::NewScheduler(db::MainDB(), {}, {.clock = &clock_, .workers = 1});
  auto schedules = std::make_shared<agents::Schedules>(agents::Schedules::Deps{
      .store = app_->GetStore(), .scheduler = sched.get(), .runner = [this] { return runner_; }});
  app_->SetSchedules(schedules);
  const std::string id = Task(kAnn), bobs = Task(kBob);
  struct Case {
    std::string who, target, body;
    Out want;
  };
  const std::vector<Case> refused = {
      {"ann", id, R"({"cron":"  ","prompt":"p"})", {1009, "cron and prompt are required"}},
      {"ann", id, R"({"cron":"* * * * *"})", {1009, "cron and prompt are required"}},
      {"ann", id, R"({"cron":"not a cron","prompt":"p"})", {1000, "Failed to schedule."}},
      {"ann", bobs, R"({"cron":"*/5 * * * *","prompt":"p"})", {1000, "Failed to schedule."}},
      {"bob", id, R"({"cron":"*/5 * * * *","prompt":"p"})", {1000, "Failed to schedule."}},
  };
  for (const Case& tc : refused)
    EXPECT_EQ(Outcome(Call(tc.who == "ann" ? ann_ : bob_, "POST", "/sessions/" + tc.target + "/schedule", tc.body)),
              tc.want)
        << tc.body;
  EXPECT_EQ(Call(ann_, "GET", "/schedules")["data"], json::Value::array());
  EXPECT_EQ(Outcome(Call(ann_, "DELETE", "/sessions/" + id + "/schedule")), (Out{1000, "Failed to unschedule."}));

  json::Value made = Call(ann_, "POST", "/sessions/" + id + "/schedule", R"({"cron":" */5 * * * * ","prompt":" check "})");
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_EQ(made["data"]["Cron"], "*/5 * * * *");
  EXPECT_EQ(made["data"]["Prompt"], "check");
  EXPECT_EQ(made["data"]["TaskID"], "agents:" + id);
  EXPECT_EQ(made["data"]["UserID"], kAnn);
  json::Value list = Call(ann_, "GET", "/schedules")["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["SessionID"], id);
  EXPECT_EQ(Call(bob_, "GET", "/schedules")["data"], json::Value::array());
  EXPECT_EQ(Outcome(Call(bob_, "DELETE", "/sessions/" + id + "/schedule")), (Out{1000, "Failed to unschedule."}));
  EXPECT_EQ(Call(ann_, "DELETE", "/sessions/" + id + "/schedule")["result"], true);
  EXPECT_EQ(Call(ann_, "GET", "/schedules")["data"], json::Value::array());
  app_->SetSchedules(nullptr);
  schedules.reset();
}

TEST_P(AgentsExtTest, TasksAreCreatedForTheOwnerAndKeepTheirComposerDraft) {
  using Out = std::pair<int, std::string>;
  const std::string bobs = Task(kBob);
  struct Case {
    std::string body;
    Out want;
  };
  const std::vector<Case> refused = {
      {R"({"title":"t"})", {1009, "workspace is required"}},
      {R"({"workspaceID":"w","skillID":"nope"})", {1009, "Unknown skill."}},
      {R"({"workspaceID":"w","parentSessionID":")" + bobs + R"("})", {1018, "Parent task not found."}},
  };
  for (const Case& tc : refused) EXPECT_EQ(Outcome(Call(ann_, "POST", "/sessions", tc.body)), tc.want) << tc.body;
  EXPECT_EQ(Signed(ann_, "POST", "/sessions", "").status, 400);
  json::Value made = Call(ann_, "POST", "/sessions", R"({"workspaceID":"w","title":"t","userID":8})");
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["ID"];
  tasks_.push_back(id);
  EXPECT_EQ(made["data"]["UserID"], kAnn);
  EXPECT_EQ(made["data"]["Status"], "idle");
  EXPECT_EQ(made["data"]["DelegationDepth"], 2);
  json::Value child = Call(ann_, "POST", "/sessions", R"({"workspaceID":"x","parentSessionID":")" + id + R"(","triggerOn":"Any"})");
  EXPECT_EQ(Outcome(child), (Out{1009, "triggerOn must be success, failure or any"}));

  // Drafts: images pass the sanitiser; a save without images keeps them.
  ASSERT_EQ(Call(ann_, "PUT", "/sessions/" + id + "/draft",
                 R"({"text":"hi","images":["a.png","b.txt","c.jpg","d.gif","e.webp","f.png"]})")["result"], true);
  json::Value d = Call(ann_, "GET", "/sessions/" + id + "/draft")["data"];
  EXPECT_EQ(d["draft"], "hi");
  EXPECT_EQ(d["draftImages"], (json::Value{"a.png", "c.jpg", "d.gif", "e.webp"}));
  ASSERT_EQ(Call(ann_, "PUT", "/sessions/" + id + "/draft", R"({"text":"more"})")["result"], true);
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/draft")["data"]["draftImages"].size(), 4u);
  ASSERT_EQ(Call(ann_, "PUT", "/sessions/" + id + "/draft", R"({"text":"","images":[]})")["result"], true);
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/draft")["data"]["draftImages"], json::Value::array());
  // Another user's draft is neither read nor written.
  EXPECT_EQ(Call(bob_, "GET", "/sessions/" + id + "/draft")["data"], (json::Value{{"draft", ""}, {"draftImages", nullptr}}));
  EXPECT_EQ(Outcome(Call(bob_, "PUT", "/sessions/" + id + "/draft", R"({"text":"mine"})")).first, 1000);
  EXPECT_EQ(Call(ann_, "GET", "/sessions/" + id + "/draft")["data"]["draft"], "");
}

TEST_P(AgentsExtTest, MachinesAreReadByTheirOwnerAndChangedOnlyByAdministrators) {
  using Out = std::pair<int, std::string>;
  const Out admin{1030, "Managing machines requires an admin role."};
  struct Case {
    std::string method, target, body;
    Out want;
  };
  // The role test comes before the body: a broken body is refused the same way.
  const std::vector<Case> cases = {
      {"POST", "/machines", "{broken", admin},
      {"POST", "/machines", R"({"name":"box","host":"h","key":"k"})", admin},
      {"PUT", "/machines/m1", "{broken", admin},
      {"DELETE", "/machines/m1", "", admin},
      {"POST", "/machines/m1/test", "", admin},
      {"GET", "/machines/m1/status", "", {1018, "Machine not found."}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Outcome(Call(ann_, tc.method, tc.target, tc.body)), tc.want) << tc.target;
  json::Value list = Call(ann_, "GET", "/machines");
  EXPECT_EQ(list["result"], true);
  EXPECT_EQ(list["data"], json::Value::array());
}

TEST(SetStringListEntryTest, TheFirstEntryOfAKeyIsReplacedInPlaceAndTheOthersGo) {
  using L = std::vector<std::string>;
  struct Case {
    L list;
    std::string key, value;
    L want;
  };
  const std::vector<Case> cases = {
      {{}, "a", "ask", {"a=ask"}},
      {{}, "a", "", {}},
      {{"b=deny", "a=auto", "c=ask", "a=deny"}, "a", "ask", {"b=deny", "a=ask", "c=ask"}},
      {{"b=deny", "a=auto", "c=ask", "a=deny"}, "a", "", {"b=deny", "c=ask"}},
      {{"ab=deny", "a"}, "a", "auto", {"ab=deny", "a=auto"}},
      {{"b=deny"}, "a", "auto", {"b=deny", "a=auto"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(agents::SetStringListEntry(tc.list, tc.key, tc.value), tc.want) << tc.key;
  EXPECT_EQ(agents::NormalizePolicyToken("  ASK "), "ask");
  EXPECT_EQ(agents::NormalizePolicyToken(" "), "");
  EXPECT_EQ(agents::NormalizePolicyToken("allow"), std::nullopt);
}

TEST_P(AgentsExtTest, ToolSettingsChangeOnlyTheOwnersLists) {
  using Out = std::pair<int, std::string>;
  conf::Config& cfg = conf::Instance(agents::kAppID);
  ASSERT_FALSE(cfg.Set(kBob, agents::kToolsPolicies, {"shell=deny"}));
  struct Case {
    std::string target, body;
    Out want;
  };
  const std::vector<Case> refused = {
      {"/tools/policy", R"({"tool":"  ","policy":"ask"})", {0, "Tool name is required."}},
      {"/tools/policy", R"({"tool":"shell","policy":"allow"})",
       {0, "Invalid policy \u2014 use auto, ask, deny or empty to clear."}},
      {"/tools/group-policy", R"({"source":"","policy":"ask"})", {0, "Source is required."}},
      {"/tools/enabled", R"({"enabled":true})", {0, "Tool name is required."}},
  };
  for (const Case& tc : refused) EXPECT_EQ(Outcome(Call(ann_, "PUT", tc.target, tc.body)), tc.want) << tc.body;
  EXPECT_TRUE(cfg.Get(kAnn, agents::kToolsPolicies).empty());

  EXPECT_EQ(Call(ann_, "PUT", "/tools/policy", R"({"tool":" shell ","policy":"DENY"})")["data"], true);
  EXPECT_EQ(Call(ann_, "PUT", "/tools/policy", R"({"tool":"read","policy":"auto"})")["data"], true);
  EXPECT_EQ(Call(ann_, "PUT", "/tools/policy", R"({"tool":"shell","policy":"ask"})")["data"], true);
  EXPECT_EQ(cfg.Get(kAnn, agents::kToolsPolicies), (std::vector<std::string>{"shell=ask", "read=auto"}));
  EXPECT_EQ(Call(ann_, "PUT", "/tools/policy", R"({"tool":"shell","policy":""})")["data"], true);
  EXPECT_EQ(cfg.Get(kAnn, agents::kToolsPolicies), (std::vector<std::string>{"read=auto"}));
  EXPECT_EQ(Call(ann_, "PUT", "/tools/group-policy", R"({"source":"mcp","policy":"ask"})")["data"], true);
  EXPECT_EQ(cfg.Get(kAnn, agents::kToolsGroupPolicies), (std::vector<std::string>{"mcp=ask"}));
  EXPECT_EQ(cfg.Get(kBob, agents::kToolsPolicies), (std::vector<std::string>{"shell=deny"}));

  EXPECT_EQ(Call(ann_, "PUT", "/tools/enabled", R"({"tool":"shell"})")["data"], true);
  EXPECT_EQ(Call(ann_, "PUT", "/tools/enabled", R"({"tool":"grep","enabled":false})")["data"], true);
  EXPECT_EQ(Call(ann_, "PUT", "/tools/enabled", R"({"tool":"shell","enabled":false})")["data"], true);
  EXPECT_EQ(cfg.Get(kAnn, agents::kToolsDisabled), (std::vector<std::string>{"grep", "shell"}));
  EXPECT_EQ(Call(ann_, "PUT", "/tools/enabled", R"({"tool":"grep","enabled":true})")["data"], true);
  EXPECT_EQ(cfg.Get(kAnn, agents::kToolsDisabled), (std::vector<std::string>{"shell"}));
}

TEST_P(AgentsExtTest, TheUIBucketMergesWithinItsBoundsPerOwner) {
  using Out = std::pair<int, std::string>;
  EXPECT_EQ(Call(ann_, "GET", "/ui")["data"], (json::Value{{"values", json::Value::object()}}));
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/ui", "{}")), (Out{1009, "values is required"}));
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/ui", R"({"values":null})")), (Out{1009, "values is required"}));
  EXPECT_EQ(Call(ann_, "POST", "/ui", R"({"values":{"theme":"dark","font":12}})")["result"], true);
  json::Value merged = Call(ann_, "POST", "/ui", R"({"values":{"font":null,"tab":"tasks"}})");
  EXPECT_EQ(merged["data"]["values"], (json::Value{{"font", nullptr}, {"tab", "tasks"}, {"theme", "dark"}}));
  EXPECT_EQ(Call(ann_, "GET", "/ui")["data"], merged["data"]);
  EXPECT_EQ(Call(bob_, "GET", "/ui")["data"], (json::Value{{"values", json::Value::object()}}));
  // A bucket over its bounds is refused and the stored one stays.
  json::Value many = json::Value::object();
  for (std::size_t i = 0; i < agents::kUIBucketKeys; ++i) many["k" + std::to_string(i)] = 1;
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/ui", json::Dump(json::Value{{"values", many}}))),
            (Out{1009, "UI preferences are too large."}));
  const std::string big(agents::kUIBucketBytes, 'x');
  EXPECT_EQ(Outcome(Call(ann_, "POST", "/ui", json::Dump(json::Value{{"values", {{"big", big}}}}))),
            (Out{1009, "UI preferences are too large."}));
  EXPECT_EQ(Call(ann_, "GET", "/ui")["data"], merged["data"]);
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentsExtTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// The live feed on a real listener: signed upgrades, the hello frame, the
// owner's run events and desktop notifications, and the per-key limit.
class AgentsFeedTest : public AgentsExtTest {
 protected:
  void SetUp() override {
    AgentsExtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto port = app_web().Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    base_ = "ws://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    (void)app_web().Shutdown(std::chrono::seconds(2));
    AgentsExtTest::TearDown();
  }
  web::App& app_web() { return GatewayTest::app_; }

  global::Result<std::unique_ptr<web::WsClient>> Open(const externalapi::APIKey& k, web::WsClientOptions o = {}) {
    clock_.Advance(std::chrono::seconds(1));
    const std::string path = "/extapi/agents/v1/ws";
    const std::string ts = std::to_string(Now());
    const std::string sig = global::SignHMAC(k.Secret, ts, "GET", path, "");
    return web::WsClient::Connect(base_ + path + "?apiKey=" + k.Key + "&timestamp=" + ts + "&signature=" + sig,
                                  std::move(o));
  }

  // The next frame as JSON; null after 20 s without one.
  static json::Value Next(web::WsClient& c) {
    auto got = c.Receive(std::chrono::seconds(20));
    if (!got.ok()) return json::Value(nullptr);
    auto v = json::Parse(got->data);
    return v.ok() ? *v : json::Value(got->data);
  }

  // Frames until one of `type` (kept in `seen`), or null when the feed
  // goes quiet first.
  static json::Value Until(web::WsClient& c, const std::string& type, std::vector<json::Value>* seen = nullptr) {
    for (;;) {
      json::Value f = Next(c);
      if (f.is_null()) return f;
      if (seen != nullptr) seen->push_back(f);
      if (f.value("type", "") == type) return f;
    }
  }

  std::string base_;
};

TEST_P(AgentsFeedTest, TheOwnersConnectionsGetHelloThenRunEventsAndNotifications) {
  auto a1 = Open(ann_);
  ASSERT_TRUE(a1.ok()) << a1.error().Text();
  auto hello = (*a1)->Receive(std::chrono::seconds(20));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->data, R"({"type":"hello"})");
  auto a2 = Open(ann_);
  ASSERT_TRUE(a2.ok()) << a2.error().Text();
  EXPECT_EQ(Next(**a2), (json::Value{{"type", "hello"}}));
  // A third connection of the key is over its limit.
  EXPECT_FALSE(Open(ann_).ok());
  auto b = Open(bob_);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(Next(**b), (json::Value{{"type", "hello"}}));

  agents::scripted::Define(Script(1), {{.chunks = {"Hel", "lo"}}});
  const std::string id = Task(kAnn);
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"go"})")["result"], true);
  for (auto* c : {a1->get(), a2->get()}) {
    std::vector<json::Value> seen;
    ASSERT_FALSE(Until(*c, "run_started", &seen).is_null());
    json::Value done = Until(*c, "run_completed", &seen);
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done.value("sessionID", ""), id);
    std::string streamed;
    for (const auto& f : seen) {
      EXPECT_EQ(f.value("type", "").find("agents-"), std::string::npos) << f.dump();
      if (f.value("type", "") == "stream_chunk" && f.contains("delta")) streamed += f["delta"].get<std::string>();
    }
    EXPECT_EQ(streamed, "Hello");
  }

  app_->DesktopNotifications()->Notify(kAnn, "Build", "finished", id);
  for (auto* c : {a1->get(), a2->get()})
    EXPECT_EQ(Until(*c, "desktop_notification"),
              (json::Value{{"message", "finished"}, {"sessionID", id}, {"title", "Build"}, {"type", "desktop_notification"}}));
  // Bob's connection saw none of Ann's events: his next frame is his own.
  app_->DesktopNotifications()->Notify(kBob, "Mine", "only", "");
  EXPECT_EQ(Next(**b).value("title", ""), "Mine");

  // A closed connection leaves the hub; the other still gets frames.
  (*a1)->Close();
  app_->DesktopNotifications()->Notify(kAnn, "Again", "x", "");
  EXPECT_EQ(Until(**a2, "desktop_notification").value("title", ""), "Again");
}

TEST_P(AgentsFeedTest, AReaderThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  // The stalled reader takes one frame into its queue and then reads no more.
  auto slow = Open(ann_, {.max_queued_messages = 1, .pause_when_full = true});
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  std::atomic<int> got{0};
  std::atomic<bool> fast_ended{false}, probed{false};
  auto fast = Open(ann_, {.on_message = [&](web::WsMessage m) {
                            if (m.data.find("\"bulk\"") != std::string::npos) ++got;
                            if (m.data.find("\"probe\"") != std::string::npos) probed = true;
                          },
                          .on_close = [&](int, std::string_view) { fast_ended = true; }});
  ASSERT_TRUE(fast.ok()) << fast.error().Text();
  // The hub takes a connection in just after its hello: count from the
  // first frame that reached it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    app_->DesktopNotifications()->Notify(kAnn, "probe", "", "");
    return probed.load();
  }));
  // In rounds the reading client keeps up with, until far more than the
  // socket layer queues for one reader was sent.
  const std::string pad(4096, 'x');
  constexpr int kRound = 500;
  constexpr int kRounds = 24;  // 48 MiB
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kRound; ++i) app_->DesktopNotifications()->Notify(kAnn, "bulk", pad, "");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return got.load() == round * kRound; })) << got.load();
  }
  EXPECT_FALSE(fast_ended.load());
  // The stalled reader's connection was given up at once; the socket goes
  // when its close times out.
  int open = 0;
  for (const auto& conn : m_->Sockets().ConnectionsOf(ann_.ID)) open += conn->IsClosed() ? 0 : 1;
  EXPECT_EQ(open, 1);
}

// Far less than the socket layer queues for one reader, so only the write
// deadline can end the stalled connection; the run streaming to the
// owner goes on, and a second connection keeps getting every frame.
TEST_P(AgentsFeedTest, AReaderThatTakesNoFrameForTheDeadlineIsDroppedAndTheRunGoesOn) {
  logging::Capture cap;
  auto slow = Open(ann_, {.max_queued_messages = 1, .pause_when_full = true});
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  std::atomic<int> got{0};
  std::atomic<bool> probed{false}, completed{false};
  auto fast = Open(ann_, {.on_message = [&](web::WsMessage m) {
                            if (m.data.find("\"probe\"") != std::string::npos) probed = true;
                            if (m.data.find("\"bulk\"") != std::string::npos) ++got;
                            if (m.data.find("\"run_completed\"") != std::string::npos) completed = true;
                          }});
  ASSERT_TRUE(fast.ok()) << fast.error().Text();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    app_->DesktopNotifications()->Notify(kAnn, "probe", "", "");
    return probed.load();
  }));
  // 12 MiB of notifications, in rounds the reading connection keeps up
  // with, then a run: the stalled reader holds none of it up.
  const std::string pad(4096, 'x');
  constexpr int kRound = 500, kRounds = 6;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kRound; ++i) app_->DesktopNotifications()->Notify(kAnn, "bulk", pad, "");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return got.load() == round * kRound; }, std::chrono::seconds(120)))
        << got.load();
  }
  agents::scripted::Define(Script(1), {{.chunks = {"Hel", "lo"}}});
  const std::string id = Task(kAnn);
  ASSERT_EQ(Call(ann_, "POST", "/sessions/" + id + "/messages", R"({"text":"go"})")["result"], true);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return completed.load(); }, std::chrono::seconds(120)));
  EXPECT_TRUE(WaitForEvent(id, agentcore::kAssistantMessage));
  // The stalled connection goes on the deadline, not on a full queue.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        int open = 0;
        for (const auto& conn : m_->Sockets().ConnectionsOf(ann_.ID)) open += conn->IsClosed() ? 0 : 1;
        return open == 1;
      },
      std::chrono::seconds(120)));
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "a frame waited 10000ms to be written")) << cap.Text();
  EXPECT_FALSE(cap.Contains(logging::Level::kWarn, "send queue over")) << cap.Text();
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentsFeedTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
