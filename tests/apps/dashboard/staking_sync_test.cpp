// The staking sync and discovery passes on both databases, against the
// scripted chain: what is stored (once), valued, announced and remembered.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "apps/dashboard/staking_payouts/provider/datasrc/provider.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "apps/dashboard/staking_payouts/sync.hpp"
#include "apps/dashboard/types/types.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "notifications/registry.hpp"
#include "support/temp_dir.hpp"
#include "testedition/fake_solana.hpp"

namespace {

namespace staking = dashboard::staking;
using dashboard::types::Widget;
using staking::StakingPayout;
using testedition::FakeSolanaScript;

const std::string kA = "StakeAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "StakeBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const std::string kWallet = "Wa11etWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";

// Closes by Unix second, per quote currency; counts the look-ups.
struct PriceBook {
  std::mutex mu;
  std::map<std::string, double> close_by_quote;
  int lookups = 0;
};

class FixedPrices : public staking::PriceProvider {
 public:
  explicit FixedPrices(std::shared_ptr<PriceBook> b) : book_(std::move(b)) {}
  global::Result<decimal::Decimal> FetchPriceAt(const context::Context& c, const std::string&,
                                                const std::string& quote, const global::Time&,
                                                std::int64_t) override {
    std::lock_guard lk(book_->mu);
    ++book_->lookups;
    if (c.IsDone()) return c.Err();
    auto it = book_->close_by_quote.find(quote);
    if (it == book_->close_by_quote.end()) return staking::ErrNoPriceData;
    return decimal::Decimal::FromDoubleShortest(it->second).value();
  }
  std::string Name() const override { return "fixed"; }

 private:
  std::shared_ptr<PriceBook> book_;
};

class KeptChannel : public notifications::Service {
 public:
  KeptChannel(std::uint64_t id, std::uint64_t user) : id_(id), user_(user) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "kept"; }
  global::Error Send(const std::string& title, const std::string& message, const std::string&) override {
    std::lock_guard lk(mu);
    sent.push_back(title + "|" + message);
    return {};
  }
  global::Error Shutdown() override { return {}; }
  std::mutex mu;
  std::vector<std::string> sent;

 private:
  std::uint64_t id_, user_;
};

class StakingSync : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == db::Dialect::kPostgres) {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("postgres", dsn_)));
    } else {
      ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("sqlite", (dir_ / "main.db").string())));
    }
    main_ = db::MainDB();
    ASSERT_FALSE(db::Migrate(main_, rec::Info<datasrc::core::Connection>()));
    db::EnsureTable<Widget>(&main_);
    staking::EnsureTables(main_);
    auto m = datasrc::DataSourceManager::New({.data_dir = cache_.Path()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn("fake_solana", testedition::FakeSolanaFactory(chain_),
                                         [] { return std::vector<datasrc::core::ConfigField>{}; },
                                         {.Service = "fake_solana", .Name = "Fake Solana", .Category = "blockchain"});
    staking::ChainProviders().Register("solana", staking::dsprovider::Factory());
    staking::PriceProviders().Register("fixed", [book = book_] { return std::make_unique<FixedPrices>(book); });
    conn1_ = Connect(1);
    conn2_ = Connect(2);
    notifications::DefaultRegistry().Set(5, mine_);
    notifications::DefaultRegistry().Set(6, theirs_);
  }
  void TearDown() override {
    datasrc::SetManager(nullptr);
    manager_.reset();
    if (main_) main_.Close();
    dbtest::DialectTest::TearDown();
  }
  std::uint64_t Connect(std::uint64_t user) {
    datasrc::core::Connection c{.Label = "sol", .UserID = user, .Type = "builtin", .Service = "fake_solana",
                                .Category = "blockchain", .Configuration = json::Value::object()};
    EXPECT_FALSE(datasrc::core::InsertConnection(main_, c));
    return c.ID;
  }
  // A staking widget of `user`; `tracked` is the JSON list of tracked addresses.
  std::uint64_t AddWidget(std::uint64_t user, std::uint64_t conn, const std::string& tracked,
                          const std::string& currency = "USD", std::uint64_t notify = 0,
                          const std::string& chain = "solana") {
    auto cfg = json::Parse(R"({"chain":")" + chain + R"(","connectionId":)" + std::to_string(conn) +
                           R"(,"displayCurrency":")" + currency + R"(","priceProvider":"fixed","trackedAddresses":)" +
                           tracked + R"(,"notificationService":{"id":)" + std::to_string(notify) +
                           R"(,"config":{"title":"{{.symbol}} {{.amount}}","message":"{{.valueUsd}} at {{.epoch}}"}}})");
    EXPECT_TRUE(cfg.ok());
    Widget w{.UserID = user, .Type = "stakingPayouts", .Config = cfg->get<staking::JSONMap>()};
    EXPECT_FALSE(main_.Insert(w));
    return w.ID;
  }
  static std::string Account(const std::string& a, const std::string& authority = "") {
    return R"({"address":")" + a + R"(","trackMode":"account","authority":")" + authority + R"("})";
  }
  global::Error Sync() { return staking::ProcessSync(context::Background(), "staking-payouts-sync", {}); }
  std::vector<StakingPayout> Stored(std::uint64_t user) {
    auto rows = main_.Find<StakingPayout>("user_id = ?", {user}, {.order = "\"epoch\", \"address\""});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<StakingPayout>{};
  }
  std::uint64_t LastEpoch(std::uint64_t user, const std::string& a) {
    auto st = staking::GetSyncState(main_, user, "solana", a);
    return st.ok() ? st->LastEpoch : 999999;
  }
  int Count(const std::string& name) {
    int n = 0;
    for (const auto& s : chain_->Names()) n += s == name;
    return n;
  }

  db::DB main_;
  testsupport::TempDir cache_;
  std::shared_ptr<FakeSolanaScript> chain_ = std::make_shared<FakeSolanaScript>();
  std::shared_ptr<PriceBook> book_ = std::make_shared<PriceBook>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::shared_ptr<KeptChannel> mine_ = std::make_shared<KeptChannel>(5, 1);
  std::shared_ptr<KeptChannel> theirs_ = std::make_shared<KeptChannel>(6, 2);
  std::uint64_t conn1_ = 0, conn2_ = 0;
};

