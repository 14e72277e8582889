// The node catalogue and the pipe runner: the built-in table and its order,
// duplicate registration, the runner's four checks, trace thinning on an
// injected clock, injected signals and the exit callback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/test_nodes.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes;
using namespace datapipes::nodereg;
using pipetest::RecordingSink;
using types::PBConnection;
using types::PBNode;
using types::PipeBlueprint;

TEST(NodeCatalogue, TheTwentyBuiltInRowsInCatalogueOrder) {
  Catalogue cat;
  for (const auto& row : BuiltinRows()) cat.Register(FromRow(row, nullptr, nullptr));
  ASSERT_EQ(cat.Size(), 20u);
  std::vector<std::string> names;
  for (const auto& def : cat.All()) names.push_back(def.DisplayName);
  const std::vector<std::string> want = {
      "Start",        "Counter",       "Last Value",     "Toggle Switch", "Rolling Window", "AI Node",
      "Compose",      "Condition",     "Indicator",      "OHLCV Filter",  "Plugin Node",    "CSV Writer",
      "Notification", "Order",         "Webhook Out",    "Control",       "Cron / Timer",   "OHLCV Provider",
      "Position Provider", "Webhook In"};
  EXPECT_EQ(names, want);
  json::Value start = rec::ToValue(*cat.Find("start"));
  EXPECT_TRUE(start["inputs"].is_null());
  EXPECT_EQ(json::Dump(start["outputs"]), R"([{"dataTypes":["StartSignal"],"name":"output"}])");
  EXPECT_TRUE(rec::ToValue(*cat.Find("csvWriter"))["outputs"].is_null());
  EXPECT_TRUE(rec::ToValue(*cat.Find("compose"))["inputs"].is_null());
  EXPECT_EQ(rec::ToJSON(*cat.Find("cron")),
            R"({"type":"cron","displayName":"Cron / Timer","icon":"clock","category":"Source",)"
            R"("description":"Emits a StartSignal on a configurable interval (seconds, minutes, hours).",)"
            R"("inputs":null,"outputs":[{"name":"output","dataTypes":["StartSignal"]}],"persistent":true})");
  EXPECT_TRUE(cat.Find("ohlcvProvider")->Persistent);
  EXPECT_FALSE(cat.Find("notification")->Persistent);
  try {
    cat.Register(FromRow(BuiltinRows()[0], nullptr, nullptr));
    ADD_FAILURE() << "a second start was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nodereg: duplicate registration for node type \"start\"");
  }
}

TEST(NodeCatalogue, BuildNodeWiresPortsFromTheConnections) {
  PBNode n;
  n.Id = "b";
  n.Data.NodeType = "relay";
  std::vector<PBConnection> conns = {
      {"1", "a", 0, "out", "b", 0, "in"},
      {"2", "b", 0, "out", "c", 0, "x"},
      {"3", "b", 0, "out", "d", 0, "y"},
      {"4", "b", 0, "loop", "b", 0, "back"},
  };
  auto node = BuildNode(5, n, conns);
  EXPECT_EQ(node->ID, "b");
  EXPECT_EQ(node->InstanceID, 5u);
  EXPECT_EQ(node->Type, "relay");
  ASSERT_EQ(node->Inputs.size(), 2u);
  EXPECT_EQ(node->Inputs[0].Name, "in");
  EXPECT_EQ(node->Inputs[1].Name, "back");
  ASSERT_EQ(node->Outputs.size(), 3u);
  EXPECT_EQ(node->Outputs[1].Name, "out");
  EXPECT_EQ(node->Outputs[1].Destinations[0].NodeID, "d");
  EXPECT_EQ(node->Outputs[2].Destinations[0].PortName, "back");
  EXPECT_EQ(node->GetTriggerMode(), executer::TriggerMode::kOnAny);
}

