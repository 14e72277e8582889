// An outside agent's callbacks during a delegated turn, on SQLite and
// PostgreSQL: permission requests denied by policy, approved without
// asking or asked through the gate (answered, timed out, interrupted), and
// reads and writes in the task's scope with the read cap.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "apps/agents/harness_host.hpp"
#include "delegation_fixture.hpp"
#include "files/confined.hpp"

namespace {

namespace fs = std::filesystem;
using agentcore::PermissionRequest;

class HarnessHostTest : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "harness-host-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "ws");
    runner_->OpenScope = [this](const context::Context&, const agents::Session&) -> global::Result<agents::ScopeList> {
      auto fd = files::OpenDirectory((root_ / "ws").string());
      if (!fd.ok()) return fd.error();
      return agents::ScopeList{{.Path = (root_ / "ws").string(),
                                .Root = std::make_shared<const files::UniqueFd>(std::move(fd).value())}};
    };
    task_ = Task({}, "harness");
    handle_ = std::make_shared<agents::RunHandle>();
    handle_->userID = 1;
    host_.emplace(*runner_, *store_->GetSession(ctx_, 1, task_), handle_);
  }
  void TearDown() override {
    host_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    DelegationRunner::TearDown();
  }
  std::vector<std::string> Events() {
    auto log = store_->ReadBySession(ctx_, task_, 0, 0);
    std::vector<std::string> out;
    for (const auto& e : log.ok() ? *log : std::vector<agentcore::Event>{}) {
      json::Value d = *json::Parse(e.Data);
      out.push_back(e.Type + (d.contains("decision") ? ":" + d["decision"].get<std::string>() : ""));
    }
    return out;
  }
  std::string ConfirmID() {
    std::string id;
    testsupport::WaitUntil([&] {
      for (const auto& p : Pushes())
        if (p.event == "agents-confirm-requested") id = p.data.value("confirmID", std::string());
      return !id.empty();
    });
    return id;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / "ws" / rel).parent_path());
    std::ofstream(root_ / "ws" / rel, std::ios::binary) << content;
  }

  fs::path root_;
  std::string task_;
  agents::RunHandlePtr handle_;
  std::optional<agents::HarnessHost> host_;
};

const std::vector<agentcore::PermissionOption> kAllFour = {
    {"a1", "Allow", "allow_once"}, {"aa", "Always", "allow_always"}, {"r1", "Reject", "reject_once"},
    {"ra", "Never", "reject_always"}};

TEST_P(HarnessHostTest, PolicyAndAutoApproval) {
  const struct {
    std::string name, kind;
    std::map<std::string, agentcore::PolicyMode> policies;
    bool auto_approve;
    std::vector<agentcore::PermissionOption> options;
    std::string option;  // "" for cancelled
    std::vector<std::string> events;
  } cases[] = {
      {"shell denied", "execute", {{"shell", "deny"}}, false, kAllFour, "r1", {}},
      {"shell denied, no reject offered", "execute", {{"shell", "deny"}}, false, {{"a1", "Allow", "allow_once"}}, "", {}},
      {"only reject always", "search", {{"glob", "deny"}}, true, {{"ra", "Never", "reject_always"}}, "ra", {}},
      {"deny before auto", "edit", {{"write", "deny"}}, true, kAllFour, "r1", {}},
      {"unknown kind, auto", "think", {{"shell", "deny"}}, true, kAllFour, "a1", {"approval/auto"}},
      {"auto, allow always only", "read", {}, true, {{"aa", "Always", "allow_always"}}, "aa", {"approval/auto"}},
      {"auto, no allow offered", "fetch", {{"http_fetch", "ask"}}, true, {{"r1", "Reject", "reject_once"}}, "",
       {"approval/auto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h_.Exec("DELETE FROM agent_session_events WHERE session_id = ?", {task_}).ok());
    handle_->policies = c.policies;
    handle_->autoApprove = c.auto_approve;
    auto d = host_->RequestPermission(ctx_, {.SessionID = task_, .ToolCallID = "t", .Name = "Bash", .Kind = c.kind,
                                             .Options = c.options});
    EXPECT_EQ(d.OptionID, c.option);
    EXPECT_EQ(d.Cancelled, c.option.empty());
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_P(HarnessHostTest, AskingWaitsInTheGate) {
  const PermissionRequest req{.SessionID = task_, .ToolCallID = "t", .Name = "Bash", .Title = " ls -la ",
                              .Kind = "execute", .RawInput = R"({"command":"ls -la"})", .Options = kAllFour};
  struct Case {
    std::string name;
    std::function<void(const std::string& confirm)> answer;
    std::string option;
    std::string decision;
  };
  auto cancel = std::make_shared<context::CancelFn>();
  const std::vector<Case> cases = {
      {"allowed", [this](const std::string& id) { EXPECT_TRUE(runner_->Gate().Resolve(id, 1, "allowedOnce")); },
       "a1", "allowedOnce"},
      {"rejected", [this](const std::string& id) { EXPECT_TRUE(runner_->Gate().Resolve(id, 1, "rejected")); },
       "r1", "rejected"},
      {"an hour without answer",
       [this](const std::string&) { clock_.Advance(std::chrono::hours(1)); }, "r1", "rejected"},
      {"interrupted", [cancel](const std::string&) { (*cancel)(); }, "", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      pushes_.clear();
    }
    ASSERT_TRUE(h_.Exec("DELETE FROM agent_session_events WHERE session_id = ?", {task_}).ok());
    auto [run_ctx, cancel_fn] = context::WithCancel(context::Background());
    *cancel = cancel_fn;
    auto asked = std::async(std::launch::async, [&, run_ctx] { return host_->RequestPermission(run_ctx, req); });
    const std::string id = ConfirmID();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(store_->SessionByAnyID(ctx_, task_)->Status, "needs-answer");
    EXPECT_FALSE(runner_->Gate().Resolve(id, 2, "allowedOnce")) << "only the run's user answers";
    c.answer(id);
    auto d = asked.get();
    EXPECT_EQ(d.OptionID, c.option);
    EXPECT_EQ(d.Cancelled, c.option.empty());
    EXPECT_EQ(store_->SessionByAnyID(ctx_, task_)->Status, "running");
    EXPECT_EQ(Events(), (std::vector<std::string>{"approval/asked", "approval/decided:" + c.decision}));
  }
  auto log = store_->ReadBySession(ctx_, task_, 0, 0);
  ASSERT_TRUE(log.ok() && !log->empty());
  json::Value asked = *json::Parse(log->front().Data);
  EXPECT_EQ(json::Dump(asked["fields"]),
            R"([{"code":false,"label":"Tool","value":"Bash"},{"code":false,"label":"Action","value":"ls -la"},)"
            R"({"code":true,"label":"Input","value":"{\"command\":\"ls -la\"}"}])");
  EXPECT_EQ(asked["harness"], true);
}

TEST(HarnessPermissionFields, TitleLikeTheNameShowsOnlyTheTool) {
  auto f = agents::PermissionFields({.Name = "Read", .Title = "Read"});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Label, "Tool");
  f = agents::PermissionFields({.Name = "Read", .Title = "Read", .RawInput = "{}"});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].Label, "Input");
  EXPECT_TRUE(f[1].Code);
}

