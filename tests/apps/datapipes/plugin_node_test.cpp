// The plugin node in a running pipe, on a scripted plugin: how each answer
// goes out (object members by port, other values on the first output, a
// failure with its log line), the command it sends, the call's deadline
// joined with the run, the instance closed when the run ends, and a load
// that failed being tried again.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/nodes/plugin.hpp"
#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/pipe_fixture.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes;
using pipetest::C;
using pipetest::N;
namespace plog = datapipes::logging;
using pluginmgr::instance::CallOutcome;

constexpr std::uint64_t kInstance = 4;

// A plugin that answers from a script; "block" waits for the call's end.
class ScriptedPlugin final : public pluginmgr::instance::PluginCaller {
 public:
  explicit ScriptedPlugin(std::vector<CallOutcome> script) : script_(script.begin(), script.end()) {}
  CallOutcome Call(std::string_view name, std::string_view input) override {
    return CallWithContext(context::Background(), name, input);
  }
  CallOutcome CallWithContext(const context::Context& c, std::string_view name, std::string_view input) override {
    CallOutcome out;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::string(name) + " " + std::string(input));
      had_deadline_ = c.Deadline().has_value();
      if (!script_.empty()) {
        out = script_.front();
        script_.pop_front();
      }
    }
    if (out.output == "block") {
      c.Wait(std::chrono::seconds(20));
      std::lock_guard lk(mu_);
      ended_by_ = c.Err() ? c.Err().Text() : "nothing";
      return CallOutcome{.error = c.Err()};
    }
    return out;
  }
  void Close(const context::Context&) override {
    std::unique_lock lk(mu_);
    ++closing_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_close_; });
    ++closed_;
  }
  // Closes wait until Release.
  void HoldCloses() {
    std::lock_guard lk(mu_);
    hold_close_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_close_ = false;
    cv_.notify_all();
  }
  int Closing() const {
    std::lock_guard lk(mu_);
    return closing_;
  }
  bool FunctionExists(std::string_view) override { return true; }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool HadDeadline() const {
    std::lock_guard lk(mu_);
    return had_deadline_;
  }
  std::string EndedBy() const {
    std::lock_guard lk(mu_);
    return ended_by_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_close_ = false;
  int closing_ = 0;
  std::deque<CallOutcome> script_;
  std::vector<std::string> calls_;
  int closed_ = 0;
  bool had_deadline_ = false;
  std::string ended_by_;
};

CallOutcome Answer(std::string json) { return CallOutcome{.output = std::move(json)}; }

