// Plugin-backed connections: the four recipes and their host functions,
// the identity the rate rules read, the command validator against declared
// and legacy capabilities, what the exchange test plugin's variants declare,
// and the live source built from a stored connection (sealed key opened for
// `init` only, candles fetched through http_request, rate rules shared by
// one plugin's connections) on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datasrc/datasrc.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "connections_fixture.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "ratelimit/registry.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

namespace core = datasrc::core;
namespace dp = datasrc::plugin;
namespace ex = plugin_common::exchange;
namespace ptypes = pluginmgr::types;
using core::Command;
using core::Connection;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

// The installed record of a test plugin that may reach `base` (an origin).
ptypes::PluginInfo Record(const std::string& plugin_id, const std::string& category, const std::string& base = "") {
  ptypes::PluginInfo r;
  r.ID = 12;
  r.PluginID = plugin_id;
  r.Category = category;
  r.Enabled = true;
  if (!base.empty()) r.Resources.AllowedNetworkTargets.push_back({.Pattern = base + "/*"});
  return r;
}

// The plugin compiled with the exchange host functions, as the manager's
// loader would hand it out.
std::shared_ptr<pluginmgr::instance::SafePlugin> Load(const std::string& name, const std::string& base = "") {
  EXPECT_FALSE(scripting::InitPlatform());
  auto fns = dp::ExchangeHostFunctions(ptypes::NewRecipeContext(dp::kPurpose).WithMetaCall(true),
                                       Record(name, "cex", base));
  EXPECT_TRUE(fns.ok()) << fns.error().Text();
  if (!fns.ok()) return nullptr;
  auto compiled =
      wasm::plugin::CompiledPlugin::Compile({.wasm_path = PluginPath(name)}, {.functions = std::move(*fns)});
  EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
  if (!compiled.ok()) return nullptr;
  auto p = (*compiled)->Instantiate(context::Background());
  EXPECT_TRUE(p.ok()) << p.error().Text();
  if (!p.ok()) return nullptr;
  return pluginmgr::instance::NewSafePlugin(std::move(*p));
}

// FNV-1a as the test plugin computes it over its init data.
std::string Fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// ---- recipes ----

TEST(PluginRecipes, FiledOnceWithTheirKeysAndDependencies) {
  pluginmgr::ResetGlobalRecipes();
  ASSERT_FALSE(dp::RegisterGlobalExchangeRecipes("datasrc"));
  const std::string again = dp::RegisterGlobalExchangeRecipes("datasrc").Text();
  EXPECT_EQ(again.rfind("failed to register global CEX recipe: recipe for category 'cex' already registered", 0), 0u)
      << again;
  auto& g = pluginmgr::GlobalRecipes();
  struct Case {
    const char* category;
    const char* key;
    bool needs_ws;
  };
  for (const Case& c : {Case{"cex", "cex_12_datasrc", true}, Case{"dex", "dex_12_datasrc", true},
                        Case{"file", "file_12_datasrc", false}, Case{"chain", "chain_12_datasrc", false}}) {
    SCOPED_TRACE(c.category);
    // Copies of a context share its maps: a fresh one for each request.
    const auto fresh = [] { return ptypes::NewRecipeContext(dp::kPurpose); };
    const auto rc = fresh();
    auto recipe = g.GetRecipe("datasrc", c.category);
    ASSERT_TRUE(recipe);
    const ptypes::PluginInfo record = Record("p1", c.category);
    EXPECT_EQ(recipe->CacheKey(rc, record), c.key);
    EXPECT_NE(recipe->CacheKey(ptypes::NewRecipeContext("other"), record), c.key);
    // Metadata reads need nothing; a real instance of an exchange needs the
    // stream manager, of exactly its type.
    auto meta = recipe->HostFuncFactory(rc.WithMetaCall(true), record);
    ASSERT_TRUE(meta.ok()) << meta.error().Text();
    std::vector<std::string> names;
    for (const auto& f : *meta) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"log_record", "time_now", "http_request"}));
    auto bare = recipe->HostFuncFactory(fresh(), record);
    auto wrong = recipe->HostFuncFactory(fresh().WithDependency("wsManager", 5), record);
    auto right = recipe->HostFuncFactory(
        fresh().WithDependency("wsManager", std::make_shared<pluginmgr::ws::Manager>()), record);
    EXPECT_TRUE(right.ok());
    if (c.needs_ws) {
      EXPECT_EQ(bare.error().Text(), "CEX/DEX plugins require 'wsManager' dependency");
      EXPECT_EQ(wrong.error().Text(), "invalid wsManager dependency type: expected *ws.Manager");
    } else {
      EXPECT_TRUE(bare.ok());
      EXPECT_TRUE(wrong.ok());
    }
  }
  auto broken = Record("p1", "cex");
  broken.Resources.AllowedNetworkTargets.push_back({.Pattern = "::not a pattern"});
  EXPECT_EQ(dp::FileChainHostFunctions(ptypes::NewRecipeContext(dp::kPurpose), broken).error().Text().rfind("failed to create network host rule set: ", 0),
            0u);
  pluginmgr::ResetGlobalRecipes();
}

