// Chat sessions as AI-chat conversations on SQLite and PostgreSQL: the
// conversation routes over a run engine with scripted model steps, an
// AI-chat tool that asks for confirmation through the run engine's gate
// (notifier, log events, card states), the tool set and prompt of chat and
// task sessions, the Telegram bot's bridge, and the one-time migration of
// legacy conversations with an interrupted pass resumed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "aichat/confirm.hpp"
#include "aichat/message.hpp"
#include "aichat/registry.hpp"
#include "aichat/scopes.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/agents/aichat_compat.hpp"
#include "apps/agents/aichat_migrate.hpp"
#include "apps/agents/chat_bridge.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "apps/agents/chat_projection.hpp"
#include "apps/agents/chat_session.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "apps/agents/settings.hpp"
#include "apps/telegram_bot/core/agents_bridge.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "event_store_fixture.hpp"
#include "global/logging.hpp"
#include "global/resp.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace scripted = agents::scripted;

constexpr const char* kScope = "t79";
constexpr const char* kHiddenScope = "t79hidden";
std::atomic<int> g_tool_calls{0};

// The AI-chat scope and its one tool, which asks before it acts.
void RegisterChatTools() {
  aichat::RegisterScope({.Key = kScope, .Label = "Test 79"});
  aichat::RegisterScope({.Key = "t79none", .Label = "No tools"});
  aichat::RegisterScope({.Key = kHiddenScope, .Label = "Hidden", .Hidden = true});
  aichat::RegisterTool({.Name = "t79_order",
                        .Description = "places an order",
                        .InputSchema = R"({"type":"object"})",
                        .Execute = [](const context::Context& c, std::uint64_t user, std::uint64_t conv,
                                      std::string_view input) -> global::Result<std::string> {
                          ++g_tool_calls;
                          auto ok = aichat::RequestConfirmation(c, user, conv, "Place order?",
                                                                {{.Label = "input", .Value = std::string(input), .Code = true}});
                          if (!ok.ok()) return ok.error();
                          if (!*ok) return global::Error::New("user refused the order");
                          return std::string("order placed");
                        },
                        .Scopes = {kScope}});
}

class ChatSessionsTest : public agentstest::EventStore {
 protected:
  static void SetUpTestSuite() { RegisterChatTools(); }

  void SetUp() override {
    agentstest::EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(pg ? "postgres" : "sqlite", pg ? dsn_ : (dir_ / "test.db").string())));
    conftest::UseSecret("chat-sessions-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    conf::Init();
    conf::SetupSettings();
    agents::DeclareSettings();
    scripted::Register();
    runner_ = std::make_unique<agents::Runner>(*store_, registry_);
    runner_->BrowserPush = [this](std::uint64_t user, const std::string& ev, const json::Value& data) {
      std::lock_guard lock(mu_);
      pushes_.push_back({user, ev, data});
    };
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      std::lock_guard lock(mu_);
      auto it = scripts_.find(id);
      if (it == scripts_.end()) return global::errs::kNotFound;
      return agents::RunConnection{.ID = id, .UserID = it->second.first, .Service = "scripted",
                                   .Config = {{"script", it->second.second}}};
    };
    runner_->ThinkingOptions = [](std::uint64_t, const std::string&, const std::string&,
                                  const std::string&) -> std::optional<json::Value> { return std::nullopt; };
    runner_->UserContextWindow = [](std::uint64_t, const std::string&, const std::string&) -> std::int64_t {
      return 64000;
    };
    agents::InstallChatOverrides(*store_, *runner_);
    routes_ = std::make_shared<agents::ChatRoutes>(*store_, *runner_, nullptr, [](web::Ctx& c) {
      return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User"))));
    });
    group_.emplace(app_.Group("/api/aichat"));
    ASSERT_FALSE(agents::ChatRoutes::Mount(*group_, routes_));
    client_.emplace(app_);
  }
  void TearDown() override {
    client_.reset();
    routes_.reset();
    runner_.reset();
    agentstest::EventStore::TearDown();
  }

  json::Value Call(const std::string& method, const std::string& path, const json::Value& body = nullptr,
                   int user = 1) {
    web::TestRequest req{.method = method, .target = "/api/aichat" + path,
                         .headers = {{"X-User", std::to_string(user)}},
                         .body = body.is_null() ? "" : json::Dump(body)};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client_->Do(req);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    auto v = json::Parse(r.body);
    return v.ok() && v->is_object() ? *v : json::Value::object();
  }
  json::Value Data(const std::string& method, const std::string& path, const json::Value& body = nullptr,
                   int user = 1) {
    auto r = Call(method, path, body, user);
    EXPECT_EQ(r.value("result", false), true) << method << " " << path << ": " << json::Dump(r);
    return r.contains("data") ? r["data"] : json::Value();
  }
  std::pair<int, std::string> Refusal(const std::string& method, const std::string& path,
                                      const json::Value& body = nullptr, int user = 1) {
    auto r = Call(method, path, body, user);
    if (r.value("result", false)) return {0, ""};
    return {r.value("code", -1), r["data"].is_string() ? r["data"].get<std::string>() : json::Dump(r["data"])};
  }
  // A connection of `user` that plays `steps`.
  std::uint64_t Connection(std::vector<scripted::Step> steps, std::uint64_t user = 1) {
    const std::uint64_t conn = next_conn_++;
    const std::string script = "cs" + std::to_string(conn) + (GetParam() == db::Dialect::kSQLite ? "l" : "p");
    scripted::Define(script, std::move(steps));
    std::lock_guard lock(mu_);
    scripts_[conn] = {user, script};
    return conn;
  }
  bool Ended(const std::string& id) {
    return testsupport::WaitUntil([&] { return !runner_->IsRunning(id); });
  }
  std::vector<std::string> Types(const std::string& id) {
    std::vector<std::string> out;
    auto log = store_->ReadBySession(ctx_, id, 0, 0);
    EXPECT_TRUE(log.ok());
    if (log.ok())
      for (const auto& e : *log) out.push_back(e.Type);
    return out;
  }
  std::string Decision(const std::string& id) {
    auto log = store_->ReadBySession(ctx_, id, 0, 0);
    if (log.ok())
      for (const auto& e : *log)
        if (e.Type == "approval/decided") return (*json::Parse(e.Data))["decision"].get<std::string>();
    return "";
  }

  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  agentcore::Registry registry_;
  std::unique_ptr<agents::Runner> runner_;
  std::shared_ptr<agents::ChatRoutes> routes_;
  web::App app_;
  std::optional<web::RouteGroup> group_;
  std::optional<web::TestClient> client_;
  std::mutex mu_;
  struct Push {
    std::uint64_t user;
    std::string event;
    json::Value data;
  };
  std::vector<Push> pushes_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> scripts_;
  std::uint64_t next_conn_ = 700;
};

