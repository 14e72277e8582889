// The built-in nodes that need nothing outside the graph, run through the
// pipe runner: the state modes on their tables (sum and average against
// Python's decimal module), the condition's operators and field paths, the
// compose node's rounds, the cron's period on a fake clock, the start node
// and the configurations' defaults and limits.

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/nodes/control.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/framework/nodes/sinks.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/pipe_fixture.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes;
using namespace datapipes::nodereg;
using types::PBConnection;
using types::PBNode;
using types::PipeBlueprint;
namespace plog = datapipes::logging;

using pipetest::C;
using pipetest::N;

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = plog::InstallState();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (std::filesystem::path(dir_.Path()) / "logs.db").string()});
    ASSERT_TRUE(h.ok());
    logs_db_ = *h;
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
    Fresh();
  }
  // A new catalogue, recorder and error list: a persistent source that
  // emits only what is injected ("src"), the recorder ("rec") and the state
  // processor with the mode its configuration names ("state").
  void Fresh() {
    if (runner_) runner_->Stop();
    runner_.reset();
    sink_ = std::make_shared<pipetest::RecordingSink>();
    {
      std::lock_guard lk(mu_);
      errors_.clear();
    }
    cat_ = std::make_unique<Catalogue>();
    pipetest::RegisterSource(*cat_);
    pipetest::RegisterRecorder(*cat_, sink_);
    cat_->Register(NodeDef{"state", "State", "", "Test", "", std::nullopt, std::nullopt, false, nullptr,
                           [](std::uint64_t id, const PBNode& n, const std::vector<PBConnection>& c)
                               -> global::Result<std::unique_ptr<executer::Node>> {
                             nodes::StateConfig config;
                             if (auto p = config.Parse(n.Data.Config); p.err) return p.err;
                             auto node = BuildNode(id, n, c);
                             node->SetProcessor(std::make_shared<nodes::StateProcessor>(config));
                             return node;
                           }});
  }
  void TearDown() override {
    runner_.reset();
    logs_.Reset();
    logs_db_.Close();
  }

  // Runs `nodes` with `conns`; the source "in" feeds the rest.
  void Run(std::vector<PBNode> nodes, std::vector<PBConnection> conns) {
    PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::move(nodes);
    bp.Connections = std::move(conns);
    auto r = PipeRunner::New(
        3, bp, RunnerEnv{*cat_, timers_, &fake_},
        WithOnError([this](std::uint64_t, const std::string& node, const global::Error& err) {
          std::lock_guard lk(mu_);
          errors_.push_back(node + ": " + err.Text());
        }));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    runner_ = *r;
    ASSERT_FALSE(runner_->Run());
  }
  // A state node of `type` between the source (ports "set", "reset") and the recorder.
  void RunState(const std::string& type, json::Value config = nullptr) {
    Run({N("in", "src"), N("st", type, std::move(config)), N("out", "rec")},
        {C("in", "set", "st", "set"), C("in", "reset", "st", "reset"), C("st", "value", "out", "in")});
  }
  void Inject(const std::string& port, Value v) { ASSERT_TRUE(runner_->InjectSignal("in", port, std::move(v))); }
  // The recorded values, each as "<type> <text>".
  std::vector<std::string> Seen(std::size_t want) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() >= static_cast<int>(want); }));
    std::vector<std::string> out;
    for (const auto& call : sink_->Calls()) {
      const Value& v = call.inputs.at(call.firing);
      out.push_back(v.TypeName() + " " + v.String());
    }
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  // Lets queued signals be processed, then reports what was recorded.
  std::vector<std::string> Settled(std::size_t want) {
    auto seen = Seen(want);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Seen(want);
  }

  testsupport::TempDir dir_;
  clk::Fake fake_;
  concurrency::Executor timers_;
  std::unique_ptr<Catalogue> cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  db::DB logs_db_;
  global::Installed<plog::State> logs_;
  std::shared_ptr<PipeRunner> runner_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

struct Step {
  const char* port;  // "set" or "reset"
  Value value;
};