// ---- identity ----

TEST(PluginIdentity, FixedKeysThenConfigurationInCacheKeyForm) {
  auto conn = std::make_shared<Connection>(Connection{
      .ID = 41, .UserID = 7, .Service = "binance", .Category = "cex", .PluginID = "p1",
      .Configuration = {{"api_key", "k"}, {"rps", 5.0}, {"frac", 0.25}, {"big", 1e6}, {"on", true},
                        {"service", "mine"}}});
  const dp::DatasrcIdentityProvider ids(conn);
  struct Case {
    const char* key;
    const char* want;
  };
  for (const Case& c : {Case{"connection_id", "41"}, Case{"user_id", "7"}, Case{"service", "binance"},
                        Case{"category", "cex"}, Case{"plugin_id", "p1"}, Case{"api_key", "k"}, Case{"rps", "5"},
                        Case{"frac", "0.25"}, Case{"big", "1e+06"}, Case{"on", "true"}, Case{"absent", ""}}) {
    EXPECT_EQ(ids.Get(c.key), c.want) << c.key;
  }
  const auto all = ids.GetAll();
  EXPECT_EQ(all.at("service"), "mine");  // the configuration wins in the full map
  EXPECT_EQ(all.at("rps"), "5");
  EXPECT_EQ(all.at("plugin_id"), "p1");

  Connection plain{.ID = 9, .Service = "x"};
  EXPECT_FALSE(dp::DatasrcIdentityProvider(std::make_shared<Connection>(plain)).GetAll().contains("plugin_id"));
  EXPECT_EQ(dp::PluginNameFromConnection(plain), "conn_9");
  EXPECT_EQ(dp::PluginNameFromConnection(*conn), "plugin_p1");
}

// ---- validator ----

json::Value LimitOrder(json::Value extra = json::Value::object()) {
  json::Value o{{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}},
                {"side", "buy"}, {"type", "limit"}, {"quantity", "1"}, {"price", "100"}};
  o.update(extra);
  return o;
}