scripted::Step Answer(std::string text) {
  return {.chunks = {std::move(text)}, .usage = {.input_tokens = 12, .output_tokens = 3}};
}

TEST_P(ChatSessionsTest, ConversationRoutesOverChatSessions) {
  const std::uint64_t conn = Connection({Answer("hello back")});
  json::Value made = Data("POST", "/conversations", {{"scope", kScope}, {"connectionID", conn}, {"model", "m1"}});
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(made["title"], "New Conversation");
  EXPECT_EQ(made["connectionID"], conn);
  EXPECT_EQ(made["userID"], 1);
  EXPECT_TRUE(made["createdAt"].get<std::string>().ends_with("Z"));

  // 100 bytes whose 60th byte falls inside "é".
  const std::string text = std::string(59, 'x') + "é" + std::string(39, 'y');
  EXPECT_EQ(Data("POST", "/conversations/" + id + "/send", {{"text", text}}), (json::Value{{"sessionID", id}}));
  ASSERT_TRUE(Ended(id));
  json::Value list = Data("GET", "/conversations?scope=t79");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], std::string(59, 'x') + "…");
  json::Value msgs = Data("GET", "/conversations/" + id + "/messages");
  ASSERT_EQ(msgs.size(), 2u) << json::Dump(msgs);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["content"], text);
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["content"], "hello back");
  EXPECT_EQ(msgs[1]["usage"], (json::Value{{"inputTokens", 12}, {"outputTokens", 3}}));

  // A second send no longer retitles.
  scripted::Define(scripts_[conn].second, {Answer("again")});
  Data("POST", "/conversations/" + id + "/send", {{"text", "other"}, {"context", {{"pair", "BTC"}}}});
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(Data("GET", "/conversations")[0]["title"], std::string(59, 'x') + "…");
  auto reqs = scripted::Requests(scripts_[conn].second);
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().system.find("## User Context\n```json\n{\"pair\":\"BTC\"}\n```"), std::string::npos);

  // Clear: the list is empty, the log keeps everything.
  const std::size_t before = Types(id).size();
  Data("POST", "/conversations/" + id + "/messages/clear");
  EXPECT_EQ(Data("GET", "/conversations/" + id + "/messages"), json::Value::array());
  EXPECT_EQ(Types(id).size(), before + 1);

  // Favourite twice restores the flag.
  EXPECT_EQ(Data("POST", "/conversations/" + id + "/favorite"), (json::Value{{"favorited", true}}));
  EXPECT_EQ(Data("POST", "/conversations/" + id + "/favorite"), (json::Value{{"favorited", false}}));

  // Provider: another user's connection, a missing one, then null.
  const std::uint64_t theirs = Connection({}, 2);
  EXPECT_EQ(Refusal("POST", "/conversations/" + id + "/provider", {{"connectionID", theirs}}),
            (std::pair<int, std::string>{1009, "You don't have permission to use this connection"}));
  EXPECT_EQ(Refusal("POST", "/conversations/" + id + "/provider", {{"connectionID", 99999}}),
            (std::pair<int, std::string>{1018, "Connection not found"}));
  Data("POST", "/conversations/" + id + "/provider", {{"connectionID", nullptr}, {"model", "m2"}});
  EXPECT_EQ(Data("GET", "/conversations")[0]["connectionID"], nullptr);
  EXPECT_EQ(Data("GET", "/conversations")[0]["model"], "m2");

  Data("POST", "/conversations/" + id + "/system-instruction", {{"systemInstruction", "be brief"}});
  Data("POST", "/conversations/" + id + "/draft", {{"draft", "half"}});
  Data("PATCH", "/conversations/" + id, {{"title", "Mine"}});
  json::Value row = Data("GET", "/conversations")[0];
  EXPECT_EQ(row["systemInstruction"], "be brief");
  EXPECT_EQ(row["draft"], "half");
  EXPECT_EQ(row["title"], "Mine");

  // Refusals.
  EXPECT_EQ(Refusal("POST", "/conversations/" + id + "/send", {{"text", ""}}),
            (std::pair<int, std::string>{1009, "text is required"}));
  EXPECT_EQ(Refusal("POST", "/conversations", {{"title", "no scope"}}).first, 1009);
  agents::Session task{.UserID = 1, .Model = "m1"};
  ASSERT_FALSE(store_->CreateSession(ctx_, task));
  for (const auto& other : std::vector<std::string>{task.ID, id}) {
    const int user = other == id ? 2 : 1;
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/messages"}, {"POST", "/favorite"}, {"POST", "/delete"}, {"POST", "/messages/clear"}, {"POST", "/rename"}})
      EXPECT_EQ(Refusal(method, "/conversations/" + other + path, method == "POST" ? json::Value::object() : json::Value(), user),
                (std::pair<int, std::string>{1018, "Conversation not found"}))
          << other << path << " user " << user;
  }

  // Delete while a turn runs, then after it.
  auto latch = std::make_shared<scripted::Latch>();
  scripted::Define(scripts_[conn].second, {{.chunks = {"wait"}, .hold = latch}});
  Data("POST", "/conversations/" + id + "/provider", {{"connectionID", conn}, {"model", "m1"}});
  Data("POST", "/conversations/" + id + "/send", {{"text", "hold on"}});
  ASSERT_TRUE(latch->WaitReached());
  EXPECT_EQ(Refusal("POST", "/conversations/" + id + "/delete"),
            (std::pair<int, std::string>{1009, "invalid: task is running"}));
  latch->Release();
  ASSERT_TRUE(Ended(id));
  Data("POST", "/conversations/" + id + "/delete");
  EXPECT_EQ(Data("GET", "/conversations"), json::Value::array());
}

