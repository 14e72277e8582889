// The command path of a plugin instance on the C test plugins: the
// exit-code rule and every failure text, the call timeout, caller
// attribution by class, options and `init`, declared rate limits, the
// manifest, and Shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "ratelimit/caller_context.hpp"
#include "scripting/runtime.hpp"
#include "support/fake_clock_wait.hpp"
#include "support/temp_dir.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pluginmgr::instance;
using pluginmgr::types::Command;
using pluginmgr::types::Response;
namespace pstats = pluginmgr::pstats;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

std::shared_ptr<SafePlugin> Load(const std::string& name, std::vector<wasm::plugin::UserFunction> fns = {},
                                 std::map<std::string, std::string> config = {}) {
  EXPECT_FALSE(scripting::InitPlatform());
  auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = PluginPath(name), .config = config},
                                                        {.functions = std::move(fns)});
  EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
  if (!compiled.ok()) return nullptr;
  auto p = (*compiled)->Instantiate(context::Background());
  EXPECT_TRUE(p.ok()) << p.error().Text();
  if (!p.ok()) return nullptr;
  return NewSafePlugin(std::move(*p));
}

std::unique_ptr<PluginInstance> Make(std::shared_ptr<PluginCaller> p, std::vector<PluginInstanceOption> opts = {},
                                     const context::Context& c = context::Background()) {
  auto inst = NewPluginInstance(c, std::move(p), WrapPluginInfo(7, "behave", "Behave", "1.2.3"), std::move(opts));
  EXPECT_TRUE(inst.ok()) << inst.error().Text();
  return inst.ok() ? std::move(*inst) : nullptr;
}

// A module stand-in that records what it is asked and answers from a table.
struct FakeCaller : PluginCaller {
  std::mutex mu;
  std::vector<std::string> calls;  // "name:input"
  std::map<std::string, CallOutcome> answers;
  bool closed = false;

  CallOutcome Call(std::string_view name, std::string_view input) override {
    return CallWithContext(context::Background(), name, input);
  }
  CallOutcome CallWithContext(const context::Context&, std::string_view name, std::string_view input) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(name) + ":" + std::string(input));
    if (closed) return {.error = global::Error::New("instance is closed: closed by its owner")};
    auto it = answers.find(std::string(name));
    return it == answers.end() ? CallOutcome{} : it->second;
  }
  void Close(const context::Context&) override { closed = true; }
  bool FunctionExists(std::string_view name) override { return answers.count(std::string(name)) > 0; }
};

struct Enforcer : RateLimitEnforcer {
  global::Error refuse;
  int calls = 0;
  global::Error EnforceCommand(const context::Context&, std::string_view, const IdentityProvider& id) override {
    ++calls;
    EXPECT_EQ(id.Get("service"), "binance");
    return refuse;
  }
};

struct Identity : IdentityProvider {
  std::string Get(std::string_view key) const override { return key == "service" ? "binance" : ""; }
  std::map<std::string, std::string> GetAll() const override { return {{"service", "binance"}}; }
};