class PluginNode : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshLogs();
    pipetest::RegisterSource(cat_);
    pipetest::RegisterRecorder(cat_, sink_);
    EnsureNodesRegistered(cat_);
    pluginaccess::SetPluginInstanceGetter([this](const context::Context&, const std::string& id)
                                              -> global::Result<pluginaccess::Instance> {
      std::lock_guard lk(mu_);
      asked_.push_back(id);
      if (missing_ > 0) {
        --missing_;
        return global::Error::New("plugin not installed");
      }
      return pluginaccess::Instance(plugin_);
    });
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    logs_.Reset();
    logs_db_.Close();
  }
  // An empty instance log in a database of its own.
  void FreshLogs() {
    logs_.Reset();
    logs_db_.Close();
    logs_ = plog::InstallState();
    const std::string file = "logs" + std::to_string(++log_files_) + ".db";
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (std::filesystem::path(dir_.Path()) / file).string()});
    ASSERT_TRUE(h.ok());
    logs_db_ = *h;
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
  }
  // in → n (pluginNode) on "input" and "second"; n's `outputs` → out.
  void Start(const std::vector<std::string>& outputs, json::Value config = nullptr) {
    if (config.is_null()) config = json::Value{{"pluginId", "pipenode"}, {"values", {{"length", 14}}}};
    types::PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::vector<types::PBNode>{N("in", "src"), N("n", "pluginNode", config), N("out", "rec")};
    std::vector<types::PBConnection> conns{C("in", "out", "n", "input"), C("in", "two", "n", "second")};
    for (const auto& o : outputs) conns.push_back(C("n", o, "out", o));
    bp.Connections = conns;
    auto r = PipeRunner::New(kInstance, bp, RunnerEnv{cat_, timers_, nullptr, 1},
                             WithOnError([this](std::uint64_t, const std::string& node, const global::Error& err) {
                               std::lock_guard lk(mu_);
                               errors_.push_back(node + ": " + err.Text());
                             }));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    runner_ = *r;
    ASSERT_FALSE(runner_->Run());
  }
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& call : sink_->Calls()) out.push_back(call.firing + " " + call.inputs.at(call.firing).String());
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  std::vector<std::string> LogLines() {
    plog::Store().Close();
    auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(kInstance, 1, 50);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (auto it = page->Logs.rbegin(); it != page->Logs.rend(); ++it) out.push_back(it->Message);
    return out;
  }

  testsupport::TempDir dir_;
  global::Installed<pluginaccess::Access> access_ = pluginaccess::InstallAccess();
  concurrency::Executor timers_;
  nodereg::Catalogue cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  std::shared_ptr<ScriptedPlugin> plugin_;
  int missing_ = 0;
  int log_files_ = 0;
  std::vector<std::string> asked_;
  db::DB logs_db_;
  global::Installed<plog::State> logs_;
  std::shared_ptr<PipeRunner> runner_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(PluginNode, TheAnswerGoesOutByPortOrAsAFailure) {
  struct Case {
    const char* name;
    CallOutcome outcome;
    std::vector<std::string> outputs;
    std::vector<std::string> seen;     // what "out" received, in order
    std::vector<std::string> logs;     // the instance's log lines
    std::string error;                 // what the executer was told
  };
  const std::vector<Case> cases = {
      {"object members by port", Answer(R"({"result":true,"data":{"value":42,"debug":"x"}})"), {"value", "error"},
       {"value 42"}, {}, ""},
      {"a bare value on the first output", Answer(R"({"result":true,"data":3.5})"), {"value", "error"}, {"value 3.5"},
       {}, ""},
      {"null data emits nothing", Answer(R"({"result":true,"data":null})"), {"value", "error"}, {}, {}, ""},
      {"a failure without text", Answer(R"({"result":false})"), {"value", "error"},
       {"error Plugin process failed", "error plugin process failed: Plugin process failed"},
       {"Plugin error: Plugin process failed"}, "n: plugin process failed: Plugin process failed"},
      {"a failure with text", Answer(R"({"result":false,"error":"bad length"})"), {"error"},
       {"error bad length", "error plugin process failed: bad length"}, {"Plugin error: bad length"},
       "n: plugin process failed: bad length"},
      {"exit code 1", CallOutcome{.exit_code = 1}, {"value", "error"},
       {"error Plugin returned exit code 1", "error plugin returned exit code 1"}, {"Plugin returned exit code 1"},
       "n: plugin returned exit code 1"},
      {"an answer that is no JSON", Answer("{oops"), {"error"},
       {"error Failed to parse plugin response: invalid JSON", "error invalid JSON"},
       {"Failed to parse plugin response: invalid JSON"}, "n: invalid JSON"},
      {"a failed call", CallOutcome{.error = global::Error::New("trap: unreachable")}, {"error"},
       {"error Plugin invocation failed: trap: unreachable", "error trap: unreachable"},
       {"Plugin invocation failed: trap: unreachable"}, "n: trap: unreachable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (runner_) runner_->Stop();
    runner_.reset();
    sink_ = std::make_shared<pipetest::RecordingSink>();
    errors_.clear();
    FreshLogs();
    plugin_ = std::make_shared<ScriptedPlugin>(std::vector<CallOutcome>{tc.outcome});
    Start(tc.outputs);
    ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{7})));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 1; }));
    if (!tc.seen.empty()) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == static_cast<int>(tc.seen.size()); }));
    }
    if (!tc.error.empty()) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !Errors().empty(); }));
    }
    runner_->Stop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Closed() == 1; }));
    EXPECT_EQ(Seen(), tc.seen);
    EXPECT_EQ(LogLines(), tc.logs);
    EXPECT_EQ(Errors(), tc.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.error});
  }
}

