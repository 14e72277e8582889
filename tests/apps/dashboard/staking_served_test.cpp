// The staking routes in the running test edition, on SQLite and PostgreSQL,
// as a user's browser calls them: a scripted Solana data source answers the
// chain's commands, a loopback candles stub stands in for Coinbase and npm
// "ws" peers are the users' browser sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/records.hpp"
#include "conf/config.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "support/loopback_http_server.hpp"
#include "support/node_ws.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_solana.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;
using testedition::FakeSolanaScript;
using testsupport::RawClient;

const std::string kA = "StakeAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "StakeBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kWallet = "Wa11etWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";

class StakingServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    change_program_ = [chain = chain_](server::Program p) {
      p.slot_fillers.push_back([chain] { testedition::OfferFakeSolana(datasrc::StartupHooks().register_builtins, chain); });
      return p;
    };
    StartEdition("staking");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    bob_ = &SignUp("bob@example.com", "bobjones");
    ASSERT_NO_FATAL_FAILURE(GrantApps(*ann_, "bob@example.com", {"brimel_dashboard"}));
    for (RawClient* who : {ann_, bob_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_dashboard"));
    ann_id_ = UserID("ann@example.com");
    bob_id_ = UserID("bob@example.com");
    ann_conn_ = Connect(ann_id_);
    bob_conn_ = Connect(bob_id_);
    ASSERT_FALSE(conf::Instance(dashboard::staking::kSettingsAppID)
                     .Set(0, dashboard::staking::kCoinbaseBaseURL, candles_.URL()));
  }
  static std::uint64_t Connect(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "sol", .UserID = user, .Type = "builtin", .Service = "fake_solana",
                                .Category = "blockchain", .Configuration = ::json::Value::object()};
    EXPECT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }
  json Post(RawClient& who, const std::string& path, const json& body) {
    return Call(who, "POST", "/api/dashboard" + path, body);
  }
  std::uint64_t Widget(RawClient& who, std::uint64_t conn, const json& tracked) {
    json w = {{"type", "stakingPayouts"},
              {"config",
               {{"chain", "solana"}, {"connectionId", conn}, {"displayCurrency", "USD"},
                {"trackedAddresses", tracked}}}};
    json saved = Post(who, "/widget/save", w);
    EXPECT_EQ(saved["result"], true) << saved.dump();
    return saved["data"].value("id", std::uint64_t{0});
  }
  // Waits for the job to end; its status and description.
  static std::pair<std::string, std::string> JobEnd(const std::string& id) {
    std::pair<std::string, std::string> out;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto rows = db::MainDB().Query("SELECT status, description FROM jobs WHERE id = ?", {id});
      if (!rows.ok() || rows->size() != 1) return false;
      out = {rows->rows[0][0].Text(), rows->rows[0][1].Text()};
      return out.first == "completed" || out.first == "failed";
    })) << id;
    return out;
  }

  std::shared_ptr<FakeSolanaScript> chain_ = std::make_shared<FakeSolanaScript>();
  // Every candle closes at 20.25.
  testsupport::LoopbackHTTPServer candles_{[](const testsupport::Request& r) {
    const auto start = r.target.find("start=");
    const auto g = r.target.find("granularity=");
    std::tm tm{};
    strptime(r.target.substr(start + 6, 20).c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::int64_t from = timegm(&tm);
    const std::int64_t gran = std::stoll(r.target.substr(g + 12));
    return testsupport::Reply{.body = "[[" + std::to_string(from + gran) + ",1,2,3,20.25,9]]"};
  }};
  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::uint64_t ann_id_ = 0, bob_id_ = 0, ann_conn_ = 0, bob_conn_ = 0;
};