TEST_F(Nodes, StateModesFollowTheirTables) {
  struct Case {
    const char* type;
    json::Value config;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"counter", nullptr,
       {{"set", Value("x")}, {"set", Value(7)}, {"set", Value()}, {"reset", Value()}, {"set", Value(1)}},
       {"int64 1", "int64 2", "int64 3", "int64 0", "int64 1"}},
      {"lastValue", nullptr,
       {{"set", Value(5)}, {"set", Value(5)}, {"set", Value(6)}, {"set", Value("6")}, {"reset", Value()},
        {"set", Value(6)}},
       {"int64 5", "int64 6", "string 6", "<nil> <nil>", "int64 6"}},
      {"lastValue", nullptr,
       {{"set", Value(List{1, 2})}, {"set", Value(List{1, 2})}, {"set", Value(Map{{"a", 1}})},
        {"set", Value(Map{{"a", 1}})}, {"set", Value(Map{{"a", 2}})}},
       {"[]interface {} [1 2]", "map[string]interface {} map[a:1]", "map[string]interface {} map[a:2]"}},
      {"rollingWindow", json::Value{{"capacity", 3}},
       {{"set", Value("a")}, {"set", Value("b")}, {"set", Value("c")}, {"set", Value("d")}, {"reset", Value()},
        {"set", Value("e")}},
       {"[]interface {} [a]", "[]interface {} [a b]", "[]interface {} [a b c]", "[]interface {} [b c d]",
        "[]interface {} [e]"}},
      {"toggleSwitch", nullptr,
       {{"set", Value(1)}, {"set", Value(1)}, {"set", Value(1)}, {"reset", Value()}, {"set", Value(1)}},
       {"bool true", "bool false", "bool true", "bool false", "bool true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Fresh();
    RunState(c.type, c.config);
    for (const auto& s : c.steps) Inject(s.port, s.value);
    EXPECT_EQ(Settled(c.want.size()), c.want);
    runner_->Stop();
  }
}

// The same modes the catalogue does not offer, through their processor on a
// graph of its own.
TEST_F(Nodes, SumAverageAndThresholdMatchDecimalArithmetic) {
  struct Case {
    json::Value config;
    std::vector<Value> values;
    std::string python;  // what Python's decimal module prints for the emissions, one per line
    std::string figure;  // one of those lines, written out
  };
  const char* prelude =
      "from decimal import *\n"
      "getcontext().prec = 16\n"
      "getcontext().rounding = ROUND_HALF_EVEN\n";
  const std::vector<Case> cases = {
      {json::Value{{"mode", "sum"}}, {Value(1), Value(2)},
       "s = Decimal(0)\nfor v in [1, 2]:\n    s = s + Decimal(v)\n    print(s)\n", "3"},
      {json::Value{{"mode", "average"}}, {Value(1), Value(2), Value(2)},
       "s = Decimal(0)\nfor n, v in enumerate([1, 2, 2], 1):\n    s = s + Decimal(v)\n    print(s / n)\n",
       "1.666666666666667"},
      {json::Value{{"mode", "sum"}}, {Value(0.1)}, "print(Decimal(0) + Decimal(0.1))\n", "0.1000000000000000"},
      {json::Value{{"mode", "average"}}, {Value("2.5"), Value(0.25), Value(std::int64_t{-7})},
       "s = Decimal(0)\nfor n, v in enumerate([Decimal('2.5'), Decimal(0.25), Decimal(-7)], 1):\n"
       "    s = s + v\n    print(s / n)\n", "-1.416666666666667"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config) + " " + c.python);
    Fresh();
    RunState("state", c.config);
    for (const auto& v : c.values) Inject("set", v);
    auto python = testsupport::RunProcess({"/usr/bin/python3", "-c", std::string(prelude) + c.python});
    ASSERT_EQ(python.status, 0) << python.out;
    std::vector<std::string> want;
    std::size_t start = 0;
    while (start < python.out.size()) {
      auto end = python.out.find('\n', start);
      if (end == std::string::npos) end = python.out.size();
      want.push_back("string " + python.out.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(Settled(want.size()), want);
    EXPECT_NE(std::find(want.begin(), want.end(), "string " + c.figure), want.end()) << "the module printed otherwise";
    runner_->Stop();
  }
}

TEST_F(Nodes, ThresholdFiresOncePerCrossingAndBadValuesLeaveTheStateAlone) {
  struct Case {
    json::Value config;
    std::vector<Value> values;
    std::vector<std::string> want;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {json::Value{{"mode", "threshold"}, {"threshold", "100"}},
       {Value(90), Value(100), Value(120), Value(99), Value(101)},
       {"bool true", "bool true"},
       {}},
      {json::Value{{"mode", "threshold"}, {"threshold", "10"}, {"direction", "below"}},
       {Value(20), Value(10), Value(5), Value(11), Value(9.5)},
       {"bool true", "bool true"},
       {}},
      {json::Value{{"mode", "sum"}}, {Value(1), Value(true), Value(2)},
       {"string 1", "string 3"},
       {"st: state sum: cannot convert bool to decimal"}},
      {json::Value{{"mode", "sum"}}, {Value(1), Value("abc"), Value(2)},
       {"string 1", "string 3"},
       {"st: node st panicked: can't convert abc to decimal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config));
    Fresh();
    RunState("state", c.config);
    for (const auto& v : c.values) Inject("set", v);
    EXPECT_EQ(Settled(c.want.size()), c.want);
    EXPECT_EQ(Errors(), c.errors);
    runner_->Stop();
  }
}

TEST_F(Nodes, ConditionRoutesByFieldAndOperator) {
  struct Case {
    const char* name;
    json::Value config;
    Value input;
    const char* port;  // the output the value leaves on
  };
  auto cfg = [](const char* field, const char* op, const char* value) {
    return json::Value{{"field", field}, {"operator", op}, {"value", value}};
  };
  const Value price = Value(Map{{"price", "101.5"}});
  const Value nested = Value(Map{{"a", Value(Map{{"b", "X"}})}});
  const Value flat = Value(Map{{"a", "text"}});
  const Value record = Value::MakeRecord("contract.Tick", {{"volume", Value(1000000)}, {"side", Value("buy")}});
  const Value wrapped = Value(NewEnvelope(record.RecordRef(), {{"exchange", "x"}}));
  const std::vector<Case> cases = {
      {"gt on text number", cfg("price", "gt", "100"), price, "true"},
      {"gte decimal", cfg("price", "gte", "101.50"), price, "true"},
      {"eq compares text", cfg("price", "eq", "101.50"), price, "false"},
      {"lt", cfg("price", "lt", "101.5"), price, "false"},
      {"lte", cfg("price", "lte", "101.5"), price, "true"},
      {"contains ignores case", cfg("a.b", "contains", "x"), nested, "true"},
      {"missing member is <nil>", cfg("a.c", "eq", "<nil>"), nested, "true"},
      {"path into a text is empty: neq", cfg("a.b", "neq", "anything"), flat, "true"},
      {"path into a text is empty: contains", cfg("a.b", "contains", "t"), flat, "false"},
      {"plain text compared whole", cfg("whatever", "eq", "BTC"), Value("BTC"), "true"},
      {"record numbers read back as floats", cfg("volume", "eq", "1e+06"), record, "true"},
      {"envelope tested on its data", cfg("side", "eq", "buy"), wrapped, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Run({N("in", "src"), N("if", "condition", c.config), N("t", "rec"), N("f", "rec")},
        {C("in", "out", "if", "input"), C("if", "true", "t", "true"), C("if", "false", "f", "false")});
    Inject("out", c.input);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
    auto call = sink_->Calls()[0];
    EXPECT_EQ(call.firing, c.port);
    // The value leaves exactly as it came (an envelope stays one).
    EXPECT_EQ(call.inputs.at(call.firing).TypeName(), c.input.TypeName());
    runner_->Stop();
  }
}

TEST_F(Nodes, AConditionFaultIsReportedAndTheRunGoesOn) {
  Run({N("in", "src"), N("if", "condition", json::Value{{"field", "p"}, {"operator", "gt"}, {"value", "1"}}),
       N("t", "rec")},
      {C("in", "out", "if", "input"), C("if", "true", "t", "in")});
  Inject("out", Value(Map{{"p", "n/a"}}));
  Inject("out", Value(Map{{"p", "5"}}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(Errors(), (std::vector<std::string>{"if: node if panicked: can't convert n/a to decimal"}));
  EXPECT_EQ(sink_->Calls()[0].inputs.at("in").String(), "map[p:5]");
}

TEST_F(Nodes, ComposeEmitsOneMapPerRoundOfFreshInputs) {
  const json::Value config = {{"outputType", "OrderCommand"},
                              {"fields", {{{"key", "side"}}, {{"key", "qty"}}, {{"key", "price"}}, {{"key", "unwired"}}}}};
  Run({N("in", "src"), N("mk", "compose", config), N("out", "rec")},
      {C("in", "side", "mk", "side"), C("in", "qty", "mk", "qty"), C("in", "price", "mk", "price"),
       C("mk", "output", "out", "in")});
  Inject("side", Value("buy"));
  Inject("side", Value("sell"));
  Inject("qty", Value(5));
  Inject("price", Value(NewEnvelope(Value::MakeRecord("contract.Px", {{"v", Value(1)}}).RecordRef())));
  Inject("qty", Value(6));
  EXPECT_EQ(Settled(1), (std::vector<std::string>{"map[string]interface {} map[price:{1} qty:5 side:sell]"}));
}

TEST_F(Nodes, StartAndComposeSourcesEmitOnceAtTheStart) {
  Run({N("s", "start"), N("mk", "compose", json::Value{{"outputType", "X"}}), N("a", "rec"), N("b", "rec")},
      {C("s", "output", "a", "in"), C("mk", "output", "b", "in")});
  auto seen = Settled(2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"map[string]interface {} map[]", "nodes.StartSignal {}"}));
}

TEST_F(Nodes, CronTicksEveryPeriodOnTheFakeClock) {
  struct Case {
    json::Value config;
    std::chrono::seconds period;
  };
  const std::vector<Case> cases = {
      {json::Value{{"mode", "interval"}, {"interval", "5"}, {"unit", "minutes"}}, std::chrono::seconds(300)},
      {json::Value{{"mode", "interval"}, {"interval", 0}}, std::chrono::seconds(60)},
      {json::Value{{"mode", "interval"}, {"interval", 7}, {"unit", "Hours"}}, std::chrono::seconds(7)},
      {json::Value{{"mode", "interval"}, {"interval", 2}, {"unit", "hours"}}, std::chrono::seconds(7200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config));
    nodes::CronConfig parsed;
    ASSERT_FALSE(parsed.Parse(c.config).err);
    EXPECT_EQ(parsed.Period(), c.period);
  }
  Run({N("t", "cron", cases[0].config), N("out", "rec")}, {C("t", "output", "out", "in")});
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_->Count(), 0);
  fake_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 2; }));
  runner_->Stop();
  plog::Store().Close();
  auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(3, 1, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->TotalCount, 2);
  EXPECT_EQ(page->Logs[0].Message, "Cron tick");
  EXPECT_EQ(page->Logs[0].EventType, "error");
}

TEST_F(Nodes, ACronStoppedBeforeItsFirstPeriodLogsNoTick) {
  Run({N("t", "cron", json::Value{{"mode", "interval"}, {"interval", 1}}), N("out", "rec")},
      {C("t", "output", "out", "in")});
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::milliseconds(900));
  runner_->Stop();
  fake_.Advance(std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_->Count(), 0);
  plog::Store().Close();
  auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(3, 1, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->TotalCount, 0);
}

