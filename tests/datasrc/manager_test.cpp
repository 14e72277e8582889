// The connection record's sealing and JSON form, the instance registry and
// the manager's request path with its response cache, on SQLite and
// PostgreSQL, with the fake exchange of the test edition as data source.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "datasrc/datasrc.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "datasrc/query.hpp"
#include "events/bus.hpp"
#include "global/ext_error.hpp"
#include "plugin_common/trading/ohlcv_batch.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace core = datasrc::core;
using datasrc::Command;
using datasrc::Connection;
using datasrc::DataSourceManager;
using datasrc::Response;
using testedition::FakeExchangeScript;

class DatasrcTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    if (!pg) {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("sqlite", (dir_ / "main.db").string())));
    } else {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("postgres", dsn_)));
    }
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    ASSERT_FALSE(db::Migrate(db::MainDB(), rec::Info<Connection>()));
    cache_dir_ = std::filesystem::temp_directory_path() / ("datasrc-cache-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(counter_++));
    std::filesystem::create_directories(cache_dir_);
    auto m = DataSourceManager::New({.data_dir = cache_dir_.string(), .clock = &clock_});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn("fake_exchange", testedition::FakeExchangeFactory(script_),
                                         testedition::FakeExchangeFields,
                                         {.Service = "fake_exchange", .Name = "Fake", .Category = "cex"});
  }

  void TearDown() override {
    datasrc::SetManager(nullptr);
    manager_.reset();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    if (!cache_dir_.empty()) std::filesystem::remove_all(cache_dir_);
    dbtest::DialectTest::TearDown();
  }

  // A stored connection of `user` to the fake exchange.
  std::uint64_t Store(std::uint64_t user, json::Value config = json::Value::object(), std::string service = "fake_exchange") {
    Connection c{.Label = "main", .UserID = user, .Type = "builtin", .Service = std::move(service), .Category = "cex",
                 .Configuration = std::move(config)};
    c.SetConfigFields(testedition::FakeExchangeFields());
    EXPECT_FALSE(core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  static json::Value StoredConfig(std::uint64_t id) {
    auto rows = db::MainDB().Query("SELECT configuration FROM datasrc_connections WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    if (!rows.ok() || rows->rows.size() != 1) return {};
    auto v = json::Parse(rows->rows[0][0].Text());
    return v.ok() ? *v : json::Value();
  }

  Response Request(std::uint64_t id, Command cmd) { return manager_->Request(context::Background(), id, cmd); }

  static inline int counter_ = 0;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::filesystem::path cache_dir_;
  std::shared_ptr<FakeExchangeScript> script_ = std::make_shared<FakeExchangeScript>();
  std::shared_ptr<DataSourceManager> manager_;
};

TEST_P(DatasrcTest, SecretsAreSealedByTheFieldListAndMaskedInJSON) {
  const std::uint64_t id = Store(7, {{"apiKey", "k-secret"}, {"region", "eu"}, {"extra", "x"}, {"empty", ""}});
  const json::Value stored = StoredConfig(id);
  const std::string sealed = stored["apiKey"].get<std::string>();
  EXPECT_EQ(stored["region"], "eu");
  EXPECT_EQ(stored["extra"], "x");
  EXPECT_EQ(sealed.find("k-secret"), std::string::npos);
  auto opened = enc::ForUser(7)->Decrypt(sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "k-secret");
  EXPECT_FALSE(enc::ForUser(8)->Decrypt(sealed).ok());

  // A fresh load has no field list: nothing is opened and nothing shown.
  auto loaded = core::LoadConnection(db::MainDB(), id);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Configuration["apiKey"], sealed);
  EXPECT_NE(loaded->MarshalJSON().find(R"("configuration":{}})"), std::string::npos) << loaded->MarshalJSON();

  loaded->SetConfigFields(testedition::FakeExchangeFields());
  ASSERT_FALSE(loaded->DecryptConfiguration());
  EXPECT_EQ(loaded->Configuration["apiKey"], "k-secret");
  auto shown = json::Parse(loaded->MarshalJSON());
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ((*shown)["configuration"], (json::Value{{"apiKey", "********"}, {"region", "eu"}}));
  EXPECT_FALSE(shown->contains("pluginID"));
  EXPECT_FALSE(shown->contains("features"));
  EXPECT_FALSE(shown->contains("chain"));
  const std::string text = loaded->MarshalJSON();
  EXPECT_EQ(text.rfind("\"configuration\":"), text.find("\"configuration\":"));
  EXPECT_TRUE(text.ends_with("}}")) << "configuration is the last key: " << text;
  EXPECT_TRUE(text.starts_with("{\"id\":" + std::to_string(id) + ",\"label\":\"main\",\"userID\":7,\"type\":\"builtin\",\"createdAt\":"))
      << text;
}

TEST_P(DatasrcTest, SealingEdgeCases) {
  std::vector<core::ConfigField> fields = testedition::FakeExchangeFields();
  // Without a field list both values stay clear.
  Connection plain{.UserID = 3, .Type = "builtin", .Service = "fake_exchange", .Configuration = {{"apiKey", "k"}, {"region", "eu"}}};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), plain));
  EXPECT_EQ(StoredConfig(plain.ID)["apiKey"], "k");

  // Empty text stays empty and is still masked.
  Connection empty{.UserID = 3, .Service = "fake_exchange", .Configuration = {{"apiKey", ""}}};
  empty.SetConfigFields(fields);
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), empty));
  EXPECT_EQ(StoredConfig(empty.ID)["apiKey"], "");
  EXPECT_NE(empty.MarshalJSON().find(R"("apiKey":"********")"), std::string::npos);

  // A number under an encrypted field refuses the write.
  Connection number{.UserID = 3, .Service = "fake_exchange", .Configuration = {{"apiKey", 42}}};
  number.SetConfigFields(fields);
  global::Error err = core::InsertConnection(db::MainDB(), number);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(configuration field "apiKey" requires encryption but value is not a string)");
  EXPECT_EQ(*db::MainDB().Count<Connection>(), 2);

  // A masked field holding an object is shown as it is.
  Connection obj{.UserID = 3, .Service = "x", .Configuration = {{"opts", {{"a", 1}}}}};
  obj.SetConfigFields({{.Name = "opts", .Mask = true}});
  EXPECT_NE(obj.MarshalJSON().find(R"("configuration":{"opts":{"a":1}})"), std::string::npos) << obj.MarshalJSON();
}

