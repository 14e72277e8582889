// The task and project tools on SQLite and PostgreSQL, answer by answer:
// renames, the project's description, the sibling tasks listed, searched
// and read in pages (the window's rendering and its empty form), and
// requests for further directories.

#include <gtest/gtest.h>

#include "apps/agents/tasktools.hpp"
#include "event_store_fixture.hpp"

namespace {

using agentstest::Ev;

class TaskTools : public agentstest::EventStore {
 protected:
  void SetUp() override {
    EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto& t : agents::TaskTools(*store_, nullptr, [this](std::uint64_t, const std::vector<std::string>& paths) {
           return paths.front().starts_with("/etc") ? global::Error::New("root /etc is outside the allowed filesystem scope")
                                                    : global::Error();
         }))
      tools_[t->Name()] = t;
    auto p = store_->CreateProject(ctx_, 1, "alpha", {}, {});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    project_ = p->ID;
    auto main = store_->CreateWorkspace(ctx_, 1, project_, "main", "/srv/alpha/main-tree", "");
    auto docs = store_->CreateWorkspace(ctx_, 1, project_, "docs", "/srv/docs", "");
    ASSERT_TRUE(main.ok() && docs.ok());
    main_ = main->ID;
    docs_ = docs->ID;
    self_ = NewTask("caller", main_, 1000);
  }
  std::string NewTask(const std::string& title, const std::string& ws, std::int64_t updated,
                      const std::string& status = "idle") {
    agents::Session s{.ProjectID = project_, .WorkspaceID = ws, .UserID = 1, .Title = title};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    EXPECT_TRUE(h_.Exec("UPDATE agent_sessions SET status = ?, updated_at = ? WHERE id = ?", {status, updated, s.ID}).ok());
    return s.ID;
  }
  void Append(const std::string& id, std::vector<agentcore::Event> events) {
    ASSERT_FALSE(store_->Append(ctx_, id, events));
  }
  agentcore::ToolResult Run(const std::string& tool, const std::string& args, const std::string& project = "use") {
    agentcore::ToolRequest req{.CallID = "c",
                               .SessionID = self_,
                               .ProjectID = project == "use" ? project_ : project,
                               .WorkspaceID = main_,
                               .UserID = 1,
                               .Args = args};
    auto r = tools_.at(tool)->Execute(ctx_, req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : agentcore::ToolResult{};
  }
  std::string Text(const std::string& tool, const std::string& args) { return Run(tool, args).Text; }

  std::map<std::string, agentcore::ToolPtr> tools_;
  std::string project_, main_, docs_, self_;
};

TEST_P(TaskTools, TitlesAreCollapsedAndCut) {
  const struct {
    std::string args, answer;
    bool error;
    std::string stored;
  } cases[] = {
      {R"({"title":"  three   word\n title  "})", "Title set to: three word title", false, "three word title"},
      {json::Dump({{"title", std::string(130, 't')}}), "Title set to: " + std::string(120, 't') + "…", false,
       std::string(120, 't') + "…"},
      {R"({"title":" \n "})", "task_set_title: title must not be empty", true, ""},
      {R"({"title":7})", "task_set_title: invalid arguments: title must be a string", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Run("task_set_title", c.args);
    EXPECT_EQ(r.Text, c.answer);
    EXPECT_EQ(r.IsError, c.error);
    if (!c.error) EXPECT_EQ(store_->GetSession(ctx_, 1, self_)->Title, c.stored);
  }
}

TEST_P(TaskTools, ProjectInfoDescribesTheProject) {
  EXPECT_EQ(Text("project_info", "{}"),
            "Project \"alpha\" (id " + project_ +
                ")\n"
                "Explicit roots: none (every workspace is its own implied root)\n"
                "Workspaces:\n"
                "- docs → /srv/docs\n"
                "- main → /srv/alpha/main-tree (this task's workspace)\n"
                "Mounted scope (addressable by file tools, writable by shell commands):\n"
                "- /srv/alpha/main-tree\n"
                "- /srv/docs\n"
                "\n"
                "THIS task runs in workspace \"main\" (/srv/alpha/main-tree) — relative paths resolve there; sibling "
                "workspaces are addressed by absolute path.");
  ASSERT_TRUE(store_->UpdateProject(ctx_, 1, project_, {.Roots = std::vector<std::string>{"/data/shared"},
                                                        .PinnedContext = std::vector<std::string>{"NOTES.md", "a.txt"}})
                  .ok());
  const std::string with = Text("project_info", "{}");
  EXPECT_NE(with.find("Explicit roots:\n- /data/shared\nWorkspaces:"), std::string::npos) << with;
  EXPECT_TRUE(with.ends_with("absolute path.\nPinned context: NOTES.md, a.txt")) << with;
  auto alone = Run("project_info", "{}", "");
  EXPECT_EQ(alone.Text, "This session has no project — it runs alone in its workspace (or a scratch dir).");
  EXPECT_FALSE(alone.IsError);
}

TEST_P(TaskTools, ListAndSearchTheSiblings) {
  const std::string b = NewTask("beta", docs_, 3000, "running");
  const std::string g = NewTask("", main_, 2000, "running");
  Append(b, {Ev(b, "user/message", R"({"text":"the zebra crossing"})"),
             Ev(b, "assistant/message", R"({"text":"a zebra again"})")});
  Append(g, {Ev(g, "user/message", R"({"text":"nothing striped"})")});
  // Most recently updated first: the appends moved both, so set them again.
  for (const auto& [id, at] : {std::pair{b, 3000}, std::pair{g, 2000}})
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET updated_at = ? WHERE id = ?", {at, id}).ok());
  EXPECT_EQ(Text("project_tasks", R"({"action":"list","status":"done"})"),
            "No other tasks in this project with status done.");
  EXPECT_EQ(Text("project_tasks", R"({"action":"list"})"),
            "- " + b + " | running | ws: docs | beta\n- " + g +
                " | running | ws: main | (untitled)\n\n2 other task(s). Use action=read with a taskId to see a task's "
                "recent activity.");

  const struct {
    std::string args, answer;
    bool error;
  } refusals[] = {
      {R"({"action":"search","query":"zebra","mode":"summary"})", "project_tasks: unknown mode \"summary\"", true},
      {R"({"action":"search","query":"  "})", "project_tasks: search needs a query", true},
      {R"({"action":"search","query":"okapi"})", "No tasks match the search.", false},
      {R"({"action":"fly"})", "project_tasks: unknown action \"fly\" (use list, search, or read)", true},
      {R"({"action":"read"})", "project_tasks: read needs a taskId (use action=list or action=search to find one)",
       true},
      {R"({"action":"read","taskId":"nope"})", "project_tasks: task \"nope\" not found", true},
      {R"({"action":"read","taskId":")" + b + R"(","mode":"title"})",
       "project_tasks: unknown read mode \"title\" (use content = projected tail, or summary = event-type histogram)",
       true},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args);
    auto r = Run("project_tasks", c.args);
    EXPECT_EQ(r.Text, c.answer);
    EXPECT_EQ(r.IsError, c.error);
  }
  // Two messages of one task match: one entry.
  const std::string hits = Text("project_tasks", R"({"action":"search","query":"zebra"})");
  EXPECT_TRUE(hits.starts_with("- " + b + " | running | beta\n  ")) << hits;
  EXPECT_EQ(hits.find("\n- "), std::string::npos) << hits;
  EXPECT_TRUE(hits.ends_with("\n\nUse action=read with a taskId to pull context from a hit.")) << hits;
  const std::string titles = Text("project_tasks", R"({"action":"search","query":"beta","mode":"title"})");
  EXPECT_TRUE(titles.starts_with("- " + b + " | running | beta\n")) << titles;
  EXPECT_EQ(Run("project_tasks", R"({"action":"list"})", "").Text,
            "This session has no project — there are no sibling tasks to inspect.");
}

TEST_P(TaskTools, ReadPagesOfSixtyAndTheEmptyWindow) {
  const std::string d = NewTask("delta", docs_, 3000, "error");
  std::vector<agentcore::Event> log = {Ev(d, "tool/call", R"({"callID":"c1","name":"shell","args":"{\"cmd\": \"ls\"}"})")};
  for (int i = 0; i < 59; ++i) log.push_back(Ev(d, "assistant/chunk", R"({"delta":"x"})"));
  log.push_back(Ev(d, "tool/result", R"({"callID":"c1","name":"shell","text":"boom\n   bad","isError":true})"));
  log.push_back(Ev(d, "user/message", R"({"text":"  why?  "})"));
  log.push_back(Ev(d, "turn/end", R"({"reason":"error","error":"model gone"})"));
  Append(d, log);
  const std::string head = "Task \"delta\" (id " + d + ", status error, workspace " + docs_ + ")";
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + d + "\"}"),
            head +
                " — events 1..60:\n"
                "ERRORED — the tail below should name the cause.\n"
                "\nTools seen in the window: shell\n"
                "\nEMPTY WINDOW — none of the 60 events here project into readable content (59 assistant/chunk, 1 "
                "tool/call).\n"
                "Use mode=\"summary\" for the whole-log histogram, or step fromSeq forward to reach message/turn "
                "events.\n"
                "\n(Paged view: pass fromSeq=60 for the next window. Status was sampled now — a running task may have "
                "advanced.)");
  // The call lies on the page before: the result's own name, no arguments.
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + d + R"(","fromSeq":60})"),
            head +
                " — events 61..63:\n"
                "ERRORED — the tail below should name the cause.\n"
                "turn error: model gone\n"
                "\n[last user message]\nwhy?\n"
                "\n[failed tool calls]\n@61 shell() → boom bad\n"
                "\n(Paged view: pass fromSeq=63 for the next window. Status was sampled now — a running task may have "
                "advanced.)");
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + d + R"(","fromSeq":63})"),
            head + ": no events after seq 63 (log ends at seq 63) — lower fromSeq, or use mode=\"summary\" for the "
                   "whole-log histogram.");
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + d + R"(","mode":"summary"})"),
            "Task \"delta\" (id " + d +
                ", status error) — whole-log histogram: 63 events (log ends at seq 63):\n"
                "- assistant/chunk: 59\n- tool/call: 1\n- tool/result: 1\n- turn/end: 1\n- user/message: 1\n"
                "\nThe read tail projects only user/assistant messages, turn errors, and failed tool calls — a window "
                "dominated by assistant/chunk deltas (stream replay) reads as empty. Walk regions with fromSeq, or "
                "search for content.");
  const std::string fresh = NewTask("fresh", main_, 10);
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + fresh + "\"}"),
            "Task \"fresh\" (id " + fresh + ", status idle, workspace " + main_ + "): the task never ran — no events at all.");
  EXPECT_EQ(Text("project_tasks", R"({"action":"read","taskId":")" + fresh + R"(","mode":"summary"})"),
            "Task \"fresh\" (id " + fresh + ", status idle) — whole-log histogram: 0 events — the task never ran.");
}

