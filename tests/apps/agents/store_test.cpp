// The agents tools' tables on SQLite and PostgreSQL: the to-do list and its
// change callback, spills kept per session (newest 64), the spill tool's
// pages, and grep handing its long results to the spill store.

#include <gtest/gtest.h>

#include "db/db_fixture.hpp"
#include "driver.hpp"

namespace {

using agentstest::Driver;
using agentstest::Mounted;
using namespace agents::tools;

class AgentStore : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [list, janitor] = New({.db = &h_, .on_todos = [this](const std::string& s) { changed_.push_back(s); }});
    janitor_ = janitor;
    drv_ = std::make_unique<Driver>(list);
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t->Name());
    ASSERT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "todo", "spill"}));
  }
  ToolResult Call(const std::string& tool, const std::string& args, const std::string& session = "s1") {
    auto req = m_.req;
    req.SessionID = session;
    return drv_->Call(tool, args, req);
  }

  std::shared_ptr<Janitor> janitor_;
  std::unique_ptr<Driver> drv_;
  std::vector<std::string> changed_;
  Mounted m_;
};

TEST_P(AgentStore, TodoListAddsUpdatesAndLists) {
  struct Case {
    std::string args, want;
    bool is_error = false;
  };
  const std::vector<Case> cases = {
      {R"({"action":"list"})", "No todos yet."},
      {R"({"action":"add","content":"write tests"})", "added todo 1: write tests [pending]"},
      {R"({"action":"add","content":"  ship  ","status":"done"})", "added todo 2:   ship   [done]"},
      {R"({"action":"update","id":1,"status":"done"})", "updated todo 1"},
      {R"({"action":"update","id":2,"status":"pending","content":"ship it"})", "updated todo 2"},
      {R"({"action":"list"})", "1. [x] write tests\n2. [ ] ship it"},
      {R"({"action":"update","id":9,"status":"done"})", "todo update: no todo 9 in this session", true},
      {R"({"action":"update","id":1})", "todo update: nothing to change — provide content and/or status", true},
      {R"({"action":"add","content":"   "})", "todo add: content is required", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Call("todo", c.args);
    EXPECT_EQ(r.Text, c.want);
    EXPECT_EQ(r.IsError, c.is_error);
  }
  EXPECT_EQ(changed_, (std::vector<std::string>{"s1", "s1", "s1", "s1"})) << "one push per stored change";
  // Checks the schema leaves to the tool itself.
  auto todo = NewTodoTool(h_, nullptr);
  agentcore::ToolRequest req = m_.req;
  req.Args = R"({"action":"add","content":"x","status":"open"})";
  EXPECT_EQ(todo->Execute(context::Background(), req)->Text, "todo: status must be \"pending\" or \"done\"");
  req.Args = R"({"action":"update","id":0,"status":"done"})";
  EXPECT_EQ(todo->Execute(context::Background(), req)->Text, "todo update: id is required");
  req.Args = R"({"action":"LIST"})";
  EXPECT_EQ(todo->Execute(context::Background(), req)->Text, "todo: unknown action \"LIST\" (use add, update or list)");
  req.SessionID = "";
  EXPECT_EQ(todo->Execute(context::Background(), req)->Text, "todo: no session attached to this call");

  // Sessions are separate and numbered from 1 each.
  EXPECT_EQ(Call("todo", R"({"action":"add","content":"other"})", "s2").Text, "added todo 1: other [pending]");
  auto items = SessionTodos(h_, "s1");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Status, "done");

  // Long content is cut to the column, on a character boundary.
  const std::string ascii(2000, 'a');
  EXPECT_EQ(ClampTodoContent(ascii), std::string(1009, 'a') + " …[truncated]");
  EXPECT_EQ(ClampTodoContent(ascii).size(), 1024u);
  const std::string wide = std::string(1008, 'b') + "é" + std::string(100, 'c');  // é spans bytes 1009-1010
  EXPECT_EQ(ClampTodoContent(wide), std::string(1008, 'b') + " …[truncated]");
  EXPECT_EQ(ClampTodoContent(std::string(1024, 'k')), std::string(1024, 'k'));
}