TEST(PluginInstanceTest, ExitCodeRuleAndFailureTexts) {
  auto inst = Make(Load("behave"), {WithCallTimeout(300ms)});
  ASSERT_TRUE(inst);

  struct Case {
    std::string command;
    bool result;
    std::string error;      // exact, or the beginning when `prefix`
    bool prefix = false;
    int counted_errors = 0;  // RecordError calls
  };
  const std::vector<Case> cases = {
      {"ok", true, ""},
      {"falseok", false, "no such market"},
      {"fail3", false, "plugin error (exit=3): bad symbol ", false, 1},
      {"blank3", false, "plugin returned non-zero exit code: 3", false, 1},
      {"garbage2", false, "plugin returned non-zero exit code: 2 (and response decode failed: ", true, 0},
      {"garbage0", false, "failed to unmarshal response: ", true, 0},
      {"errorset", false, "plugin call failed: exchange refused the key", false, 1},
      {"trap", false, "plugin call failed: wasm error: unreachable", false, 1},
      {"exit7", false, "plugin returned non-zero exit code: 7 (and response decode failed: ", true, 0},
      {"bigalloc", false, "plugin call failed: alloc: 1099511627776 bytes do not fit the block memory", true, 1},
      {"loop", false, "plugin call timed out: plugin call timed out: ", true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    const auto errors_before = pstats::LoadCallsErrors();
    const auto calls_before = pstats::LoadCallsTotal();
    Response r = inst->HandleCommand({.Name = tc.command});
    EXPECT_EQ(r.Result, tc.result);
    if (tc.prefix) {
      EXPECT_TRUE(r.Error.starts_with(tc.error)) << r.Error;
    } else {
      EXPECT_EQ(r.Error, tc.error);
    }
    EXPECT_EQ(pstats::LoadCallsTotal() - calls_before, 1);
    EXPECT_EQ(pstats::LoadCallsErrors() - errors_before, tc.counted_errors);
    if (!tc.result && tc.command != "falseok") {
      // A failed call keeps nothing of what the plugin wrote.
      EXPECT_TRUE(r.Data.is_null());
      EXPECT_FALSE(r.CacheFor);
    }
    if (tc.command == "loop") {
      EXPECT_NE(r.Error.find("context deadline exceeded"), std::string::npos) << r.Error;
    }
  }

  // The loop closed its instance; a new one from the same file serves.
  EXPECT_TRUE(inst->HandleCommand({.Name = "ok"}).Error.starts_with("plugin call failed: instance is closed"));
  auto fresh = Make(Load("behave"));
  EXPECT_TRUE(fresh->HandleCommand({.Name = "ok"}).Result);

  // A module without the export.
  auto bare = Make(Load("no_exports"));
  Response r = bare->HandleCommand({.Name = "ok"});
  EXPECT_EQ(r.Error, R"(plugin call failed: export "handle_command" not found)");
}

TEST(PluginInstanceTest, CommandsCarryTheirCallerAndClass) {
  std::mutex mu;
  std::optional<ratelimit::Caller> seen;
  auto plugin = Load("userfn", {{.name = "shout",
                                 .fn = [&](const wasm::plugin::CallScope& s,
                                           std::string_view) -> global::Result<std::string> {
                                   std::lock_guard lock(mu);
                                   seen = ratelimit::CallerFrom(s.ctx);
                                   return std::string(R"({"result":true})");
                                 }}});
  auto inst = NewPluginInstance(context::Background(), plugin, WrapPluginInfo(3, "userfn", "U", "1.0.0"),
                                {WithConnectionID(42)});
  ASSERT_TRUE(inst.ok());

  struct Case {
    std::string name;
    std::string priority;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"createOrders", "", "trading"},
      {"createOrders", "Background", "trading"},  // not a class name: ignored
      {"createOrders", "background", "background"},
      {"getOrderHistory", "", "background"},
      {"import_events", "", "background"},
      {"getTicker", "", "interactive"},
      {"getTicker", "trading", "trading"},
      {"", "", "interactive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + "/" + tc.priority);
    Response r = (*inst)->HandleCommand({.Name = tc.name, .Priority = tc.priority});
    EXPECT_TRUE(r.Result) << r.Error;
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Kind, "plugin");
    EXPECT_EQ(seen->PluginID, "userfn");
    EXPECT_EQ(seen->ConnectionID, 42u);
    EXPECT_EQ(seen->Command, tc.name);
    EXPECT_EQ(seen->Class, tc.want);
    seen.reset();
  }
}

