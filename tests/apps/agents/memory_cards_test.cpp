// Memory cards in tool results: the facts a call gives (files written new
// or over an existing one, edits, imports, commands), the card text put in
// front of the result, and whole scripted runs on both databases where the
// cards reach the log, the pushes and the model, or stay away (no facts,
// the user's choice, a failing engine).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "agentcore/memory/memory.hpp"
#include "apps/agents/runner.hpp"
#include "delegation_fixture.hpp"
#include "files/confined.hpp"

namespace {

namespace fs = std::filesystem;
using agentcore::memory::CardPayload;

TEST(MemoryFacts, EachToolNamesWhatItDid) {
  struct Case {
    std::string name, tool, args;
    bool existed;
    // Empty lists everywhere: no facts at all.
    std::vector<std::string> created, edited, imports, commands;
  };
  const std::vector<Case> cases = {
      {"a new file", "write", R"({"path":"src/a.ts","content":"import x from 'lodash';\nimport {y} from \"./y\";"})",
       false, {"src/a.ts"}, {}, {"lodash", "./y"}, {}},
      {"over an existing file", "write", R"({"path":"src/a.ts","content":"plain"})", true, {}, {"src/a.ts"}, {}, {}},
      {"an edit, its own text then each edit's", "edit",
       R"({"path":"b.ts","new":"import 'os'","edits":[{"new":"import sys from \"sys\""},{"old":"q"},7]})", false, {},
       {"b.ts"}, {"os", "sys"}, {}},
      {"a command", "shell", R"({"command":"ctest -R db"})", true, {}, {}, {}, {"ctest -R db"}},
      {"an empty command", "shell", R"({"command":""})", true, {}, {}, {}, {}},
      {"a write without a path or imports", "write", R"({"content":"text"})", false, {}, {}, {}, {}},
      {"arguments that do not decode", "write", R"({"path":)", false, {}, {}, {}, {}},
      {"arguments that are no object", "edit", R"(["b.py"])", true, {}, {}, {}, {}},
      {"another tool", "read", R"({"path":"src/a.ts"})", true, {}, {}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = agents::MemoryFactsOf(tc.tool, tc.args, tc.existed);
    const bool none = tc.created.empty() && tc.edited.empty() && tc.imports.empty() && tc.commands.empty();
    ASSERT_EQ(f.has_value(), !none);
    if (none) continue;
    EXPECT_EQ(f->NewFiles, tc.created);
    EXPECT_EQ(f->EditedPaths, tc.edited);
    EXPECT_EQ(f->Imports, tc.imports);
    EXPECT_EQ(f->Commands, tc.commands);
    EXPECT_TRUE(f->Evict.empty());
    EXPECT_EQ(f->Limit, 0);
  }
}

TEST(MemoryFacts, CardsComeBeforeTheResultInTheirOrder) {
  EXPECT_EQ(agents::PrependCards("ok", {}), "ok");
  EXPECT_EQ(agents::PrependCards("ok", {{.Slug = "a-b", .Title = "T", .Card = "Use X.", .FetchHint = "h"}}),
            "<context-card slug=\"a-b\">\nUse X.\n</context-card>\nok");
  EXPECT_EQ(agents::PrependCards("", {{.Slug = "one", .Card = "1"}, {.Slug = "two", .Card = "2"}}),
            "<context-card slug=\"one\">\n1\n</context-card>\n<context-card slug=\"two\">\n2\n</context-card>\n");
}

// A tool that answers with a fixed text and touches nothing.
class QuietTool : public agentcore::Tool {
 public:
  explicit QuietTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "quiet " + name_; }
  std::string InputSchema() const override { return R"({"type":"object"})"; }
  bool IsConcurrencySafe() const override { return true; }
  // "fail" in the arguments: the tool answers with an error result;
  // "broken": it cannot run at all.
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest& r) const override {
    if (r.Args.find("\"broken\"") != std::string::npos) return global::Error::New("tool broken");
    if (r.Args.find("\"fail\"") != std::string::npos) return agentcore::ToolResult{.Text = "refused", .IsError = true};
    return agentcore::ToolResult{.Text = "done"};
  }

 private:
  std::string name_;
};

