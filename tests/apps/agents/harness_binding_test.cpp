// A task's binding to an outside agent's session on SQLite and PostgreSQL
// (the bare column write, the resume rule) and the recap of its history:
// lines, clipping on character boundaries and the byte budget.

#include <gtest/gtest.h>

#include "apps/agents/harness_binding.hpp"
#include "event_store_fixture.hpp"

namespace {

using agentcore::Message;

class HarnessBindings : public agentstest::EventStore {};

TEST_P(HarnessBindings, WrittenInPlaceAndUsedOnlyWhenItFits) {
  agents::Session s{.UserID = 1, .Title = "t", .ConnectionID = 5};
  ASSERT_FALSE(store_->CreateSession(ctx_, s));
  const std::int64_t updated = store_->GetSession(ctx_, 1, s.ID)->UpdatedAt;
  EXPECT_EQ(agents::ReadHarnessBinding(ctx_, *store_, s.ID).ID, "") << "none yet";
  ASSERT_FALSE(agents::WriteHarnessBinding(ctx_, *store_, s.ID, {.Conn = 5, .ID = "agent-\"7\"", .Seq = 40}));
  auto raw = h_.Query("SELECT harness_binding, updated_at FROM agent_sessions WHERE id = ?", {s.ID});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->rows[0][0].Text(), R"({"conn":5,"id":"agent-\"7\"","seq":40})");
  EXPECT_EQ(raw->rows[0][1].Int(), updated) << "a bare column write";
  const agents::HarnessBinding b = agents::ReadHarnessBinding(ctx_, *store_, s.ID);
  EXPECT_EQ(b.Conn, 5u);
  EXPECT_EQ(b.ID, "agent-\"7\"");
  EXPECT_EQ(b.Seq, 40);
  const struct {
    std::uint64_t conn;
    std::int64_t seq;
    bool used;
  } turns[] = {{5, 41, true}, {5, 40, false}, {5, 39, false}, {6, 41, false}};
  for (const auto& t : turns) EXPECT_EQ(agents::BindingUsable(b, t.conn, t.seq), t.used) << t.conn << "/" << t.seq;

  for (const char* stored : {"{}", "not json", "[1]", R"({"conn":"x","id":"a","seq":1})"}) {
    ASSERT_TRUE(h_.Exec("UPDATE agent_sessions SET harness_binding = ? WHERE id = ?", {std::string(stored), s.ID}).ok());
    const auto got = agents::ReadHarnessBinding(ctx_, *store_, s.ID);
    EXPECT_FALSE(agents::BindingUsable(got, got.Conn, 1000)) << stored;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, HarnessBindings, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

Message User(std::string text, int images = 0) {
  return {.Role = "user", .Text = std::move(text), .Images = std::vector<std::string>(images, "data:image/png;base64,AA==")};
}
Message Assistant(std::string text, std::vector<std::string> tools = {}) {
  Message m{.Role = "assistant", .Text = std::move(text)};
  for (auto& t : tools) m.ToolCalls.push_back({.CallID = "c", .Name = t});
  return m;
}

TEST(HarnessRecap, LinesOfEachMessage) {
  std::string long_ascii(3073, 'a');
  // The 3,073rd byte continues "é": the cut moves back before it.
  std::string split = std::string(3071, 'b') + "é" + "tail";
  const struct {
    std::string name;
    Message m;
    std::string line;
  } cases[] = {
      {"tools only", Assistant("", {"read", "shell", "read"}), "assistant:  [tools used: read ×2, shell]"},
      {"images", User("look", 2), "user: look [+2 image attachment(s)]"},
      {"long text", User(long_ascii), "user: " + std::string(3072, 'a') + "…"},
      {"split character", User(split), "user: " + std::string(3071, 'b') + "…"},
      {"trimmed", Assistant("  done  "), "assistant: done"},
      {"blank assistant", Assistant("   "), ""},
      {"tool result", {.Role = "tool", .Text = "output"}, ""},
      {"system", {.Role = "system", .Text = "rules"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::RecapLine(c.m), c.line) << c.name;
}

TEST(HarnessRecap, TheBudgetDropsTheOldestLines) {
  // Three lines of 10,000 bytes: the newest two fit (20,004), the third not.
  const std::vector<std::string> lines = {std::string(10000, 'x'), std::string(10000, 'y'), std::string(10000, 'z')};
  EXPECT_EQ(agents::FitRecap(lines, agents::kRecapBytes),
            "[1 earlier message(s) omitted]\n\n" + lines[1] + "\n\n" + lines[2]);
  EXPECT_EQ(agents::FitRecap({"a", "b"}, agents::kRecapBytes), "a\n\nb");
  EXPECT_EQ(agents::FitRecap({"a", std::string(30000, 'q')}, agents::kRecapBytes),
            "[2 earlier message(s) omitted]\n\n");
  // Exactly at the budget stays.
  EXPECT_EQ(agents::FitRecap({std::string(8, 'k')}, 10), std::string(8, 'k'));
  EXPECT_EQ(agents::FitRecap({std::string(9, 'k')}, 10), "[1 earlier message(s) omitted]\n\n");

  const std::vector<Message> history = {User("first"), {.Role = "tool", .Text = "x"}, Assistant("", {"ls"}),
                                        User("", 1)};
  EXPECT_EQ(agents::HarnessRecap(history),
            "user: first\n\nassistant:  [tools used: ls]\n\nuser:  [+1 image attachment(s)]");
}

TEST(HarnessRecap, TheStartingUserMessage) {
  EXPECT_EQ(agents::LastUserMessage({User("a"), Assistant("b"), User("  "), Assistant("c")}), 0);
  EXPECT_EQ(agents::LastUserMessage({User("a"), User("", 1), Assistant("c")}), 1);
  EXPECT_EQ(agents::LastUserMessage({Assistant("c"), {.Role = "tool", .Text = "t"}}), -1);
  EXPECT_EQ(agents::LastUserMessage({}), -1);
}

}  // namespace
