// The strategy manager of the running test edition, on SQLite and
// PostgreSQL, with the fake exchange as the trigger's venue: the account
// monitor's scheduled tick writes "orders:<id>" to the app's cache.db (read
// back with python3-lmdb), a position that goes away reaches the owner's
// npm ws socket as yqv_position_closed, shut-down stops the strategy, and a
// server started again on the same files starts the enabled trigger.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/served/venue.hpp"
#include "zelk5/yqv/strat/db_persister.hpp"
#include "zelk5/yqv/strat/strat.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value of `key` in the cache file as LMDB itself reads it; empty when
// absent.
std::string ReadCacheByLMDB(const std::string& file, const std::string& key) {
  const std::string script =
      "import lmdb, sys\n"
      "env = lmdb.open(sys.argv[1], subdir=False, readonly=True, lock=False, max_dbs=2)\n"
      "with env.begin() as txn:\n"
      "    db = env.open_db(b'data', txn=txn, create=False)\n"
      "    v = txn.get(sys.argv[2].encode(), db=db)\n"
      "    sys.stdout.write(v.decode() if v else '')\n";
  auto out = testsupport::RunProcess({"/usr/bin/python3", "-c", script, file, key});
  return out.status == 0 ? out.out : "";
}

class StratManagerServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    venue_->orders_scope = "futures";
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvmonitor");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0U);
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  std::uint64_t uid_ = 0;
};