TEST_P(StakingSync, APassWithoutWidgetsDoesNothing) {
  EXPECT_FALSE(Sync());
  EXPECT_TRUE(chain_->Names().empty());
  EXPECT_FALSE(staking::ProcessDiscovery(context::Background(), "staking-authority-discovery", {}));
}

TEST_P(StakingSync, NewRewardsAreStoredValuedAnnouncedAndRemembered) {
  chain_->epoch = 13;
  chain_->Reward(10, kA, 1'234'567'891, 100);
  chain_->Reward(11, kA, 2'000'000'001, 110);
  chain_->Reward(12, kA, 5'000'000'000, 120);
  chain_->Reward(12, kB, 7, 120);
  chain_->block_times = {{100, 1'700'000'000}, {110, 1'700'400'000}, {120, 1'700'800'000}};
  chain_->accounts[kA] = FakeSolanaScript::StakeAccount(kWallet, 1);
  book_->close_by_quote = {{"USD", 58.123456789}};
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, "", 9, 0));
  AddWidget(1, conn1_, "[" + Account(kA) + "," + Account(kB, "OtherWallet") + "]", "USD", 5);

  logging::Capture cap;
  ASSERT_FALSE(Sync());
  auto rows = Stored(1);
  ASSERT_EQ(rows.size(), 4u);
  // The authority resolved from the chain for A, the configured one for B.
  EXPECT_EQ(rows[0].Authority, kWallet);
  EXPECT_EQ(rows[3].Authority, "OtherWallet");
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Resolved authority for " + kA + " → " + kWallet)) << cap.Text();
  EXPECT_EQ(LastEpoch(1, kA), 12u);
  EXPECT_EQ(LastEpoch(1, kB), 12u);
  {
    std::lock_guard lk(mine_->mu);
    ASSERT_EQ(mine_->sent.size(), 4u);
    EXPECT_EQ(mine_->sent[0].substr(0, mine_->sent[0].find('|')), "SOL 1.234567891");
  }
  // Amounts, values and their sums against Python's decimal, price read as
  // Decimal(repr(close)).
  std::string amounts, values;
  for (const auto& r : rows) {
    amounts += r.Amount.String() + " ";
    values += r.ValueUSD.String() + " ";
  }
  types::SqlDecimal sum_amount, sum_value;
  for (const auto& r : rows) {
    sum_amount = sum_amount + r.Amount;
    sum_value = sum_value + r.ValueUSD;
  }
  testsupport::TempDir dir;
  const std::string out = dir.Path() + "/py.txt";
  const std::string cmd =
      "python3 -c \"from decimal import Decimal as D, getcontext as g; g().prec = 200; import sys; "
      "close = D(repr(58.123456789)); "
      "amts = [D(1234567891) / 10**9, D(2000000001) / 10**9, D(5000000000) / 10**9, D(7) / 10**9]; "
      "f = lambda d: format(d.normalize(), 'f') if d != 0 else '0'; "
      "vals = [a * close for a in amts]; "
      "print(' '.join(f(a) for a in amts)); print(' '.join(f(v) for v in vals)); "
      "print(f(sum(amts))); print(f(sum(vals)))\" > " +
      out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string py_amounts, py_values, py_sum_amount, py_sum_value;
  std::getline(in, py_amounts);
  std::getline(in, py_values);
  std::getline(in, py_sum_amount);
  std::getline(in, py_sum_value);
  EXPECT_EQ(amounts, py_amounts + " ");
  EXPECT_EQ(values, py_values + " ");
  EXPECT_EQ(sum_amount.String(), py_sum_amount);
  EXPECT_EQ(sum_value.String(), py_sum_value);

  // A second pass with no finished epoch stores and announces nothing and
  // keeps the sync states where they are.
  chain_->Clear();
  ASSERT_FALSE(Sync());
  EXPECT_EQ(Stored(1).size(), 4u);
  EXPECT_EQ(Count("getInflationReward"), 0);
  EXPECT_EQ(LastEpoch(1, kA), 12u);
  std::lock_guard lk(mine_->mu);
  EXPECT_EQ(mine_->sent.size(), 4u);
}

TEST_P(StakingSync, ARewardSeenByTwoWidgetsIsStoredAndAnnouncedOnce) {
  chain_->epoch = 6;
  chain_->Reward(5, kA, 3'000'000'000, 50);
  chain_->block_times[50] = 1'700'000'000;
  book_->close_by_quote = {{"USD", 10.5}, {"EUR", 9.25}};
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, "W", 4, 0));
  AddWidget(1, conn1_, "[" + Account(kA, "W") + "]", "USD", 5);
  AddWidget(1, conn1_, "[" + Account(kA, "W") + "]", "EUR", 5);
  ASSERT_FALSE(Sync());
  auto rows = Stored(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ValueUSD.String(), "31.5");
  std::lock_guard lk(mine_->mu);
  EXPECT_EQ(mine_->sent.size(), 1u);
}

TEST_P(StakingSync, SkippedWidgetsAndAnnouncementsElsewhere) {
  chain_->epoch = 3;
  chain_->Reward(2, kA, 1'000'000'000, 20);  // no block time for slot 20
  chain_->Reward(2, kB, 1'000'000'000, 20);
  book_->close_by_quote = {{"USD", 100}};
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, "W", 1, 0));
  ASSERT_FALSE(staking::UpsertSyncState(main_, 2, "solana", kB, "W", 1, 0));
  ASSERT_FALSE(staking::UpsertSyncState(main_, 2, "solana", kA, "W", 1, 0));
  const std::uint64_t eth = AddWidget(1, conn1_, "[" + Account(kA, "W") + "]", "USD", 0, "ethereum");
  // Notification service 6 belongs to user 2: user 1 cannot announce there.
  AddWidget(1, conn1_, "[" + Account(kA, "W") + "]", "USD", 6);
  // User 2's widget names user 1's connection.
  const std::uint64_t foreign = AddWidget(2, conn1_, "[" + Account(kB, "W") + "]");
  AddWidget(2, conn2_, "[" + Account(kA, "W") + "]");
  logging::Capture cap;
  ASSERT_FALSE(Sync());
  EXPECT_TRUE(cap.Contains(logging::Level::kError,
                           "No provider registered for chain ethereum (widget id=" + std::to_string(eth) + ")"));
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to get notification service: "));
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "(id=" + std::to_string(foreign) + ")"));
  auto rows = Stored(1);
  ASSERT_EQ(rows.size(), 1u);
  // No block time: stored with value 0 and no price asked for.
  EXPECT_TRUE(rows[0].Time.IsZero());
  EXPECT_EQ(rows[0].ValueUSD.String(), "0");
  EXPECT_EQ(book_->lookups, 0);
  EXPECT_EQ(Stored(2).size(), 1u);
  EXPECT_EQ(Stored(2)[0].Address, kA);
  EXPECT_EQ(LastEpoch(2, kB), 1u);  // the foreign widget fetched nothing
  std::lock_guard lk(theirs_->mu);
  EXPECT_TRUE(theirs_->sent.empty());
}