TEST(PluginValidator, OrdersAgainstLegacyNullAndDeclaredCapabilities) {
  auto legacy = dp::CreateCommandValidator(ex::LegacyOrderCapabilities(), "cex");
  auto none = dp::CreateCommandValidator(std::nullopt, "cex");
  const auto create = [](json::Value order, bool group = false) {
    json::Value p{{"orders", json::Value::array({std::move(order)})}};
    if (group) p["cancelGroupOnFailure"] = true;
    return Command{.Name = "createOrders", .Params = p};
  };
  EXPECT_FALSE(legacy(create(LimitOrder({{"reduceOnly", true}}))));
  EXPECT_EQ(legacy(create(LimitOrder({{"trailingAmount", "5"}}))).Text(),
            "orders[0]: trailingAmount is not supported by this venue");
  EXPECT_TRUE(legacy(create(LimitOrder({{"triggerSource", "mark"}}))));
  EXPECT_EQ(legacy(create(LimitOrder(), true)).Text(), "cancelGroupOnFailure is not supported by this venue");
  // Parameter checks come before the venue's.
  EXPECT_EQ(legacy(create(LimitOrder({{"price", nullptr}}))).Text(), "orders[0].price is required for type limit");

  const std::string refused = none(create(LimitOrder())).Text();
  EXPECT_EQ(refused.rfind("the plugin registers createOrders but declares no order capabilities (", 0), 0u) << refused;
  EXPECT_NE(refused.find("2.1.0"), std::string::npos);
  EXPECT_FALSE(none({.Name = "cancelOrders", .Params = {{"ids", {"1"}}, {"market", {{"symbol", "BTC/USDT"},
                                                                                     {"assetType", "spot"}}}}}));
  EXPECT_FALSE(none({.Name = "modifyOrders",
                     .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}},
                                {"orders", {{{"orderId", "1"}, {"price", "2"}}}}}}));
  EXPECT_EQ(none({.Name = "modifyOrders", .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}},
                                                      {"orders", {{{"orderId", "1"}}}}}})
                .Text(),
            "orders[0] must modify at least one of price, triggerPrice or quantity");
  EXPECT_TRUE(none({.Name = "cancelOrders", .Params = {{"ids", {"1"}}}}));  // ids without a symbol
}

TEST(PluginValidator, MarketDataIsCheckedOnExchangesOnly) {
  const Command no_tf{.Name = "getOHLCV", .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}}}};
  const Command ok_tf{.Name = "getOHLCV",
                      .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}}, {"timeframe", "1m"}}};
  const Command stream{.Name = "ohlcvStream", .Params = json::Value::object()};
  for (const char* category : {"cex", "dex", "file", "chain"}) {
    SCOPED_TRACE(category);
    auto v = dp::CreateCommandValidator(ex::LegacyOrderCapabilities(), category);
    const bool exchange = std::string(category) == "cex" || std::string(category) == "dex";
    EXPECT_EQ(static_cast<bool>(v(no_tf)), exchange);
    EXPECT_EQ(static_cast<bool>(v(stream)), exchange);
    EXPECT_FALSE(v(ok_tf));
    EXPECT_FALSE(v({.Name = "getMarkets"}));
    // Order commands are checked whatever the category.
    EXPECT_TRUE(v({.Name = "createOrders", .Params = json::Value::object()}));
  }
}

// ---- what the plugin declares ----

