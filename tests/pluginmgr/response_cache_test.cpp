// The response cache: its keys (and that different parameter sets never
// share one), hits that cost no module call and no count, forceRefresh,
// expiry on the injected clock, and the clears by identity and by command.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "kvcache/cache.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "scripting/runtime.hpp"
#include "support/temp_dir.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pluginmgr::instance;
using pluginmgr::types::Command;
using pluginmgr::types::ParseCommand;
using pluginmgr::types::Response;
namespace pstats = pluginmgr::pstats;

json::Value J(const char* text) { return json::Value::parse(text); }

TEST(CacheKeyTest, KeysFollowTheEncoding) {
  testsupport::TempDir dir;
  auto kv = kvcache::Cache::New(dir / "c.db", 1h);
  ASSERT_TRUE(kv.ok());
  CacheWrapper w(**kv, 7);

  struct Case {
    std::string name;
    Command cmd;
    std::string want;
  };
  auto parsed = [](const char* text) {
    auto c = ParseCommand(text);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return *c;
  };
  const std::vector<Case> cases = {
      {"no params", {.Name = "getMarkets"}, "plugin:7:cmd:getMarkets"},
      {"empty params", {.Name = "getMarkets", .Params = json::Value::object()}, "plugin:7:cmd:getMarkets"},
      {"example", parsed(R"({"name":"getOHLCV","params":{"timeframe":"1h","symbol":"BTCUSDT","limit":500}})"),
       "plugin:7:cmd:getOHLCV:{limit:500,symbol:BTCUSDT,timeframe:1h}"},
      {"lists and nulls", {.Name = "x", .Params = J(R"({"b":1,"a":[true,null]})")}, "plugin:7:cmd:x:{a:[true,null],b:1}"},
      {"float one", {.Name = "x", .Params = J(R"({"a":[true,null],"b":1.0})")}, "plugin:7:cmd:x:{a:[true,null],b:1}"},
      {"float from JSON", parsed(R"({"name":"x","params":{"n":2000000}})"), "plugin:7:cmd:x:{n:2e+06}"},
      {"integer from code", {.Name = "x", .Params = json::Value::object({{"n", 2000000}})}, "plugin:7:cmd:x:{n:2000000}"},
      {"small float", parsed(R"({"name":"x","params":{"n":0.00001,"m":123456,"h":0.5}})"),
       "plugin:7:cmd:x:{h:0.5,m:123456,n:1e-05}"},
      {"nested", {.Name = "x", .Params = J(R"({"o":{"z":[],"y":{}}})")}, "plugin:7:cmd:x:{o:{y:{},z:[]}}"},
      {"priority and refresh stay out", {.Name = "x", .Params = J(R"({"a":"b"})"), .ForceRefresh = true, .Priority = "trading"},
       "plugin:7:cmd:x:{a:b}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(w.GenerateCacheKey(tc.cmd), tc.want);
  }
}

TEST(CacheKeyTest, DifferentParameterSetsNeverShareAKey) {
  testsupport::TempDir dir;
  auto kv = kvcache::Cache::New(dir / "c.db", 1h);
  ASSERT_TRUE(kv.ok());
  CacheWrapper w(**kv, 7);
  // Pairs that an unescaped encoding would write alike.
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {R"({"a":"x,b:y"})", R"({"a":"x","b":"y"})"},
      {R"({"a":"1"})", R"({"a":1})"},
      {R"({"a":"true"})", R"({"a":true})"},
      {R"({"a":"null"})", R"({"a":null})"},
      {R"({"a":"[1]"})", R"({"a":[1]})"},
      {R"({"a:b":"c"})", R"({"a":"b:c"})"},
      {R"({"a":"\\,"})", R"({"a":","})"},
      {R"({"a":"2e+06"})", R"({"a":2000000.0})"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    EXPECT_NE(w.GenerateCacheKey({.Name = "x", .Params = J(a)}), w.GenerateCacheKey({.Name = "x", .Params = J(b)}));
  }
}

class ResponseCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    auto kv = kvcache::Cache::New(dir_ / "c.db", 1h, clock_);
    ASSERT_TRUE(kv.ok()) << kv.error().Text();
    kv_ = std::move(*kv);
  }
  void TearDown() override { (void)kv_->Close(); }

  std::unique_ptr<PluginInstance> Make(std::uint64_t id) {
    auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = std::string(TEST_PLUGIN_DIR) + "/behave.wasm"});
    EXPECT_TRUE(compiled.ok());
    auto p = (*compiled)->Instantiate(context::Background());
    EXPECT_TRUE(p.ok());
    auto inst = NewPluginInstance(context::Background(), NewSafePlugin(std::move(*p)),
                                  WrapPluginInfo(id, "behave", "Behave", "1.2.3"), {WithResponseCache(kv_.get())});
    EXPECT_TRUE(inst.ok());
    return std::move(*inst);
  }

  static int Calls(const Response& r) { return r.Data["calls"].get<int>(); }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  std::unique_ptr<kvcache::Cache> kv_;
};