TEST_P(DatasrcTest, ConcurrentFirstUsesBuildOneInstance) {
  const std::uint64_t id = Store(1, {{"apiKey", "k"}});
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<core::DataSourcePtr> got(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto inst = manager_->Registry().GetInstance(id);
      if (inst.ok()) got[i] = *inst;
    });
  }
  threads.clear();
  EXPECT_EQ(script_->built, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_NE(got[0], nullptr);
}

TEST_P(DatasrcTest, RegistryFailuresLeaveNothingBehind) {
  auto& reg = manager_->Registry();
  const std::uint64_t unknown = Store(1, {}, "nobody");
  for (int i = 0; i < 2; ++i) {
    auto inst = reg.GetInstance(unknown);
    ASSERT_FALSE(inst.ok());
    EXPECT_EQ(inst.error().Text(), "unknown service: nobody");
  }
  Connection plugin{.UserID = 1, .Type = "plugin", .Category = "cex", .PluginID = "binance"};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), plugin));
  EXPECT_EQ(reg.GetInstance(plugin.ID).error().Text(), "plugin factory not registered");
  EXPECT_TRUE(reg.GetConfigFields("nobody").empty());
  EXPECT_FALSE(reg.RemoveInstance(999));
  EXPECT_EQ(reg.InstanceCount(), 0u);

  // A value sealed under another key makes every request fail the same way.
  const std::uint64_t id = Store(1);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE datasrc_connections SET configuration = ? WHERE id = ?",
                                {std::string(R"({"apiKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"), id}).ok());
  Response r = Request(id, {.Name = "getMarkets"});
  EXPECT_FALSE(r.Result);
  EXPECT_TRUE(r.Error.starts_with(global::Sprintf("failed to get data source instance: failed to decrypt configuration for connection %d: ", id)))
      << r.Error;
  EXPECT_EQ(script_->built, 0);
}

// An instance whose Shutdown fails the first time.
class StubbornSource : public core::DataSource {
 public:
  explicit StubbornSource(int fails) : fails_(fails) {}
  std::vector<core::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{}; }
  Response HandleCommand(const context::Context&, const Command&) override { return {.Result = true}; }
  global::Error Shutdown() override {
    ++calls;
    return fails_-- > 0 ? global::Error::New("busy") : global::Error{};
  }
  int calls = 0;

 private:
  int fails_;
};