TEST(PluginDeclarations, VariantsGiveFieldsCapabilitiesAndRules) {
  auto bare = Load("exchange_bare");
  ASSERT_TRUE(bare);
  auto fields = dp::ConfigFieldsFromPlugin(*bare);
  ASSERT_TRUE(fields.ok());
  EXPECT_TRUE(fields->empty());
  auto caps = dp::OrderCapabilitiesFromPlugin(*bare);
  ASSERT_TRUE(caps.ok() && *caps);
  EXPECT_TRUE(ex::Legacy(&**caps));
  EXPECT_EQ(dp::RateLimitsFromPlugin(*bare), (std::vector{datasrc::ratelimit::DefaultRule()}));

  auto full = Load("exchange");
  ASSERT_TRUE(full);
  fields = dp::ConfigFieldsFromPlugin(*full);
  ASSERT_TRUE(fields.ok() && !fields->empty());
  EXPECT_EQ((*fields)[0].Name, "apiKey");
  EXPECT_TRUE((*fields)[0].Encrypt && (*fields)[0].Mask);
  caps = dp::OrderCapabilitiesFromPlugin(*full);
  ASSERT_TRUE(caps.ok() && *caps);
  EXPECT_FALSE(ex::Legacy(&**caps));
  EXPECT_TRUE((*caps)->ReduceOnly);
  auto rules = dp::RateLimitsFromPlugin(*full);
  ASSERT_TRUE(rules && rules->size() == 1);
  EXPECT_EQ((*rules)[0].Scope, std::vector<std::string>{"user_id"});
  EXPECT_EQ((*rules)[0].RPS, 5.0);
  EXPECT_EQ((*rules)[0].Burst, 2);

  auto legacy = Load("exchange_legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(dp::RateLimitsFromPlugin(*legacy), std::nullopt);
  auto bad = Load("exchange_badrules");
  ASSERT_TRUE(bad);
  EXPECT_EQ(dp::RateLimitsFromPlugin(*bad), (std::vector{datasrc::ratelimit::DefaultRule()}));
  auto null_caps = Load("exchange_nullcaps");
  ASSERT_TRUE(null_caps);
  caps = dp::OrderCapabilitiesFromPlugin(*null_caps);
  ASSERT_TRUE(caps.ok());
  EXPECT_FALSE(*caps);
}

// ---- the live source from a stored connection ----

class PluginSourceTest : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cache = kvcache::Cache::New((Home() / "cache.db").string(), std::chrono::hours(1));
    ASSERT_TRUE(cache.ok()) << cache.error().Text();
    cache_ = std::move(*cache);
  }
  void TearDown() override {
    cache_.reset();
    ConnectionsTest::TearDown();
  }

  // A stored connection to `plugin` sealed by the plugin's own fields, read
  // back as the registry reads it.
  Connection Stored(const std::string& plugin, std::uint64_t user, json::Value config) {
    auto p = Load(plugin);
    auto fields = p ? dp::ConfigFieldsFromPlugin(*p) : global::Result<std::vector<core::ConfigField>>(
                                                           global::Error::New("no plugin"));
    EXPECT_TRUE(fields.ok());
    Connection c{.Label = "main", .UserID = user, .Type = "plugin", .Service = plugin, .Category = "cex",
                 .PluginID = plugin, .Configuration = std::move(config)};
    if (fields.ok()) c.SetConfigFields(*fields);
    EXPECT_FALSE(core::InsertConnection(db::MainDB(), c));
    auto loaded = core::LoadConnection(db::MainDB(), c.ID);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : c;
  }

  core::DataSourcePtr Source(const Connection& conn, const std::string& plugin, const std::string& base = "") {
    auto src = dp::NewPluginDataSource(context::Background(), conn, Load(plugin, base), ws_, limiter_, cache_.get());
    EXPECT_TRUE(src.ok()) << src.error().Text();
    return src.ok() ? *src : nullptr;
  }

  std::unique_ptr<kvcache::Cache> cache_;
  std::shared_ptr<pluginmgr::ws::Manager> ws_ = std::make_shared<pluginmgr::ws::Manager>();
  std::shared_ptr<datasrc::ratelimit::RateLimiter> limiter_ = std::make_shared<datasrc::ratelimit::RateLimiter>();
};

TEST_P(PluginSourceTest, InitSeesTheOpenedKeyWhileTheRowKeepsCiphertext) {
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request& r) {
    testsupport::Reply reply;
    reply.body = r.target.find("timeframe=1m&limit=3") != std::string::npos
                     ? R"([[1000,1,2,0.5,1.5,10],[2000,1.5,2,1,1.8,11],[3000,1.8,2.2,1.7,2,12]])"
                     : "[]";
    return reply;
  });
  const json::Value config{{"apiKey", "k-secret"}, {"restBase", rest.URL()}};
  const Connection conn = Stored("exchange", 7, config);
  auto rows = db::MainDB().Query("SELECT configuration FROM datasrc_connections WHERE id = ?", {conn.ID});
  ASSERT_TRUE(rows.ok() && rows->rows.size() == 1);
  EXPECT_EQ(rows->rows[0][0].Text().find("k-secret"), std::string::npos);
  EXPECT_NE(conn.Configuration["apiKey"], "k-secret");  // loaded without the field list: still sealed

  auto src = Source(conn, "exchange", rest.URL());
  ASSERT_TRUE(src);
  auto hash = src->HandleCommand(context::Background(), {.Name = "configHash"});
  ASSERT_TRUE(hash.Result) << hash.Error;
  EXPECT_EQ(hash.Data["hash"], Fnv(config.dump()));

  auto candles = src->HandleCommand(
      context::Background(),
      {.Name = "getOHLCV",
       .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}}, {"timeframe", "1m"}, {"limit", 3}}});
  ASSERT_TRUE(candles.Result) << candles.Error;
  ASSERT_EQ(candles.Data.size(), 3u);
  EXPECT_LT(candles.Data[0][0], candles.Data[2][0]);

  auto refused = src->HandleCommand(
      context::Background(),
      {.Name = "createOrders", .Params = {{"orders", {LimitOrder({{"type", "stop"}, {"triggerPrice", "90"}})}}}});
  EXPECT_FALSE(refused.Result);
  EXPECT_EQ(refused.Error, "validation failed: orders[0]: order type stop is not supported by this venue");
  EXPECT_EQ(refused.Error.find("k-secret"), std::string::npos);
  EXPECT_FALSE(src->Shutdown());
}