// Deliveries kept in memory, as the memory store's ledger keeps them.
class MemLedger : public agentcore::memory::Ledger {
 public:
  global::Result<std::vector<agentcore::memory::Delivery>> Deliveries(const context::Context&, std::uint64_t user,
                                                                     const std::string& scope) override {
    std::lock_guard lock(mu_);
    return rows_[{user, scope}];
  }
  global::Error RecordAll(const context::Context&, std::uint64_t user, const std::string& scope,
                          const std::vector<std::string>& slugs, clk::TimePoint at) override {
    std::lock_guard lock(mu_);
    for (const auto& s : slugs) rows_[{user, scope}].push_back({.Slug = s, .DeliveredAt = at, .Live = true});
    return {};
  }
  global::Error Tombstone(const context::Context&, std::uint64_t user, const std::string& scope,
                          const std::string& slug, clk::TimePoint) override {
    std::lock_guard lock(mu_);
    for (auto& d : rows_[{user, scope}])
      if (d.Slug == slug) d.Live = false;
    return {};
  }
  std::vector<std::string> Scopes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : rows_)
      if (!v.empty()) out.push_back(k.second);
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::string>, std::vector<agentcore::memory::Delivery>> rows_;
};

class MemoryCardsRun : public agentstest::DelegationRunner {
 protected:
  void SetUp() override {
    DelegationRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (fs::temp_directory_path() / "memory-cards-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "src");
    std::ofstream(root_ / "src" / "old.cpp") << "int x;\n";
    for (const char* n : {"write", "edit", "shell", "read"}) registry_.Register(std::make_shared<QuietTool>(n));
    runner_->OpenScope = [this](const context::Context&, const agents::Session&) -> global::Result<agents::ScopeList> {
      auto fd = files::OpenDirectory(root_.string());
      if (!fd.ok()) return fd.error();
      return agents::ScopeList{
          {.Path = root_.string(), .Root = std::make_shared<const files::UniqueFd>(std::move(fd).value())}};
    };
    runner_->Memory = std::make_shared<const agentcore::memory::Engine>(agentcore::memory::Engine{
        .Corpus = [this](const context::Context&)
            -> global::Result<std::shared_ptr<const agentcore::memory::CompiledCorpus>> {
          if (corpus_fails_) return global::Error::New("corpus unreadable");
          return agentcore::memory::CompileCorpus(std::vector<agentcore::memory::Article>{
              {.Slug = "fresh-src", .Title = "New sources", .Card = "Add new sources to CMake.",
               .Signals = {"create:src/**"}},
              {.Slug = "edited-src", .Title = "Edited sources", .Card = "Keep the style.", .Signals = {"edit:src/**"}},
              {.Slug = "json", .Title = "JSON", .Card = "Use global/json.hpp.", .Signals = {"import:^nlohmann"}},
              {.Slug = "ctest", .Title = "Tests", .Card = "Run ctest -R.", .Signals = {"command:\\bctest\\b"}},
          });
        },
        .Ledger = ledger_,
        .Now = &clock_,
        .FetchHint = "agentmem_get"});
    runner_->MemOptIn = [this](std::uint64_t user) {
      EXPECT_EQ(user, 1u) << "asked for the task's owner";
      return !cards_off_;
    };
  }
  void TearDown() override {
    DelegationRunner::TearDown();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path root_;
  std::shared_ptr<MemLedger> ledger_ = std::make_shared<MemLedger>();
  std::atomic<bool> corpus_fails_{false};
  std::atomic<bool> cards_off_{false};
};

TEST_P(MemoryCardsRun, ToolResultsCarryTheCardsOfWhatTheCallDid) {
  struct Case {
    std::string name, tool, args;
    std::vector<std::string> slugs;  // expected cards, in order
    bool cards_off = false;
    bool corpus_fails = false;
    std::string result = "done";  // the tool's own answer
  };
  const std::vector<Case> cases = {
      {"a new file with an import", "write",
       R"({"path":"src/new.cpp","content":"#include <x>\nimport nlohmann from 'nlohmann/json';"})",
       {"fresh-src", "json"}},
      {"over an existing file", "write", R"({"path":"src/old.cpp","content":"int y;"})", {"edited-src"}},
      {"an edit", "edit", R"({"path":"src/old.cpp","old":"x","new":"y"})", {"edited-src"}},
      {"a command", "shell", R"({"command":"cd build && ctest -R db"})", {"ctest"}},
      {"a tool without facts", "read", R"({"path":"src/old.cpp"})", {}},
      {"a user who turned cards off", "write", R"({"path":"src/other.cpp","content":"x"})", {}, true},
      {"an engine that fails", "write", R"({"path":"src/third.cpp","content":"x"})", {}, false, true},
      // A failed edit or write changed nothing; a failed command still ran.
      {"an edit that failed", "edit", R"({"path":"src/old.cpp","old":"x","new":"y","fail":1})", {}, false, false,
       "refused"},
      {"a write that failed", "write", R"({"path":"src/fourth.cpp","content":"x","fail":1})", {}, false, false,
       "refused"},
      {"a write that could not run", "write", R"({"path":"src/fifth.cpp","content":"x","broken":1})", {}, false,
       false, "error: tool broken"},
      {"a command that failed", "shell", R"({"command":"ctest -R x","fail":1})", {"ctest"}, false, false, "refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    corpus_fails_ = tc.corpus_fails;
    cards_off_ = tc.cards_off;
    const std::string task =
        Task({{.calls = {{.id = "c1", .name = tc.tool, .arguments = tc.args}}}, {.chunks = {"fine"}}}, "cards");
    ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, task, "go", {}).second);
    ASSERT_TRUE(Ended(task));

    auto log = store_->ReadBySession(ctx_, task, 0, 0);
    ASSERT_TRUE(log.ok());
    json::Value result;
    for (const auto& e : *log)
      if (e.Type == "tool/result") result = *json::Parse(e.Data);
    ASSERT_TRUE(result.is_object());
    const std::string text = result["text"].get<std::string>();
    EXPECT_EQ(result["isError"].get<bool>(), tc.result != "done");
    if (tc.slugs.empty()) {
      EXPECT_TRUE(result["cards"].is_null()) << json::Dump(result);
      EXPECT_EQ(text, tc.result);
    } else {
      ASSERT_TRUE(result["cards"].is_array()) << json::Dump(result);
      std::vector<std::string> got;
      std::vector<CardPayload> cards;
      for (const auto& k : result["cards"]) {
        got.push_back(k["slug"].get<std::string>());
        EXPECT_EQ(k["fetchHint"], "agentmem_get");
        EXPECT_FALSE(k["title"].get<std::string>().empty());
        cards.push_back({.Slug = k["slug"], .Title = k["title"], .Card = k["card"], .FetchHint = k["fetchHint"]});
      }
      EXPECT_EQ(got, tc.slugs);
      EXPECT_EQ(text, agents::PrependCards(tc.result, cards));
    }
    // The browsers see the same text and cards; the model reads that text.
    json::Value done;
    for (const auto& p : Pushes())
      if (p.event == "agents-tool-event" && p.data["sessionID"] == task && p.data["state"] != "running") done = p.data;
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done["state"], tc.result == "done" ? "done" : "error");
    EXPECT_EQ(done["output"], text);
    EXPECT_EQ(done.contains("cards"), !tc.slugs.empty());
    if (!tc.slugs.empty()) EXPECT_EQ(done["cards"], result["cards"]);
    auto reqs = agents::scripted::Requests(script_of_[task]);
    ASSERT_EQ(reqs.size(), 2u);
    bool seen = false;
    for (const auto& m : reqs[1].messages)
      for (const auto& part : m.parts)
        if (part.kind == llm::Part::Kind::kToolResult) seen = seen || part.result.output == text;
    EXPECT_TRUE(seen) << "the model reads the result with its cards";
  }
  // Deliveries are kept per task and epoch (no compaction yet: 0).
  for (const auto& scope : ledger_->Scopes()) EXPECT_EQ(scope.substr(scope.size() - 2), "#0") << scope;
}