TEST_F(Nodes, ConfigurationsApplyTheirDefaultsAndRules) {
  nodes::ControlConfig control;
  ASSERT_FALSE(control.Parse(json::Value{{"title", "Order"},
                                         {"inputs", {{{"key", "qty"}, {"type", "slider"}, {"default", 1}}}}})
                   .err)
      << "a bad input type inside the list is not checked";
  EXPECT_EQ(control.TriggerLabel, "Execute");
  ASSERT_EQ(control.Inputs.size(), 1u);
  EXPECT_EQ(control.Inputs[0].Default, 1);

  struct Case {
    const char* name;
    std::function<types::ParseResult()> parse;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"cron of another mode", [] { return nodes::CronConfig().Parse({{"mode", "daily"}}); }, true},
      {"cron without mode", [] { return nodes::CronConfig().Parse(json::Value::object()); }, true},
      {"condition without value", [] { return nodes::ConditionConfig().Parse({{"field", "a"}, {"operator", "eq"}}); },
       true},
      {"condition with an unknown operator",
       [] { return nodes::ConditionConfig().Parse({{"field", "a"}, {"operator", "like"}, {"value", "1"}}); }, true},
      {"compose without output type", [] { return nodes::ComposeConfig().Parse(json::Value::object()); }, true},
      {"window at the limit",
       [] { return nodes::StateConfig().Parse({{"mode", "buffer"}, {"capacity", nodes::kMaxWindowCapacity}}); },
       false},
      {"window above the limit",
       [] { return nodes::StateConfig().Parse({{"mode", "buffer"}, {"capacity", nodes::kMaxWindowCapacity + 1}}); },
       true},
      {"capacity not a number", [] { return nodes::StateConfig().Parse({{"mode", "buffer"}, {"capacity", "x"}}); },
       true},
      {"direction sideways",
       [] { return nodes::StateConfig().Parse({{"mode", "threshold"}, {"direction", "sideways"}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.parse();
    EXPECT_EQ(static_cast<bool>(r.err) || r.fields.has_value(), c.fails);
  }
  nodes::StateConfig window;
  ASSERT_FALSE(window.Parse({{"mode", "buffer"}}).err);
  EXPECT_EQ(window.Capacity, nodes::kDefaultWindowCapacity);
}

}  // namespace

// ---- the sinks: CSV writer and webhook-out ----

// A candle as the provider emits it, in an envelope with its origin.
Value Candle(const char* open, const char* close) {
  auto rec = Value::MakeRecord("contract.OHLCVRecord", {{"openTime", Value(std::int64_t{1700000000000})},
                                                        {"open", Value(open)},
                                                        {"high", Value("101")},
                                                        {"low", Value("99")},
                                                        {"close", Value(close)},
                                                        {"volume", Value("12.5")},
                                                        {"isClosed", Value(false)}});
  return Value(NewEnvelope(rec.RecordRef(), {{"exchange", "binance"}, {"symbol", "BTCUSDT"}, {"timeframe", "1m"}}));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Sinks : public Nodes {
 protected:
  void SetUp() override {
    Nodes::SetUp();
    files::SetAppDataBaseDir(data_.Path());
  }
  std::filesystem::path File(const std::string& name) {
    return std::filesystem::path(files::AppDataDir("brimel_datapipes", {"instance_3"})) / name;
  }
  void RunSink(const std::string& type, json::Value config) {
    Run({N("in", "src"), N("sink", type, std::move(config))}, {C("in", "out", "sink", "input")});
  }
  // The instance log's messages, oldest first, once the batch is written.
  std::vector<std::string> LogLines() {
    plog::Store().Close();
    auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(3, 1, 50);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (auto it = page->Logs.rbegin(); it != page->Logs.rend(); ++it) out.push_back(it->EventType + " " + it->Message);
    return out;
  }
  testsupport::TempDir data_;
};

TEST_F(Sinks, CSVWriterWritesCandlesWithTheirOriginAndAHeaderPerRun) {
  const json::Value config{{"filename", "btc.csv"}, {"includeHeaders", true}};
  RunSink("csvWriter", config);
  Inject("out", Candle("100", "100.5"));
  Inject("out", Candle("100.5", "99"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(File("btc.csv")).find("99,12.5") != std::string::npos; }));
  runner_->Stop();
  // A second run of the instance appends, header first.
  RunSink("csvWriter", config);
  Inject("out", Candle("99", "98"));
  const std::string header = "openTime,open,high,low,close,volume,isClosed,_exchange,_symbol,_timeframe\n";
  const std::string want = header + "1700000000000,100,101,99,100.5,12.5,false,binance,BTCUSDT,1m\n" +
                           "1700000000000,100.5,101,99,99,12.5,false,binance,BTCUSDT,1m\n" + header +
                           "1700000000000,99,101,99,98,12.5,false,binance,BTCUSDT,1m\n";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(File("btc.csv")) == want; })) << ReadFile(File("btc.csv"));
  runner_->Stop();
  EXPECT_TRUE(Errors().empty());
  // Python's csv module reads the columns back by name.
  auto python = testsupport::RunProcess(
      {"/usr/bin/python3", "-c",
       "import csv, sys\n"
       "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
       "print(' '.join(r['_symbol'] + '/' + r['close'] for r in rows))\n",
       File("btc.csv").string()});
  ASSERT_EQ(python.status, 0) << python.out;
  // The second header reads as a row of its own names.
  EXPECT_EQ(python.out, "BTCUSDT/100.5 BTCUSDT/99 _symbol/close BTCUSDT/98");
}