TEST_P(DatasrcTest, ShutdownFailuresKeepOrReportInstances) {
  auto& reg = manager_->Registry();
  auto stubborn = std::make_shared<StubbornSource>(1);
  reg.RegisterBuiltIn("stubborn", [&](const Connection&) -> global::Result<core::DataSourcePtr> { return core::DataSourcePtr(stubborn); },
                      nullptr, {.Service = "stubborn"});
  const std::uint64_t a = Store(1, {}, "stubborn");
  ASSERT_TRUE(reg.GetInstance(a).ok());
  global::Error err = reg.RemoveInstance(a);
  EXPECT_EQ(err.Text(), "failed to shutdown instance: busy");
  EXPECT_TRUE(reg.CachedInstance(a).second);
  EXPECT_FALSE(reg.RemoveInstance(a));
  EXPECT_FALSE(reg.CachedInstance(a).second);
  EXPECT_EQ(stubborn->calls, 2);

  // Three instances, one failing: all are gone and the failure is named.
  const std::uint64_t b = Store(1), c = Store(1);
  stubborn = std::make_shared<StubbornSource>(1);
  ASSERT_TRUE(reg.GetInstance(a).ok() && reg.GetInstance(b).ok() && reg.GetInstance(c).ok());
  err = reg.ShutdownAll();
  EXPECT_EQ(err.Text(), global::Sprintf("errors during shutdown: [connection %d: busy]", a));
  EXPECT_EQ(reg.InstanceCount(), 0u);
  EXPECT_EQ(script_->shutdowns, 2);
}

TEST_P(DatasrcTest, CacheKeysFollowTheValueTextForm) {
  struct Case {
    const char* name;
    json::Value params;
    std::string want;
  } cases[] = {
      {"sorted keys", {{"b", "x"}, {"a", 1}}, "datasrc:conn_7:cmd_getMarkets:a=1:b=x"},
      {"a million as float", {{"n", 1e6}}, "datasrc:conn_7:cmd_getMarkets:n=1e+06"},
      {"small float", {{"n", 0.00001}}, "datasrc:conn_7:cmd_getMarkets:n=1e-05"},
      {"plain float", {{"n", 2.5}}, "datasrc:conn_7:cmd_getMarkets:n=2.5"},
      {"list", {{"l", {"a", "b"}}}, "datasrc:conn_7:cmd_getMarkets:l=[a b]"},
      {"object", {{"m", {{"k", "v"}}}}, "datasrc:conn_7:cmd_getMarkets:m=map[k:v]"},
      {"null", {{"z", nullptr}}, "datasrc:conn_7:cmd_getMarkets:z=<nil>"},
      {"bool", {{"t", true}}, "datasrc:conn_7:cmd_getMarkets:t=true"},
      {"negative and extreme integers",
       {{"a", -42}, {"b", std::numeric_limits<std::int64_t>::min()}, {"c", std::numeric_limits<std::uint64_t>::max()}},
       "datasrc:conn_7:cmd_getMarkets:a=-42:b=-9223372036854775808:c=18446744073709551615"},
      {"no params", json::Value(), "datasrc:conn_7:cmd_getMarkets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataSourceManager::CacheKey(7, {.Name = "getMarkets", .Params = c.params}), c.want);
  }
  EXPECT_EQ(DataSourceManager::CacheKey(std::numeric_limits<std::uint64_t>::max(), {.Name = "x"}),
            "datasrc:conn_18446744073709551615:cmd_x");
  // Priority and force-refresh are not part of the key.
  EXPECT_EQ(DataSourceManager::CacheKey(7, {.Name = "getMarkets", .ForceRefresh = true, .Priority = "trading"}),
            "datasrc:conn_7:cmd_getMarkets");
}

TEST_P(DatasrcTest, AnswersAreServedFromTheCacheForTheirLifetime) {
  const std::uint64_t id = Store(1);
  Response first = Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}});
  ASSERT_TRUE(first.Result) << first.Error;
  ASSERT_TRUE(first.CacheFor.has_value());
  EXPECT_EQ(*first.CacheFor, std::chrono::seconds(60));
  EXPECT_EQ(script_->calls, 1);

  // Other priority: same entry. 59 s later still cached.
  clock_.Advance(std::chrono::seconds(59));
  Response again = Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}, .Priority = "background"});
  EXPECT_TRUE(again.Result);
  EXPECT_EQ(again.Data, first.Data);
  EXPECT_EQ(again.CacheForSeconds, 60);
  EXPECT_EQ(script_->calls, 1);

  // Forced: reaches the source and stores the fresh answer.
  EXPECT_TRUE(Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}, .ForceRefresh = true}).Result);
  EXPECT_EQ(script_->calls, 2);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}}).Result);
  EXPECT_EQ(script_->calls, 2);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}}).Result);
  EXPECT_EQ(script_->calls, 2) << "served for the whole 60 s";
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Request(id, {.Name = "getMarkets", .Params = {{"q", 1}}}).Result);
  EXPECT_EQ(script_->calls, 3) << "expired after 60 s";

  // Typed values come back in decoded JSON form.
  Response candles = Request(id, {.Name = "getOHLCV"});
  Response cached = Request(id, {.Name = "getOHLCV"});
  EXPECT_EQ(script_->calls, 4);
  EXPECT_EQ(candles.Data, cached.Data);
  EXPECT_TRUE(cached.Data[0]["openTime"].is_number());
  EXPECT_FALSE(cached.CacheFor.has_value());
}