TEST_P(StratManagerServed, MonitorCachesOrdersReportsClosesAndRestartsStartTriggers) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  if (testsupport::RunProcess({"/usr/bin/python3", "-c", "import lmdb"}).status != 0) {
    GTEST_SKIP() << "python3-lmdb is missing (scripts/install-deps.sh)";
  }
  // The strategy follows the owner's market proxy; the monitor polls the
  // venue whatever the strategy's state.
  ASSERT_EQ(json::parse(owner_->Send("POST", "/api/apps/enable", R"({"appId":"market_proxy"})").body, nullptr,
                        false)["result"],
            true);
  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  yqv::global::Account account{.UserID = uid_, .ConnectionID = venue.ID, .AccountCurrency = "USD"};
  ASSERT_FALSE(db::MainDB().Insert(account));
  yqv::trigger::Trigger t;
  t.UserID = uid_;
  t.AccountID = account.ID;
  t.RangeType = "custom";
  t.CustomRangeTop = 110;
  t.CustomRangeBottom = 100;
  t.Market.Symbol = "BTC-USD";
  t.Market.Base = "BTC";
  t.Timeframe.Value = 1;
  t.Timeframe.Unit = "h";
  yqv::trigger::ApplyInsertDefaults(t);
  ASSERT_FALSE(db::MainDB().Insert(t));
  {
    // The trigger owns an open trade.
    auto p = yqv::strat::NewDBPersister(db::MainDB(), t);
    auto r = std::make_shared<yqv::strat::rangeprovider::Range>();
    r->StartTime = global::Time::FromUnix(1700000000);
    r->EndTime = global::Time::FromUnix(1700003600);
    r->Top = num::FromString("110");
    r->Bottom = num::FromString("100");
    r->Status = yqv::strat::rangeprovider::kActive;
    auto range = p->UpsertRange(r);
    ASSERT_TRUE(range.ok());
    yqv::strat::Signal s{.Direction = "buy", .Timestamp = r->EndTime, .Price = num::FromString("111")};
    auto signal = p->InsertSignal(*range, s, s.Timestamp);
    ASSERT_TRUE(signal.ok());
    ASSERT_TRUE(p->InsertTrade(*range, *signal, s, "250", s.Timestamp).ok());
  }
  {
    std::lock_guard lk(venue_->mu);
    venue_->positions["futures"] = json::array(
        {{{"symbol", "BTC-USD"}, {"side", "long"}, {"quantity", "2.5"}, {"entryPrice", "101.5"},
          {"unrealizedPnl", "-3.25"}}});
    venue_->open_orders = json::array({{{"order_id", "sl-1"}, {"symbol", "BTC-USD"}, {"type", "stop"},
                                        {"side", "sell"}, {"quantity", "2.5"}, {"trigger_price", "90"}},
                                       {{"order_id", "x-1"}, {"symbol", "ETH-USD"}, {"type", "limit"}}});
  }

  const fs::path work = server_->Dir() / "client";
  fs::create_directories(work);
  const fs::path events = work / "events.jsonl";
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "60", "/usr/bin/node",
                                    std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/owner_peer.js",
                                    "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo",
                                    owner_->CookieHeader(), "yqv_position_closed", "1", events.string()});
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Slurp(events).find("JOINED") != std::string::npos; },
                                     std::chrono::seconds(30)));

  // The owner's market proxy records the trigger's market (saved through
  // the route, as the web client does).
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port());
  const json crumb = json::parse(owner_->Send("GET", "/crumb").body, nullptr, false);
  const json cfg = {{"symbol", yqv::helpers::YqvProxySymbol(account.ID, t.Market)},
                    {"connectionId", venue.ID},
                    {"market", {{"symbol", "BTC-USD"}}},
                    {"startDate", global::Time::Now().Add(-std::chrono::hours(2)).UTC().String()},
                    {"enabled", true}};
  auto saved = testsupport::RunProcess({"/usr/bin/curl", "-s", "-H", "Cookie: " + owner_->CookieHeader(), "-H",
                                        "X-CSRF-Token: " + crumb["data"].value("crumb", ""), "-F",
                                        "config=" + cfg.dump(), base + "/api/market_proxy/config/save"});
  ASSERT_EQ(json::parse(saved.out, nullptr, false)["result"], true) << saved.out;

  auto& m = yqv::manager::GetStratManager();
  ASSERT_FALSE(m.StartStrategy(t.ID));
  EXPECT_TRUE(m.IsRunning(t.ID));

  // Within two 5-second intervals the scheduled tick wrote the entry.
  const std::string file = files::AppDataDir(yqv::global::kAppID, {yqv::manager::kOrdersCacheFile});
  const std::string key = "orders:" + std::to_string(t.ID);
  json entry;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        entry = json::parse(ReadCacheByLMDB(file, key), nullptr, false);
        return entry.is_object();
      },
      std::chrono::seconds(12)))
      << file;
  EXPECT_EQ(entry["position"]["side"], "long") << entry;
  ASSERT_EQ(entry["orders"].size(), 1U) << entry;
  EXPECT_EQ(entry["orders"][0]["order_id"], "sl-1");
  EXPECT_TRUE(entry.contains("fetchedAt") && entry.contains("positionFetchedAt")) << entry;

  // The long goes away: the owner's socket hears of it.
  {
    std::lock_guard lk(venue_->mu);
    venue_->positions["futures"] = json::array();
  }
  ASSERT_EQ(peer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << Slurp(events);
  EXPECT_EQ(peer.get().status, 0) << Slurp(events);
  bool closed = false;
  std::istringstream lines(Slurp(events));
  for (std::string line; std::getline(lines, line);) {
    json e = json::parse(line, nullptr, false);
    if (!e.is_object() || e["event"] != "yqv_position_closed") continue;
    closed = true;
    EXPECT_EQ(e["data"], json({{"triggerId", t.ID},
                               {"symbol", "BTC-USD"},
                               {"side", "long"},
                               {"quantity", "2.5"},
                               {"entryPrice", "101.5"},
                               {"unrealizedPnl", "-3.25"}}));
  }
  EXPECT_TRUE(closed) << Slurp(events);

  // Shut-down stops the strategy within the server's stop time.
  ASSERT_TRUE(server_->Stop().has_value());
  if (GetParam() != db::Dialect::kSQLite) return;

  // Started again on the same files, the server starts the enabled trigger.
  ASSERT_NO_FATAL_FAILURE(RestartEdition());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return yqv::manager::GetStratManager().IsRunning(t.ID); },
                                     std::chrono::seconds(20)));
  EXPECT_EQ(yqv::manager::GetStratManager().RunningTriggers(), std::vector<std::uint64_t>{t.ID});
}

INSTANTIATE_TEST_SUITE_P(Engines, StratManagerServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