// The message list's reply is kept while nothing is committed to the store
// (SQLite's change stamp): a second call reads only the conversation's row
// and answers the very same bytes; a write straight into the log, a clear
// and another user all show at once; a list with an undecided card follows
// the gate, which takes and lets go of a question without a commit.
TEST_P(ChatSessionsTest, TheMessageListIsKeptUntilTheStoreChanges) {
  auto row = store_->CreateChatSession(ctx_, 1, kScope, "c", "m1", "", 0, false, 0, 0);
  ASSERT_TRUE(row.ok());
  std::vector<agentcore::Event> log = {
      agentstest::Ev(row->ID, "user/message", R"({"text":"price of é?"})"),
      agentstest::Ev(row->ID, "assistant/message", R"({"text":"about 3","usage":{"inputTokens":5,"outputTokens":2}})")};
  ASSERT_FALSE(store_->Append(ctx_, row->ID, log));
  const std::string path = "/api/aichat/conversations/" + row->ID + "/messages";
  auto counters = std::make_shared<db::OpCounters>();
  h_.AddCounters(counters);
  auto get = [&](int user, std::int64_t* reads) {
    const std::int64_t before = counters->reads.load();
    auto r = client_->Do(web::TestRequest{.method = "GET", .target = path, .headers = {{"X-User", std::to_string(user)}}});
    EXPECT_EQ(r.status, 200);
    if (reads) *reads = counters->reads.load() - before;
    return r.body;
  };
  // What the projection of the log makes, as the route first answers it.
  auto made = [&] {
    auto events = store_->ReadBySession(ctx_, row->ID, 0, 0);
    EXPECT_TRUE(events.ok());
    return global::OkBody(agents::ProjectChatMessages(row->ID, *events, &runner_->Gate()));
  };
  const bool stamped = h_.ChangeStamp().has_value();

  std::int64_t first_reads = 0, second_reads = 0;
  const std::string first = get(1, &first_reads);
  EXPECT_EQ(first, made());
  EXPECT_EQ(get(1, &second_reads), first);
  if (stamped) {
    EXPECT_LT(second_reads, first_reads) << "the kept reply skips the log";
  }
  EXPECT_NE(get(2, nullptr).find("Conversation not found"), std::string::npos) << "another user after the owner";

  ASSERT_TRUE(h_.Exec("INSERT INTO agent_session_events (session_id, seq, type, time, data) VALUES (?, 3, ?, 0, ?)",
                      {row->ID, std::string("user/message"), std::string(R"({"text":"and now?"})")})
                  .ok());
  ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET last_seq = 3 WHERE id = ?", {row->ID}).ok());
  const std::string third = get(1, nullptr);
  EXPECT_NE(third.find("and now?"), std::string::npos) << third;
  EXPECT_EQ(third, made());
  Data("POST", "/conversations/" + row->ID + "/messages/clear");
  EXPECT_EQ(Data("GET", "/conversations/" + row->ID + "/messages"), json::Value::array());

  // A card whose question the gate does not hold reads "expired", then
  // "pending" while the gate waits for it, then "expired" again.
  auto req = runner_->Gate().NewRequest(1, row->ID, "t", "Buy?", {});
  ASSERT_TRUE(req.ok());
  std::vector<agentcore::Event> asked = {agentstest::Ev(
      row->ID, "approval/asked", R"({"confirmID":")" + req->ConfirmID + R"(","tool":"t","title":"Buy?","fields":[]})")};
  ASSERT_FALSE(store_->Append(ctx_, row->ID, asked));
  auto card = [&] {
    json::Value msgs = Data("GET", "/conversations/" + row->ID + "/messages");
    return msgs.empty() ? std::string("none") : msgs.back().value("state", std::string());
  };
  EXPECT_EQ(card(), "expired");
  EXPECT_EQ(card(), "expired");
  std::atomic<bool> waiting{false};
  std::thread asker([&] { runner_->Gate().Ask(ctx_, *req, [&] { waiting = true; }); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waiting.load() && runner_->Gate().Pending(req->ConfirmID); }));
  EXPECT_EQ(card(), "pending");
  EXPECT_EQ(card(), "pending");
  EXPECT_TRUE(runner_->Gate().Resolve(req->ConfirmID, 1, "rejected"));
  asker.join();
  EXPECT_EQ(card(), "expired") << "no decision was written";
}

