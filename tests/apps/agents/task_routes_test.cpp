// The task routes on a web app over the run engine with scripted model
// steps, on SQLite and PostgreSQL: creation with its refusals and parents,
// messages and the events page, the queue, interrupts, live approvals and
// confirmations, renames, skills, drafts, search, context, deletion with
// child tasks and the body cap. The user comes from a request header.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "aiproviders/registry/registry.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "apps/agents/task_routes.hpp"
#include "apps/agents/tools/tools.hpp"
#include "event_store_fixture.hpp"
#include "support/wait_until.hpp"
#include "web/test_client.hpp"

namespace {

using agents::Session;
namespace scripted = agents::scripted;

// A tool that needs the user's approval.
class AskTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  std::string Name() const override { return "ask"; }
  std::string Description() const override { return "asks first"; }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return "ask"; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&,
                                                const agentcore::ToolRequest& req) const override {
    return agentcore::ToolResult{.Text = "asked " + req.Args};
  }
};

class TaskRoutesTest : public agentstest::EventStore {
 protected:
  void SetUp() override {
    agentstest::EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scripted::Register();
    registry_.Register(std::make_shared<AskTool>());
    runner_ = std::make_unique<agents::Runner>(*store_, registry_);
    runner_->BrowserPush = [this](std::uint64_t, const std::string& ev, const json::Value& data) {
      std::lock_guard lock(mu_);
      pushes_.emplace_back(ev, data);
    };
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      std::lock_guard lock(mu_);
      auto it = scripts_.find(id);
      if (it == scripts_.end()) return global::errs::kNotFound;
      return agents::RunConnection{.ID = id, .UserID = 1, .Service = "scripted", .Config = {{"script", it->second}}};
    };
    runner_->ThinkingOptions = [](std::uint64_t, const std::string&, const std::string&,
                                  const std::string&) -> std::optional<json::Value> { return std::nullopt; };
    runner_->UserContextWindow = [](std::uint64_t, const std::string&, const std::string&) -> std::int64_t {
      return 64000;
    };
    runner_->AllowYolo = [this] { return yolo_.load(); };
    runner_->ResolveImages = [](const context::Context&, std::uint64_t, const std::string&,
                                const std::vector<std::string>& refs)
        -> global::Result<std::vector<agents::ResolvedImage>> {
      std::vector<agents::ResolvedImage> out;
      for (const auto& r : refs) out.push_back({.Ref = r, .DataURL = "data:image/png;base64,AA=="});
      return out;
    };
    routes_ = std::make_shared<agents::TaskRoutes>(
        *store_, *runner_, nullptr,
        agents::TaskRoutes::Hooks{
            .exec_info = [](const context::Context&, std::uint64_t user, const std::string& ws) {
              return json::Value{{"backend", "landlock"}, {"user", user}, {"workspace", ws}};
            },
            .get_skill = [](const context::Context&, std::uint64_t user,
                            const std::string& id) -> global::Result<agents::Skill> {
              if (user == 1 && id == "sk1") return agents::Skill{.ID = "sk1"};
              return global::errs::kNotFound;
            },
            .forget_session =
                [this](const std::string& s) {
                  std::lock_guard lock(mu_);
                  forgotten_.push_back(s);
                },
            .purge_schedules_for =
                [this](const std::vector<std::string>& ids) {
                  std::lock_guard lock(mu_);
                  purged_.insert(purged_.end(), ids.begin(), ids.end());
                },
            .allow_yolo = [this] { return yolo_.load(); },
            .user = [](web::Ctx& c) {
              return static_cast<std::uint64_t>(std::stoull(std::string(c.Header("X-User"))));
            }});
    api_.emplace(app_.Group("/api/agents"));
    ASSERT_FALSE(agents::TaskRoutes::Mount(*api_, routes_));
    client_.emplace(app_);
  }
  void TearDown() override {
    client_.reset();
    routes_.reset();
    runner_.reset();
    agentstest::EventStore::TearDown();
  }

  web::TestResponse Raw(const std::string& method, const std::string& path, const std::string& body,
                        int user = 1) {
    web::TestRequest req{.method = method, .target = "/api/agents" + path,
                         .headers = {{"X-User", std::to_string(user)}}, .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return client_->Do(req);
  }
  json::Value Call(const std::string& method, const std::string& path, const json::Value& body = nullptr,
                   int user = 1) {
    auto r = Raw(method, path, body.is_null() ? "" : json::Dump(body), user);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    auto v = json::Parse(r.body);
    return v.ok() && v->is_object() ? *v : json::Value::object();
  }
  // The reply's data on success; a failure fails the test.
  json::Value Data(const std::string& method, const std::string& path, const json::Value& body = nullptr,
                   int user = 1) {
    auto r = Call(method, path, body, user);
    EXPECT_EQ(r.value("result", false), true) << method << " " << path << ": " << json::Dump(r);
    return r.contains("data") ? r["data"] : json::Value();
  }
  // {code, sentence} of a refusal; {0, ""} for a success.
  std::pair<int, std::string> Refusal(const std::string& method, const std::string& path,
                                      const json::Value& body = nullptr, int user = 1) {
    auto r = Call(method, path, body, user);
    if (r.value("result", false)) return {0, ""};
    return {r.value("code", -1), r["data"].is_string() ? r["data"].get<std::string>() : json::Dump(r["data"])};
  }
  // A connection of user 1 that plays `steps`.
  std::uint64_t Connection(std::vector<scripted::Step> steps) {
    const std::uint64_t conn = next_conn_++;
    const std::string script = "tr" + std::to_string(conn) + (GetParam() == db::Dialect::kSQLite ? "l" : "p");
    scripted::Define(script, std::move(steps));
    std::lock_guard lock(mu_);
    scripts_[conn] = script;
    return conn;
  }
  std::string NewTask(const json::Value& body, int user = 1) {
    return Data("POST", "/sessions", body, user).value("ID", std::string());
  }
  bool Ended(const std::string& id) {
    return testsupport::WaitUntil([&] { return !runner_->IsRunning(id); });
  }
  std::string ConfirmID(const std::string& id) {
    std::string cid;
    testsupport::WaitUntil([&] {
      std::lock_guard lock(mu_);
      for (const auto& [ev, data] : pushes_)
        if (ev == "agents-confirm-requested" && data.value("sessionID", std::string()) == id)
          cid = data.value("confirmID", std::string());
      return !cid.empty();
    });
    return cid;
  }
  std::vector<std::string> Types(const json::Value& page) {
    std::vector<std::string> out;
    for (const auto& e : page["events"]) out.push_back(std::to_string(e["seq"].get<std::int64_t>()) + ":" +
                                                       e["type"].get<std::string>());
    return out;
  }

  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  agentcore::Registry registry_;
  std::unique_ptr<agents::Runner> runner_;
  std::shared_ptr<agents::TaskRoutes> routes_;
  web::App app_;
  std::optional<web::RouteGroup> api_;
  std::optional<web::TestClient> client_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json::Value>> pushes_;
  std::map<std::uint64_t, std::string> scripts_;
  std::vector<std::string> forgotten_, purged_;
  std::atomic<bool> yolo_{false};
  std::uint64_t next_conn_ = 500;
};