TEST_P(DatasrcTest, FailuresAndUnlimitedAnswersAreNeverStored) {
  const std::uint64_t id = Store(1);
  script_->markets_cache_seconds = 0;
  Request(id, {.Name = "getMarkets"});
  Request(id, {.Name = "getMarkets"});
  EXPECT_EQ(script_->calls, 2) << "no lifetime, no cache";

  script_->markets_cache_seconds = 60;
  script_->fail_next = {"upstream 503"};
  Response failed = Request(id, {.Name = "getMarkets"});
  EXPECT_FALSE(failed.Result);
  EXPECT_EQ(failed.Error, "upstream 503");
  EXPECT_TRUE(Request(id, {.Name = "getMarkets"}).Result);
  EXPECT_EQ(script_->calls, 4) << "the failure was not served again";

  // Result true with an error text: not stored either.
  class HalfSource : public core::DataSource {
   public:
    std::vector<core::ConfigField> GetConfigFields() override { return {}; }
    global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{}; }
    Response HandleCommand(const context::Context&, const Command&) override {
      ++calls;
      return {.Result = true, .Error = "partial", .CacheForSeconds = 60};
    }
    global::Error Shutdown() override { return {}; }
    int calls = 0;
  };
  auto half = std::make_shared<HalfSource>();
  manager_->Registry().RegisterBuiltIn("half", [&](const Connection&) -> global::Result<core::DataSourcePtr> { return core::DataSourcePtr(half); },
                                       nullptr, {.Service = "half"});
  const std::uint64_t h = Store(1, {}, "half");
  Request(h, {.Name = "x"});
  Request(h, {.Name = "x"});
  EXPECT_EQ(half->calls, 2);
}