TEST_P(ChatSessionsTest, ListLimitsAndScopes) {
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(store_->CreateChatSession(ctx_, 1, i % 2 == 0 ? "trading" : "trading:spot", "c", "", "", 0, false, 0, 0).ok());
  ASSERT_TRUE(store_->CreateChatSession(ctx_, 1, "tradingx", "x", "", "", 0, false, 0, 0).ok());
  for (const char* limit : {"0", "-5", "500", "abc", ""})
    EXPECT_EQ(Data("GET", std::string("/conversations?limit=") + limit).size(), 200u) << limit;
  EXPECT_EQ(Data("GET", "/conversations?limit=5").size(), 5u);
  json::Value scoped = Data("GET", "/conversations?scope=trading&limit=200");
  EXPECT_EQ(scoped.size(), 200u);
  for (const auto& c : scoped) EXPECT_NE(c["scope"], "tradingx");
  EXPECT_EQ(Data("GET", "/conversations?scope=tradingx").size(), 1u);
  EXPECT_EQ(Data("GET", "/conversations", nullptr, 2), json::Value::array());
}

TEST_P(ChatSessionsTest, ToolConfirmationThroughTheGate) {
  const std::uint64_t conn = Connection({
      {.calls = {{"k1", "t79_order", R"({"qty":2})"}}},
      Answer("bought"),
  });
  const std::string id = Data("POST", "/conversations", {{"scope", kScope}, {"connectionID", conn}, {"model", "m1"}}).value("id", "");
  std::mutex nmu;
  std::vector<std::string> heard;
  agents::RegisterChatConfirmNotifier(id, [&](const std::string& cid, const std::string& title,
                                              const std::vector<agentcore::ConfirmField>& fields) {
    std::lock_guard lock(nmu);
    heard.push_back(cid + "|" + title + "|" + (fields.empty() ? "" : fields[0].Value));
  });
  Data("POST", "/conversations/" + id + "/send", {{"text", "buy two"}});
  std::string cid;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(nmu);
    if (!heard.empty()) cid = heard[0].substr(0, heard[0].find('|'));
    return !cid.empty();
  }));
  {
    std::lock_guard lock(nmu);
    EXPECT_EQ(heard[0], cid + "|Place order?|" + R"({"qty":2})");
  }
  // The question is written before the gate holds it: wait for both.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto t = Types(id);
    return std::find(t.begin(), t.end(), "approval/asked") != t.end() && runner_->Gate().Pending(cid);
  }));
  json::Value msgs = Data("GET", "/conversations/" + id + "/messages");
  ASSERT_EQ(msgs.back()["type"], "tool-confirm") << json::Dump(msgs);
  EXPECT_EQ(msgs.back()["state"], "pending");
  EXPECT_EQ(msgs.back()["meta"]["confirmID"], cid);
  // Another user's answer is not taken.
  EXPECT_EQ(Refusal("POST", "/tools/confirm", {{"confirmID", cid}, {"allow", true}}, 2).first, 1018);
  Data("POST", "/tools/confirm", {{"confirmID", cid}, {"allow", true}});
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(Decision(id), "allowedOnce");
  msgs = Data("GET", "/conversations/" + id + "/messages");
  std::vector<std::string> shape;
  for (const auto& m : msgs) shape.push_back(m["type"].get<std::string>() + ":" + m.value("state", "") + ":" +
                                             m["content"].get<std::string>());
  EXPECT_EQ(shape, (std::vector<std::string>{"message::buy two", "message::", "tool-confirm:confirmed:",
                                             "message::", "message::bought"}))
      << json::Dump(msgs);
  // The owner's browsers heard the question and its answer.
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> seen;
    for (const auto& p : pushes_)
      if ((p.event == "agents-confirm-requested" || p.event == "agents-confirm-decided") &&
          p.data.value("confirmID", "") == cid)
        seen.push_back(std::to_string(p.user) + ":" + p.event + ":" + p.data.value("decision", ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"1:agents-confirm-requested:", "1:agents-confirm-decided:allowedOnce"}));
  }
  // The tool's result rides on the answer after the card.
  EXPECT_EQ(msgs[3]["meta"]["toolEvents"][0]["output"], "order placed");

  // Unknown confirmations: a refusal dismisses, an allow is not found.
  EXPECT_EQ(Data("POST", "/tools/confirm", {{"confirmID", "nope"}, {"allow", false}}), (json::Value{{"orphaned", true}}));
  EXPECT_EQ(Refusal("POST", "/tools/confirm", {{"confirmID", "nope"}, {"allow", true}}),
            (std::pair<int, std::string>{1018, "unknown or already resolved confirmation"}));
  agents::UnregisterChatConfirmNotifier(id);
}