scripted::Step Answer(std::vector<std::string> chunks) {
  return {.chunks = std::move(chunks), .usage = {.input_tokens = 10, .output_tokens = 5}};
}

TEST_P(TaskRoutesTest, CreatingAndListingTasks) {
  const std::string parent = NewTask({{"title", "Plan"}, {"projectID", "p1"}, {"workspaceID", "w1"}, {"model", "m1"}});
  ASSERT_FALSE(parent.empty());
  ASSERT_FALSE(store_->SessionThinking(ctx_, parent, "high"));

  struct Case {
    std::string name;
    json::Value body;
    int user;
    std::pair<int, std::string> want;
  };
  const Case refusals[] = {
      {"no workspace", {{"title", "x"}}, 1, {1009, "workspace is required"}},
      {"a parent and no workspace", {{"parentSessionID", parent}}, 1, {1009, "workspace is required"}},
      {"an unknown skill", {{"workspaceID", "w1"}, {"skillID", "nope"}}, 1, {1009, "Unknown skill."}},
      {"another user's skill", {{"workspaceID", "w1"}, {"skillID", "sk1"}}, 2, {1009, "Unknown skill."}},
      {"a missing parent", {{"workspaceID", "w1"}, {"parentSessionID", "feed"}}, 1, {1018, "Parent task not found."}},
      {"another user's parent", {{"workspaceID", "w1"}, {"parentSessionID", parent}}, 2,
       {1018, "Parent task not found."}},
      {"an unknown trigger word", {{"workspaceID", "w1"}, {"parentSessionID", parent}, {"triggerOn", "Success"}}, 1,
       {1009, "triggerOn must be success, failure or any"}},
  };
  for (const Case& k : refusals) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Refusal("POST", "/sessions", k.body, k.user), k.want);
  }
  EXPECT_EQ(Data("GET", "/sessions").size(), 1u) << "no refused request created a task";
  EXPECT_EQ(Raw("POST", "/sessions", "{\"workspaceID\":").status, 400);

  // A child takes its parent's place and model; "success" by default.
  const web::TestResponse made =
      Raw("POST", "/sessions",
          json::Dump({{"workspaceID", "elsewhere"}, {"projectID", "p9"}, {"model", "m9"}, {"skillID", "sk1"},
                      {"parentSessionID", parent}}));
  ASSERT_EQ(made.status, 200);
  // The view's keys in their fixed order, read from the reply's text.
  const std::vector<std::string> order = {"ID", "ProjectID", "WorkspaceID", "UserID", "Title", "Model",
                                          "ConnectionID", "ThinkingLevel", "SkillID", "DelegationDepth", "Status",
                                          "ParentSessionID", "TriggerOn", "CreatedAt", "UpdatedAt", "LastSeq"};
  auto keys_of = [](const nlohmann::ordered_json& view) {
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(made.body)["data"]), order) << made.body;
  const web::TestResponse listed = Raw("GET", "/sessions", "");
  const auto list = nlohmann::ordered_json::parse(listed.body)["data"];
  ASSERT_FALSE(list.empty()) << listed.body;
  for (const auto& view : list) EXPECT_EQ(keys_of(view), order) << listed.body;
  json::Value child = json::Parse(made.body)->at("data");
  EXPECT_EQ(child["ParentSessionID"], parent);
  EXPECT_EQ(child["TriggerOn"], "success");
  EXPECT_EQ(child["ProjectID"], "p1");
  EXPECT_EQ(child["WorkspaceID"], "w1");
  EXPECT_EQ(child["Model"], "m1");
  EXPECT_EQ(child["ThinkingLevel"], "high");
  EXPECT_EQ(child["SkillID"], "sk1");
  EXPECT_EQ(child["DelegationDepth"], 2);
  EXPECT_EQ(child["Status"], "idle");
  EXPECT_EQ(Data("POST", "/sessions", {{"workspaceID", "w1"}, {"parentSessionID", parent}, {"triggerOn", "any"}})
                .value("TriggerOn", std::string()),
            "any");
  // Without a parent the trigger word is ignored.
  EXPECT_EQ(Data("POST", "/sessions", {{"workspaceID", "w2"}, {"triggerOn", "bogus"}}).value("TriggerOn", std::string("?")),
            "");

  EXPECT_EQ(Data("GET", "/sessions").size(), 4u);
  EXPECT_EQ(Data("GET", "/sessions?workspaceID=w2").size(), 1u);
  EXPECT_EQ(Data("GET", "/sessions?projectID=p1&workspaceID=w1").size(), 3u);
  EXPECT_TRUE(Data("GET", "/sessions", nullptr, 2).empty()) << "another user's list";
  EXPECT_EQ(Data("GET", "/ping"), "agents");
  EXPECT_EQ(Data("GET", "/exec/info?workspaceID=w7", nullptr, 3),
            (json::Value{{"backend", "landlock"}, {"user", 3}, {"workspace", "w7"}}));
}

