// The shell tool over a provider that answers what the test says: argument
// checks, the request it hands over, exit codes and output, spilling at
// 16,384 bytes with the head cut at a line, sandbox notes and WithMode.

#include <gtest/gtest.h>

#include "apps/agents/tools/shell.hpp"
#include "db/db_fixture.hpp"
#include "driver.hpp"

namespace {

using agentstest::Mounted;
using namespace agents::tools;
namespace exec = agents::exec;

class FakeProvider final : public exec::Provider {
 public:
  global::Error Available(const context::Context&) override { return {}; }
  std::string Name() const override { return "fake"; }
  global::Error ReleaseSession(const context::Context&, const std::string&) override { return {}; }
  global::Result<exec::Result> Run(const context::Context&, const exec::Request& req, std::string*) override {
    last = req;
    if (fail) return fail;
    return answer;
  }
  exec::Request last;
  exec::Result answer;
  global::Error fail;
};

class ShellToolTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    janitor_ = New({.db = &h_}).second;
    prov_ = std::make_shared<FakeProvider>();
    tool_ = NewShellTool(prov_, [this] { return mode_; }, [this] { return network_; });
    tool_->WithSpill(janitor_->Spill());
  }
  ToolResult Call(const std::string& args, const agentcore::Tool* tool = nullptr) {
    auto req = m_.req;
    req.Args = args;
    auto r = (tool != nullptr ? tool : tool_.get())->Execute(context::Background(), req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }

  std::shared_ptr<Janitor> janitor_;
  std::shared_ptr<FakeProvider> prov_;
  std::shared_ptr<ShellTool> tool_;
  std::string mode_ = exec::kWorkspaceWrite;
  bool network_ = false;
  Mounted m_;
};

TEST_P(ShellToolTest, ChecksArgumentsAndHandsOverTheRequest) {
  EXPECT_EQ(Call(R"({"command":"   "})").Text, "shell: command must not be empty");
  EXPECT_EQ(Call(R"({"command":"ls","timeoutSec":-1})").Text, "shell: timeoutSec must be >= 0");
  EXPECT_EQ(Call("not json").Text.substr(0, 19), "invalid arguments: ");
  auto bare = m_.req;
  bare.WorkspacePath.clear();
  bare.Args = R"({"command":"ls"})";
  EXPECT_EQ(tool_->Execute(context::Background(), bare)->Text, "shell: session has no workspace path bound");

  network_ = true;
  prov_->answer = {.Output = "  hello \n\n", .ExitCode = 0, .Enforcement = "full"};
  auto ok = Call(R"({"command":"  echo hello  ","timeoutSec":7})");
  EXPECT_EQ(ok.Text, "exit=0\nhello");
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(prov_->last.Argv, (std::vector<std::string>{"bash", "-c", "echo hello"}));
  EXPECT_EQ(prov_->last.Cwd, m_.ws_path());
  EXPECT_EQ(prov_->last.Binds, (std::vector<std::string>{m_.ws_path(), m_.root2_path()}));
  EXPECT_EQ(prov_->last.TimeoutSec, 7);
  EXPECT_TRUE(prov_->last.Network);
  EXPECT_EQ(prov_->last.Mode, exec::kWorkspaceWrite);
  EXPECT_EQ(prov_->last.SessionID, "s1");

  prov_->answer = {.Output = "", .ExitCode = 0, .Enforcement = "full"};
  EXPECT_EQ(Call(R"({"command":"true"})").Text, "exit=0\n(no output)");
  prov_->answer = {.Output = "bad\n", .ExitCode = 3, .Enforcement = "full"};
  auto three = Call(R"({"command":"false"})");
  EXPECT_EQ(three.Text, "exit=3\nbad");
  EXPECT_TRUE(three.IsError);
  prov_->answer = {.Output = "x", .ExitCode = 0, .Enforcement = "none"};
  EXPECT_EQ(Call(R"({"command":"x"})").Text, "exit=0\nx\n[sandbox: none — danger-full-access]");
  prov_->answer.Enforcement = "partial";
  EXPECT_EQ(Call(R"({"command":"x"})").Text,
            "exit=0\nx\n[sandbox: partial enforcement — some requested restrictions are unsupported by this kernel]");
  prov_->answer.Enforcement = "";
  EXPECT_EQ(Call(R"({"command":"x"})").Text, "exit=0\nx") << "a container run has no note";
  prov_->fail = global::Errorf("%w: no roots", exec::ErrBackendUnavailable);
  auto failed = Call(R"({"command":"x"})");
  EXPECT_EQ(failed.Text, "shell: exec backend unavailable: no roots");
  EXPECT_TRUE(failed.IsError);
  prov_->fail = {};

  // Without roots the workspace alone is exposed.
  auto lone = m_.req;
  lone.Roots.clear();
  lone.Args = R"({"command":"x"})";
  ASSERT_TRUE(tool_->Execute(context::Background(), lone).ok());
  EXPECT_EQ(prov_->last.Binds, (std::vector<std::string>{m_.ws_path()}));

  // The mode is asked at every call; WithMode gives a copy of its own.
  mode_ = exec::kReadOnly;
  EXPECT_NE(tool_->Description().find("(read-only (no writes persist))"), std::string::npos);
  Call(R"({"command":"x"})");
  EXPECT_EQ(prov_->last.Mode, exec::kReadOnly);
  auto yolo = tool_->WithMode([] { return exec::Mode(exec::kDangerFullAccess); });
  Call(R"({"command":"x"})", yolo.get());
  EXPECT_EQ(prov_->last.Mode, exec::kDangerFullAccess);
  EXPECT_EQ(tool_->Mode(), exec::kReadOnly);
  EXPECT_EQ(agentcore::EffectivePolicy(*tool_, "{}"), "ask");
}