// A question left in the log by a process that stopped while it waited:
// the new process's gate does not hold it.
TEST_P(ChatSessionsTest, QuestionOfAnEarlierRunReadsExpired) {
  auto row = store_->CreateChatSession(ctx_, 1, kScope, "c", "m1", "", 0, false, 0, 0);
  ASSERT_TRUE(row.ok());
  std::vector<agentcore::Event> left = {
      agentstest::Ev(row->ID, "user/message", R"({"text":"buy"})"),
      agentstest::Ev(row->ID, "approval/asked", R"({"confirmID":"old1","tool":"t","title":"Buy?","fields":[]})")};
  ASSERT_FALSE(store_->Append(ctx_, row->ID, left));
  json::Value msgs = Data("GET", "/conversations/" + row->ID + "/messages");
  ASSERT_EQ(msgs.size(), 2u) << json::Dump(msgs);
  EXPECT_EQ(msgs[1]["state"], "expired");
  EXPECT_EQ(Data("POST", "/tools/confirm", {{"confirmID", "old1"}, {"allow", false}}), (json::Value{{"orphaned", true}}));
}

TEST_P(ChatSessionsTest, RefusedAndCancelledConfirmationsAreRecorded) {
  struct Case {
    std::string name;
    bool interrupt;
    std::string want_decision, want_result, want_card;
  };
  // An interrupted run's question was never answered: its card expired.
  for (const Case& k : std::vector<Case>{{"rejected", false, "rejected", "user refused the order", "rejected"},
                                         {"interrupted", true, "cancelled", "", "expired"}}) {
    const std::uint64_t conn = Connection({{.calls = {{"k", "t79_order", "{}"}}}, Answer("fine")});
    auto row = store_->CreateChatSession(ctx_, 1, kScope, "c", "m1", "", conn, false, 0, 0);
    ASSERT_TRUE(row.ok());
    std::string cid;
    std::mutex nmu;
    agents::RegisterChatConfirmNotifier(row->ID, [&](const std::string& id, const std::string&,
                                                     const std::vector<agentcore::ConfirmField>&) {
      std::lock_guard lock(nmu);
      cid = id;
    });
    ASSERT_FALSE(runner_->SendMessage(ctx_, 1, row->ID, "go", 0, "", ""));
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      std::lock_guard lock(nmu);
      return !cid.empty() && runner_->Gate().Pending(cid);
    })) << k.name;
    if (k.interrupt) {
      EXPECT_TRUE(runner_->Interrupt(row->ID));
    } else {
      EXPECT_TRUE(runner_->Gate().Resolve(cid, 1, agentcore::kRejected));
    }
    ASSERT_TRUE(Ended(row->ID));
    EXPECT_EQ(Decision(row->ID), k.want_decision) << k.name;
    auto log = store_->ReadBySession(ctx_, row->ID, 0, 0);
    auto card = agents::ProjectChatMessages(row->ID, *log, &runner_->Gate());
    bool found = false;
    for (const auto& m : card)
      if (m.Type == "tool-confirm") {
        found = true;
        EXPECT_EQ(m.State, k.want_card) << k.name;
      }
    EXPECT_TRUE(found) << k.name;
    if (!k.want_result.empty()) {
      bool saw = false;
      for (const auto& e : *log)
        if (e.Type == "tool/result") {
          auto d = *json::Parse(e.Data);
          saw = d["isError"] == true && d["text"].get<std::string>().find(k.want_result) != std::string::npos;
        }
      EXPECT_TRUE(saw) << k.name;
    }
    agents::UnregisterChatConfirmNotifier(row->ID);
  }
}

TEST_P(ChatSessionsTest, ToolsAndPromptOnlyForChats) {
  agents::Session task{.UserID = 1, .Model = "m1"};
  ASSERT_FALSE(store_->CreateSession(ctx_, task));
  EXPECT_FALSE(agents::ChatToolSet(*store_, *runner_, ctx_, task).has_value());
  EXPECT_EQ(agents::ChatSystemPrompt(*store_, ctx_, task), "");

  auto none = store_->CreateChatSession(ctx_, 1, "t79none", "c", "", "", 0, false, 0, 0);
  ASSERT_TRUE(none.ok());
  auto empty = agents::ChatToolSet(*store_, *runner_, ctx_, agents::ViewOf(*none));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto chat = store_->CreateChatSession(ctx_, 1, kScope, "c", "", "", 0, false, 0, 0);
  ASSERT_TRUE(chat.ok());
  ASSERT_FALSE(store_->SetSessionChatFields(ctx_, 1, chat->ID, {.SystemInstruction = std::string("answer in French")}));
  auto tools = agents::ChatToolSet(*store_, *runner_, ctx_, agents::ViewOf(*chat));
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]->Name(), "t79_order");
  EXPECT_FALSE((*tools)[0]->IsConcurrencySafe());
  const std::string prompt = agents::ChatSystemPrompt(*store_, ctx_, agents::ViewOf(*chat));
  EXPECT_TRUE(prompt.starts_with(std::string(aichat::kBasePrompt).substr(0, 20))) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\nanswer in French")) << prompt;
  // Another user's view of the same row gets nothing.
  agents::Session stranger = agents::ViewOf(*chat);
  stranger.UserID = 2;
  EXPECT_FALSE(agents::ChatToolSet(*store_, *runner_, ctx_, stranger).has_value());

  // The wrapper: output on success, the error's message on failure.
  struct Case {
    std::string name;
    global::Result<std::string> out;
    agentcore::ToolResult want;
  };
  const std::vector<Case> cases = {
      {"text", std::string("ok"), {.Text = "ok"}},
      {"error", global::Error::New("broke"), {.Text = "broke", .IsError = true}},
  };
  for (const auto& k : cases) {
    agents::ChatSessionTool t({.Name = "w", .Function = [&](const context::Context&, std::string_view) { return k.out; }});
    auto r = t.Execute(ctx_, {});
    ASSERT_TRUE(r.ok()) << k.name;
    EXPECT_EQ(r->Text, k.want.Text) << k.name;
    EXPECT_EQ(r->IsError, k.want.IsError) << k.name;
  }
}