TEST_P(TaskRoutesTest, AMessageRunsAndTheEventsPageShowsIt) {
  const std::string id = NewTask({{"workspaceID", "w1"}, {"model", "m1"}});
  const std::uint64_t conn = Connection({Answer({"Hel", "lo **there**"})});
  EXPECT_EQ(Refusal("POST", "/sessions/" + id + "/messages", json::Value::object()),
            std::make_pair(1009, std::string("text or images required")));
  EXPECT_EQ(Refusal("POST", "/sessions/" + id + "/messages", {{"text", "hi"}}, 2),
            std::make_pair(1000, std::string("Failed to start the run.")))
      << "another user's task";
  // The intake's refusal, without its sentinel's tail; the title stays.
  EXPECT_EQ(Refusal("POST", "/sessions/" + id + "/messages",
                    {{"text", "Fix the *build* now"}, {"approvals", "never"}, {"connectionID", conn}}),
            std::make_pair(1009, std::string("per-run full access / approval-free runs are disabled (exec.allowYolo)")));
  EXPECT_EQ(store_->GetSession(ctx_, 1, id)->Title, "Fix the *build* now") << "the title from the first try stays";

  json::Value sent = Data("POST", "/sessions/" + id + "/messages", {{"text", "Fix the *build* now"}, {"connectionID", conn}});
  EXPECT_EQ(sent, (json::Value{{"ok", true}, {"title", "Fix the *build* now"}, {"deferred", false},
                               {"immediate", false}, {"queued", false}}));
  ASSERT_TRUE(Ended(id));

  json::Value page = Data("GET", "/sessions/" + id + "/events");
  std::set<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"events", "lastSeq", "running", "draft", "draftImages", "deferred", "queued",
                                         "todos", "context"}));
  EXPECT_EQ(page["running"], false);
  EXPECT_EQ(page["context"], (json::Value{{"used", 15}, {"limit", 64000}}));
  EXPECT_EQ(page["deferred"], json::Value(nullptr));
  EXPECT_EQ(page["queued"], json::Value::array());
  EXPECT_EQ(page["todos"], json::Value::array());
  ASSERT_FALSE(page["events"].empty());
  EXPECT_EQ(page["lastSeq"], page["events"].back()["seq"]);
  int with_html = 0;
  for (const auto& e : page["events"]) {
    const std::string type = e["type"];
    EXPECT_NE(type, "assistant/chunk") << "the finished message folds its chunks";
    if (type == "user/message") EXPECT_NE(e.value("html", std::string()).find("<em>build</em>"), std::string::npos);
    if (type == "assistant/message") EXPECT_NE(e.value("html", std::string()).find("<strong>there</strong>"), std::string::npos);
    with_html += e.contains("html");
  }
  EXPECT_EQ(with_html, 2);
  json::Value md = Data("GET", "/sessions/" + id + "/events?format=md");
  for (const auto& e : md["events"]) EXPECT_FALSE(e.contains("html")) << json::Dump(e);
  EXPECT_EQ(md["events"].size(), page["events"].size());

  // A message with an image and no text leaves the title alone.
  const std::string other = NewTask({{"workspaceID", "w1"}, {"model", "m1"}});
  const std::uint64_t conn2 = Connection({Answer({"seen"})});
  EXPECT_EQ(Data("POST", "/sessions/" + other + "/messages", {{"images", {"shot.png"}}, {"connectionID", conn2}})["title"], "");
  ASSERT_TRUE(Ended(other));
  EXPECT_EQ(store_->GetSession(ctx_, 1, other)->Title, "");
  // skipTitle keeps an untitled task untitled.
  const std::uint64_t conn3 = Connection({Answer({"again"})});
  EXPECT_EQ(Data("POST", "/sessions/" + other + "/messages", {{"text", "name me"}, {"skipTitle", true}, {"connectionID", conn3}})["title"], "");
  ASSERT_TRUE(Ended(other));
  EXPECT_EQ(store_->GetSession(ctx_, 1, other)->Title, "");

  EXPECT_EQ(Refusal("GET", "/sessions/" + id + "/events", nullptr, 2), std::make_pair(1018, std::string("Session not found.")));
}