TEST_F(Sinks, CSVWriterCellsFollowTheirKinds) {
  struct Case {
    const char* name;
    json::Value config;
    std::vector<Value> values;
    std::string want;
  };
  const Value typed = Value::MakeRecord(
      "nodes.Row", {{"f", Value(2.0)}, {"small", Value(0.1234567)}, {"i", Value(std::int64_t{-42})}, {"b", Value(true)},
                    {"t", Value("a,b")}, {"blank", Value(" x")}, {"copyEnd", Value("\\.")}, {"q", Value("say \"hi\"")},
                    {"none", Value()}, {"list", Value(List{1, "z"})}});
  const std::vector<Case> cases = {
      {"record members by kind", json::Value{{"includeHeaders", true}}, {typed},
       "f,small,i,b,t,blank,copyEnd,q,none,list\n"
       "2.000000,0.123457,-42,true,\"a,b\",\" x\",\"\\.\",\"say \"\"hi\"\"\",<nil>,[1 z]\n"},
      {"a text is one value column", json::Value{{"includeHeaders", true}}, {Value("hello"), Value("")},
       "value\nhello\n\n"},
      {"a map prints whole", json::Value::object(), {Value(Map{{"b", 2}, {"a", "x"}})}, "map[a:x b:2]\n"},
      {"selected fields only; a map has none of them", json::Value{{"includeHeaders", true},
       {"selectedFields", json::Value{{"open", true}, {"volume", false}}}},
       {Candle("100", "101"), Value(Map{{"open", "7"}})}, "open\n100\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::filesystem::remove_all(File(""));
    RunSink("csvWriter", c.config);
    for (const auto& v : c.values) Inject("out", v);
    const auto path = File("output.csv");  // the default name
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ReadFile(path) == c.want; })) << ReadFile(path);
    runner_->Stop();
  }
}