TEST_P(ChatSessionsTest, BridgeRunsTurnsAndConfirmations) {
  agents::ChatBridge bridge([this] { return store_.get(); }, [this] { return runner_.get(); });
  ASSERT_TRUE(bridge.Ready());
  EXPECT_FALSE(agents::ChatBridge([] { return nullptr; }, [this] { return runner_.get(); }).Ready());
  const std::uint64_t conn = Connection({{.calls = {{"k", "t79_order", "{}"}}}, Answer("telegram reply")});
  auto id = bridge.CreateChatSession(ctx_, 1, kScope, "  ", "m1", conn);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(bridge.ChatSessionAlive(ctx_, 1, *id));
  EXPECT_FALSE(bridge.ChatSessionAlive(ctx_, 2, *id));
  auto last = bridge.LastChatReplyText(ctx_, 1, *id);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "");

  std::mutex nmu;
  std::vector<std::string> first, second;
  // The answering threads are joined before the bridge goes: the second
  // answer of each may still be on its way when the turn has ended.
  std::vector<std::thread> answerers;
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads) t.join();
    }
  } join_all{answerers};
  bridge.RegisterSessionConfirmNotifier(*id, [&](const std::string& c, const std::string&,
                                                 const std::vector<agentcore::ConfirmField>&) {
    std::lock_guard lock(nmu);
    first.push_back(c);
  });
  // A second notifier replaces the first; it answers from the bot's side.
  bridge.RegisterSessionConfirmNotifier(*id, [&](const std::string& c, const std::string&,
                                                 const std::vector<agentcore::ConfirmField>&) {
    std::lock_guard lock(nmu);
    second.push_back(c);
    answerers.emplace_back([&bridge, c] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool taken = false;
      while (!(taken = bridge.ResolveChatConfirm(1, c, true)) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      EXPECT_TRUE(taken) << c;
      EXPECT_FALSE(bridge.ResolveChatConfirm(1, c, true));
    });
  });
  EXPECT_TRUE(bridge.SendChatTurn(ctx_, 2, *id, "not yours", 0, "", {}).Is(global::errs::kNotFound));
  ASSERT_FALSE(bridge.SendChatTurn(ctx_, 1, *id, "buy via telegram", 0, "", {}));
  // Returned after the turn: the reply is there at once.
  last = bridge.LastChatReplyText(ctx_, 1, *id);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "telegram reply");
  {
    std::lock_guard lock(nmu);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.size(), 1u);
  }
  EXPECT_EQ(Decision(*id), "allowedOnce");
  auto row = store_->GetSessionRow(ctx_, 1, *id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Title, "buy via telegram");
  bridge.UnregisterSessionConfirmNotifier(*id);
  EXPECT_FALSE(bridge.ResolveChatConfirm(1, "unknown", false));
  ASSERT_FALSE(store_->DeleteSession(ctx_, 1, *id, false));
  EXPECT_FALSE(bridge.ChatSessionAlive(ctx_, 1, *id));
}

// The notifier is told once the question can be answered: an answer given
// from inside it (a chat button pressed at once) is taken.
TEST_P(ChatSessionsTest, ANotifiersImmediateAnswerIsTaken) {
  agents::ChatBridge bridge([this] { return store_.get(); }, [this] { return runner_.get(); });
  const std::uint64_t conn = Connection({{.calls = {{"k", "t79_order", "{}"}}}, Answer("placed")});
  auto id = bridge.CreateChatSession(ctx_, 1, kScope, "t", "m1", conn);
  ASSERT_TRUE(id.ok());
  std::atomic<int> answered{0};
  bridge.RegisterSessionConfirmNotifier(*id, [&](const std::string& c, const std::string&,
                                                 const std::vector<agentcore::ConfirmField>&) {
    if (bridge.ResolveChatConfirm(1, c, true)) ++answered;
  });
  // Bounded: a refused answer would leave the turn waiting for another.
  auto [bounded, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(10));
  ASSERT_FALSE(bridge.SendChatTurn(bounded, 1, *id, "buy now", 0, "", {}));
  cancel();
  bridge.UnregisterSessionConfirmNotifier(*id);
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(Decision(*id), "allowedOnce");
  auto last = bridge.LastChatReplyText(ctx_, 1, *id);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "placed");
}