TEST_P(TaskRoutesTest, TheEventsPageFoldsChunksOnAFullLoadOnly) {
  Session s{.WorkspaceID = "w1", .UserID = 1, .Title = "t"};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  // 1 user message, chunks 2-10, the message 11, chunks 12-14.
  std::vector<agentcore::Event> log{agentstest::Ev(s.ID, "user/message", R"({"text":"go"})")};
  for (int i = 2; i <= 10; ++i) log.push_back(agentstest::Ev(s.ID, "assistant/chunk", R"({"delta":"x"})"));
  log.push_back(agentstest::Ev(s.ID, "assistant/message", R"({"text":"done"})"));
  for (int i = 12; i <= 14; ++i) log.push_back(agentstest::Ev(s.ID, "assistant/chunk", R"({"delta":"y"})"));
  // SQLite keeps data that is not JSON; PostgreSQL refuses it.
  const bool lenient = GetParam() == db::Dialect::kSQLite;
  log.push_back(agentstest::Ev(s.ID, "tool/call", lenient ? "not json" : "{}"));
  ASSERT_FALSE(store_->Append(ctx_, s.ID, log));
  const std::string path = "/sessions/" + s.ID + "/events";

  json::Value full = Data("GET", path);
  EXPECT_EQ(Types(full), (std::vector<std::string>{"1:user/message", "11:assistant/message", "12:assistant/chunk",
                                                   "13:assistant/chunk", "14:assistant/chunk", "15:tool/call"}));
  if (lenient) EXPECT_EQ(full["events"].back()["data"], json::Value(nullptr)) << "data that does not decode";
  EXPECT_EQ(full["lastSeq"], 15);
  EXPECT_EQ(Data("GET", path + "?fromSeq=junk")["events"].size(), 6u) << "unreadable means 0";

  json::Value part = Data("GET", path + "?fromSeq=5");
  EXPECT_EQ(part["events"].size(), 10u) << "chunks 6-10 stay after a partial load";
  EXPECT_EQ(part["events"][0]["seq"], 6);

  json::Value end = Data("GET", path + "?fromSeq=15");
  EXPECT_EQ(end["events"], json::Value::array());
  EXPECT_EQ(end["lastSeq"], 0);

  // The cache answers a second load; a broken side table only warns.
  const std::string html = Data("GET", path)["events"][1].value("html", std::string());
  EXPECT_TRUE(html.starts_with("<p>done")) << html;
  ASSERT_TRUE(h_.Exec("DROP TABLE agent_todos").ok());
  ASSERT_TRUE(h_.Exec("DROP TABLE agent_deferred_messages").ok());
  json::Value degraded = Data("GET", path);
  EXPECT_EQ(degraded["todos"], json::Value::array());
  EXPECT_EQ(degraded["deferred"], json::Value(nullptr));
  EXPECT_EQ(degraded["events"].size(), 6u);
}

TEST_P(TaskRoutesTest, QueueInterruptApprovalsAndDeleteWhileRunning) {
  auto hold = std::make_shared<scripted::Latch>();
  const std::string id = NewTask({{"workspaceID", "w1"}, {"model", "m1"}});
  const std::uint64_t conn = Connection({{.chunks = {"one"}, .hold = hold}, Answer({"two"}), Answer({"three"})});
  ASSERT_EQ(Data("POST", "/sessions/" + id + "/messages", {{"text", "go"}, {"connectionID", conn}})["queued"], false);
  ASSERT_TRUE(hold->WaitReached());
  const std::string t = "/sessions/" + id;
  EXPECT_EQ(Data("POST", t + "/messages", {{"text", "later"}, {"queue", true}})["queued"], true);
  EXPECT_EQ(Data("POST", t + "/messages", {{"text", "after"}, {"queue", true}})["queued"], true);
  json::Value page = Data("GET", t + "/events");
  EXPECT_EQ(page["running"], true);
  EXPECT_EQ(page["queued"], (json::Value::array({{{"id", 1}, {"text", "later"}}, {{"id", 2}, {"text", "after"}}})));
  EXPECT_EQ(Data("GET", t + "/events", nullptr, 1)["queued"].size(), 2u);

  const std::pair<int, std::string> bad_id{1009, "invalid queue id"}, gone{1009, "already delivered"};
  EXPECT_EQ(Refusal("PUT", t + "/queue/abc", {{"text", "x"}}), bad_id);
  EXPECT_EQ(Refusal("PUT", t + "/queue/-1", {{"text", "x"}}), bad_id);
  EXPECT_EQ(Refusal("DELETE", t + "/queue/1x"), bad_id);
  EXPECT_EQ(Refusal("POST", t + "/queue/abc/send"), bad_id);
  EXPECT_EQ(Raw("PUT", t + "/queue/abc", "{").status, 400) << "the body is read first";
  EXPECT_EQ(Refusal("PUT", t + "/queue/1", {{"text", "theirs"}}, 2), gone) << "another user's run";
  EXPECT_EQ(Refusal("PUT", t + "/queue/1", {{"text", "later!"}}), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("PUT", t + "/queue/9", {{"text", "x"}}), gone);
  EXPECT_EQ(Refusal("DELETE", t + "/queue/2"), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("DELETE", t + "/queue/2"), gone);
  EXPECT_EQ(Refusal("POST", t + "/queue/1/send", nullptr, 2), gone);
  EXPECT_EQ(Refusal("POST", t + "/queue/1/send"), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("POST", t + "/queue/1/send"), gone);
  EXPECT_EQ(Data("GET", t + "/events")["queued"], json::Value::array());

  // Live approvals: exact words, and "never" only with the grant.
  EXPECT_EQ(Refusal("POST", t + "/approvals", {{"mode", "Never"}}),
            std::make_pair(1009, std::string("mode must be '' or 'never'")));
  EXPECT_EQ(Data("POST", t + "/approvals", {{"mode", "never"}})["applied"], false) << "not allowed";
  yolo_ = true;
  EXPECT_EQ(Data("POST", t + "/approvals", {{"mode", "never"}}, 2)["applied"], false) << "another user's task";
  EXPECT_EQ(Data("POST", t + "/approvals", {{"mode", "never"}})["applied"], true);
  EXPECT_EQ(Data("POST", t + "/approvals", {{"mode", ""}})["applied"], true);

  EXPECT_EQ(Refusal("DELETE", t), std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_EQ(Refusal("POST", t + "/interrupt", nullptr, 2), std::make_pair(1009, std::string("no active run")));
  EXPECT_EQ(Data("POST", t + "/interrupt"), (json::Value{{"ok", true}}));
  hold->Release();
  // The interrupted turn ends "aborted"; the steered message it had not
  // read yet starts the next turn.
  auto ends = [&] {
    std::vector<std::string> out;
    const json::Value page = Data("GET", t + "/events");
    for (const auto& e : page["events"])
      if (e["type"] == "turn/end") out.push_back(e["data"].value("reason", std::string()));
    return out;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ends().size() == 2; }));
  ASSERT_TRUE(Ended(id));
  EXPECT_EQ(ends(), (std::vector<std::string>{"aborted", "completed"}));
  EXPECT_EQ(Data("POST", t + "/approvals", {{"mode", ""}})["applied"], false) << "no run";
  EXPECT_EQ(Refusal("POST", t + "/interrupt"), std::make_pair(1009, std::string("no active run")));
  EXPECT_EQ(Refusal("DELETE", t), std::make_pair(0, std::string()));
}