TEST(PluginInstanceTest, OptionsAndInit) {
  // A refused option ends construction before init.
  auto fake = std::make_shared<FakeCaller>();
  fake->answers["init"] = {};
  auto bad = NewPluginInstance(context::Background(), fake, WrapPluginInfo(1, "p", "P", ""), {WithResponseCache(nullptr)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "failed to apply option: cache cannot be nil");
  EXPECT_TRUE(fake->calls.empty());

  struct Refused {
    PluginInstanceOption opt;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {WithRateLimiting(nullptr, std::make_shared<Identity>()), "rate limit enforcer cannot be nil"},
      {WithRateLimiting(std::make_shared<Enforcer>(), nullptr), "identity provider cannot be nil"},
      {WithWebSocketManager(nullptr), "websocket manager cannot be nil"},
      {WithInitData(std::nullopt), "init data cannot be nil"},
      {WithCommandValidator(nullptr), "validator cannot be nil"},
  };
  for (const auto& tc : refused) {
    auto r = NewPluginInstance(context::Background(), fake, WrapPluginInfo(1, "p", "P", ""), {tc.opt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "failed to apply option: " + tc.text);
  }

  // init gets "{}" without data, the data as given otherwise (empty too).
  for (const auto& [opts, want] : std::vector<std::pair<std::vector<PluginInstanceOption>, std::string>>{
           {{}, "init:{}"}, {{WithInitData(std::string(R"({"k":1})"))}, R"(init:{"k":1})"},
           {{WithInitData(std::string())}, "init:"}}) {
    fake->calls.clear();
    ASSERT_TRUE(NewPluginInstance(context::Background(), fake, WrapPluginInfo(1, "p", "P", ""), opts).ok());
    ASSERT_EQ(fake->calls.size(), 1u);
    EXPECT_EQ(fake->calls[0], want);
  }

  // A non-zero exit of init is no failure; a recorded error is.
  fake->answers["init"] = {.exit_code = 5};
  EXPECT_TRUE(NewPluginInstance(context::Background(), fake, WrapPluginInfo(1, "p", "P", "")).ok());
  fake->answers["init"] = {.error = global::Error::New("no keys")};
  auto failed = NewPluginInstance(context::Background(), fake, WrapPluginInfo(1, "p", "P", ""));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "plugin initialization failed: no keys");

  // The real plugin keeps what init gave it.
  auto real = Make(Load("behave"), {WithInitData(std::string(R"({"apiKey":"x"})"))});
  EXPECT_EQ(real->HandleCommand({.Name = "init"}).Data, json::Value::parse(R"({"init":"set","ctors":1})"));

  // A validator refuses before anything else runs.
  auto validated = Make(Load("behave"), {WithCommandValidator([](const Command& c) -> global::Error {
                                            if (c.Name == "ok") return global::Error::New("ok is not allowed");
                                            return {};
                                          })});
  const auto calls_before = pstats::LoadCallsTotal();
  EXPECT_EQ(validated->HandleCommand({.Name = "ok"}).Error, "validation failed: ok is not allowed");
  EXPECT_EQ(pstats::LoadCallsTotal(), calls_before);
}

TEST(PluginInstanceTest, DeclaredRateLimitsDecideWhetherTheEnforcerRuns) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // what get_rate_limits answers; nullopt: its own default list
    bool attached;
  };
  const std::vector<Case> cases = {
      {"declared", std::nullopt, true},
      {"empty list", "[]", false},
      {"null", "null", false},
      {"object", "{}", true},
      {"non-zero exit", "exit", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::map<std::string, std::string> config;
    if (tc.config) config["rate_limits"] = *tc.config;
    auto enforcer = std::make_shared<Enforcer>();
    auto inst = Make(Load("behave", {}, config), {WithRateLimiting(enforcer, std::make_shared<Identity>())});
    ASSERT_TRUE(inst);
    EXPECT_TRUE(inst->HandleCommand({.Name = "ok"}).Result);
    EXPECT_EQ(enforcer->calls, tc.attached ? 1 : 0);
  }
  // Without the export the default rule applies.
  auto enforcer = std::make_shared<Enforcer>();
  auto echo = Make(Load("echo"), {WithRateLimiting(enforcer, std::make_shared<Identity>())});
  echo->HandleCommand({.Name = "x"});
  EXPECT_EQ(enforcer->calls, 1);
  auto plain = Make(Load("echo"));
  ASSERT_EQ(LoadRateLimitsFromPlugin(*plain), std::vector{pluginmgr::types::DefaultRateLimit()});

  // A refusal counts a denial and never reaches the module.
  enforcer->refuse = global::Error::New("bucket empty");
  const auto denied = pstats::LoadRateLimitDenied();
  const auto calls = pstats::LoadCallsTotal();
  EXPECT_EQ(echo->HandleCommand({.Name = "x"}).Error, "rate limit exceeded: bucket empty");
  EXPECT_EQ(pstats::LoadRateLimitDenied() - denied, 1);
  EXPECT_EQ(pstats::LoadCallsTotal(), calls);
}