TEST_F(Sinks, CSVWriterKeepsItsFileInsideTheInstanceDirectory) {
  const auto outside = std::filesystem::path(data_.Path()) / "brimel_datapipes" / "escaped.csv";
  for (const char* name : {"../escaped.csv", "/tmp/escaped-pipe.csv", "sub/../../escaped.csv"}) {
    SCOPED_TRACE(name);
    Fresh();
    RunSink("csvWriter", json::Value{{"filename", name}});
    Inject("out", Value("x"));
    Inject("out", Value("y"));  // the opening is tried again, and refused again
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Errors().size() == 2; }));
    for (const auto& e : Errors()) {
      EXPECT_EQ(e.rfind("sink: csvWriter failed to initialize file: failed to open file: ", 0), 0u) << e;
    }
    runner_->Stop();
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped-pipe.csv"));
  }
  // A value that never comes creates nothing.
  Fresh();
  std::filesystem::remove_all(File(""));
  RunSink("csvWriter", json::Value::object());
  runner_->Stop();
  EXPECT_FALSE(std::filesystem::exists(File("")));
}

TEST_F(Sinks, WebhookOutSendsTheValueAsJSON) {
  std::atomic<int> status{200};
  testsupport::LoopbackHTTPServer peer([&](const testsupport::Request&) {
    testsupport::Reply r;
    r.status = status.load();
    return r;
  });
  auto policy = httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  struct Case {
    const char* name;
    json::Value config;
    Value value;
    int status;
    std::string method;
  };
  const std::string url = peer.URL() + "/hook?x=1";
  const Value candle = Candle("1", "2");
  const std::vector<Case> cases = {
      {"an envelope, POST by default", json::Value{{"url", url}}, candle, 200, "POST"},
      {"PATCH is kept", json::Value{{"url", url}, {"method", "PATCH"}}, Value(Map{{"a", 1.5}}), 200, "PATCH"},
      {"a receiver's 500 is only logged", json::Value{{"url", url}, {"method", "PUT"}}, Value("t"), 500, "PUT"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Fresh();
    status = c.status;
    RunSink("webhookOut", c.config);
    Inject("out", c.value);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Requests().size() == i + 1; }));
    const auto req = peer.Requests()[i];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, "/hook?x=1");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.body, c.value.JSON());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runner_->Stop();
    EXPECT_TRUE(Errors().empty());
  }
  EXPECT_EQ(json::Parse(peer.Requests()[0].body)->at("Metadata").at("symbol"), "BTCUSDT");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"error WebhookOut: received status 500 from " + url}));
}