TEST_P(ShellToolTest, LongOutputSpillsWithItsHead) {
  prov_->answer.Enforcement = "full";
  struct Case {
    const char* name;
    std::string output;
    bool spills;
    std::size_t head;  // bytes of the output before the note
  };
  std::string nl_at_9000(20000, 'a');
  nl_at_9000[9000] = '\n';
  std::string nl_at_8000(20000, 'b');
  nl_at_8000[8000] = '\n';
  const std::vector<Case> cases = {
      {"exactly 16,384 bytes", std::string(16384, 'x'), false, 0},
      {"16,385 bytes", std::string(16385, 'y'), true, 16384},
      {"last newline at 9,000", nl_at_9000, true, 9000},
      {"last newline at 8,000", nl_at_8000, true, 16384},
      // "é" at bytes 16,383-16,384 would be split: the head stops before it.
      {"no newline, a character across the cut", std::string(16383, 'c') + "é" + std::string(100, 'c'), true, 16383},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prov_->answer.Output = c.output;
    auto r = Call(R"({"command":"x"})");
    const std::size_t note = r.Text.find("\n[spilled — ");
    if (!c.spills) {
      EXPECT_EQ(note, std::string::npos);
      EXPECT_EQ(r.Text, "exit=0\n" + c.output);
      continue;
    }
    ASSERT_NE(note, std::string::npos);
    EXPECT_EQ(r.Text.substr(0, note), "exit=0\n" + c.output.substr(0, c.head));
    const std::string tail = r.Text.substr(note + 1);
    EXPECT_TRUE(tail.starts_with(global::Sprintf("[spilled — %d bytes of output; read slices with spill {\"id\":",
                                                 c.output.size())))
        << tail;
    const std::int64_t id = std::stoll(tail.substr(tail.find("\"id\":") + 5));
    EXPECT_TRUE(tail.ends_with(global::Sprintf("{\"id\":%d,\"offset\":<line>}]", id)));
    EXPECT_EQ(janitor_->Spill()->Get("s1", id).first, c.output);
  }
  // Without a spill store the whole output stands.
  auto plain = NewShellTool(prov_, nullptr, nullptr);
  prov_->answer.Output = std::string(40000, 'z');
  EXPECT_EQ(Call(R"({"command":"x"})", plain.get()).Text, "exit=0\n" + std::string(40000, 'z'));
  EXPECT_EQ(prov_->last.Mode, exec::kWorkspaceWrite);
  EXPECT_FALSE(prov_->last.Network);
}

INSTANTIATE_TEST_SUITE_P(Engines, ShellToolTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