// Legacy rows: conversations and messages of the old AI chat in the main
// database (here the same database as the store).
class LegacyChats : public ChatSessionsTest {
 protected:
  void SetUp() override {
    ChatSessionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::Migrate(h_, rec::Info<aichat::Conversation>()));
    ASSERT_FALSE(db::Migrate(h_, rec::Info<aichat::Message>()));
    ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kAichatMigrated, 0));
  }
  std::uint64_t Conv(std::string scope, std::string title, std::optional<std::uint64_t> conn, std::int64_t created,
                     std::int64_t updated, std::string draft = "") {
    aichat::Conversation c{.UserID = 1, .ScopeKey = std::move(scope), .Title = std::move(title), .ConnectionID = conn,
                           .Model = "m", .SystemInstruction = "si", .Draft = std::move(draft),
                           .CreatedAt = global::Time::FromUnixMilli(created),
                           .UpdatedAt = global::Time::FromUnixMilli(updated)};
    EXPECT_FALSE(h_.Insert(c));
    return c.ID;
  }
  void Msg(std::uint64_t conv, std::string role, std::string type, std::string content, std::int64_t at,
           std::optional<aichat::Usage> usage = std::nullopt) {
    aichat::Message m{.ConversationID = conv, .Role = std::move(role), .Type = std::move(type),
                      .Content = std::move(content), .UsageInfo = usage, .CreatedAt = global::Time::FromUnixMilli(at)};
    EXPECT_FALSE(h_.Insert(m));
  }
  std::int64_t Sessions() {
    auto rows = h_.Query("SELECT COUNT(*) FROM agent_sessions WHERE kind = 'chat'", {});
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }
};

TEST_P(LegacyChats, ConvertsOnceWithTimesAndCounts) {
  const std::uint64_t full = Conv(kScope, "Full", std::nullopt, 1600000000000, 1600000500000, "unsent");
  Msg(full, "user", "message", "q1", 1600000001000);
  Msg(full, "assistant", "message", "a1", 1600000002000, aichat::Usage{.InputTokens = 7, .OutputTokens = 2});
  Msg(full, "system", "message", "dropped", 1600000003000);
  Msg(full, "assistant", "message", "a2", 1600000004000);
  Msg(full, "", aichat::kMessageTypeToolConfirm, "", 1600000005000);
  Conv(kHiddenScope, "Hidden", 5, 1600000000000, 1600000000000);
  const std::uint64_t cards = Conv(kScope, "Cards", 9, 1500000000000, 1500000000000);
  Msg(cards, "", aichat::kMessageTypeToolConfirm, "", 1500000001000);

  agents::LegacyChatCounts n;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &n));
  EXPECT_EQ(n.conversations, 3);
  EXPECT_EQ(n.sessions, 2);
  EXPECT_EQ(n.user_messages, 1);
  EXPECT_EQ(n.assistant_messages, 2);
  EXPECT_EQ(n.confirm_cards, 2);
  EXPECT_EQ(n.hidden, 1);
  EXPECT_EQ(n.failures, 0);
  EXPECT_EQ(conf::Instance(agents::kAppID).Get(0, agents::kAichatMigrated), 1);

  auto list = store_->ListChatSessions(ctx_, 1, "", 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Newest legacy update first: the restored updated_at orders them.
  const agents::AgentSession& f = (*list)[0];
  EXPECT_EQ(f.Title, "Full");
  EXPECT_EQ(f.ConnectionID, 0u);
  EXPECT_EQ(f.CreatedAt, 1600000000000);
  EXPECT_EQ(f.UpdatedAt, 1600000500000);
  EXPECT_EQ(f.SystemInstruction, "si");
  EXPECT_EQ(f.Draft, "unsent");
  auto log = store_->ReadBySession(ctx_, f.ID, 0, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[0].Type, "user/message");
  EXPECT_EQ((*log)[0].Time, 1600000001000);
  EXPECT_EQ(*json::Parse((*log)[1].Data),
            (json::Value{{"text", "a1"}, {"reasoning", ""}, {"usage", {{"inputTokens", 7}, {"outputTokens", 2}}}}));
  EXPECT_FALSE(json::Parse((*log)[2].Data)->contains("usage"));
  const agents::AgentSession& c = (*list)[1];
  EXPECT_EQ(c.Title, "Cards");
  EXPECT_EQ(c.ConnectionID, 9u);
  EXPECT_EQ(c.UpdatedAt, 1500000000000);
  EXPECT_TRUE(store_->ReadBySession(ctx_, c.ID, 0, 0)->empty());

  // A second start reads nothing: a new legacy row stays where it is.
  Conv(kScope, "Late", std::nullopt, 1700000000000, 1700000000000);
  agents::LegacyChatCounts again;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &again));
  EXPECT_EQ(again.conversations, 0);
  EXPECT_EQ(Sessions(), 2);
}

TEST_P(LegacyChats, InterruptedPassResumesWithoutDuplicates) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Conv(kScope, "c" + std::to_string(i), std::nullopt, 1600000000000 + i, 1600000000000 + i));
    Msg(ids.back(), "user", "message", "hello " + std::to_string(i), 1600000001000 + i);
  }
  // The third conversation fails before its commit: nothing of it stays.
  agents::LegacyChatCounts n;
  ASSERT_FALSE(agents::MigrateLegacyAichat(
      ctx_, *store_, h_,
      {.before_commit = [&](std::uint64_t id) { return id == ids[2] ? global::Error::New("injected") : global::Error(); }},
      &n));
  EXPECT_EQ(n.sessions, 3);
  EXPECT_EQ(n.failures, 1);
  EXPECT_EQ(Sessions(), 3);
  // A stop in the middle of the pass left the marker unset; the next start
  // converts only what is missing.
  ASSERT_FALSE(conf::Instance(agents::kAppID).Set(0, agents::kAichatMigrated, 0));
  agents::LegacyChatCounts resumed;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &resumed));
  EXPECT_EQ(resumed.sessions, 1);
  EXPECT_EQ(resumed.already, 3);
  EXPECT_EQ(Sessions(), 4);
  auto rows = h_.Query("SELECT COUNT(*) FROM agent_session_events", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 4);
}