TEST_P(PluginSourceTest, RateRulesAreSharedByOnePluginsConnections) {
  // Scope "ip" (the default rule): two users meet in one bucket.
  auto a = Source(Stored("exchange_badrules", 1, {{"apiKey", "a"}}), "exchange_badrules");
  auto b = Source(Stored("exchange_badrules", 2, {{"apiKey", "b"}}), "exchange_badrules");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->HandleCommand(context::Background(), {.Name = "getMarkets"}).Result);
  EXPECT_TRUE(b->HandleCommand(context::Background(), {.Name = "getMarkets"}).Result);
  EXPECT_EQ(limiter_->GetStats()["active_limiters"], 1);
  // Scope "user_id": one bucket per user.
  auto c = Source(Stored("exchange", 1, {{"apiKey", "a"}}), "exchange");
  auto d = Source(Stored("exchange", 2, {{"apiKey", "b"}}), "exchange");
  ASSERT_TRUE(c && d);
  EXPECT_TRUE(c->HandleCommand(context::Background(), {.Name = "getMarkets"}).Result);
  EXPECT_TRUE(d->HandleCommand(context::Background(), {.Name = "getMarkets"}).Result);
  EXPECT_EQ(limiter_->GetStats()["active_limiters"], 3);
  // Rules [] mean no limiter at all.
  auto e = Source(Stored("exchange_legacy", 3, {{"apiKey", "e"}}), "exchange_legacy");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->HandleCommand(context::Background(), {.Name = "getMarkets"}).Result);
  EXPECT_EQ(limiter_->GetStats()["active_limiters"], 3);
  for (auto& s : {a, b, c, d, e}) EXPECT_FALSE(s->Shutdown());
}

TEST_P(PluginSourceTest, NullCapabilitiesRefuseEveryCreateOrders) {
  auto src = Source(Stored("exchange_nullcaps", 1, {{"apiKey", "a"}}), "exchange_nullcaps");
  ASSERT_TRUE(src);
  auto r = src->HandleCommand(context::Background(), {.Name = "createOrders", .Params = {{"orders", {LimitOrder()}}}});
  EXPECT_FALSE(r.Result);
  EXPECT_EQ(r.Error.rfind("validation failed: the plugin registers createOrders but declares no order capabilities",
                          0),
            0u)
      << r.Error;
  auto cancel = src->HandleCommand(context::Background(), {.Name = "cancelOrders", .Params = json::Value::object()});
  EXPECT_TRUE(cancel.Result) << cancel.Error;
  EXPECT_FALSE(src->Shutdown());
}