TEST(PluginInstanceTest, CallsWithoutADeadlineStillEnd) {
  ASSERT_FALSE(scripting::InitPlatform());
  auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = PluginPath("behave")});
  ASSERT_TRUE(compiled.ok());
  auto p = (*compiled)->Instantiate(context::Background());
  ASSERT_TRUE(p.ok());
  SafePlugin safe(std::move(*p), 200ms);
  auto out = safe.Call("handle_command", R"({"name":"loop"})");
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error.Is(global::errs::kDeadline)) << out.error.Text();
  EXPECT_EQ(kUnboundedCallLimit, 30s);
}

TEST(PluginInstanceTest, TheEarlierDeadlineWins) {
  auto [near, cancel1] = context::WithTimeout(context::Background(), 2s);
  auto [c1, r1] = ComposeCallDeadline(near, 5s);
  EXPECT_EQ(c1.Deadline(), near.Deadline());
  auto [far, cancel2] = context::WithTimeout(context::Background(), 10s);
  auto [c2, r2] = ComposeCallDeadline(far, 5s);
  ASSERT_TRUE(c2.Deadline());
  EXPECT_LT(*c2.Deadline(), *far.Deadline() - 4s);
  auto [c3, r3] = ComposeCallDeadline(context::Background(), 0s);
  EXPECT_FALSE(c3.Deadline());
  r1();
  r2();
  r3();
  cancel1();
  cancel2();

  auto timed = ClassifyCallError(global::Errorf("stopped: %w", global::errs::kDeadline));
  EXPECT_TRUE(IsPluginCallTimeout(timed));
  EXPECT_TRUE(timed.Is(global::errs::kDeadline));
  EXPECT_EQ(timed.Text(), "plugin call timed out: stopped: context deadline exceeded");
  auto other = global::Error::New("trap");
  EXPECT_EQ(ClassifyCallError(other), other);
}

TEST(PluginInstanceTest, ManifestAndConfigurationFields) {
  auto inst = Make(Load("behave"));
  auto features = inst->GetFeatures();
  ASSERT_TRUE(features.ok()) << features.error().Text();
  EXPECT_EQ(*features, (std::vector<std::string>{"ohlcv", "orders"}));
  auto meta = inst->GetMetadata();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->PluginID, "behave");
  EXPECT_EQ(meta->Version, "1.2.3");
  auto fields = inst->GetConfigFields();
  ASSERT_TRUE(fields.ok());
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].Name, "apiKey");
  EXPECT_TRUE((*fields)[0].Encrypt);

  auto echo = Make(Load("echo"));
  for (int i = 0; i < 2; ++i) {
    auto f = echo->GetFeatures();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), "plugin does not export meta function");
  }
  auto none = echo->GetConfigFields();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto missing = echo->CallPluginFunction("agent_tool_spec", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "function agent_tool_spec does not exist");
  auto out = echo->CallPluginFunction("echo", "same bytes");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "same bytes");
}

// A socket manager that connects nothing: it keeps the handlers and, like
// the real one, tells a handler "disconnected" when its connection closes.
struct Sockets : WebSocketManager {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<pluginmgr::ws::MessageHandler>> handlers;
  std::vector<std::string> closed;
  global::Error Close(const std::string& id) override {
    std::shared_ptr<pluginmgr::ws::MessageHandler> h;
    {
      std::lock_guard lock(mu);
      closed.push_back(id);
      h = handlers[id];
      handlers.erase(id);
    }
    if (h) h->OnStateChange(id, "disconnected", "");
    return {};
  }
  global::Error Connect(const std::string& id, const std::string&, const std::map<std::string, std::string>&,
                        std::shared_ptr<pluginmgr::ws::MessageHandler> handler) override {
    std::lock_guard lock(mu);
    handlers[id] = handler;
    return {};
  }
  global::Error Send(const std::string&, std::string_view, bool) override { return {}; }
  global::Error SendControlPing(const std::string&, std::string_view, clk::Duration) override { return {}; }
  global::Error SetAppHeartbeat(const std::string&, const pluginmgr::ws::AppHeartbeatSpec&) override { return {}; }
  global::Error SetTransportPing(const std::string&, clk::Duration) override { return {}; }
};

