// The Solana stake provider over a data-source connection, against the
// scripted chain of the test edition: which commands it sends, how it reads
// the answers, and where it stops.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "apps/dashboard/staking_payouts/provider/datasrc/provider.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "support/temp_dir.hpp"
#include "testedition/fake_solana.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace {

namespace staking = dashboard::staking;
using staking::dsprovider::Provider;
using testedition::FakeSolanaScript;

const std::string kA = "Stake11111111111111111111111111111111111111A";
const std::string kB = "Stake22222222222222222222222222222222222222B";
const std::string kC = "Stake33333333333333333333333333333333333333C";

class SolanaProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::ExtendedDialector("sqlite", (std::filesystem::path(dir_.Path()) / "main.db").string())));
    ASSERT_FALSE(db::Migrate(db::MainDB(), rec::Info<datasrc::core::Connection>()));
    std::filesystem::create_directories(std::filesystem::path(dir_.Path()) / "cache");
    auto m = datasrc::DataSourceManager::New({.data_dir = (std::filesystem::path(dir_.Path()) / "cache").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn("fake_solana", testedition::FakeSolanaFactory(chain_),
                                         [] { return std::vector<datasrc::core::ConfigField>{}; },
                                         {.Service = "fake_solana", .Name = "Fake Solana", .Category = "blockchain"});
    datasrc::core::Connection c{.Label = "sol", .UserID = 1, .Type = "builtin", .Service = "fake_solana",
                                .Category = "blockchain", .Configuration = json::Value::object()};
    ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    conn_ = c.ID;
  }
  void TearDown() override {
    datasrc::SetManager(nullptr);
    manager_.reset();
    if (auto h = db::MainDB()) h.Close();
  }
  std::vector<std::string> Rewarded() {
    std::vector<std::string> out;
    std::lock_guard lk(chain_->mu);
    for (const auto& c : chain_->seen) {
      if (c.Name == "getInflationReward") out.push_back(std::to_string(c.Params["epoch"].get<std::uint64_t>()));
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeSolanaScript> chain_ = std::make_shared<FakeSolanaScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::uint64_t conn_ = 0;
};

TEST_F(SolanaProvider, FetchesOnlyFinishedEpochsAfterTheLastOneDone) {
  struct Case {
    const char* name;
    std::uint64_t current;
    bool omit_epoch;
    std::uint64_t since;
    std::vector<std::string> asked;
    std::uint64_t last;
  };
  const Case cases[] = {
      {"nothing finished since", 100, false, 99, {}, 99},
      {"one epoch finished", 100, false, 98, {"99"}, 99},
      {"three finished", 100, false, 96, {"97", "98", "99"}, 99},
      {"since ahead of the chain", 100, false, 150, {}, 150},
      {"no epoch in the answer", 0, true, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->Clear();
    chain_->epoch = c.current;
    chain_->omit_epoch = c.omit_epoch;
    auto r = Provider(conn_).FetchPayouts(context::Background(), {kA}, c.since);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_TRUE(r->payouts.empty());
    EXPECT_EQ(r->last_epoch, c.last);
    EXPECT_EQ(Rewarded(), c.asked);
    EXPECT_EQ(chain_->Names().front(), "getEpochInfo");
  }
}

TEST_F(SolanaProvider, RewardsBecomePayoutsInExactCoins) {
  chain_->epoch = 12;
  chain_->Reward(10, kB, 5'000'000'000, 4000, 9'000'000'000);
  chain_->Reward(11, kA, 1, 4400);
  chain_->Reward(11, kB, 18'446'744'073'709'551'615ULL, 4400);
  {
    std::lock_guard lk(chain_->mu);
    chain_->rewards[11][kA]["commission"] = 7;
    chain_->rewards[11][kC] = {{"epoch", 11}, {"amount", 0}, {"effectiveSlot", 4400}};
    chain_->block_times[4400] = 1'700'000'000;
    // Slot 4000 has no block time.
  }
  auto r = Provider(conn_).FetchPayouts(context::Background(), {kA, kB, kC}, 9);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->last_epoch, 11u);
  struct Want {
    std::string address, tx, amount;
    std::uint64_t slot;
    std::int64_t time;  // 0: the zero time
  };
  const Want want[] = {
      {kB, "inflation-10", "5", 4000, 0},
      {kA, "inflation-11", "0.000000001", 4400, 1'700'000'000},
      {kB, "inflation-11", "18446744073.709551615", 4400, 1'700'000'000},
  };
  ASSERT_EQ(r->payouts.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const staking::Payout& p = r->payouts[i];
    EXPECT_EQ(p.Chain, "solana");
    EXPECT_EQ(p.Address, want[i].address);
    EXPECT_EQ(p.TxHash, want[i].tx);
    EXPECT_EQ(types::SqlDecimal(p.Amount).String(), want[i].amount);
    EXPECT_EQ(p.Slot, want[i].slot);
    if (want[i].time == 0) {
      EXPECT_TRUE(p.Time.IsZero());
    } else {
      EXPECT_EQ(p.Time.Unix(), want[i].time);
    }
    EXPECT_TRUE(p.Authority.empty());
  }
  EXPECT_EQ(r->payouts[0].Meta.at("postBalance"), json::Value(9'000'000'000ULL));
  EXPECT_EQ(r->payouts[1].Meta.at("commission"), json::Value(7));
  EXPECT_EQ(r->payouts[2].Meta.count("commission"), 0u);
  // One block time per distinct slot.
  int block_times = 0;
  for (const auto& n : chain_->Names()) block_times += n == "getBlockTime";
  EXPECT_EQ(block_times, 2);
}

TEST_F(SolanaProvider, ANullEntryIsNoRewardAndTheNextAccountIsPaid) {
  chain_->epoch = 8;
  chain_->Reward(7, kB, 5'000'000'000, 10);
  auto r = Provider(conn_).FetchPayouts(context::Background(), {kA, kB}, 6);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->payouts.size(), 1u);
  EXPECT_EQ(r->payouts[0].Address, kB);
  EXPECT_EQ(types::SqlDecimal(r->payouts[0].Amount).String(), "5");
}

TEST_F(SolanaProvider, ARateLimitStopsTheLoopOnlyAfterOneEpoch) {
  struct Case {
    const char* name;
    std::uint64_t failing_epoch;
    std::string text;
    bool fails;
    std::uint64_t last;
    std::size_t payouts;
  };
  // since = 20, current = 30: epochs 21..29.
  const Case cases[] = {
      {"at the first epoch", 21, "Too Many Requests", true, 20, 0},
      {"at the third epoch", 23, "upstream said: too many requests", false, 22, 2},
      {"a 429 at the third", 23, "HTTP 429", false, 22, 2},
      {"rate limit wording", 24, "Rate Limit exceeded", false, 23, 3},
      {"another failure at the third", 23, "connection reset", true, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(chain_->mu);
      chain_->rewards.clear();
      chain_->reward_failures = {{c.failing_epoch, c.text}};
      chain_->seen.clear();
    }
    chain_->epoch = 30;
    for (std::uint64_t e = 21; e < 30; ++e) chain_->Reward(e, kA, 1000, e * 10);
    auto r = Provider(conn_).FetchPayouts(context::Background(), {kA}, 20);
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "getInflationReward epoch " + std::to_string(c.failing_epoch) +
                                      ": datasrc getInflationReward: " + c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->last_epoch, c.last);
    EXPECT_EQ(r->payouts.size(), c.payouts);
  }
  EXPECT_FALSE(staking::dsprovider::IsTransientError({}));
}

TEST_F(SolanaProvider, AnEndedContextFetchesNothing) {
  chain_->epoch = 30;
  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  auto r = Provider(conn_).FetchPayouts(c, {kA}, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->last_epoch, 20u);
  EXPECT_TRUE(Rewarded().empty());
}

TEST_F(SolanaProvider, BalancesReadTheStakeStateAndSkipFailedAccounts) {
  chain_->accounts[kA] = FakeSolanaScript::StakeAccount("W", 2'000'000'000, "5", "18446744073709551615");
  chain_->accounts[kB] = FakeSolanaScript::StakeAccount("W", 3'000'000'000, "6", "700");
  chain_->account_failures.insert(kC);
  auto r = Provider(conn_).GetAccountBalances(context::Background(), {kA, kB, kC});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(kA).Lamports, 2'000'000'000u);
  EXPECT_TRUE(r->at(kA).Active);
  EXPECT_EQ(r->at(kA).ActivationEpoch, 5u);
  EXPECT_EQ(r->at(kA).DeactivationEpoch, 18446744073709551615ULL);
  EXPECT_FALSE(r->at(kB).Active);
  EXPECT_EQ(r->at(kB).DeactivationEpoch, 700u);
  EXPECT_EQ(r->at(kB).ActivationEpoch, 6u);
}

TEST_F(SolanaProvider, ValidationChecksTheFormBeforeAskingTheChain) {
  chain_->accounts[kA] = FakeSolanaScript::StakeAccount("W", 1, "5");
  chain_->accounts[kB] = {{"lamports", 10}, {"data", {"", "base64"}}};
  chain_->account_failures.insert(kC);
  const std::string w = "Wa11et1111111111111111111111111111111111";  // no row: not on the chain
  struct Case {
    const char* name;
    std::string address;
    bool valid;
    std::string kind;
    bool asks;
  };
  const Case cases[] = {
      {"31 characters", std::string(31, 'a'), false, "invalid", false},
      {"45 characters", std::string(45, 'a'), false, "invalid", false},
      {"digit zero", "0" + std::string(40, 'a'), false, "invalid", false},
      {"capital O", "O" + std::string(40, 'a'), false, "invalid", false},
      {"capital I", "I" + std::string(40, 'a'), false, "invalid", false},
      {"lower-case l", "l" + std::string(40, 'a'), false, "invalid", false},
      {"delegated stake account", kA, true, "stakeAccount", true},
      {"a wallet with raw data", kB, true, "authority", true},
      {"not on the chain", w, true, "authority", true},
      {"the look-up fails", kC, true, "unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_->Clear();
    auto r = Provider(conn_).ValidateAddress(context::Background(), c.address);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->valid, c.valid);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(chain_->Names().size(), c.asks ? 1u : 0u);
  }
}

TEST_F(SolanaProvider, DiscoveryAndAuthorityReadTheirAnswers) {
  chain_->program_accounts["W"] = json::Value::array(
      {{{"address", kA}, {"lamports", 5}, {"voter", "V1"}, {"active", true}, {"activationEpoch", "400"}},
       {{"address", kB}, {"lamports", 18'446'744'073'709'551'615ULL}, {"voter", "V2"}, {"activationEpoch", "x"}}});
  chain_->discovery_failures["X"] = "node down";
  auto d = Provider(conn_).DiscoverAccounts(context::Background(), "W");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->authority, "W");
  ASSERT_EQ(d->accounts.size(), 2u);
  EXPECT_EQ(rec::ToJSON(d->accounts[0]),
            R"({"address":")" + kA + R"(","active":true,"balance":"5","validator":"V1","activationEpoch":400})");
  EXPECT_EQ(d->accounts[1].Balance, "18446744073709551615");
  EXPECT_EQ(d->accounts[1].ActivationEpoch, 0u);
  auto failed = Provider(conn_).DiscoverAccounts(context::Background(), "X");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "getProgramAccounts failed: datasrc getProgramAccounts: node down");

  chain_->accounts[kA] = FakeSolanaScript::StakeAccount("Wallet9", 1);
  auto a = Provider(conn_).GetStakeAuthority(context::Background(), kA);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(*a, "Wallet9");
  chain_->account_failures.insert(kB);
  auto f = Provider(conn_).GetStakeAuthority(context::Background(), kB);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text().rfind("getAccountInfo failed: ", 0), 0u);
}

TEST(SolanaProviderAlone, WithoutAManagerEveryCommandFails) {
  datasrc::SetManager(nullptr);
  auto r = Provider(1).GetCurrentEpoch(context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "datasrc getEpochInfo: datasrc not initialized");
}

// The address form agrees with the Debian python3-base58 library (the
// system interpreter's) on random texts: an address
// is 32 to 44 characters that the library decodes.
TEST(SolanaAddressForm, AgreesWithPythonBase58OnRandomTexts) {
  if (std::system("/usr/bin/python3 -c 'import base58' 2>/dev/null") != 0) GTEST_SKIP() << "python3-base58 not installed";
  std::mt19937 rng(20240305);
  const std::string pool = std::string(staking::dsprovider::kBase58Alphabet) + "0OIl+/=_ -";
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::size_t len = std::uniform_int_distribution<std::size_t>(28, 48)(rng);
    // Most texts stay within the alphabet, so both answers come up often.
    const bool clean = rng() % 2 == 0;
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
      const std::size_t n = clean ? staking::dsprovider::kBase58Alphabet.size() : pool.size();
      s += pool[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)];
    }
    texts.push_back(s);
  }
  testsupport::TempDir dir;
  const auto in = std::filesystem::path(dir.Path()) / "texts.txt";
  const auto out = std::filesystem::path(dir.Path()) / "verdicts.txt";
  {
    std::ofstream f(in);
    for (const auto& t : texts) f << t << "\n";
  }
  const std::string script =
      "import base58, sys\n"
      "out = open(sys.argv[2], 'w')\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    ok = 32 <= len(line) <= 44\n"
      "    try:\n"
      "        base58.b58decode(line)\n"
      "    except ValueError:\n"
      "        ok = False\n"
      "    out.write('1\\n' if ok else '0\\n')\n";
  const auto py = std::filesystem::path(dir.Path()) / "check.py";
  {
    std::ofstream f(py);
    f << script;
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + in.string() + " " + out.string()).c_str()), 0);
  std::ifstream verdicts(out);
  std::string v;
  int valid = 0;
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(verdicts, v));
    const bool ours = staking::dsprovider::IsAddressForm(t);
    EXPECT_EQ(ours, v == "1") << t;
    valid += ours;
  }
  // Both answers were really tried.
  EXPECT_GT(valid, 500);
  EXPECT_LT(valid, 3500);
}

}  // namespace