TEST_P(TaskRoutesTest, AConfirmationIsAnsweredOnceByItsOwner) {
  const std::string id = NewTask({{"workspaceID", "w1"}, {"model", "m1"}});
  const std::uint64_t conn = Connection(
      {{.calls = {{.id = "c1", .name = "ask", .arguments = "{}"}}, .finish = "tool_calls"}, Answer({"thanks"})});
  Data("POST", "/sessions/" + id + "/messages", {{"text", "please"}, {"connectionID", conn}});
  const std::string cid = ConfirmID(id);
  ASSERT_FALSE(cid.empty());
  const std::pair<int, std::string> unknown{1018, "unknown or already resolved confirmation"};
  EXPECT_EQ(Refusal("POST", "/confirm", {{"confirmID", cid}, {"allow", true}}, 2), unknown);
  EXPECT_EQ(Refusal("POST", "/confirm", {{"confirmID", "nope"}, {"allow", true}}), unknown);
  EXPECT_EQ(Refusal("POST", "/confirm", {{"confirmID", cid}, {"allow", true}}), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("POST", "/confirm", {{"confirmID", cid}, {"allow", false}}), unknown);
  ASSERT_TRUE(Ended(id));
  bool allowed = false, ran = false;
  const json::Value page = Data("GET", "/sessions/" + id + "/events");
  for (const auto& e : page["events"]) {
    if (e["type"] == "approval/decided") allowed = e["data"].value("decision", std::string()) == "allowedOnce";
    if (e["type"] == "tool/result") ran = e["data"].value("text", std::string()) == "asked {}";
  }
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(ran);
}

