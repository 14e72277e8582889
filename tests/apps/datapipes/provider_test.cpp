// The candle provider on the real data-source manager with the fake
// exchange, on SQLite and PostgreSQL: its candles reach a filter and an
// indicator with their origin, and only the instance owner's connection
// starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "apps/datapipes/framework/nodes/trading.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/pipe_fixture.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/store.hpp"
#include "datasrc/connections_fixture.hpp"
#include "datasrc/datasrc.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

using namespace datapipes;
using types::PBConnection;
using types::PBNode;
namespace plog = datapipes::logging;
namespace core = datasrc::core;

constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kOther = 2;

using pipetest::C;
using pipetest::N;

class Provider : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logs_ = plog::InstallState();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (Home() / "logs.db").string()});
    ASSERT_TRUE(h.ok());
    logs_db_ = *h;
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
    std::filesystem::create_directories(Home() / "datasrc");
    auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "datasrc").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn("fake_exchange", testedition::FakeExchangeFactory(script_),
                                         testedition::FakeExchangeFields,
                                         {.Service = "fake_exchange", .Name = "Fake", .Category = "cex"});
    core::Connection c{.Label = "x", .UserID = kOwner, .Type = "builtin", .Service = "fake_exchange", .Category = "cex"};
    ASSERT_FALSE(core::InsertConnection(db::MainDB(), c));
    conn_ = c.ID;
    // The catalogue's own types and a recorder.
    pipetest::RegisterRecorder(cat_, sink_);
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    datasrc::SetManager(nullptr);
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    logs_.Reset();
    logs_db_.Close();
    ConnectionsTest::TearDown();
  }

  json::Value ProviderConfig() const {
    return json::Value{{"connectionId", conn_}, {"service", "fake_exchange"},
                       {"market", json::Value{{"symbol", "BTCUSDT"}, {"assetType", "spot"}}},
                       {"timeframe", json::Value{{"value", 1}, {"unit", "m"}}}};
  }
  // Runs `nodes` wired by `conns` for `owner` on the fake clock.
  global::Error Start(std::uint64_t owner, std::vector<PBNode> nodes, std::vector<PBConnection> conns) {
    types::PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::move(nodes);
    bp.Connections = std::move(conns);
    auto r = PipeRunner::New(5, bp, RunnerEnv{cat_, timers_, &fake_, owner});
    if (!r.ok()) return r.error();
    runner_ = *r;
    return runner_->Run();
  }
  global::Error Start(std::uint64_t owner) {
    types::PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::vector<PBNode>{N("p", "ohlcvProvider", ProviderConfig()),
                                   N("f", "ohlcvFilter", json::Value{{"filter", "isGreen"}}),
                                   N("i", "indicator", json::Value{{"indicator", "sma"}, {"period", 2}}),
                                   N("green", "rec"), N("sma", "rec")};
    bp.Connections = std::vector<PBConnection>{C("p", "output", "f", "input"), C("p", "output", "i", "input"),
                                               C("f", "matching", "green", "green"), C("i", "output", "sma", "sma")};
    auto r = PipeRunner::New(5, bp, RunnerEnv{cat_, timers_, nullptr, owner});
    if (!r.ok()) return r.error();
    runner_ = *r;
    return runner_->Run();
  }
  std::shared_ptr<concurrency::Channel<core::StreamData>> Upstream() {
    std::shared_ptr<concurrency::Channel<core::StreamData>> up;
    testsupport::WaitUntil([&] {
      std::lock_guard lk(script_->mu);
      if (!script_->upstreams.empty()) up = script_->upstreams.back();
      return up != nullptr;
    });
    return up;
  }

  concurrency::Executor timers_;
  clk::Fake fake_;
  nodereg::Catalogue cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::uint64_t conn_ = 0;
  db::DB logs_db_;
  global::Installed<plog::State> logs_;
  std::shared_ptr<PipeRunner> runner_;
};

TEST_P(Provider, StreamsTheOwnersCandlesWithTheirOrigin) {
  ASSERT_FALSE(Start(kOwner));
  auto up = Upstream();
  ASSERT_TRUE(up);
  // Open and close per candle: green, red, green; an item that is no candle is skipped.
  const std::vector<std::pair<const char*, const char*>> bars = {{"100", "101"}, {"101", "100.5"}, {"100.5", "100.5"}};
  std::int64_t t = 60;
  for (const auto& [open, close] : bars) {
    ASSERT_FALSE(up->Send({.StreamID = "s", .Data = {{"openTime", t}, {"open", open}, {"high", "102"}, {"low", "99"},
                                                     {"close", close}, {"volume", "3"}, {"isClosed", true}}},
                          context::Background()));
    t += 60;
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 4; }));
  std::vector<std::string> got;
  for (const auto& call : sink_->Calls()) {
    const Value& v = call.inputs.at(call.firing);
    if (call.firing == "sma") {
      got.push_back("sma " + v.String());
      continue;
    }
    auto env = v.AsEnvelope();
    ASSERT_TRUE(env);
    got.push_back("green " + env->data->Get("close")->String() + " " + env->GetMetadataString("exchange").value_or("") +
                  "/" + env->GetMetadataString("symbol").value_or("") + "/" +
                  env->GetMetadataString("timeframe").value_or(""));
    // The stream's closed flag is not carried over.
    EXPECT_EQ(env->data->Get("isClosed")->String(), "false");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"green 100.5 fake_exchange/BTCUSDT/1m", "green 101 fake_exchange/BTCUSDT/1m",
                                           "sma 100.5", "sma 100.75"}));
  std::lock_guard lk(script_->mu);
  ASSERT_FALSE(script_->seen.empty());
}