TEST_F(Sinks, WebhookOutReachesNoInternalAddressUnlessAllowed) {
  testsupport::LoopbackHTTPServer peer([](const testsupport::Request&) { return testsupport::Reply{}; });
  auto policy = httpclient::InstallAddressPolicy(std::vector<std::string>{});
  RunSink("webhookOut", json::Value{{"url", peer.URL()}});
  Inject("out", Value("x"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Errors().size() == 1; }));
  runner_->Stop();
  EXPECT_NE(Errors()[0].find("address not allowed: 127.0.0.1"), std::string::npos) << Errors()[0];
  EXPECT_EQ(peer.Accepted(), 0);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error WebhookOut: request failed: ", 0), 0u) << lines[0];
}

TEST_F(Sinks, WebhookOutConfigurationNeedsAnAbsoluteURL) {
  struct Case {
    json::Value config;
    bool ok;
  };
  const std::vector<Case> cases = {
      {json::Value::object(), false},
      {json::Value{{"url", "not a url"}}, false},
      {json::Value{{"url", "/relative"}}, false},
      {json::Value{{"url", "https://hooks.example/x"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config));
    nodes::WebhookOutConfig parsed;
    EXPECT_EQ(!parsed.Parse(c.config).err, c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed.Method, "POST");
    }
  }
  Fresh();
  PipeBlueprint bp;
  bp.Nodes = {N("w", "webhookOut", json::Value{{"url", "x"}})};
  auto r = PipeRunner::New(3, bp, RunnerEnv{*cat_, timers_, &fake_});
  ASSERT_TRUE(r.ok());
  auto err = (*r)->Run();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to parse config: validation failed"), std::string::npos) << err.Text();
}

// ---- market data: filter and indicator ----

Value Bar(const std::string& open, const std::string& close, const std::string& volume = "1") {
  auto rec = nodes::CandleValue(60, open, "0", "0", close, volume);
  return Value(NewEnvelope(rec.RecordRef(), {{"exchange", "fake"}, {"symbol", "BTCUSDT"}, {"timeframe", "1m"}}));
}