TEST(HarnessWindow, LinesOfAFile) {
  const std::string five = "l1\nl2\nl3\nl4\nl5";
  const struct {
    std::int64_t line, limit;
    std::string want;
  } cases[] = {{0, 0, five}, {1, 0, five}, {3, 2, "l3\nl4"}, {10, 0, ""}, {5, 9, "l5"}, {0, 2, "l1\nl2"},
               {6, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(agents::WindowLines(five, c.line, c.limit), c.want) << c.line << "/" << c.limit;
  EXPECT_EQ(agents::WindowLines("a\nb\n", 2, 0), "b\n") << "the piece after the last line break is empty";
}

TEST_P(HarnessHostTest, ReadsAndWritesStayInTheScope) {
  Write("five.txt", "l1\nl2\nl3\nl4\nl5");
  Write("cap.bin", std::string(agents::kHarnessReadCap, 'c'));
  Write("over.bin", std::string(agents::kHarnessReadCap + 1, 'o'));
  fs::create_directories(root_ / "ws" / "sub");
  fs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside" / "secret.txt") << "no";
  fs::create_symlink(root_ / "outside", root_ / "ws" / "link");

  EXPECT_EQ(*host_->ReadFile(ctx_, "five.txt", 0, 0), "l1\nl2\nl3\nl4\nl5");
  EXPECT_EQ(*host_->ReadFile(ctx_, (root_ / "ws" / "five.txt").string(), 3, 2), "l3\nl4");
  EXPECT_EQ(*host_->ReadFile(ctx_, "five.txt", 10, 0), "");
  auto cap = host_->ReadFile(ctx_, "cap.bin", 0, 0);
  ASSERT_TRUE(cap.ok()) << cap.error().Text();
  EXPECT_EQ(cap->size(), static_cast<std::size_t>(agents::kHarnessReadCap));
  auto over = host_->ReadFile(ctx_, "over.bin", 0, 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "read over.bin: the file is 8388609 bytes, over the 8388608 byte limit for harness file reads — inspect it "
            "in pieces with the shell instead");
  auto dir = host_->ReadFile(ctx_, "sub", 0, 0);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read sub: not a regular file");
  for (const std::string bad : {std::string("link/secret.txt"), std::string("../outside/secret.txt"),
                                (root_ / "outside" / "secret.txt").string()}) {
    EXPECT_FALSE(host_->ReadFile(ctx_, bad, 0, 0).ok()) << bad;
    EXPECT_TRUE(host_->WriteFile(ctx_, bad, "x")) << bad;
  }
  std::ifstream kept(root_ / "outside" / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "no") << "nothing written outside";

  ASSERT_FALSE(host_->WriteFile(ctx_, "a/b/new.txt", "fresh"));
  std::ifstream made(root_ / "ws" / "a" / "b" / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "fresh");
  EXPECT_EQ(fs::status(root_ / "ws" / "a" / "b" / "new.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_FALSE(host_->WriteFile(ctx_, "five.txt", "short"));
  EXPECT_EQ(*host_->ReadFile(ctx_, "five.txt", 0, 0), "short") << "truncated, not appended";
  auto to_dir = host_->WriteFile(ctx_, "sub", "x");
  ASSERT_TRUE(to_dir);
  EXPECT_EQ(to_dir.Text(), "write sub: not a regular file");
  EXPECT_TRUE(Events().empty()) << "file access writes nothing to the log";
}

INSTANTIATE_TEST_SUITE_P(Dialects, HarnessHostTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