TEST_P(StakingSync, DiscoveryResetsOnlyNewAccountsAndTheWalletWinsOverAnAccountEntry) {
  chain_->program_accounts[kWallet] =
      json::Value::array({{{"address", kA}, {"activationEpoch", "300"}}});
  AddWidget(1, conn1_, R"([{"address":")" + kWallet + R"(","trackMode":"authority"},)" + Account(kB, "Manual") + "]");
  ASSERT_FALSE(staking::ProcessDiscovery(context::Background(), "staking-authority-discovery", {}));
  EXPECT_EQ(LastEpoch(1, kA), 300u);
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, kWallet, 350, 0));

  chain_->program_accounts[kWallet] = json::Value::array(
      {{{"address", kA}, {"activationEpoch", "300"}}, {{"address", kB}, {"activationEpoch", "320"}}});
  logging::Capture cap;
  ASSERT_FALSE(staking::ProcessDiscovery(context::Background(), "staking-authority-discovery", {}));
  auto st = staking::GetAuthorityState(main_, 1, "solana", kWallet);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(staking::AccountsOf(st->DiscoveredAccounts), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(LastEpoch(1, kA), 350u);
  EXPECT_EQ(LastEpoch(1, kB), 320u);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "New stake account discovered: " + kB + " (authority " + kWallet));

  // B is tracked both as an account and under the wallet: synced once, as the wallet's.
  auto w = main_.First<Widget>("user_id = ?", {1});
  auto cfg = staking::DecodeWidgetConfig(*w);
  ASSERT_TRUE(cfg.ok());
  auto accounts = staking::ResolveAccountsToSync(main_, 1, *cfg);
  ASSERT_EQ(accounts.size(), 2u);
  for (const auto& a : accounts) EXPECT_EQ(a.Authority, kWallet) << a.Address;
}