// What Python's decimal module (16 digits, half to even) makes of `closes`
// for the indicator `kind` of `period`: one line per candle, "-" where the
// node emits nothing. RSI runs over the whole sequence, untrimmed.
std::vector<std::string> DecimalOracle(const std::string& kind, int period, const std::vector<std::string>& closes) {
  std::string joined;
  for (const auto& c : closes) joined += (joined.empty() ? "" : ",") + c;
  const char* script =
      "from decimal import *\n"
      "import sys\n"
      "getcontext().prec = 16\n"
      "getcontext().rounding = ROUND_HALF_EVEN\n"
      "kind, n, seen = sys.argv[1], int(sys.argv[2]), []\n"
      "k = Decimal(2) / Decimal(n + 1)\n"
      "ema = gain = loss = None\n"
      "for c in sys.argv[3].split(','):\n"
      "    seen.append(Decimal(c))\n"
      "    if len(seen) < n:\n"
      "        print('-'); continue\n"
      "    if kind == 'sma':\n"
      "        s = Decimal(0)\n"
      "        for p in seen[-n:]: s = s + p\n"
      "        print(s / Decimal(n)); continue\n"
      "    if kind == 'ema':\n"
      "        if ema is None:\n"
      "            s = Decimal(0)\n"
      "            for p in seen[:n]: s = s + p\n"
      "            ema = s / Decimal(n)\n"
      "        else:\n"
      "            ema = seen[-1] * k + ema * (Decimal(1) - k)\n"
      "        print(ema); continue\n"
      "    if len(seen) < n + 1:\n"
      "        print('50'); continue\n"
      "    ch = [seen[i] - seen[i - 1] for i in range(1, len(seen))]\n"
      "    if gain is None:\n"
      "        g = l = Decimal(0)\n"
      "        for d in ch[:n]:\n"
      "            if d >= 0: g = g + d\n"
      "            else: l = l + abs(d)\n"
      "        gain, loss = g / Decimal(n), l / Decimal(n)\n"
      "    else:\n"
      "        d = ch[-1]\n"
      "        gain = (gain * Decimal(n - 1) + (d if d >= 0 else Decimal(0))) / Decimal(n)\n"
      "        loss = (loss * Decimal(n - 1) + (abs(d) if d < 0 else Decimal(0))) / Decimal(n)\n"
      "    if loss == 0: print('100'); continue\n"
      "    rs = gain / loss\n"
      "    print(Decimal(100) - Decimal(100) / (Decimal(1) + rs))\n";
  auto python = testsupport::RunProcess({"/usr/bin/python3", "-c", script, kind, std::to_string(period), joined});
  EXPECT_EQ(python.status, 0) << python.out;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < python.out.size()) {
    auto end = python.out.find('\n', start);
    if (end == std::string::npos) end = python.out.size();
    out.push_back(python.out.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class Market : public Sinks {
 protected:
  // src → indicator → rec: what the indicator emitted for `values`, once
  // `want` values (the oracle's lines other than "-") came and the queue
  // settled.
  std::vector<std::string> Indicate(const json::Value& config, const std::vector<Value>& values,
                                    const std::vector<std::string>& want) {
    Fresh();
    Run({N("in", "src"), N("ind", "indicator", config), N("out", "rec"), N("err", "rec")},
        {C("in", "out", "ind", "input"), C("ind", "output", "out", "value"), C("ind", "error", "err", "error")});
    for (const auto& v : values) Inject("out", v);
    std::size_t emitted = 0;
    for (const auto& w : want) emitted += w != "-";
    std::vector<std::string> got;
    for (const auto& s : Settled(emitted)) got.push_back(s.substr(s.find(' ') + 1));
    runner_->Stop();
    return got;
  }
  static std::vector<std::string> Emitted(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l != "-") out.push_back(l);
    }
    return out;
  }
};