TEST_P(DatasrcTest, TypedCandlesAreNeverStoredAndATypedAskReadsAStoredJSONAnswer) {
  using plugin_common::trading::OHLCVCandles;
  const std::uint64_t id = Store(1);
  // The source answers in the form asked for, always with a lifetime; the
  // close is the answer's version.
  std::atomic<int> version{1};
  script_->ohlcv = [&](const Command& cmd) {
    const std::string close = std::to_string(version.load());
    Response r{.Result = true, .CacheForSeconds = 60};
    if (cmd.TypedCandles) {
      r.Candles = std::make_shared<const OHLCVCandles>(OHLCVCandles::Own(
          {{.OpenTime = 1'700'000'000, .Open = "1", .High = "2", .Low = "1", .Close = close, .Volume = "5"}}));
    } else {
      r.Data = json::Value::array(
          {{{"openTime", 1'700'000'000}, {"open", "1"}, {"high", "2"}, {"low", "1"}, {"close", close}, {"volume", "5"}}});
    }
    return r;
  };
  const Command typed{.Name = "getOHLCV", .Params = {{"limit", 1}}, .TypedCandles = true};
  const Command plain{.Name = "getOHLCV", .Params = {{"limit", 1}}};
  auto close_of = [](const Response& r) -> std::string {
    if (r.Candles) return r.Candles->empty() ? "" : r.Candles->Record(0).Close;
    return r.Data.is_array() && !r.Data.empty() ? r.Data[0].value("close", "") : "";
  };

  // Typed answers are handed over, not stored: each typed ask reaches the
  // source, and a JSON ask after them gets JSON from the source, not a
  // typed answer read back from the cache without its candles.
  Response a = Request(id, typed);
  ASSERT_TRUE(a.Candles);
  EXPECT_TRUE(a.Data.is_null());
  EXPECT_TRUE(Request(id, typed).Candles);
  EXPECT_EQ(script_->ohlcv_calls, 2);
  Response j = Request(id, plain);
  EXPECT_EQ(script_->ohlcv_calls, 3);
  EXPECT_FALSE(j.Candles);
  EXPECT_EQ(close_of(j), "1");

  // That JSON answer was stored: a typed ask of the same command is served
  // it, as JSON, until its lifetime ends.
  version = 2;
  clock_.Advance(std::chrono::seconds(59));
  Response cached = Request(id, typed);
  EXPECT_EQ(script_->ohlcv_calls, 3);
  EXPECT_FALSE(cached.Candles);
  EXPECT_EQ(cached.Data, j.Data);

  // Past it, the typed ask gets the source's new candles typed, and the
  // JSON ask after it does not meet them in the cache either.
  clock_.Advance(std::chrono::seconds(2));
  Response fresh = Request(id, typed);
  EXPECT_EQ(script_->ohlcv_calls, 4);
  ASSERT_TRUE(fresh.Candles);
  EXPECT_EQ(close_of(fresh), "2");
  Response json_again = Request(id, plain);
  EXPECT_EQ(script_->ohlcv_calls, 5);
  EXPECT_EQ(close_of(json_again), "2");

  // A dropped connection takes its stored JSON answer with it.
  version = 3;
  EXPECT_FALSE(manager_->DropConnection(id));
  Response after_drop = Request(id, typed);
  EXPECT_EQ(script_->ohlcv_calls, 6);
  EXPECT_EQ(close_of(after_drop), "3");
}

TEST_P(DatasrcTest, ClearingOneConnectionKeepsAnotherWithALongerID) {
  // IDs 1 and 12 share the digit: the prefix ends with ":".
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Store(1));
  ASSERT_EQ(ids[0], 1u);
  ASSERT_EQ(ids[11], 12u);
  Request(1, {.Name = "getMarkets"});
  Request(12, {.Name = "getMarkets"});
  Request(1, {.Name = "getOHLCV"});
  ASSERT_EQ(script_->calls, 3);
  ASSERT_FALSE(manager_->ClearConnectionCache(1));
  Request(1, {.Name = "getMarkets"});
  Request(1, {.Name = "getOHLCV"});
  Request(12, {.Name = "getMarkets"});
  EXPECT_EQ(script_->calls, 5);

  // A command's prefix clears its longer siblings too.
  ASSERT_FALSE(manager_->ClearCommandCache(12, "getMarket"));
  Request(12, {.Name = "getMarkets"});
  EXPECT_EQ(script_->calls, 6);
}

TEST_P(DatasrcTest, DecryptedConnectionOpensBuiltInsOnly) {
  const std::uint64_t id = Store(4, {{"apiKey", "k1"}, {"region", "us"}});
  auto c = manager_->GetDecryptedConnection(id);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Configuration["apiKey"], "k1");

  Connection plugin{.UserID = 4, .Type = "plugin", .PluginID = "p", .Configuration = {{"apiKey", "as stored"}}};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), plugin));
  auto p = manager_->GetDecryptedConnection(plugin.ID);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Configuration["apiKey"], "as stored");
}

TEST_P(DatasrcTest, PluginSystemNeedsInit) {
  datasrc::SetManager(nullptr);
  EXPECT_EQ(datasrc::InitPluginSystem().Text(), "must call Init() before InitPluginSystem()");
  EXPECT_EQ(datasrc::Subscribe(1, {.Name = "watchOHLCV"}).error().Text(), "datasrc not initialized");
  EXPECT_EQ(datasrc::RegisterProvider("x", nullptr, nullptr, {}).Text(), "datasrc manager not initialized");
}

TEST_P(DatasrcTest, ConnectionsQueryFillsAndFiltersFeaturesAndChains) {
  ASSERT_FALSE(db::Migrate(db::MainDB(), rec::Info<pluginmgr::types::PluginInfo>()));
  pluginmgr::types::PluginInfo dex{{.PluginID = "sol_dex",
                                    .Name = "Sol",
                                    .Category = "dex",
                                    .Features = {"getTradeHistory", "getOHLCV"},
                                    .Chain = "solana"}};
  dex.Enabled = true;
  ASSERT_FALSE(db::MainDB().Insert(dex));
  const std::uint64_t builtin = Store(1);  // features from its instance
  Connection on_dex{.Label = "d", .UserID = 1, .Type = "plugin", .Category = "dex", .PluginID = "sol_dex"};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), on_dex));
  Connection gone{.Label = "g", .UserID = 1, .Type = "plugin", .Category = "cex", .PluginID = "removed"};
  ASSERT_FALSE(core::InsertConnection(db::MainDB(), gone));
  Store(2);  // another user's

  struct Case {
    const char* name;
    datasrc::ConnectionsQuery q;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"everything of the user", {.UserID = 1}, {builtin, on_dex.ID, gone.ID}},
      {"categories", {.UserID = 1, .Categories = {"dex", "file"}}, {on_dex.ID}},
      {"allOf", {.UserID = 1, .Features = datasrc::FeaturesFilter{.AllOf = {"getOHLCV"}}}, {builtin, on_dex.ID}},
      {"anyOf", {.UserID = 1, .Features = datasrc::FeaturesFilter{.AnyOf = {"getTradeHistory", "getTransferHistory"}}},
       {on_dex.ID}},
      {"both", {.UserID = 1, .Features = datasrc::FeaturesFilter{.AnyOf = {"getMarkets", "x"}, .AllOf = {"getOHLCV"}}},
       {builtin}},
      {"empty filter keeps all", {.UserID = 1, .Features = datasrc::FeaturesFilter{}}, {builtin, on_dex.ID, gone.ID}},
      {"chain", {.UserID = 1, .Chain = "solana"}, {on_dex.ID}},
      {"chain is exact", {.UserID = 1, .Chain = "Solana"}, {}},
      {"nobody", {.UserID = 99}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = c.q.Execute();
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::uint64_t> got;
    for (const auto& r : *rows) got.push_back(r.ID);
    std::sort(got.begin(), got.end());
    std::vector<std::uint64_t> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  auto all = datasrc::ConnectionsQuery{.UserID = 1}.Execute();
  ASSERT_TRUE(all.ok());
  for (const auto& r : *all) {
    if (r.ID == on_dex.ID) {
      EXPECT_EQ(r.Chain, "solana");
      EXPECT_EQ(r.Features, (std::vector<std::string>{"getTradeHistory", "getOHLCV"}));
    }
    if (r.ID == gone.ID) EXPECT_TRUE(r.Features.empty());
    if (r.ID == builtin) EXPECT_EQ(r.Features.size(), 3u);
  }
  datasrc::SetManager(nullptr);
  auto none = datasrc::ConnectionsQuery{.UserID = 1}.Execute();
  ASSERT_FALSE(none.ok());
  const global::ExtError* e = global::AsExtError(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->UserMessage, "Datasrc manager not available");
  EXPECT_EQ(e->Code, 1000);
}