TEST_P(Provider, AnotherUsersConnectionRefusesTheStart) {
  auto err = Start(kOther);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "connection " + std::to_string(conn_) + " not found");
  EXPECT_EQ(script_->stream_opens.load(), 0);
}

// ---- trading: order and position ----

class Trading : public Provider {
 protected:
  // A node src → order → rec ("fill", "error"), the order node configured by `config`.
  void StartOrder(json::Value config) {
    pipetest::RegisterSource(cat_);
    config["connectionId"] = conn_;
    ASSERT_FALSE(Start(kOwner, {N("in", "src"), N("o", "order", config), N("out", "rec")},
                       {C("in", "order", "o", "order"), C("in", "cancel", "o", "cancel"), C("o", "fill", "out", "fill"),
                        C("o", "error", "out", "error")}));
  }
  // Sends `v` on `port` and waits for the node's answer on "fill" or
  // "error" (the node's own; on a failure the executer's copy of the
  // returned error follows it).
  std::string Send(const std::string& port, Value v) {
    const int before = sink_->Count();
    EXPECT_TRUE(runner_->InjectSignal("in", port, std::move(v)));
    if (!testsupport::WaitUntil([&] { return sink_->Count() > before; })) return "nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto call = sink_->Calls()[static_cast<std::size_t>(before)];
    const Value& got = call.inputs.at(call.firing);
    if (call.firing == "error") return "error " + got.String();
    return "fill " + got.AsRecord()->Get("success")->String() + " " +
           got.AsRecord()->Get("order")->AsMap()->at("order_id").String();
  }
  std::vector<std::string> Lines() {
    plog::Store().Close();
    auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(5, 1, 50);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (auto it = page->Logs.rbegin(); it != page->Logs.rend(); ++it) out.push_back(it->EventType + " " + it->Message);
    return out;
  }
};

TEST_P(Trading, OrdersGoToTheResolvedMarketAndReportTheirOutcome) {
  {
    std::lock_guard lk(script_->mu);
    script_->order_rejections[{2, 0}] = "";  // the second order is refused without a reason
    script_->order_rejections[{3, 0}] = "insufficient balance";
  }
  StartOrder(json::Value{{"symbol", "BTCUSDT"}, {"assetType", "spot"}});
  const Value buy = Value(Map{{"side", "buy"}, {"type", "market"}, {"quantity", 0.5}});
  EXPECT_EQ(Send("order", buy), "fill true fake-1-0");
  EXPECT_EQ(Send("order", buy), "error order rejected");
  EXPECT_EQ(Send("order", Value(Map{{"Side", "sell"}, {"TYPE", "limit"}, {"quantity", "1"}, {"price", 101.25}})),
            "error insufficient balance");
  EXPECT_EQ(Send("order", Value(Map{{"side", "buy"}, {"type", "market"}, {"quantity", "1"}, {"symbol", "ETHUSDT"}})),
            "error market ETHUSDT has no asset type (spot, perpetual, \u2026) \u2014 pick the market in the Order node "
            "or set assetType on the command");
  EXPECT_EQ(Send("order", Value("buy")), "error cannot parse order command from string");
  // A cancel, then an order: the order is placed, not the cancel sent again.
  {
    std::lock_guard lk(script_->mu);
    script_->cancel_refusals.insert("2");
  }
  EXPECT_TRUE(runner_->InjectSignal("in", "cancel", Value(Map{{"ids", Value(List{"1", "2"})}})));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lk(script_->mu);
    return script_->cancelled.size() == 1;
  }));
  EXPECT_EQ(Send("order", buy), "fill true fake-4-0");
  runner_->Stop();

  std::lock_guard lk(script_->mu);
  ASSERT_EQ(script_->created.size(), 4u);
  const json::Value& first = script_->created[0][0];
  EXPECT_EQ(first["market"]["symbol"], "BTCUSDT");
  EXPECT_EQ(first["market"]["assetType"], "spot");
  EXPECT_EQ(first["quantity"], "0.5");
  EXPECT_EQ(first["side"], "buy");
  EXPECT_EQ(first["type"], "market");
  EXPECT_EQ(script_->created[2][0]["price"], "101.25");
  EXPECT_EQ(script_->cancelled[0]["ids"], json::Value::array({"1", "2"}));
  EXPECT_EQ(script_->cancelled[0]["market"]["symbol"], "BTCUSDT");
  const auto lines = Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error Order placed: buy market 0.5 BTCUSDT", "error Order rejected: order rejected",
                       "error Order rejected: insufficient balance",
                       "error Order not placed: market ETHUSDT has no asset type (spot, perpetual, \u2026) \u2014 "
                       "pick the market in the Order node or set assetType on the command",
                       "error Failed to parse order command: cannot parse order command from string",
                       "error Cancelled 1 order(s) on BTCUSDT", "error Order placed: buy market 0.5 BTCUSDT"}));
}