TEST_P(TaskRoutesTest, RenameSkillDraftsSearchAndContext) {
  const std::string id = NewTask({{"workspaceID", "w-missing"}, {"title", "Old"}});
  const std::string t = "/sessions/" + id;
  EXPECT_EQ(Refusal("PUT", t, {{"title", "Quarterly rebalance"}}), std::make_pair(0, std::string()));
  EXPECT_EQ(store_->GetSession(ctx_, 1, id)->Title, "Quarterly rebalance");
  EXPECT_EQ(Refusal("PUT", t, {{"title", "x"}}, 2), std::make_pair(1000, std::string("Failed to rename.")));

  const std::pair<int, std::string> no_skill{1009, "Unknown skill or session."};
  EXPECT_EQ(Refusal("PUT", t + "/skill", {{"skillID", " sk1 "}}), std::make_pair(0, std::string()));
  EXPECT_EQ(store_->GetSession(ctx_, 1, id)->SkillID, "sk1");
  EXPECT_EQ(Refusal("PUT", t + "/skill", {{"skillID", "other"}}), no_skill);
  EXPECT_EQ(Refusal("PUT", "/sessions/feed/skill", {{"skillID", "sk1"}}), no_skill);
  EXPECT_EQ(Refusal("PUT", t + "/skill", {{"skillID", ""}}, 2), no_skill) << "another user's task";
  EXPECT_EQ(Refusal("PUT", t + "/skill", {{"skillID", ""}}), std::make_pair(0, std::string()));
  EXPECT_EQ(store_->GetSession(ctx_, 1, id)->SkillID, "");

  // Six images keep the first four that pass the filter.
  EXPECT_EQ(Refusal("PUT", t + "/draft",
                    {{"text", "half a thought"},
                     {"images", {"a.png", "notes.txt", "b.jpg", "c.gif", "d.webp", "e.png"}}}),
            std::make_pair(0, std::string()));
  json::Value page = Data("GET", t + "/events");
  EXPECT_EQ(page["draft"], "half a thought");
  EXPECT_EQ(page["draftImages"], (json::Value::array({"a.png", "b.jpg", "c.gif", "d.webp"})));
  Data("PUT", t + "/draft", {{"text", "second"}});
  EXPECT_EQ(Data("GET", t + "/events")["draftImages"].size(), 4u) << "no images key keeps them";
  Data("PUT", t + "/draft", {{"text", "third"}, {"images", nullptr}});
  EXPECT_EQ(Data("GET", t + "/events")["draftImages"].size(), 4u) << "null keeps them";
  Data("PUT", t + "/draft", {{"text", "fourth"}, {"images", json::Value::array()}});
  page = Data("GET", t + "/events");
  EXPECT_EQ(page["draft"], "fourth");
  EXPECT_EQ(page["draftImages"], json::Value::array());
  EXPECT_EQ(Refusal("PUT", t + "/draft", {{"text", "x"}}, 2), std::make_pair(1000, std::string("Failed to save the draft.")));

  json::Value hits = Data("GET", "/search?query=rebalance&mode=bogus");
  ASSERT_EQ(hits.size(), 1u) << json::Dump(hits);
  EXPECT_EQ(hits[0]["SessionID"], id);
  EXPECT_TRUE(hits[0].contains("Role"));
  EXPECT_TRUE(hits[0].contains("Snippet"));
  EXPECT_TRUE(Data("GET", "/search?query=rebalance", nullptr, 2).empty());
  EXPECT_TRUE(Data("GET", "/search?query=nothinglikethis&mode=title").empty());

  EXPECT_EQ(Data("GET", t + "/context"), (json::Value{{"files", json::Value::array()}})) << "a missing workspace";
  EXPECT_EQ(Refusal("GET", t + "/context", nullptr, 2), std::make_pair(1018, std::string("Session not found.")));
}