// A source that owns a long-lived runtime, as the coding agents do.
class RuntimeSource : public core::DataSource, public core::RuntimeHandleProvider {
 public:
  std::vector<core::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{"chat"}; }
  Response HandleCommand(const context::Context&, const Command&) override { return {.Result = true}; }
  global::Error Shutdown() override {
    ++shutdowns;
    return {};
  }
  core::RuntimeHandles GetRuntimeHandles() override { return {{"__acp", std::string("agent")}}; }
  int shutdowns = 0;
};

TEST_P(DatasrcTest, UpkeepEntryPoints) {
  // CreateConnection: label from the service, type from the plugin ID, secrets sealed.
  EXPECT_EQ(datasrc::CreateConnection({.Service = "fake_exchange"}).Text(), "connection userID is required");
  EXPECT_EQ(datasrc::CreateConnection({.UserID = 3}).Text(), "either service or pluginID is required");
  EXPECT_EQ(*db::MainDB().Count<Connection>(), 0);
  ASSERT_FALSE(datasrc::CreateConnection({.UserID = 3, .Service = "fake_exchange", .Category = "cex",
                                          .Configuration = {{"apiKey", "k3"}}}));
  auto made = db::MainDB().First<Connection>("user_id = ?", {3});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->Label, "fake_exchange");
  EXPECT_EQ(made->Type, "builtin");
  EXPECT_NE(StoredConfig(made->ID)["apiKey"], "k3");
  EXPECT_EQ(datasrc::ConnectionFeatures(made->ID), (std::vector<std::string>{"getMarkets", "getOHLCV", "watchOHLCV"}));
  EXPECT_TRUE(datasrc::ConnectionFeatures(999).empty());

  // Runtime handles: none before use, then the live runtime's; a save
  // recycles only instances that hold runtimes.
  auto runtime = std::make_shared<RuntimeSource>();
  manager_->Registry().RegisterBuiltIn("acp", [&](const Connection&) -> global::Result<core::DataSourcePtr> { return core::DataSourcePtr(runtime); },
                                       nullptr, {.Service = "acp"});
  const std::uint64_t agent = Store(3, {}, "acp");
  EXPECT_FALSE(manager_->CachedRuntimeHandles(agent).has_value());
  auto live = manager_->LiveRuntimeHandles(agent);
  ASSERT_TRUE(live.ok() && live->has_value());
  EXPECT_EQ(std::any_cast<std::string>((**live).at("__acp")), "agent");
  EXPECT_TRUE(manager_->CachedRuntimeHandles(agent).has_value());
  ASSERT_TRUE(Request(made->ID, {.Name = "getMarkets"}).Result);
  manager_->RecycleRuntimeInstance(made->ID);
  EXPECT_TRUE(manager_->Registry().CachedInstance(made->ID).second) << "an exchange instance stays";
  manager_->RecycleRuntimeInstance(agent);
  EXPECT_FALSE(manager_->Registry().CachedInstance(agent).second);
  EXPECT_EQ(runtime->shutdowns, 1);

  // DeleteConnectionByService: only that user's rows of that service.
  const std::uint64_t keep = Store(4);
  EXPECT_FALSE(datasrc::DeleteConnectionByService(3, "nothing"));
  ASSERT_FALSE(datasrc::DeleteConnectionByService(3, "fake_exchange"));
  EXPECT_FALSE(db::MainDB().First<Connection>("id = ?", {made->ID}).ok());
  EXPECT_TRUE(db::MainDB().First<Connection>("id = ?", {keep}).ok());
  EXPECT_FALSE(manager_->Registry().CachedInstance(made->ID).second);
  EXPECT_EQ(script_->shutdowns, 1);
}

