// The AI node against the fake AI service: the debounce on a fake clock,
// the prompt's placeholders, the call's parameters and limiter tag, and the
// JSON mode's extraction, ports and failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/nodes/ai.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/pipe_fixture.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "httpclient/address_policy.hpp"
#include "ratelimit/registry.hpp"
#include "support/fake_ai_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes;
using types::PBConnection;
using types::PBNode;
namespace plog = datapipes::logging;
using testsupport::FakeAIServer;

using pipetest::C;
using pipetest::N;

// An OpenAI-style answer with `text` and token counts.
testsupport::Reply Answer(const std::string& text) {
  json::Value body{{"id", "x"},
                   {"model", "gpt-test"},
                   {"choices", json::Value::array({{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", text}}},
                                                    {"finish_reason", "stop"}}})},
                   {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 5}, {"total_tokens", 12}}}};
  return FakeAIServer::JSON(200, json::Dump(body));
}

class AINode : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = plog::InstallState();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (std::filesystem::path(dir_.Path()) / "logs.db").string()});
    ASSERT_TRUE(h.ok());
    logs_db_ = *h;
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
    static std::once_flag registered;  // the program's provider registry lives as long as the program
    std::call_once(registered, [] { aiproviders::providers::openai::Register(); });
    aiproviders::registry::SetEndpointOverride("openai", ai_.URL() + "/v1");
    pipetest::RegisterSource(cat_);
    pipetest::RegisterRecorder(cat_, sink_);
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    aiproviders::registry::SetEndpointOverride("openai", "");
    logs_.Reset();
    logs_db_.Close();
  }
  // src → ai → rec on "output", "error" and `extra` ports.
  void Start(json::Value config, std::vector<std::string> extra = {}) {
    std::vector<PBConnection> conns = {C("in", "out", "ai", "input"), C("ai", "output", "out", "output"),
                                       C("ai", "error", "out", "error")};
    for (const auto& p : extra) conns.push_back(C("ai", p, "out", p));
    types::PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::vector<PBNode>{N("in", "src"), N("ai", "ai", std::move(config)), N("out", "rec")};
    bp.Connections = std::move(conns);
    auto r = PipeRunner::New(9, bp, RunnerEnv{cat_, timers_, &fake_, 1});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    runner_ = *r;
    ASSERT_FALSE(runner_->Run());
  }
  static json::Value Config(json::Value extra = json::Value::object()) {
    json::Value c{{"provider", "openai"}, {"model", "gpt-test"}, {"prompt", "{{value}}"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  // What reached the recorder, each "port text"; waits for `n`.
  std::vector<std::string> Seen(std::size_t n) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() >= static_cast<int>(n); }));
    std::vector<std::string> out;
    for (const auto& call : sink_->Calls()) out.push_back(call.firing + " " + call.inputs.at(call.firing).String());
    return out;
  }
  std::vector<json::Value> Bodies() {
    std::vector<json::Value> out;
    for (const auto& r : ai_.RequestsTo("/v1/chat/completions")) out.push_back(*json::Parse(r.body));
    return out;
  }
  std::vector<std::string> LogLines() {
    plog::Store().Close();
    auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(9, 1, 50);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (auto it = page->Logs.rbegin(); it != page->Logs.rend(); ++it) {
      out.push_back(it->Message + (it->Data.is_null() ? "" : " " + json::Dump(it->Data)));
    }
    return out;
  }

  testsupport::TempDir dir_;
  FakeAIServer ai_;
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  clk::Fake fake_;
  concurrency::Executor timers_;
  nodereg::Catalogue cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  db::DB logs_db_;
  global::Installed<plog::State> logs_;
  std::shared_ptr<PipeRunner> runner_;
};

TEST_F(AINode, CallsTheModelWithTheFilledPromptAndItsParameters) {
  ai_.Script("/v1/chat/completions", "gpt-test", {Answer("BTC looks fine")});
  Start(Config({{"prompt", "{{input.symbol}} on {{metadata.timeframe}}: {{json}} {{input.a.b}}"},
                {"systemPrompt", "be brief"},
                {"temperature", 0}}));
  const Map m{{"symbol", "BTC"}, {"note", "<&>"}};
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(m)));
  EXPECT_EQ(Seen(1), (std::vector<std::string>{"output BTC looks fine"}));
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const json::Value& b = bodies[0];
  EXPECT_EQ(b["temperature"], 0.7);
  EXPECT_EQ(b["max_tokens"].is_null() ? b["max_completion_tokens"] : b["max_tokens"], 4096);
  EXPECT_EQ(b["messages"][0]["role"], "system");
  EXPECT_EQ(b["messages"][0]["content"], "be brief");
  EXPECT_EQ(b["messages"][1]["content"],
            "BTC on {{metadata.timeframe}}: {\"note\":\"\\u003c\\u0026\\u003e\",\"symbol\":\"BTC\"} {{input.a.b}}");
  runner_->Stop();
  // The limiter counted the call under the node's caller.
  bool seen = false;
  for (const auto& host : ratelimit::Default().Snapshot()) {
    auto detail = ratelimit::Default().SnapshotHost(host.Host);
    if (!detail) continue;
    for (const auto& caller : detail->Callers) {
      seen |= caller.Caller.Component == "ai/openai" && caller.Caller.Kind == "builtin" && caller.Class == "background";
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "AI response received {\"promptTokens\":7,\"responseTokens\":5,\"totalTokens\":12}"}));
}