TEST(TaskWindowRendering, CutsCountsAndBreakdowns) {
  EXPECT_EQ(agents::OneLineTaskText("  a \n\t b  ", 160), "a b");
  EXPECT_EQ(agents::OneLineTaskText(std::string(161, 'z'), 160), std::string(160, 'z') + "…");
  // Code points, not bytes.
  std::string accents;
  for (int i = 0; i < 4001; ++i) accents += "é";
  std::string kept;
  for (int i = 0; i < 4000; ++i) kept += "é";
  EXPECT_EQ(agents::TruncateTaskText(" " + accents + " "), kept + "\n…[truncated at 4000 runes]");
  EXPECT_EQ(agents::TruncateTaskText(kept), kept);
  const std::map<std::string, std::int64_t> counts = {{"b", 2}, {"a", 2}, {"c", 9}, {"d", 1}, {"e", 1}, {"f", 1}};
  EXPECT_EQ(agents::TaskTypeBreakdown(counts), "9 c, 2 a, 2 b, 1 d, +2 more event types");
  EXPECT_EQ(agents::TaskTypeBreakdown({{"x", 3}}), "3 x");
  // Nine failed calls: eight shown and a count of the rest.
  std::vector<agentcore::Event> page;
  for (int i = 1; i <= 9; ++i) {
    agentcore::Event e = Ev("s", "tool/result",
                            json::Dump({{"callID", "k" + std::to_string(i)}, {"name", "t"}, {"text", "no"}, {"isError", true}}));
    e.Seq = i;
    page.push_back(e);
  }
  const std::string text = agents::RenderTaskWindow(agents::ProjectTaskWindow(page));
  EXPECT_NE(text.find("@8 t() → no\n(+1 more failed calls in this window)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("@9 "), std::string::npos);
}

TEST_P(TaskTools, RequestScopeAddsRootsAndWorkspaces) {
  const struct {
    std::string args, answer;
    bool error;
  } cases[] = {
      {R"({"op":"add_root","path":"  /data/extra "})",
       "Approved: /data/extra is now an explicit root of the project. It is addressable by absolute path on your next "
       "tool call — verify with project_info.",
       false},
      {R"({"op":"add_root","path":"/data/extra"})",
       "/data/extra is already a root of this project — address it directly (verify with project_info).", false},
      {R"({"op":"add_root","path":"/etc/ssh"})", "request_scope: root /etc is outside the allowed filesystem scope",
       true},
      {R"({"op":"add_root","path":" "})", "request_scope: path is required", true},
      {R"({"op":"add_workspace","path":"/data/w"})", "request_scope: add_workspace needs a short name for the rail",
       true},
      {R"({"op":"add_workspace","path":"/data/w","name":" web "})",
       "Approved: workspace \"web\" (/data/w) added to the project. Address it by absolute path on your next tool "
       "call — verify with project_info.",
       false},
      {R"({"op":"drop","path":"/data/w"})", "request_scope: unknown op \"drop\" (use add_root or add_workspace)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Run("request_scope", c.args);
    EXPECT_EQ(r.Text, c.answer);
    EXPECT_EQ(r.IsError, c.error);
  }
  EXPECT_EQ(store_->GetProject(ctx_, 1, project_)->Roots, R"(["/data/extra"])");
  auto ws = store_->ListWorkspaces(ctx_, 1, project_);
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->size(), 3u);
  EXPECT_EQ(Run("request_scope", R"({"op":"add_root","path":"/x"})", "").Text,
            "request_scope: this session has no project to extend");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TaskTools, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