// A poll past the end of the log reads nothing while no commit reached the
// store (SQLite tells through its change stamp); any write, through the
// routes or straight into the tables, shows in the next poll.
TEST_P(TaskRoutesTest, AQuietPollReadsNothingAndAnyWriteShowsInTheNext) {
  Session s{.WorkspaceID = "w1", .UserID = 1, .Title = "t"};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  std::vector<agentcore::Event> log{agentstest::Ev(s.ID, "user/message", R"({"text":"go"})"),
                                    agentstest::Ev(s.ID, "assistant/message", R"({"text":"ok"})")};
  ASSERT_FALSE(store_->Append(ctx_, s.ID, log));
  const std::string poll = "/sessions/" + s.ID + "/events?fromSeq=2";
  auto counters = std::make_shared<db::OpCounters>();
  h_.AddCounters(counters);
  const bool stamped = h_.ChangeStamp().has_value();

  const json::Value first = Data("GET", poll);
  EXPECT_EQ(first["events"], json::Value::array());
  EXPECT_EQ(first["lastSeq"], 0);
  const std::int64_t reads = counters->reads.load();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(Data("GET", poll), first);
  EXPECT_EQ(Data("GET", poll), first);
  if (stamped) {
    EXPECT_EQ(counters->reads.load(), reads) << "quiet polls read nothing";
  }
  EXPECT_EQ(Refusal("GET", poll, nullptr, 2), std::make_pair(1018, std::string("Session not found.")))
      << "another user's poll after the owner's";
  const json::Value earlier = Data("GET", "/sessions/" + s.ID + "/events?fromSeq=1");
  ASSERT_EQ(earlier["events"].size(), 1u) << "a poll before the end reads the log";
  EXPECT_EQ(earlier["lastSeq"], 2);

  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<void(const json::Value& page)> check;
  };
  const std::vector<Case> cases = {
      {"draft written straight into the row",
       [&] { ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET draft = ? WHERE id = ?", {"typed", s.ID}).ok()); },
       [](const json::Value& p) { EXPECT_EQ(p["draft"], "typed"); }},
      {"draft through the route",
       [&] { Data("PUT", "/sessions/" + s.ID + "/draft", {{"text", "second"}, {"images", {"a.png"}}}); },
       [](const json::Value& p) {
         EXPECT_EQ(p["draft"], "second");
         EXPECT_EQ(p["draftImages"], json::Value::array({"a.png"}));
       }},
      {"a to-do",
       [&] {
         agents::tools::AgentTodo t{.SessionID = s.ID, .Seq = 1, .Content = "check the build"};
         ASSERT_FALSE(h_.Insert(t));
       },
       [](const json::Value& p) {
         EXPECT_EQ(p["todos"], json::Value::array({{{"id", 1}, {"content", "check the build"}, {"status", "pending"}}}));
       }},
      {"a waiting deferred message",
       [&] {
         agents::AgentDeferredMessage d{.SessionID = s.ID, .UserID = 1, .TriggerSessionID = "other",
                                        .TriggerOn = "any", .Text = "later", .State = "waiting"};
         ASSERT_FALSE(h_.Insert(d));
       },
       [](const json::Value& p) {
         ASSERT_TRUE(p["deferred"].is_object()) << json::Dump(p);
         EXPECT_EQ(p["deferred"]["text"], "later");
       }},
      {"an answer with usage past the poll's end",
       [&] {
         std::vector<agentcore::Event> more{agentstest::Ev(
             s.ID, "assistant/message", R"({"text":"more","usage":{"inputTokens":7,"outputTokens":3}})")};
         ASSERT_FALSE(store_->Append(ctx_, s.ID, more));
       },
       [](const json::Value& p) {
         ASSERT_EQ(p["events"].size(), 1u);
         EXPECT_EQ(p["events"][0]["seq"], 3);
         EXPECT_EQ(p["lastSeq"], 3);
         EXPECT_EQ(p["context"]["used"], 10);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Data("GET", poll);  // kept again after the previous case's write
    c.write();
    c.check(Data("GET", poll));
  }
  // Not running and no queue: the parts held in memory by the run engine
  // are asked on every poll.
  const json::Value last = Data("GET", "/sessions/" + s.ID + "/events?fromSeq=3");
  EXPECT_EQ(last["running"], false);
  EXPECT_EQ(last["queued"], json::Value::array());
  EXPECT_EQ(last["context"], (json::Value{{"used", 10}, {"limit", 0}}));
  EXPECT_EQ(last["todos"].size(), 1u);

  // Deleted: the next poll reads and finds no task.
  ASSERT_EQ(Refusal("DELETE", "/sessions/" + s.ID, nullptr), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("GET", poll, nullptr), std::make_pair(1018, std::string("Session not found.")));
}

// The same page asked again while nothing was committed is the kept one,
// rendered messages included; the Markdown-only page is kept apart from
// the rendered one, and a write shows in the next page.
TEST_P(TaskRoutesTest, TheSamePageAgainIsKeptPerFormatUntilAWrite) {
  Session s{.WorkspaceID = "w1", .UserID = 1, .Title = "t"};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  std::vector<agentcore::Event> log{agentstest::Ev(s.ID, "user/message", R"({"text":"go *now*"})"),
                                    agentstest::Ev(s.ID, "assistant/chunk", R"({"delta":"o"})"),
                                    agentstest::Ev(s.ID, "assistant/message", R"({"text":"**ok**"})")};
  ASSERT_FALSE(store_->Append(ctx_, s.ID, log));
  auto counters = std::make_shared<db::OpCounters>();
  h_.AddCounters(counters);
  const bool stamped = h_.ChangeStamp().has_value();
  const std::string page = "/sessions/" + s.ID + "/events";

  Data("GET", page);  // renders and caches the HTML: a write
  const json::Value rendered = Data("GET", page);
  ASSERT_EQ(rendered["events"].size(), 2u) << json::Dump(rendered);
  EXPECT_TRUE(rendered["events"][1]["html"].is_string()) << json::Dump(rendered);
  std::int64_t before = counters->reads.load();
  EXPECT_EQ(Data("GET", page), rendered);
  if (stamped) EXPECT_EQ(counters->reads.load(), before) << "the same page again reads nothing";

  const json::Value md = Data("GET", page + "?format=md");
  EXPECT_FALSE(md["events"][1].contains("html")) << "not the rendered page's list";
  EXPECT_GT(counters->reads.load(), before);
  before = counters->reads.load();
  EXPECT_EQ(Data("GET", page + "?format=md"), md);
  if (stamped) EXPECT_EQ(counters->reads.load(), before);

  std::vector<agentcore::Event> more{agentstest::Ev(s.ID, "user/message", R"({"text":"again"})")};
  ASSERT_FALSE(store_->Append(ctx_, s.ID, more));
  const json::Value after = Data("GET", page + "?format=md");
  ASSERT_EQ(after["events"].size(), 3u) << json::Dump(after);
  EXPECT_EQ(after["events"][2]["data"]["text"], "again");
  EXPECT_EQ(after["lastSeq"], 4);
}

// Each user's poll states are bounded in bytes: with drafts near the
// largest kept state, a user's share holds only so many tasks and the one
// looked at longest ago is read again; another user's tasks take nothing
// from that share, and a draft over the limit is never kept.
TEST_P(TaskRoutesTest, PollStatesAreBoundedPerUser) {
  if (!h_.ChangeStamp()) GTEST_SKIP() << "the database tells no change stamp; every poll reads";
  const std::string draft(agents::kPollStateBytesMax - 1024, 'd');
  const std::size_t share = agents::kPollStatesBytesPerUser / agents::kPollStateBytesMax;
  std::vector<std::string> ids;
  std::map<std::string, std::size_t> drafts;
  auto task = [&](std::uint64_t user, const std::string& text) {
    Session s{.WorkspaceID = "w1", .UserID = user, .Title = "t"};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    EXPECT_FALSE(store_->SessionDraft(ctx_, user, s.ID, text));
    drafts[s.ID] = text.size();
    return s.ID;
  };
  for (std::size_t i = 0; i <= share; ++i) ids.push_back(task(1, draft));
  const std::string theirs = task(2, draft);
  const std::string huge = task(1, std::string(agents::kPollStateBytesMax + 1, 'h'));
  auto counters = std::make_shared<db::OpCounters>();
  h_.AddCounters(counters);
  auto reads_of = [&](const std::string& id, int user = 1) {
    const std::int64_t before = counters->reads.load();
    json::Value page = Data("GET", "/sessions/" + id + "/events?fromSeq=1", nullptr, user);
    EXPECT_EQ(page["events"], json::Value::array());
    EXPECT_EQ(page.value("draft", std::string()).size(), drafts[id]);
    return counters->reads.load() - before;
  };
  for (const std::string& id : ids) EXPECT_GT(reads_of(id), 0);
  EXPECT_GT(reads_of(ids.front()), 0) << "the first task's state made room for the last";
  EXPECT_EQ(reads_of(ids.front()), 0);
  EXPECT_EQ(reads_of(ids.back()), 0);
  EXPECT_GT(reads_of(theirs, 2), 0);
  EXPECT_EQ(reads_of(theirs, 2), 0);
  EXPECT_EQ(reads_of(ids.back()), 0) << "another user's task took nothing from this share";
  EXPECT_GT(reads_of(huge), 0);
  EXPECT_GT(reads_of(huge), 0) << "too big to keep";
  EXPECT_EQ(reads_of(ids.front()), 0) << "the state too big to keep made no room";
}

TEST_P(TaskRoutesTest, DeletingATaskWithItsChildren) {
  const std::string root = NewTask({{"workspaceID", "w1"}, {"model", "m1"}});
  const std::string child = NewTask({{"workspaceID", "w1"}, {"parentSessionID", root}});
  const std::string grandchild = NewTask({{"workspaceID", "w1"}, {"parentSessionID", child}});
  const std::string alone = NewTask({{"workspaceID", "w1"}, {"parentSessionID", root}});

  auto hold = std::make_shared<scripted::Latch>();
  const std::uint64_t conn = Connection({{.chunks = {"busy"}, .hold = hold}});
  Data("POST", "/sessions/" + grandchild + "/messages", {{"text", "work"}, {"connectionID", conn}});
  ASSERT_TRUE(hold->WaitReached());
  EXPECT_EQ(Refusal("DELETE", "/sessions/" + root + "?children=true"),
            std::make_pair(1009, std::string("invalid: task is running")));
  EXPECT_EQ(Data("GET", "/sessions").size(), 4u) << "nothing was deleted";
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(purged_.empty());
    EXPECT_TRUE(forgotten_.empty());
  }
  runner_->Interrupt(grandchild);
  hold->Release();
  ASSERT_TRUE(Ended(grandchild));

  EXPECT_EQ(Refusal("DELETE", "/sessions/" + alone + "?children=yes"), std::make_pair(0, std::string()));
  EXPECT_EQ(Refusal("DELETE", "/sessions/" + root + "?children=true", nullptr, 2),
            std::make_pair(1018, std::string("Session not found.")));
  EXPECT_EQ(Refusal("DELETE", "/sessions/" + root + "?children=true"), std::make_pair(0, std::string()));
  EXPECT_TRUE(Data("GET", "/sessions").empty());
  EXPECT_EQ(Refusal("GET", "/sessions/" + child + "/events"), std::make_pair(1018, std::string("Session not found.")));
  EXPECT_EQ(Refusal("DELETE", "/sessions/" + root), std::make_pair(1018, std::string("Session not found.")));
  std::lock_guard lock(mu_);
  EXPECT_EQ(purged_, (std::vector<std::string>{alone, root, child, grandchild}));
  EXPECT_EQ(forgotten_, purged_);
}

// The status of one request over a socket of the app's own listener (the
// cap is applied while the body is read). A chunked body tells no length
// up front, so the cap can only stop it part way through.
int StatusOver(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
               bool chunked = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  std::string all = method + " /api/agents" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User: 1\r\n" +
                    "Content-Type: application/json\r\nConnection: close\r\n";
  if (chunked) {
    all += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t off = 0; off < body.size(); off += kChunk) {
      const std::string piece = body.substr(off, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      all += size + piece + "\r\n";
    }
    all += "0\r\n\r\n";
  } else {
    all += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  for (std::size_t off = 0; off < all.size();) {
    const ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before the whole body
    off += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(reply.substr(9, 3));
}

TEST_P(TaskRoutesTest, BodiesAreCappedAtFourMebibytes) {
  const std::string id = NewTask({{"workspaceID", "w1"}});
  auto port = app_.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  const std::size_t cap = 4 * 1024 * 1024;
  const std::string head = R"({"text":")", tail = R"("})";
  const std::string fits = head + std::string(cap - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), cap);
  EXPECT_EQ(StatusOver(*port, "PUT", "/sessions/" + id + "/draft", fits), 200);
  EXPECT_EQ(store_->GetDraftWithImages(ctx_, 1, id)->first.size(), cap - head.size() - tail.size());
  const std::string over = head + std::string(cap - head.size() - tail.size() + 1, 'b') + tail;
  const std::pair<std::string, std::string> routes[] = {{"PUT", "/sessions/" + id + "/draft"},
                                                        {"POST", "/sessions"},
                                                        {"POST", "/sessions/" + id + "/messages"},
                                                        {"PUT", "/sessions/" + id},
                                                        {"POST", "/confirm"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // A declared length over the cap is refused before any of the body is
    // read, a chunked body once it passes the cap; both with the 400 these
    // routes give a body they cannot read, not the web layer's 413.
    EXPECT_EQ(StatusOver(*port, method, path, over), 400);
    EXPECT_EQ(StatusOver(*port, method, path, over, true), 400);
  }
  auto draft = store_->GetDraftWithImages(ctx_, 1, id);
  ASSERT_TRUE(draft.ok());
  EXPECT_EQ(draft->first.substr(0, 1), "a") << "no refused body reached a handler";
  EXPECT_EQ(store_->GetSession(ctx_, 1, id)->Title, "");
  EXPECT_FALSE(app_.Shutdown(std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Dialects, TaskRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