TEST_F(PluginNode, ABareValueWithoutOutputsEmitsNothing) {
  plugin_ = std::make_shared<ScriptedPlugin>(
      std::vector<CallOutcome>{Answer(R"({"result":true,"data":3.5})"), Answer(R"({"result":true,"data":3.5})")});
  Start({});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{1})));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{2})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 2; }));
  runner_->Stop();
  // "out" is wired to nothing: its only call is its own start.
  for (const auto& call : sink_->Calls()) EXPECT_EQ(call.firing, "");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(PluginNode, TheCommandCarriesTheInputsInPortOrderAndTheValues) {
  plugin_ = std::make_shared<ScriptedPlugin>(std::vector<CallOutcome>{Answer(R"({"result":true})"),
                                                                      Answer(R"({"result":true})")});
  Start({"value"});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{7})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 1; }));
  ASSERT_TRUE(runner_->InjectSignal("in", "two", Value("b")));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 2; }));
  EXPECT_EQ(plugin_->Calls(),
            (std::vector<std::string>{
                R"(handle_command {"name":"process","params":{"config":{"length":14,"values":{"length":14}},"inputs":{"input":7,"second":null}}})",
                R"(handle_command {"name":"process","params":{"config":{"length":14,"values":{"length":14}},"inputs":{"input":7,"second":"b"}}})"}));
  EXPECT_TRUE(plugin_->HadDeadline());
  // One load for both activations.
  EXPECT_EQ(asked_, std::vector<std::string>{"pipenode"});
}

TEST_F(PluginNode, TheRunsEndStopsARunningCallAndClosesTheInstanceOnce) {
  plugin_ = std::make_shared<ScriptedPlugin>(std::vector<CallOutcome>{Answer("block")});
  Start({"value", "error"});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{7})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 1; }));
  runner_->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !plugin_->EndedBy().empty(); }));
  EXPECT_EQ(plugin_->EndedBy(), "context canceled");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Closed() == 1; }));
  runner_.reset();  // the node's end does not close it a second time
  EXPECT_EQ(plugin_->Closed(), 1);
}

TEST_F(PluginNode, TheNodesEndWaitsForTheCloseItsRunsEndStarted) {
  plugin_ = std::make_shared<ScriptedPlugin>(std::vector<CallOutcome>{Answer(R"({"result":true,"data":{"value":1}})")});
  plugin_->HoldCloses();
  Start({"value"});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{7})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Calls().size() == 1; }));
  runner_->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plugin_->Closing() == 1; }));
  EXPECT_EQ(plugin_->Closed(), 0);
  std::promise<void> dropping;
  std::thread release([&] {
    dropping.get_future().wait();
    plugin_->Release();
  });
  dropping.set_value();
  // The close holds no reference of its own: the node goes here, once its
  // close has returned, and nothing of it runs after.
  runner_.reset();
  EXPECT_EQ(plugin_->Closed(), 1);
  release.join();
  EXPECT_EQ(plugin_->Closing(), 1);
}

TEST_F(PluginNode, AMissingPluginFailsTheActivationAndIsLoadedAgainNextTime) {
  missing_ = 1;
  plugin_ = std::make_shared<ScriptedPlugin>(std::vector<CallOutcome>{Answer(R"({"result":true,"data":{"value":1}})")});
  Start({"value", "error"});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{7})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 2; }));
  EXPECT_TRUE(plugin_->Calls().empty());
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(std::int64_t{8})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 3; }));
  runner_->Stop();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"error Failed to load plugin instance: plugin not installed",
                                              "error plugin not installed", "value 1"}));
  EXPECT_EQ(asked_, (std::vector<std::string>{"pipenode", "pipenode"}));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Failed to load plugin instance: plugin not installed"});
}

TEST_F(PluginNode, AConfigurationWithoutPluginIDRefusesTheStart) {
  types::PipeBlueprint bp;
  bp.ID = 1;
  bp.Nodes = std::vector<types::PBNode>{N("in", "src"), N("n", "pluginNode", json::Value{{"values", {{"a", 1}}}})};
  bp.Connections = std::vector<types::PBConnection>{C("in", "out", "n", "input")};
  auto r = PipeRunner::New(kInstance, bp, RunnerEnv{cat_, timers_, nullptr, 1});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  global::Error err = (*r)->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to parse config"), std::string::npos) << err.Text();
}

TEST(PluginAccess, WithoutAGetterAsksFailInsteadOfEndingTheProcess) {
  global::Installed<pluginaccess::Access> access = pluginaccess::InstallAccess();
  auto r = pluginaccess::GetPluginInstance(context::Background(), "pipenode");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(pluginaccess::kErrNoGetter));
}

}  // namespace