// Both ways a connection is made (the save route goes through the second)
// keep the bound when a user's saves arrive at once.
TEST_P(DatasrcTest, SimultaneousCreatesStopAtTheConnectionBound) {
  struct Case {
    std::string name;
    std::function<global::Error(Connection)> create;
  };
  const std::vector<Case> cases = {
      {"CreateConnection", [](Connection c) { return datasrc::CreateConnection(std::move(c)); }},
      {"InsertConnectionWithRoom",
       [](Connection c) {
         c.SetConfigFields(testedition::FakeExchangeFields());
         return datasrc::InsertConnectionWithRoom(db::MainDB(), c);
       }},
  };
  constexpr std::size_t kStored = datasrc::kMaxConnectionsPerUser - 5;
  constexpr int kThreads = 16;
  std::uint64_t user = 40;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++user;
    std::vector<Connection> rows(kStored);
    for (Connection& c : rows) {
      c = {.Label = "old", .UserID = user, .Type = "builtin", .Service = "fake_exchange", .Category = "cex"};
    }
    ASSERT_FALSE(db::MainDB().InsertMany(rows));
    // Another user's connections take none of this user's room.
    Store(user + 100);

    std::latch start(kThreads);
    std::vector<global::Error> got(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          got[i] = tc.create({.Label = "new", .UserID = user, .Service = "fake_exchange", .Category = "cex",
                              .Configuration = {{"apiKey", "k"}}});
        });
      }
    }
    int made = 0;
    for (const global::Error& err : got) {
      if (!err) {
        ++made;
        continue;
      }
      const global::ExtError* ext = global::AsExtError(err);
      ASSERT_NE(ext, nullptr) << err.Text();
      EXPECT_EQ(ext->Code, global::kCodeInvalidInput);
      EXPECT_EQ(ext->UserMessage, "Maximum connections (100) reached");
    }
    EXPECT_EQ(made, 5);
    EXPECT_EQ(*db::MainDB().Count<Connection>("user_id = ?", {user}),
              static_cast<std::int64_t>(datasrc::kMaxConnectionsPerUser));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DatasrcTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