TEST_F(AINode, PromptPlaceholdersFollowTheValue) {
  nodes::AIConfig config;
  ASSERT_FALSE(config.Parse(Config({{"prompt", "{{input.symbol}} on {{metadata.timeframe}} | {{value}} | {{input.x}}"}})).err);
  nodes::AIProcessor p(config);
  auto candle = Value::MakeRecord("contract.OHLCVRecord", {{"close", Value("2")}});
  Value env = Value(NewEnvelope(candle.RecordRef(), {{"timeframe", "1h"}}));
  EXPECT_EQ(p.InterpolatePrompt(env), "{{input.symbol}} on 1h | &{2} | {{input.x}}");
  EXPECT_EQ(p.InterpolatePrompt(Value(Map{{"symbol", "BTC"}, {"x", 1.5}})),
            "BTC on {{metadata.timeframe}} | map[symbol:BTC x:1.5] | 1.5");
  EXPECT_EQ(p.InterpolatePrompt(Value("t")), "{{input.symbol}} on {{metadata.timeframe}} | t | {{input.x}}");
}

TEST_F(AINode, TheDebounceLetsOneCallThroughPerWindow) {
  ai_.Script("/v1/chat/completions", "gpt-test", {Answer("ok")});
  Start(Config({{"triggerMode", "debounced"}, {"debounceSecs", 60}}));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("at 0")));
  ASSERT_EQ(Seen(1).size(), 1u);
  fake_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("at 10")));
  // The debounce reads the clock when the node takes the value: let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake_.Advance(std::chrono::seconds(51));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("at 61")));
  ASSERT_EQ(Seen(2).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> prompts;
  for (const auto& b : Bodies()) prompts.push_back(b["messages"][0]["content"].get<std::string>());
  EXPECT_EQ(prompts, (std::vector<std::string>{"at 0", "at 61"}));
  runner_->Stop();
  // Without the exact mode name every value calls.
  nodes::AIConfig config;
  ASSERT_FALSE(config.Parse(Config({{"triggerMode", "debounce"}})).err);
  nodes::AIProcessor p(config);
  EXPECT_TRUE(p.ShouldCall(fake_));
  EXPECT_TRUE(p.ShouldCall(fake_));
}

TEST_F(AINode, JSONModeEmitsMembersOnTheirPortsOrFails) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a fenced JSON block", "Here:\n```json\n{\"side\": \"buy\", \"size\": 2, \"note\": \"x\"}\n```\nbye",
       {"side buy", "size 2"}},
      {"two loose objects", "Maybe {\"a\": 1} or {\"b\": 2}.",
       {"error AI response was not valid JSON", "error ai response was not valid JSON"}},
      {"a bare array", "[1, 2]",
       {"error AI JSON response parse failed: the answer's JSON is array, not an object",
        "error the answer's JSON is array, not an object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<pipetest::RecordingSink>();
    if (runner_) runner_->Stop();
    ai_.Script("/v1/chat/completions", "gpt-test", {Answer(c.answer)});
    Start(Config({{"outputJson", true}}), {"side", "size"});
    ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("go")));
    auto seen = Seen(c.want.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = Seen(c.want.size());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(AINode, ExtractJSONTakesTheFirstCandidateThatFits) {
  struct Case {
    std::string answer, want;
  };
  const std::vector<Case> cases = {
      {"```json\n  {not json}  \n```", "{not json}"},  // a json fence is taken as it is
      {"```js\n[1]\n```", "[1]"},
      {"```\n{\"a\":1}```", "{\"a\":1}"},
      {"```text\nnope\n``` then {\"b\": true}", "{\"b\": true}"},
      {"so [1, 2] it is", "[1, 2]"},
      {"{\"a\": 1} and {\"b\": 2}", ""},
      {"nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nodes::ExtractJSON(c.answer), c.want) << c.answer;
}

TEST_F(AINode, AnUnknownProviderFailsEveryValue) {
  Start(Config({{"provider", "nosuch"}}));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("a")));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("b")));
  auto seen = Seen(4);
  EXPECT_EQ(seen[0], "error Failed to create AI model: unsupported provider: nosuch");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 2);
  for (const auto& missing : {"provider", "model", "prompt"}) {
    json::Value c = Config();
    c.erase(missing);
    nodes::AIConfig parsed;
    EXPECT_TRUE(parsed.Parse(c).err) << missing;
  }
}

}  // namespace