TEST_F(Market, IndicatorsFollowTheirEdgeCases) {
  struct Case {
    const char* name;
    json::Value config;
    std::vector<std::string> closes;
    std::vector<std::string> want;
  };
  auto cfg = [](const char* kind, int period) { return json::Value{{"indicator", kind}, {"period", period}}; };
  const std::vector<Case> cases = {
      {"sma 3", cfg("sma", 3), {"1", "2", "3", "4"}, {"-", "-", "2", "3"}},
      {"ema 3 seeds, then folds each price once", cfg("ema", 3), {"1", "2", "3", "5", "7"},
       {"-", "-", "2", "3.5", "5.25"}},
      {"rsi 2", cfg("rsi", 2), {"1", "2", "3", "2"}, {"-", "50", "100", "50"}},
      {"a weakly typed period", json::Value{{"indicator", "sma"}, {"period", "2"}}, {"1", "2"}, {"-", "1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> bars;
    for (const auto& close : c.closes) bars.push_back(Bar("0", close));
    EXPECT_EQ(Indicate(c.config, bars, c.want), Emitted(c.want));
  }
  // The module agrees with the written-out figures.
  EXPECT_EQ(DecimalOracle("ema", 3, cases[1].closes), cases[1].want);
  EXPECT_EQ(DecimalOracle("rsi", 2, cases[2].closes), cases[2].want);
}

TEST_F(Market, IndicatorsEqualPythonsDecimalOverRandomCloses) {
  std::mt19937 rng(20261220);
  std::vector<std::string> closes;
  std::int64_t cents = 10'000'00;
  for (int i = 0; i < 1000; ++i) {
    cents += static_cast<std::int64_t>(rng() % 2001) - 1000;
    closes.push_back(std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1));
  }
  std::vector<Value> bars;
  for (const auto& c : closes) bars.push_back(Bar("0", c));
  for (const auto& [kind, period] : std::vector<std::pair<std::string, int>>{{"sma", 20}, {"ema", 12}, {"rsi", 14}, {"rsi", 5}}) {
    SCOPED_TRACE(kind + " " + std::to_string(period));
    const auto want = DecimalOracle(kind, period, closes);
    ASSERT_EQ(want.size(), closes.size());
    // Directly on the processor: one history, all 1,000 prices.
    nodes::IndicatorConfig config{kind, period, "close"};
    nodes::IndicatorProcessor p(config);
    std::vector<std::string> got;
    for (const auto& c : closes) {
      auto out = p.Add(c);
      ASSERT_TRUE(out.ok());
      got.push_back(*out ? **out : "-");
    }
    EXPECT_EQ(got, want);
    // The last values keep changing after the history was trimmed.
    EXPECT_NE(got[998], got[999]);
  }
  // Through a running pipe, the first 60 candles of the RSI.
  std::vector<Value> head(bars.begin(), bars.begin() + 60);
  auto want = DecimalOracle("rsi", 14, std::vector<std::string>(closes.begin(), closes.begin() + 60));
  EXPECT_EQ(Indicate(json::Value{{"indicator", "rsi"}, {"period", 14}}, head, want), Emitted(want));
}

TEST_F(Market, IndicatorReadsItsSourceAndSkipsWhatHasNoPrice) {
  struct Case {
    const char* name;
    json::Value config;
    std::vector<Value> values;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"volume averaged", json::Value{{"indicator", "sma"}, {"period", 2}, {"source", "volume"}},
       {Bar("1", "9", "2"), Bar("1", "9", "3")}, {"-", "2.5"}},
      {"an unknown source reads the close", json::Value{{"indicator", "sma"}, {"period", 1}, {"source", "median"}},
       {Bar("1", "9", "2")}, {"9"}},
      {"a map by its key", json::Value{{"indicator", "sma"}, {"period", 1}},
       {Value(Map{{"close", 101.5}}), Value(Map{{"open", 1}}), Value("7"), Value(Map{{"close", "n/a"}})},
       {"101.5", "-", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indicate(c.config, c.values, c.want), Emitted(c.want));
  }
  const auto lines = LogLines();
  EXPECT_EQ(lines, (std::vector<std::string>{"error Indicator: failed to extract price: field \"close\" not found",
                                             "error Indicator: failed to extract price: cannot extract price from string",
                                             "error Indicator: failed to extract price: price \"n/a\" is not a decimal number"}));
  for (const auto& bad : {json::Value{{"indicator", "wma"}, {"period", 3}}, json::Value{{"indicator", "sma"}, {"period", 0}},
                          json::Value{{"indicator", "sma"}}}) {
    nodes::IndicatorConfig parsed;
    EXPECT_TRUE(parsed.Parse(bad).err) << json::Dump(bad);
  }
}

TEST_F(Market, FilterSplitsGreenAndRedCandlesAndKeepsTheEnvelope) {
  struct Case {
    const char* filter;
    Value candle;
    const char* port;
  };
  const Value flat = Bar("100", "100");
  const std::vector<Case> cases = {
      {"isGreen", flat, "matching"},
      {"isRed", flat, "non-matching"},
      {"isRed", Bar("100", "99"), "matching"},
      {"isGreen", Bar("100", "99.99"), "non-matching"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.candle.String());
    Fresh();
    Run({N("in", "src"), N("f", "ohlcvFilter", json::Value{{"filter", c.filter}}), N("m", "rec"), N("n", "rec")},
        {C("in", "out", "f", "input"), C("f", "matching", "m", "matching"), C("f", "non-matching", "n", "non-matching")});
    Inject("out", c.candle);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
    auto call = sink_->Calls()[0];
    EXPECT_EQ(call.firing, c.port);
    EXPECT_EQ(call.inputs.at(c.port).AsEnvelope(), c.candle.AsEnvelope());  // the same envelope
    runner_->Stop();
  }
  Fresh();
  Run({N("in", "src"), N("f", "ohlcvFilter", json::Value{{"filter", "isGreen"}}), N("m", "rec")},
      {C("in", "out", "f", "input"), C("f", "matching", "m", "matching")});
  Inject("out", Value("not a candle"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Errors().size() == 1; }));
  runner_->Stop();
  EXPECT_EQ(Errors()[0], "f: Unwrap: cannot convert string to *contract.OHLCVRecord");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "error OHLCV filter failed to unwrap input: Unwrap: cannot convert string to *contract.OHLCVRecord"}));
}