TEST_P(PluginSourceTest, ATrapRebuildsTheInstanceOnceAndTheConnectionServesOn) {
  std::filesystem::create_directories(Home() / "manager");
  auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "manager").string()});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  datasrc::SetManager(*m);
  int built = 0;
  (*m)->Registry().RegisterPluginFactory([&](const Connection& c) -> global::Result<core::DataSourcePtr> {
    ++built;
    return dp::NewPluginDataSource(context::Background(), c, Load("exchange_legacy"), ws_, limiter_, &(*m)->Cache());
  });
  const Connection conn = Stored("exchange_legacy", 1, {{"apiKey", "a"}});
  auto request = [&](const char* name) {
    return (*m)->Request(context::Background(), conn.ID, {.Name = name, .ForceRefresh = true});
  };
  auto hash = request("configHash");
  ASSERT_TRUE(hash.Result) << hash.Error;
  EXPECT_EQ(built, 1);

  // A trap on a used instance: the command is answered by a rebuilt one.
  auto recovered = request("__trapUsed");
  EXPECT_TRUE(recovered.Result) << recovered.Error;
  EXPECT_EQ(built, 2);

  // A trap on the rebuilt instance as well is reported: one rebuild per
  // request, never a loop.
  auto trapped = request("__trap");
  EXPECT_FALSE(trapped.Result);
  EXPECT_EQ(trapped.Error, "plugin call failed: wasm error: unreachable");
  EXPECT_EQ(built, 3);

  // The next command is served, with the same opened configuration, and a
  // working instance is kept.
  auto after = request("configHash");
  ASSERT_TRUE(after.Result) << after.Error;
  EXPECT_EQ(after.Data["hash"], hash.Data["hash"]);
  auto again = request("configHash");
  ASSERT_TRUE(again.Result) << again.Error;
  EXPECT_EQ(built, 3);
  datasrc::SetManager(nullptr);
  EXPECT_FALSE((*m)->Shutdown());
}

TEST_P(PluginSourceTest, ARequestThatEndsEndsThePluginsLimitWaitAndTheInstanceServesOn) {
  testsupport::LoopbackHTTPServer rest([](const testsupport::Request&) { return testsupport::Reply{.body = "[]"}; });
  // One exchange in 15 seconds towards the venue: the second waits its turn.
  const std::string host = ratelimit::NormalizeHost(rest.URL());
  ASSERT_FALSE(ratelimit::Default().Declare(
      {.Host = host, .Source = "manifest", .Owner = "exchange", .Rules = {{.ID = "slow", .Limit = 1, .WindowMs = 15000}}}));
  std::filesystem::create_directories(Home() / "manager");
  auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "manager").string()});
  ASSERT_TRUE(m.ok()) << m.error().Text();
  datasrc::SetManager(*m);
  int built = 0;
  (*m)->Registry().RegisterPluginFactory([&](const Connection& c) -> global::Result<core::DataSourcePtr> {
    ++built;
    return dp::NewPluginDataSource(context::Background(), c, Load("exchange_legacy", rest.URL()), ws_, limiter_,
                                   &(*m)->Cache());
  });
  const Connection conn = Stored("exchange_legacy", 1, {{"apiKey", "a"}, {"restBase", rest.URL()}});
  // Background commands may wait a minute for the venue.
  const Command candles{.Name = "getOHLCV",
                        .Params = {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}}, {"timeframe", "1m"}},
                        .ForceRefresh = true,
                        .Priority = "background"};
  auto first = (*m)->Request(context::Background(), conn.ID, candles);
  ASSERT_TRUE(first.Result) << first.Error;

  auto [c, hang_up] = context::WithCancel(context::Background());
  std::thread client([hang_up] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hang_up();
  });
  const auto started = std::chrono::steady_clock::now();
  auto waited = (*m)->Request(c, conn.ID, candles);
  const auto took = std::chrono::steady_clock::now() - started;
  client.join();
  EXPECT_FALSE(waited.Result) << waited.Error;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the wait ended with the request, not with the venue's window";
  EXPECT_EQ(rest.Requests().size(), 1u);

  // Only the host call failed: the same instance answers the next command.
  auto after = (*m)->Request(context::Background(), conn.ID, {.Name = "configHash", .ForceRefresh = true});
  EXPECT_TRUE(after.Result) << after.Error;
  EXPECT_EQ(built, 1);
  datasrc::SetManager(nullptr);
  EXPECT_FALSE((*m)->Shutdown());
}

INSTANTIATE_TEST_SUITE_P(Engines, PluginSourceTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