// Legacy rows as another program left them, written by the command-line
// client of each database (sqlite3, psql) rather than through the program's
// records: a hidden scope, a conversation of cards only, a null connection,
// usage on one answer and none on another, a "system" message.
TEST_P(LegacyChats, RowsWrittenByTheCommandLineClients) {
  const std::string sql = R"(
INSERT INTO ai_conversations (id, user_id, scope, title, favorited, connection_id, model, system_instruction, draft,
                              created_at, updated_at) VALUES
  (101, 1, 't79', 'From the client', false, NULL, 'm', 'si', 'unsent',
   '2020-09-13T12:26:40.000000000Z', '2020-09-13T12:35:00.000000000Z'),
  (102, 1, 't79hidden', 'Hidden', false, 5, 'm', '', '', '2020-09-13T12:26:40.000000000Z',
   '2020-09-13T12:26:40.000000000Z'),
  (103, 1, 't79', 'Cards only', false, 9, 'm', '', '', '2017-07-14T02:40:00.000000000Z',
   '2017-07-14T02:40:00.000000000Z');
INSERT INTO ai_messages (conversation_id, role, type, content, reasoning, reasoning_duration, state, usage,
                         created_at) VALUES
  (101, 'user', 'message', 'q1', '', 0, '', NULL, '2020-09-13T12:26:41.000000000Z'),
  (101, 'assistant', 'message', 'a1', 'thought', 0, '', '{"inputTokens":7,"outputTokens":2}',
   '2020-09-13T12:26:42.000000000Z'),
  (101, 'system', 'message', 'dropped', '', 0, '', NULL, '2020-09-13T12:26:43.000000000Z'),
  (101, 'assistant', 'message', 'a2', '', 0, '', NULL, '2020-09-13T12:26:44.000000000Z'),
  (101, '', 'tool-confirm', '', '', 0, 'pending', NULL, '2020-09-13T12:26:45.000000000Z'),
  (103, '', 'tool-confirm', '', '', 0, 'expired', NULL, '2017-07-14T02:40:01.000000000Z');
)";
  const bool pg = GetParam() == db::Dialect::kPostgres;
  auto client = [&](const std::string& statements) {
    return pg ? testsupport::RunProcess({"/usr/bin/psql", dsn_, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c",
                                         statements})
              : testsupport::RunProcess({"/usr/bin/sqlite3", "-bail", (dir_ / "test.db").string(), statements});
  };
  const auto wrote = client(sql);
  ASSERT_EQ(wrote.status, 0) << wrote.out;

  logging::Capture log;
  agents::LegacyChatCounts n;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &n));
  EXPECT_NE(log.Text().find("aichat migration: 3 conversations → 2 sessions (1 user / 2 assistant messages; 2 "
                            "confirm cards skipped, 1 hidden-scope conversations skipped, 0 failures)"),
            std::string::npos)
      << log.Text();

  auto list = store_->ListChatSessions(ctx_, 1, "", 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  const agents::AgentSession& f = (*list)[0];
  EXPECT_EQ(f.Title, "From the client");
  EXPECT_EQ(f.ConnectionID, 0u);
  EXPECT_EQ(f.CreatedAt, 1600000000000);
  EXPECT_EQ(f.UpdatedAt, 1600000500000);
  EXPECT_EQ(f.Draft, "unsent");
  EXPECT_EQ((*list)[1].Title, "Cards only");
  EXPECT_EQ((*list)[1].ConnectionID, 9u);
  EXPECT_EQ((*list)[1].UpdatedAt, 1500000000000);
  // The events as the same client reads them back.
  const auto events = client("SELECT type, time, data FROM agent_session_events WHERE session_id = '" + f.ID +
                             "' ORDER BY seq");
  ASSERT_EQ(events.status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= events.out.size();) {
    const std::size_t end = std::min(events.out.find('\n', at), events.out.size());
    lines.push_back(events.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << events.out;
  EXPECT_EQ(lines[0].substr(0, lines[0].find('|', lines[0].find('|') + 1)), "user/message|1600000001000");
  EXPECT_EQ(lines[1].substr(0, lines[1].find('|', lines[1].find('|') + 1)), "assistant/message|1600000002000");
  EXPECT_EQ(*json::Parse(lines[1].substr(lines[1].find('|', lines[1].find('|') + 1) + 1)),
            (json::Value{{"text", "a1"}, {"reasoning", "thought"}, {"usage", {{"inputTokens", 7}, {"outputTokens", 2}}}}));
  EXPECT_FALSE(json::Parse(lines[2].substr(lines[2].find('|', lines[2].find('|') + 1) + 1))->contains("usage"));

  // A second start does nothing.
  agents::LegacyChatCounts again;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &again));
  EXPECT_EQ(again.conversations, 0);
  EXPECT_EQ(Sessions(), 2);
}

TEST_P(LegacyChats, NoLegacyTablesSetsTheMarker) {
  ASSERT_TRUE(h_.Exec("DROP TABLE ai_messages", {}).ok());
  ASSERT_TRUE(h_.Exec("DROP TABLE ai_conversations", {}).ok());
  agents::LegacyChatCounts n;
  ASSERT_FALSE(agents::MigrateLegacyAichat(ctx_, *store_, h_, {}, &n));
  EXPECT_EQ(n.conversations, 0);
  EXPECT_EQ(conf::Instance(agents::kAppID).Get(0, agents::kAichatMigrated), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChatSessionsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         ::testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(Dialects, LegacyChats, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         ::testing::PrintToStringParamName());

}  // namespace