TEST_P(StakingSync, ACancelDuringASlowEpochKeepsWhatWasFetched) {
  chain_->epoch = 20;
  for (std::uint64_t e = 11; e < 20; ++e) chain_->Reward(e, kA, 1'000'000'000, e);
  for (std::uint64_t e = 11; e < 20; ++e) chain_->block_times[e] = 1'700'000'000 + static_cast<std::int64_t>(e);
  book_->close_by_quote = {{"USD", 2}};
  chain_->slow_epoch = 13;
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, "W", 10, 0));
  const std::uint64_t id = AddWidget(1, conn1_, "[" + Account(kA, "W") + "]");
  staking::CancelWidgetSync(id);  // nothing runs yet: nothing happens
  std::thread pass([&] { EXPECT_FALSE(Sync()); });
  while (chain_->slow_waiting.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  staking::CancelWidgetSync(id);
  chain_->release = true;
  pass.join();
  auto rows = Stored(1);
  ASSERT_EQ(rows.size(), 3u);  // epochs 11, 12 and the slow 13
  EXPECT_EQ(LastEpoch(1, kA), 13u);
  // Prices are asked after the fetch, on the cancelled context: they fail
  // and the rewards keep value 0.
  for (const auto& r : rows) EXPECT_EQ(r.ValueUSD.String(), "0");
  EXPECT_EQ(rows[2].TxHash, "inflation-13");
}

TEST_P(StakingSync, SyncRequestsCoalesceBehindTheRunningPass) {
  chain_->epoch = 5;
  chain_->Reward(3, kA, 1, 3);
  chain_->slow_epoch = 3;
  ASSERT_FALSE(staking::UpsertSyncState(main_, 1, "solana", kA, "W", 2, 0));
  AddWidget(1, conn1_, "[" + Account(kA, "W") + "]");
  std::thread first([&] { EXPECT_FALSE(Sync()); });
  while (chain_->slow_waiting.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::vector<std::thread> later;
  for (int i = 0; i < 4; ++i) later.emplace_back([&] { EXPECT_FALSE(Sync()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  chain_->release = true;
  first.join();
  for (auto& t : later) t.join();
  // The running pass and one pass behind it.
  EXPECT_EQ(Count("getEpochInfo"), 2);
  EXPECT_EQ(Stored(1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StakingSync, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