TEST_P(MemoryCardsRun, ACardIsShownOnceInATask) {
  const std::string args = R"({"command":"ctest"})";
  const std::string task = Task({{.calls = {{.id = "c1", .name = "shell", .arguments = args}}},
                                 {.calls = {{.id = "c2", .name = "shell", .arguments = args}}},
                                 {.chunks = {"fine"}}});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, task, "go", {}).second);
  ASSERT_TRUE(Ended(task));
  const std::vector<std::string> want = {"result:<context-card slug=\"ctest\">\nRun ctest -R.\n</context-card>\ndone",
                                         "result:done", "answer:fine", "end:completed"};
  std::vector<std::string> log;
  for (auto& line : Log(task))
    if (line != "answer:") log.push_back(std::move(line));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()), want);
}

// A failed edit does not take the task's one delivery of a card: the
// next edit of the same file gets it.
TEST_P(MemoryCardsRun, AFailedEditLeavesTheCardForTheNextOne) {
  const std::string task =
      Task({{.calls = {{.id = "c1", .name = "edit", .arguments = R"({"path":"src/old.cpp","new":"y","fail":1})"}}},
            {.calls = {{.id = "c2", .name = "edit", .arguments = R"({"path":"src/old.cpp","new":"y"})"}}},
            {.chunks = {"fine"}}});
  ASSERT_FALSE(runner_->SendMessageWithOptions(ctx_, 1, task, "go", {}).second);
  ASSERT_TRUE(Ended(task));
  const std::vector<std::string> want = {"result:!refused",
                                         "result:<context-card slug=\"edited-src\">\nKeep the style.\n</context-card>\ndone",
                                         "answer:fine", "end:completed"};
  std::vector<std::string> log;
  for (auto& line : Log(task))
    if (line != "answer:") log.push_back(std::move(line));
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()), want);
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryCardsRun, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