TEST_F(ResponseCacheTest, HitsCostNoCallAndExpireOnTheClock) {
  auto inst = Make(7);
  Response first = inst->HandleCommand({.Name = "cached"});
  ASSERT_TRUE(first.Result) << first.Error;
  ASSERT_TRUE(first.CacheFor);
  EXPECT_EQ(*first.CacheFor, 30s);
  EXPECT_EQ(Calls(first), 1);

  const auto calls = pstats::LoadCallsTotal();
  clock_.Advance(29s + 999ms);
  Response hit = inst->HandleCommand({.Name = "cached"});
  EXPECT_EQ(Calls(hit), 1);
  EXPECT_EQ(hit.CacheForSeconds, 30);
  EXPECT_FALSE(hit.CacheFor);  // host side only: not stored
  EXPECT_EQ(pstats::LoadCallsTotal(), calls);

  // Another priority shares the entry.
  EXPECT_EQ(Calls(inst->HandleCommand({.Name = "cached", .Priority = "background"})), 1);

  // The key-value cache drops an entry once its expiry lies before the
  // current millisecond.
  clock_.Advance(2ms);
  Response miss = inst->HandleCommand({.Name = "cached"});
  EXPECT_EQ(Calls(miss), 2);  // the plugin's second call
  EXPECT_EQ(pstats::LoadCallsTotal(), calls + 1);
}

TEST_F(ResponseCacheTest, ForceRefreshSkipsTheReadButStores) {
  auto inst = Make(7);
  EXPECT_EQ(Calls(inst->HandleCommand({.Name = "cached"})), 1);
  EXPECT_EQ(Calls(inst->HandleCommand({.Name = "cached", .ForceRefresh = true})), 2);
  EXPECT_EQ(Calls(inst->HandleCommand({.Name = "cached"})), 2);
}

TEST_F(ResponseCacheTest, OnlyCacheableAnswersAreStored) {
  auto inst = Make(7);
  struct Case {
    std::string command;
    bool cache_for;
  };
  for (const auto& tc : std::vector<Case>{{"ok", false}, {"cachedError", true}, {"stream", true}, {"falseok", false}}) {
    SCOPED_TRACE(tc.command);
    Response r = inst->HandleCommand({.Name = tc.command});
    EXPECT_EQ(r.CacheFor.has_value(), tc.cache_for);
    Response stored;
    EXPECT_FALSE(CacheWrapper(*kv_, 7).Get({.Name = tc.command}, stored));
  }
}

TEST_F(ResponseCacheTest, ClearsByIdentityCommandAndKey) {
  auto seven = Make(7);
  auto seventy = Make(70);
  const Command order{.Name = "cached", .Params = json::Value::object({{"id", 1}})};
  CacheWrapper w7(*kv_, 7), w70(*kv_, 70);
  Response r;
  r.Result = true;
  for (const auto* name : {"getOrder", "getOrderHistory", "getBalance"}) {
    w7.Set({.Name = name}, r, 1h);
    w70.Set({.Name = name}, r, 1h);
  }
  EXPECT_FALSE(seven->ClearCommandCache("getOrder"));
  Response out;
  EXPECT_FALSE(w7.Get({.Name = "getOrder"}, out));
  EXPECT_FALSE(w7.Get({.Name = "getOrderHistory"}, out));
  EXPECT_TRUE(w7.Get({.Name = "getBalance"}, out));
  EXPECT_TRUE(w70.Get({.Name = "getOrder"}, out));
  EXPECT_TRUE(w70.Get({.Name = "getOrderHistory"}, out));

  seven->HandleCommand(order);
  EXPECT_TRUE(w7.Get(order, out));
  EXPECT_FALSE(seven->InvalidateCacheKey(order));
  EXPECT_FALSE(w7.Get(order, out));
  EXPECT_TRUE(w7.Get({.Name = "getBalance"}, out));

  // Shutdown of identity 7 clears its entries only; 70 keeps its own.
  EXPECT_FALSE(seven->Shutdown());
  EXPECT_FALSE(w7.Get({.Name = "getBalance"}, out));
  EXPECT_TRUE(w70.Get({.Name = "getBalance"}, out));

  // Without a cache the clears do nothing and fail nothing.
  auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = std::string(TEST_PLUGIN_DIR) + "/echo.wasm"});
  ASSERT_TRUE(compiled.ok());
  auto echo = (*compiled)->Instantiate(context::Background());
  ASSERT_TRUE(echo.ok());
  auto bare = NewPluginInstance(context::Background(), NewSafePlugin(std::move(*echo)), WrapPluginInfo(70, "e", "E", ""));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE((*bare)->ClearCache());
  EXPECT_FALSE((*bare)->ClearCommandCache("getOrder"));
  EXPECT_FALSE((*bare)->InvalidateCacheKey({.Name = "getBalance"}));
  EXPECT_TRUE(w70.Get({.Name = "getBalance"}, out));
}

}  // namespace
