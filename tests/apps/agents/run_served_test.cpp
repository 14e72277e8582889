// A task run on the running test edition, as the web client drives it:
// project, workspace and task through the routes, a message bound to a
// scripted AI connection, and an npm "ws" peer on the browser socket that
// receives the run's pushes in order, the to-do list's among them; the
// events page then shows the finished run. SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "apps/agents/runner_scripted.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "served_agents.hpp"
#include "support/node_ws.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "ws/ws.hpp"

namespace {

using nlohmann::json;

class RunServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    StartAgents("agents_run");
    if (IsSkipped() || HasFatalFailure()) return;
    agents::scripted::Register();
  }
  json Data(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = admin_->Send(method, "/api/agents" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    json out = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(out.is_object() && out.value("result", false)) << method << " " << path << ": " << r.body;
    return out.is_object() ? out["data"] : json();
  }

  testsupport::TempDir tmp_;
};

TEST_P(RunServed, ThePeerOnTheBrowserSocketSeesTheRunAndItsToDos) {
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  if (const std::string why = testsupport::NodeWsMissing(modules); !why.empty()) FAIL() << why;

  // The model adds a to-do through the real tool, then answers.
  const std::string script = std::string("walk-") + std::string(db::DialectName(GetParam()));
  agents::scripted::Define(
      script, {{.calls = {{.id = "c1", .name = "todo", .arguments = R"({"action":"add","content":"write the tests"})"}}},
               {.chunks = {"All ", "done."}, .usage = {.input_tokens = 40, .output_tokens = 5}}});
  datasrc::core::Connection conn{.Label = "Scripted", .UserID = root_, .Type = "builtin", .Service = "scripted",
                                 .Category = "ai", .Configuration = {{"script", script}}};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), conn));

  const std::string root = tmp_.Path();
  std::filesystem::create_directories(root + "/code");
  const std::string pid = Data("POST", "/projects", {{"name", "walk"}, {"roots", {root}}}).value("ID", "");
  ASSERT_FALSE(pid.empty());
  const std::string wid =
      Data("POST", "/projects/" + pid + "/workspaces", {{"name", "main"}, {"path", root + "/code"}}).value("ID", "");
  ASSERT_FALSE(wid.empty());
  const std::string task = Data("POST", "/sessions", {{"workspaceID", wid}, {"projectID", pid}, {"model", "m1"}})
                               .value("ID", "");
  ASSERT_FALSE(task.empty());

  std::set<std::string> before;
  for (const auto& c : *ws::Connections().Get(root_)) before.insert(c->ID());
  const json cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo"},
                    {"cookie", admin_->CookieHeader()},
                    {"session", task},
                    {"until", "agents-run-completed"}};
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/env", "NODE_PATH=" + modules, "/usr/bin/timeout", "30", "/usr/bin/node",
                                    TERMINAL_SOURCE_DIR "/tests/apps/agents/peer/agents_peer.js", cfg.dump()});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& c : *ws::Connections().Get(root_))
      if (!before.contains(c->ID())) return true;
    return false;
  })) << "the peer did not connect";

  json sent = Data("POST", "/sessions/" + task + "/messages",
                   {{"text", "plan the work"}, {"connectionID", conn.ID}, {"model", "m1"}});
  EXPECT_EQ(sent.value("ok", false), true) << sent.dump();

  auto run = peer.get();
  ASSERT_EQ(run.status, 0) << run.out;
  std::string last = run.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  const json seen = json::parse(last, nullptr, false);
  ASSERT_TRUE(seen.is_array()) << run.out;

  // In order: the start, the tool call running, the new to-do list, the
  // call done, the streamed answer, the end.
  const std::vector<std::string> want = {"agents-run-started", "agents-tool-event:running", "agents-todos-updated",
                                         "agents-tool-event:done", "agents-stream-chunk", "agents-run-completed"};
  std::size_t next = 0;
  json todos, completed;
  std::string streamed;
  for (const auto& [event, data] : seen.get<std::vector<std::pair<std::string, json>>>()) {
    std::string name = event;
    if (event == "agents-tool-event") name += ":" + data.value("state", "");
    if (event == "agents-todos-updated") todos = data["todos"];
    if (event == "agents-stream-chunk") streamed += data.value("delta", data.value("text", ""));
    if (event == "agents-run-completed") completed = data;
    if (next < want.size() && name == want[next]) ++next;
  }
  EXPECT_EQ(next, want.size()) << "missing or out of order from " << want[next < want.size() ? next : 0] << ": "
                               << seen.dump();
  EXPECT_EQ(streamed, "All done.") << seen.dump();
  ASSERT_TRUE(todos.is_array() && todos.size() == 1) << seen.dump();
  EXPECT_EQ(todos[0]["content"], "write the tests");
  EXPECT_EQ(todos[0]["status"], "pending");
  EXPECT_EQ(completed.value("status", ""), "done") << completed.dump();
  EXPECT_EQ(completed.value("reason", ""), "completed") << completed.dump();

  // The page of the finished run: no run, the answer, the to-dos, the
  // context the last answer used.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Data("GET", "/sessions/" + task + "/events")["running"] == false; }));
  json page = Data("GET", "/sessions/" + task + "/events");
  std::string answer;
  for (const auto& e : page["events"])
    if (e["type"] == "assistant/message") answer = e["data"].value("text", "");
  EXPECT_EQ(answer, "All done.");
  EXPECT_EQ(page["todos"].size(), 1u) << page["todos"].dump();
  EXPECT_EQ(page["context"]["used"], 45) << page["context"].dump();
}

INSTANTIATE_TEST_SUITE_P(Dialects, RunServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