TEST_P(Trading, MarketResolutionFollowsTheCommand) {
  struct Case {
    const char* name;
    json::Value config;
    std::string symbol, asset;
    std::string want;  // "symbol/assetType/priceTick" or the error
  };
  const json::Value full{{"market", json::Value{{"symbol", "BTCUSDT"}, {"assetType", "perpetual"}, {"priceTick", "0.1"}}}};
  const std::vector<Case> cases = {
      {"the configured market whole", full, "", "", "BTCUSDT/perpetual/0.1"},
      {"repeating it keeps its fields", full, "BTCUSDT", "perpetual", "BTCUSDT/perpetual/0.1"},
      {"another asset type keeps the symbol only", full, "", "spot", "BTCUSDT/spot/"},
      {"another symbol replaces the market", full, "ETHUSDT", "spot", "ETHUSDT/spot/"},
      {"symbol and asset type keys", json::Value{{"symbol", "SOLUSDT"}, {"assetType", "spot"}}, "", "", "SOLUSDT/spot/"},
      {"a market map without symbol falls back", json::Value{{"market", json::Value{{"label", "x"}}}, {"symbol", "A"},
                                                              {"assetType", "option"}}, "", "", "A/option/"},
      {"nothing at all", json::Value::object(), "", "",
       "no market: the command names none and the node has no default market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodes::OrderConfig config;
    json::Value cfg = c.config;
    cfg["connectionId"] = 1;
    ASSERT_FALSE(config.Parse(cfg).err);
    auto m = nodes::ResolveMarket(config, c.symbol, c.asset);
    EXPECT_EQ(m.ok() ? m->Symbol + "/" + std::string(m->AssetType) + "/" + m->PriceTick : m.error().Text(), c.want);
  }
}

TEST_P(Trading, PositionsArePolledOnTheIntervalAndAFailedPollIsLogged) {
  {
    std::lock_guard lk(script_->mu);
    script_->positions["default"] = json::Value::array({{{"symbol", "BTCUSDT"}, {"side", "long"}, {"quantity", "2"}}});
  }
  ASSERT_FALSE(Start(kOwner, {N("p", "position", json::Value{{"connectionId", conn_}, {"interval", 0}}), N("out", "rec")},
                     {C("p", "output", "out", "positions")}));
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_->Count(), 0);  // the first poll comes one interval after the start
  fake_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  {
    std::lock_guard lk(script_->mu);
    script_->fail_next.push_back("exchange down");
  }
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::seconds(5));  // fails, logged
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 2; }));
  runner_->Stop();
  const auto call = sink_->Calls()[1];
  const Record* r = call.inputs.at("positions").AsRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, "contract.PositionsResponse");
  EXPECT_NE(r->Get("scopes")->JSON().find("\"BTCUSDT\""), std::string::npos) << r->Get("scopes")->JSON();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error Failed to fetch positions: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("exchange down"), std::string::npos) << lines[0];
}

TEST_P(Trading, OrderAndPositionNodesRefuseAnotherUsersConnection) {
  for (const char* type : {"order", "position"}) {
    SCOPED_TRACE(type);
    auto err = Start(kOther, {N("n", type, json::Value{{"connectionId", conn_}, {"symbol", "X"}})}, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "connection " + std::to_string(conn_) + " not found");
  }
}

TEST_P(Trading, TheSavedConfigurationsConnectionMustBeTheOwners) {
  // What the blueprint save checks for the nodes that name a connection.
  struct Case {
    json::Value config;
    std::uint64_t user;
    bool ok;
  };
  const std::vector<Case> cases = {
      {json::Value{{"connectionId", conn_}}, kOwner, true},
      {json::Value{{"connectionId", std::to_string(conn_)}}, kOwner, true},  // weakly typed
      {json::Value{{"connectionId", conn_}}, kOther, false},
      {json::Value{{"connectionId", conn_ + 100}}, kOwner, false},
      {json::Value::object(), kOwner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config) + " user " + std::to_string(c.user));
    EXPECT_EQ(!nodes::CheckConnectionOwner(db::MainDB(), c.config, c.user), c.ok);
  }
  for (const char* type : {"ohlcvProvider", "order", "position"}) EXPECT_TRUE(nodes::UsesConnection(type)) << type;
  EXPECT_FALSE(nodes::UsesConnection("indicator"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Trading, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

INSTANTIATE_TEST_SUITE_P(Engines, Provider, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