// The test node types: a source emitting texts, a persistent trigger, and
// sinks for candles and for anything.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = [this](std::shared_ptr<executer::NodeProcessor> p, bool persistent) -> Factory {
      return [p, persistent](std::uint64_t id, const PBNode& n, const std::vector<PBConnection>& c)
                 -> global::Result<std::unique_ptr<executer::Node>> {
        auto node = BuildNode(id, n, c);
        node->SetProcessor(p).SetPersistent(persistent);
        return node;
      };
    };
    std::vector<Value> texts;
    for (int i = 0; i < 25; ++i) texts.push_back(Value("t" + std::to_string(i)));
    cat_.Register(NodeDef{"texts", "Texts", "", "Test", "", std::nullopt,
                          std::vector<PortSpec>{{"output", {"string"}}}, false, nullptr,
                          factory(pipetest::ScriptedSource(texts, "output"), false)});
    cat_.Register(NodeDef{"trigger", "Trigger", "", "Test", "", std::nullopt,
                          std::vector<PortSpec>{{"trigger", {"StartSignal"}}}, true, nullptr,
                          factory(nullptr, true)});
    cat_.Register(NodeDef{"candles", "Candles", "", "Test", "", std::vector<PortSpec>{{"input", {"OHLCVRecord"}}},
                          std::nullopt, false, nullptr, factory(sink_, false)});
    cat_.Register(NodeDef{"any", "Any", "", "Test", "", std::vector<PortSpec>{{"input", {"*"}}}, std::nullopt, false,
                          nullptr, factory(sink_, false)});
    cat_.Register(NodeDef{"broken", "Broken", "", "Test", "", std::nullopt, std::nullopt, false, nullptr,
                          [](std::uint64_t, const PBNode&, const std::vector<PBConnection>&)
                              -> global::Result<std::unique_ptr<executer::Node>> {
                            return global::Error::New("validation failed: bad config");
                          }});
  }

  static PBNode N(std::string id, std::string type) {
    PBNode n;
    n.Id = std::move(id);
    n.Data.NodeType = std::move(type);
    return n;
  }
  static PBConnection C(std::string from, std::string out, std::string to, std::string in) {
    return PBConnection{from + "-" + to, from, 0, out, to, 0, in};
  }
  static PipeBlueprint Pipe(std::vector<PBNode> nodes, std::vector<PBConnection> conns) {
    PipeBlueprint bp;
    bp.ID = 77;
    bp.Nodes = std::move(nodes);
    bp.Connections = std::move(conns);
    return bp;
  }

  RunnerEnv Env() { return RunnerEnv{cat_, timers_, &fake_}; }

  clk::Fake fake_;
  concurrency::Executor timers_{fake_};
  Catalogue cat_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(RunnerTest, ChecksTheBlueprintBeforeRunning) {
  struct Case {
    std::string name;
    PipeBlueprint pipe;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no nodes", Pipe({}, {}), "A Data Pipe needs at least one node."},
      {"absent node list", PipeBlueprint{}, "A Data Pipe needs at least one node."},
      {"unknown type", Pipe({N("a", "texts"), N("b", "nope")}, {}), "Unknown node type: nope"},
      {"two nodes feeding each other",
       Pipe({N("a", "any"), N("b", "any")}, {C("a", "out", "b", "input"), C("b", "out", "a", "input")}),
       "A Data Pipe needs at least one source node \u2014 a node with no incoming connections."},
      {"text into candles", Pipe({N("a", "texts"), N("b", "candles")}, {C("a", "output", "b", "input")}),
       "Connection type mismatch: string cannot connect to OHLCVRecord."},
      {"text into anything", Pipe({N("a", "texts"), N("b", "any")}, {C("a", "output", "b", "input")}), ""},
      {"undeclared ports are left to the executer",
       Pipe({N("a", "texts"), N("b", "candles")}, {C("a", "other", "b", "input")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PipeRunner::New(1, c.pipe, Env());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    const global::ExtError* ext = global::AsExtError(r.error());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Code, global::kCodeInvalidInput);
    EXPECT_EQ(ext->UserMessage, c.want);
  }
  auto mismatch = PipeRunner::New(1, cases[4].pipe, Env());
  EXPECT_EQ(global::AsExtError(mismatch.error())->Error(),
            "type mismatch: node a port \"output\" (string) \u2192 node b port \"input\" (OHLCVRecord)");
}

TEST_F(RunnerTest, ABurstOfTracesLeavesTheNewestTenInOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> exits{0};
  auto r = PipeRunner::New(3, Pipe({N("a", "texts"), N("b", "any")}, {C("a", "output", "b", "input")}), Env(),
                           WithOnSignalTrace([&](const executer::SignalTrace& t) {
                             std::lock_guard lk(mu);
                             seen.push_back(t.Data.String());
                           }),
                           WithOnExit([&] { exits.fetch_add(1); }));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Run());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 25; }));
  fake_.Advance(kTraceInterval);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 10;
  }));
  {
    std::lock_guard lk(mu);
    std::vector<std::string> want;
    for (int i = 15; i < 25; ++i) want.push_back("t" + std::to_string(i));
    EXPECT_EQ(seen, want);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*r)->TraceStats("a").Processed == 10; }));
  EXPECT_EQ((*r)->TraceStats("a").Dropped, 15u);
  // The run ends by itself a second after its last work; a Stop after that
  // changes nothing.
  fake_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return exits.load() == 1; }));
  (*r)->Stop();
  r->reset();
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(RunnerTest, InjectedSignalsReachTheWiredNodesAndStopEndsTheRunOnce) {
  std::atomic<int> exits{0};
  auto r = PipeRunner::New(4, Pipe({N("t", "trigger"), N("s", "any")}, {C("t", "trigger", "s", "input")}), Env(),
                           WithOnExit([&] { exits.fetch_add(1); }));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->InjectSignal("t", "trigger", Value(datapipes::StartSignal{})));  // not running yet
  ASSERT_FALSE((*r)->Run());
  EXPECT_FALSE((*r)->InjectSignal("ghost", "trigger", Value(1)));
  EXPECT_TRUE((*r)->InjectSignal("t", "nowhere", Value(1)));  // vanishes
  EXPECT_TRUE((*r)->InjectSignal("t", "trigger", Value(datapipes::StartSignal{})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(sink_->Calls()[0].inputs.at("input").TypeName(), "nodes.StartSignal");
  (*r)->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return exits.load() == 1; }));
  (*r)->Stop();
  r->reset();
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(RunnerTest, ARunThatCannotStartLeavesNothingRunning) {
  std::atomic<int> exits{0};
  auto bad_config = PipeRunner::New(5, Pipe({N("x", "broken")}, {}), Env(), WithOnExit([&] { exits.fetch_add(1); }));
  ASSERT_TRUE(bad_config.ok());
  global::Error err = (*bad_config)->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "validation failed: bad config");
  EXPECT_FALSE((*bad_config)->InjectSignal("x", "out", Value(1)));

  EXPECT_EQ(exits.load(), 0);
}

}  // namespace

namespace {

// The owner may let go of the runner from inside its exit callback (the
// instance manager drops a finished run there): the runner and its
// executer end on the executer's own task without waiting for themselves.
TEST_F(RunnerTest, TheExitCallbackMayEndTheLastOwner) {
  std::mutex mu;
  std::shared_ptr<PipeRunner> holder;
  std::atomic<bool> ended{false};
  auto r = PipeRunner::New(8, Pipe({N("a", "texts"), N("b", "any")}, {C("a", "output", "b", "input")}), Env(),
                           WithOnExit([&] {
                             std::shared_ptr<PipeRunner> last;
                             {
                               std::lock_guard lk(mu);
                               last.swap(holder);
                             }
                             last.reset();  // the runner ends here, on the executer's task
                             ended = true;
                           }));
  ASSERT_TRUE(r.ok());
  {
    std::lock_guard lk(mu);
    holder = std::move(r).value();
    ASSERT_FALSE(holder->Run());
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 25; }));
  // Time moves on until the idle end, whenever its timer was armed.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    fake_.Advance(std::chrono::milliseconds(100));
    return ended.load();
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(holder, nullptr);
}

}  // namespace