TEST_P(AgentStore, SpillsKeepTheNewest64PerSessionAndPage) {
  auto spill = janitor_->Spill();
  ASSERT_NE(spill, nullptr);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 65; ++i) ids.push_back(spill->Put("s1", "output " + std::to_string(i) + "\n"));
  const std::int64_t other = spill->Put("s2", "theirs\n");
  EXPECT_EQ(spill->Put("s1", ""), 0) << "nothing to store";
  EXPECT_FALSE(spill->Get("s1", ids.front()).second);
  EXPECT_EQ(spill->Get("s1", ids.back()).first, "output 64\n");
  EXPECT_FALSE(spill->Get("s1", other).second) << "another session's spill";
  auto count = h_.Query("SELECT COUNT(*) FROM agent_tool_spills WHERE session_id = ?", {std::string("s1")});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->rows[0][0].Int(), 64);
  if (GetParam() == db::Dialect::kSQLite) {
    const std::string shown = agentstest::Shell("sqlite3 " + agentstest::ShQuote((dir_ / "test.db").string()) +
                                                " \"SELECT COUNT(*) FROM agent_tool_spills WHERE session_id = 's1'\"");
    EXPECT_EQ(shown, "64\n");
  }
  EXPECT_EQ(Call("spill", global::Sprintf(R"({"id":%d})", ids.front())).Text,
            global::Sprintf("spill %d not found or expired", ids.front()));

  // Pages of a 1,000-line spill.
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += "L" + std::to_string(i) + "\n";
  const std::int64_t id = spill->Put("s1", text);
  auto p1 = Call("spill", global::Sprintf(R"({"id":%d})", id));
  EXPECT_TRUE(p1.Text.starts_with("1:L1\n2:L2\n"));
  EXPECT_TRUE(p1.Text.ends_with("400:L400\n\n[lines 1-400 of 1000 — raise offset for the next slice]"));
  auto p3 = Call("spill", global::Sprintf(R"({"id":%d,"offset":801})", id));
  EXPECT_TRUE(p3.Text.starts_with("801:L801\n"));
  EXPECT_TRUE(p3.Text.ends_with("1000:L1000\n\n[lines 801-1000 of 1000 — end of spill]"));
  auto past = Call("spill", global::Sprintf(R"({"id":%d,"offset":1001})", id));
  EXPECT_EQ(past.Text, global::Sprintf("spill %d has 1000 lines — offset 1001 is past the end", id));
  EXPECT_FALSE(past.IsError);
  // Trailing newlines: one is dropped, a second makes an empty last line.
  const std::int64_t two = spill->Put("s1", "a\n\n");
  EXPECT_EQ(Call("spill", global::Sprintf(R"({"id":%d})", two)).Text, "1:a\n2:\n\n[lines 1-2 of 2 — end of spill]");
  // A single line beyond a page is returned whole.
  const std::int64_t wide = spill->Put("s1", std::string(70000, 'w') + "\nnext\n");
  auto w = Call("spill", global::Sprintf(R"({"id":%d})", wide));
  EXPECT_EQ(w.Text, "1:" + std::string(70000, 'w') + "\n\n[lines 1-1 of 2 — raise offset for the next slice]");
  // Binary output comes back byte for byte.
  const std::string bin("\x00\xff\xfe zz\n", 7);
  EXPECT_EQ(spill->Get("s1", spill->Put("s1", bin)).first, bin);

  // Releasing the session deletes its spills and read states.
  janitor_->ReleaseSession("s1");
  EXPECT_FALSE(spill->Get("s1", id).second);
  EXPECT_TRUE(spill->Get("s2", other).second);
}

TEST_P(AgentStore, GrepSpillsItsCompleteResult) {
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "match " + std::to_string(i) + "\n";
  m_.Put("m.txt", lines);
  auto r = Call("grep", R"({"pattern":"^match"})");
  const std::size_t at = r.Text.find("[spilled — 150 matches; read slices with spill {\"id\":");
  ASSERT_NE(at, std::string::npos) << r.Text.substr(r.Text.size() - 200);
  EXPECT_NE(r.Text.find("\n\n[showing first 100 of 150 matches]\n\n[spilled"), std::string::npos);
  const std::int64_t id = std::stoll(r.Text.substr(at + std::string("[spilled — 150 matches; read slices with spill {\"id\":").size()));
  auto page = Call("spill", global::Sprintf(R"({"id":%d,"offset":150})", id));
  EXPECT_EQ(page.Text, "150:m.txt:150:match 150\n\n[lines 150-150 of 150 — end of spill]");
  // Within the cap nothing spills.
  auto small = Call("grep", R"({"pattern":"^match 1[0-9]$"})");
  EXPECT_EQ(small.Text.find("spilled"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, AgentStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