TEST(PluginInstanceTest, ShutdownClosesSocketsAndTheModule) {
  auto sockets = std::make_shared<Sockets>();
  auto inst = Make(Load("streamer", {}, {{"ws_target", "wss://feed.test/*"}}), {WithWebSocketManager(sockets)});
  std::vector<Response> streams;
  for (const char* url : {"wss://feed.test/a", "wss://feed.test/b"}) {
    Response r = inst->HandleCommand(
        {.Name = "stream", .Params = {{"_stream", true}, {"streamID", "s1"}, {"websocketUrl", url}}});
    ASSERT_TRUE(r.Result) << r.Error;
    ASSERT_TRUE(r.Stream);
    EXPECT_TRUE(r.Data.contains("channel")) << json::Dump(r.Data);
    streams.push_back(std::move(r));
  }
  // Each close reaches its handler, which leaves the pool: no deadlock, and
  // every queue ends.
  EXPECT_FALSE(inst->Shutdown());
  EXPECT_EQ(sockets->closed, (std::vector<std::string>{"plugin_7_wss://feed.test/a", "plugin_7_wss://feed.test/b"}));
  for (const auto& r : streams) EXPECT_TRUE(r.Stream->Channel->Closed());
  Response after = inst->HandleCommand({.Name = "events"});
  EXPECT_FALSE(after.Result);
  EXPECT_TRUE(after.Error.starts_with("plugin call failed: instance is closed")) << after.Error;

  // Without a manager a stream marker passes through as it is.
  auto plain = Make(Load("behave"));
  Response marker = plain->HandleCommand({.Name = "stream"});
  EXPECT_EQ(marker.ResponseType, "StreamMarker");
  EXPECT_EQ(marker.Data["_stream"], true);
}

}  // namespace

namespace {

// The thread running `fn` until the test moves the fake clock far enough
// for a loop left running to be stopped by the run's ceiling.
template <class F>
auto Finish(clk::Fake& fake, std::future<F>& running, const char* what) {
  if (running.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << what;
    fake.Advance(10min);
  }
  return running.get();
}

// An instance built without a call timeout still bounds every command at
// kDefaultCallTimeout on the clock.
TEST(PluginInstanceDeadlineTest, ACommandWithoutACallTimeoutEndsAtTheDefaultBound) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto inst = Make(Load("behave"));
  ASSERT_TRUE(inst);
  const std::size_t base = fake.PendingTimers();
  auto running = std::async(std::launch::async, [&] { return inst->HandleCommand({.Name = "loop"}); });
  // The call's bound, then the run's ceiling: the loop is running.
  EXPECT_TRUE(testsupport::WaitForTimers(fake, base + 2));
  fake.Advance(kDefaultCallTimeout - 1s);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  fake.Advance(1s);
  Response r = Finish(fake, running, "the loop ran past the default bound");
  EXPECT_FALSE(r.Result);
  EXPECT_TRUE(r.Error.starts_with("plugin call timed out: plugin call timed out: ")) << r.Error;
  EXPECT_EQ(kDefaultCallTimeout, 30s);
}

// The request's end (a hang-up, the server's shutdown) stops the module's
// code after a grace, not only its host calls, and leaves that instance
// closed.
TEST(PluginInstanceDeadlineTest, TheRequestsEndStopsTheCommandAndClosesTheInstance) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  struct Case {
    const char* name;
    bool by_instance_context;  // the instance's own context ends instead of the request's
  };
  const Case cases[] = {{"the request hangs up", false}, {"the instance's context ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [owner, end_owner] = context::WithCancel(context::Background());
    auto inst = Make(Load("behave"), {WithCallTimeout(20s)}, owner);
    ASSERT_TRUE(inst);
    auto [request, hang_up] = context::WithCancel(context::Background());
    const std::size_t base = fake.PendingTimers();
    auto running = std::async(std::launch::async, [&] { return inst->HandleCommand(request, {.Name = "loop"}); });
    EXPECT_TRUE(testsupport::WaitForTimers(fake, base + 2));
    if (c.by_instance_context) {
      end_owner();
    } else {
      // Its code has the grace to return by itself; a loop does not.
      hang_up();
      fake.Advance(kHangUpGrace - 1ms);
      EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
      fake.Advance(1ms);
    }
    Response r = Finish(fake, running, "the loop went on after its context ended");
    EXPECT_EQ(r.Error, "plugin call failed: context canceled");
    Response next = inst->HandleCommand({.Name = "ok"});
    EXPECT_EQ(next.Error, "plugin call failed: instance is closed: context canceled");
    hang_up();
    end_owner();
  }
}

}  // namespace