TEST_P(StakingServed, SyncDiscoveryAndTheFiguresAsTheWidgetReadsThem) {
  const std::uint64_t w = Widget(*ann_, ann_conn_, json::array({{{"address", kWallet}, {"trackMode", "authority"}, {"label", "Main"}}}));
  ASSERT_NE(w, 0u);
  // No payouts yet: zeros under all fourteen keys.
  json empty = Post(*ann_, "/staking/overview", {{"widgetId", w}});
  ASSERT_EQ(empty["result"], true) << empty.dump();
  EXPECT_EQ(empty["data"].size(), 14u);
  for (const char* r : {"all", "7d", "30d"}) {
    EXPECT_EQ(empty["data"][std::string(r) + "_amount"], "0");
    EXPECT_EQ(empty["data"][std::string(r) + "_valueUsd"], "0");
    EXPECT_EQ(empty["data"][std::string(r) + "_count"], 0);
    EXPECT_EQ(empty["data"][std::string(r) + "_walletCount"], 0);
  }
  EXPECT_EQ(empty["data"]["symbol"], "SOL");

  // Discovery lists A and B under the wallet; the sync after it fetches their rewards.
  const std::int64_t now = std::time(nullptr);
  chain_->epoch = 12;
  chain_->program_accounts[kWallet] = ::json::Value::array(
      {{{"address", kA}, {"lamports", 1'500'000'000}, {"activationEpoch", "9"}, {"active", true}},
       {{"address", kB}, {"lamports", 2'000'000'001}, {"activationEpoch", "10"}, {"active", true}}});
  chain_->Reward(10, kA, 1'234'567'891, 100);
  chain_->Reward(11, kA, 1'000'000'000, 110);
  chain_->Reward(11, kB, 5'000'000'000, 110);
  chain_->block_times = {{100, now - 10 * 86400}, {110, now - 3600}};
  chain_->accounts[kA] = FakeSolanaScript::StakeAccount(kWallet, 1'500'000'000);
  chain_->accounts[kB] = FakeSolanaScript::StakeAccount(kWallet, 2'000'000'001);
  json started = Post(*ann_, "/staking/discover", {{"chain", "solana"}, {"address", kWallet}, {"connectionId", ann_conn_}});
  ASSERT_EQ(started["result"], true) << started.dump();
  const std::string job = "staking-discover:" + kWallet + ":" + std::to_string(ann_id_);
  EXPECT_EQ(started["data"]["jobId"], job);
  EXPECT_EQ(JobEnd(job), std::make_pair(std::string("completed"), std::string("Found 2 stake account(s)")));
  EXPECT_EQ(JobEnd("staking-sync:" + kWallet + ":" + std::to_string(ann_id_)),
            std::make_pair(std::string("completed"), std::string("Rewards fetched")));

  json over = Post(*ann_, "/staking/overview", {{"widgetId", w}})["data"];
  // 1.234567891 + 1 + 5, each valued at 20.25.
  EXPECT_EQ(over["all_amount"], "7.234567891");
  EXPECT_EQ(over["all_valueUsd"], "146.49999979275");
  EXPECT_EQ(over["all_count"], 3);
  EXPECT_EQ(over["7d_count"], 2);
  EXPECT_EQ(over["30d_count"], 3);
  EXPECT_EQ(over["all_walletCount"], 1);

  json wallets = Post(*ann_, "/staking/wallets", {{"widgetId", w}, {"range", "90d"}})["data"];
  ASSERT_EQ(wallets["wallets"].size(), 1u);
  EXPECT_EQ(wallets["wallets"][0]["label"], "Main");
  EXPECT_EQ(wallets["wallets"][0]["stakeAccountCount"], 2);
  EXPECT_EQ(wallets["wallets"][0]["count"], 3);

  json only_b = Post(*ann_, "/staking/payouts", {{"widgetId", w}, {"stakeAccount", kB}, {"range", "all"}})["data"];
  ASSERT_EQ(only_b["payouts"].size(), 1u);
  EXPECT_EQ(only_b["payouts"][0]["amount"], "5");
  EXPECT_EQ(only_b["stakeAccounts"], json::array({kB}));

  json bal = Post(*ann_, "/staking/balances", {{"widgetId", w}})["data"];
  EXPECT_EQ(bal["staked"], "3.500000001");
  EXPECT_EQ(bal["valueUsd"], "70.87500002025");
  EXPECT_EQ(bal["accounts"].size(), 2u);

  // An on-demand sync with nothing new completes with its text.
  ASSERT_EQ(Post(*ann_, "/staking/sync", {{"widgetId", w}})["result"], true);
  EXPECT_EQ(JobEnd("staking-sync:widget-" + std::to_string(w) + ":" + std::to_string(ann_id_)),
            std::make_pair(std::string("completed"), std::string("Sync complete")));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM staking_payouts WHERE user_id = ?", {ann_id_}), 3);
}

TEST_P(StakingServed, RefusalsNameTheirReason) {
  const std::uint64_t w = Widget(*ann_, ann_conn_, json::array());
  json eth = Post(*ann_, "/staking/discover", {{"chain", "ethereum"}, {"address", kWallet}, {"connectionId", ann_conn_}});
  EXPECT_EQ(eth["code"], 1009);
  EXPECT_EQ(eth["data"], "Unsupported chain: ethereum") << eth.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs WHERE id LIKE 'staking-discover:%'", {}), 0);

  json foreign = Post(*ann_, "/staking/validate", {{"chain", "solana"}, {"address", kA}, {"connectionId", bob_conn_}});
  EXPECT_EQ(foreign["code"], 1009);
  EXPECT_EQ(foreign["data"], "You don't have permission to use this connection") << foreign.dump();

  json bad = Post(*ann_, "/staking/validate", {{"chain", "solana"}, {"address", "0" + kA.substr(1)}, {"connectionId", ann_conn_}});
  EXPECT_EQ(bad["data"], json({{"valid", false}, {"type", "invalid"}}));

  // Another user's widget answers as a missing one on every route that reads it.
  for (const char* route : {"/staking/overview", "/staking/wallets", "/staking/payouts", "/staking/balances"}) {
    EXPECT_EQ(Post(*bob_, route, {{"widgetId", w}}), json({{"result", false}, {"data", "Widget not found"}, {"code", 1018}}))
        << route;
  }
  EXPECT_EQ(Post(*ann_, "/staking/overview", json::object())["code"], 1009);
  EXPECT_EQ(Post(*bob_, "/staking/cancel-sync", {{"widgetId", w}})["result"], true);
  // No tracked accounts: only the two zeros.
  EXPECT_EQ(Post(*ann_, "/staking/balances", {{"widgetId", w}})["data"], json({{"staked", "0"}, {"valueUsd", "0"}}));
}

// A user's browser socket: the staking pushes it is sent, one JSON object a
// line, after it has joined.
class Listener {
 public:
  Listener(int port, const std::string& cookie, int count) {
    const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
    why_ = testsupport::NodeWsMissing(modules);
    if (!why_.empty()) return;
    const std::string cmd = "NODE_PATH='" + modules + "' node '" TERMINAL_SOURCE_DIR
                            "/tests/apps/dashboard/peer/staking_listener.js' 'ws://127.0.0.1:" +
                            std::to_string(port) + "/echo' '" + cookie + "' " + std::to_string(count);
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) why_ = "popen failed";
  }
  ~Listener() {
    if (pipe_ != nullptr) (void)::pclose(pipe_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& why() const { return why_; }
  /// The next line without its line end; empty once the peer has ended.
  std::string Line() {
    char buf[16384];
    if (pipe_ == nullptr || std::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  /// The peer's exit status once it has ended.
  int Close() {
    const int st = ::pclose(pipe_);
    pipe_ = nullptr;
    return st;
  }

 private:
  FILE* pipe_ = nullptr;
  std::string why_;
};

TEST_P(StakingServed, TheOwnersSocketGetsTheDiscoveryAndPayoutPushesAndNoOneElseDoes) {
  const std::uint64_t w = Widget(*ann_, ann_conn_, json::array({{{"address", kWallet}, {"trackMode", "authority"}}}));
  ASSERT_NE(w, 0u);
  Listener ann(server_->Port(), ann_->CookieHeader(), 2);
  if (!ann.why().empty()) GTEST_SKIP() << ann.why();
  Listener bob(server_->Port(), bob_->CookieHeader(), 1);
  ASSERT_EQ(ann.Line(), "JOINED");
  ASSERT_EQ(bob.Line(), "JOINED");

  chain_->epoch = 12;
  chain_->program_accounts[kWallet] = ::json::Value::array(
      {{{"address", kA}, {"lamports", 1'500'000'000}, {"activationEpoch", "10"}, {"active", true}}});
  chain_->Reward(11, kA, 1'000'000'000, 110);
  chain_->block_times = {{110, std::time(nullptr) - 3600}};
  ASSERT_EQ(Post(*ann_, "/staking/discover", {{"chain", "solana"}, {"address", kWallet}, {"connectionId", ann_conn_}})["result"],
            true);

  const json found = json::parse(ann.Line(), nullptr, false);
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["event"], "staking-discovery-result");
  EXPECT_EQ(found["data"]["authority"], kWallet);
  EXPECT_EQ(found["data"]["address"], kWallet);
  ASSERT_EQ(found["data"]["stakeAccounts"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"]["stakeAccounts"][0]["address"], kA);
  // The sync after the discovery stores the reward and says so once.
  const json updated = json::parse(ann.Line(), nullptr, false);
  ASSERT_TRUE(updated.is_object());
  EXPECT_EQ(updated["event"], "staking-payouts-updated");
  EXPECT_EQ(updated["data"]["id"], w) << updated.dump();
  EXPECT_EQ(ann.Close(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM staking_payouts WHERE user_id = ?", {ann_id_}), 1);

  // Bob's socket stayed open through all of that; the first staking push it
  // sees is the answer to his own discovery (a wallet with no accounts).
  const std::string empty_wallet = "Emp7yWa11etEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE";
  ASSERT_EQ(Post(*bob_, "/staking/discover", {{"chain", "solana"}, {"address", empty_wallet}, {"connectionId", bob_conn_}})["result"],
            true);
  const json own = json::parse(bob.Line(), nullptr, false);
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ(own["event"], "staking-discovery-result");
  EXPECT_EQ(own["data"]["address"], empty_wallet) << own.dump();
  EXPECT_EQ(own["data"]["stakeAccounts"], json::array());
  EXPECT_EQ(bob.Close(), 0);
}

TEST_P(StakingServed, ACancelDuringASlowEpochKeepsWhatWasFetchedAndThatEpoch) {
  chain_->epoch = 20;
  for (std::uint64_t e = 11; e < 20; ++e) chain_->Reward(e, kA, 1'000'000'000, e);
  for (std::uint64_t e = 11; e < 20; ++e) chain_->block_times[e] = std::time(nullptr) - 86400 + static_cast<std::int64_t>(e);
  chain_->slow_epoch = 13;
  // A failed check must not leave a pass parked in the slow epoch.
  struct Release {
    FakeSolanaScript& chain;
    ~Release() { chain.release = true; }
  } release{*chain_};
  const std::uint64_t w = Widget(*ann_, ann_conn_,
                                 json::array({{{"address", kA}, {"trackMode", "account"}, {"authority", kWallet}}}));
  ASSERT_NE(w, 0u);
  const std::string job = "staking-sync:widget-" + std::to_string(w) + ":" + std::to_string(ann_id_);
  struct Case {
    const char* who;
    std::uint64_t last;  // the last epoch stored and the sync state after it
  };
  // Another user's cancel of the widget is ignored: the pass runs to the end.
  for (const Case& c : {Case{"bob", 19}, Case{"ann", 13}}) {
    SCOPED_TRACE(c.who);
    ASSERT_TRUE(db::MainDB().Exec("DELETE FROM staking_payouts").ok());
    ASSERT_TRUE(db::MainDB().Exec("DELETE FROM staking_sync_state").ok());
    chain_->release = false;
    ASSERT_EQ(Post(*ann_, "/staking/sync", {{"widgetId", w}})["result"], true);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return chain_->slow_waiting.load() > 0; }));
    RawClient& canceller = std::string(c.who) == "ann" ? *ann_ : *bob_;
    EXPECT_EQ(Post(canceller, "/staking/cancel-sync", {{"widgetId", w}})["result"], true);
    chain_->release = true;
    EXPECT_EQ(JobEnd(job).first, "completed");

    auto rows = db::MainDB().Query("SELECT tx_hash FROM staking_payouts WHERE user_id = ? ORDER BY epoch", {ann_id_});
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> hashes, want;
    for (const auto& r : rows->rows) hashes.push_back(r[0].Text());
    for (std::uint64_t e = 11; e <= c.last; ++e) want.push_back("inflation-" + std::to_string(e));
    EXPECT_EQ(hashes, want);
    EXPECT_EQ(Count("SELECT last_epoch FROM staking_sync_state WHERE user_id = ? AND address = ?", {ann_id_, kA}),
              static_cast<std::int64_t>(c.last));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StakingServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
