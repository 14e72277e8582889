// A staking sync pass that stores 10,000 new rewards (100 stake accounts,
// 100 finished epochs each, through the scripted Solana data source, at
// prices a provider already holds) against inserting the same 10,000 rows
// one by one on the same database, on SQLite and on a database of its own on
// the PostgreSQL test server (skipped when that server is not there).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "apps/dashboard/staking_payouts/provider/datasrc/provider.hpp"
#include "apps/dashboard/staking_payouts/providers.hpp"
#include "apps/dashboard/staking_payouts/store.hpp"
#include "apps/dashboard/staking_payouts/sync.hpp"
#include "apps/dashboard/types/types.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "testedition/fake_solana.hpp"

namespace {

namespace staking = dashboard::staking;
constexpr int kAccounts = 100;
constexpr int kEpochs = 100;

class CachedPrice : public staking::PriceProvider {
 public:
  global::Result<decimal::Decimal> FetchPriceAt(const context::Context&, const std::string&, const std::string&,
                                                const global::Time&, std::int64_t) override {
    return price_;
  }
  std::string Name() const override { return "cached"; }

 private:
  decimal::Decimal price_ = decimal::Decimal::FromDoubleShortest(142.37).value();
};

std::string Account(int i) {
  std::string a = "Stake" + std::to_string(i);
  a.resize(44, 'x');
  return a;
}

// What both databases share: the data-source manager with the scripted
// chain, the providers and the chain's 10,000 rewards.
struct Chain {
  Chain() {
    dir = std::filesystem::temp_directory_path() / ("staking-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "cache");
    manager = *datasrc::DataSourceManager::New({.data_dir = (dir / "cache").string()});
    datasrc::SetManager(manager);
    manager->Registry().RegisterBuiltIn("fake_solana", testedition::FakeSolanaFactory(script),
                                        [] { return std::vector<datasrc::core::ConfigField>{}; },
                                        {.Service = "fake_solana", .Name = "Fake Solana", .Category = "blockchain"});
    staking::ChainProviders().Register("solana", staking::dsprovider::Factory());
    staking::PriceProviders().Register("cached", [] { return std::make_unique<CachedPrice>(); });
    script->epoch = kEpochs + 1;
    for (int e = 1; e <= kEpochs; ++e) {
      for (int i = 0; i < kAccounts; ++i) script->Reward(e, Account(i), 1'000'000'000ULL + e * 1000 + i, e * 10);
      script->block_times[e * 10] = 1'700'000'000 + e * 172800;
    }
  }
  std::filesystem::path dir;
  std::shared_ptr<testedition::FakeSolanaScript> script = std::make_shared<testedition::FakeSolanaScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager;
};

Chain& TheChain() {
  static Chain c;
  return c;
}

// One database with the widget and its connection; Use() makes it the main
// database, which the sync pass reads.
struct Fixture {
  explicit Fixture(db::Dialect d) {
    Chain& chain = TheChain();
    if (d == db::Dialect::kPostgres) {
      pg.emplace("stakingbench");
      if (!pg->ok()) {
        why = pg->Why();
        return;
      }
      dialector = db::ExtendedDialector("postgres", pg->DSN());
    } else {
      dialector = db::ExtendedDialector("sqlite", (chain.dir / "main.db").string());
    }
    if (auto err = Use()) {
      why = err.Text();
      return;
    }
    (void)db::Migrate(main, rec::Info<datasrc::core::Connection>());
    db::EnsureTable<dashboard::types::Widget>(&main);
    staking::EnsureTables(main);
    datasrc::core::Connection c{.Label = "sol", .UserID = 1, .Type = "builtin", .Service = "fake_solana",
                                .Category = "blockchain", .Configuration = json::Value::object()};
    (void)datasrc::core::InsertConnection(main, c);
    json::Value tracked = json::Value::array();
    for (int i = 0; i < kAccounts; ++i) {
      tracked.push_back({{"address", Account(i)}, {"trackMode", "account"}, {"authority", "W"}});
    }
    dashboard::types::Widget w{.UserID = 1,
                               .Type = "stakingPayouts",
                               .Config = staking::JSONMap{{"chain", "solana"},
                                                          {"connectionId", c.ID},
                                                          {"displayCurrency", "USD"},
                                                          {"priceProvider", "cached"},
                                                          {"trackedAddresses", tracked}}};
    (void)main.Insert(w);
  }
  global::Error Use() {
    if (auto err = db::LoadMainDB(dialector)) return err;
    main = db::MainDB();
    return {};
  }
  void Reset() {
    (void)main.Exec("DELETE FROM staking_payouts");
    (void)main.Exec("UPDATE staking_sync_state SET last_epoch = 0");
    TheChain().script->Clear();
  }
  std::optional<testsupport::OwnPgDatabase> pg;
  db::ExtendedDialector dialector;
  db::DB main;
  std::string why;
};

// Null (the benchmark skipped with the reason) when the database cannot be had.
Fixture* F(benchmark::State& state, db::Dialect d) {
  static Fixture* fixtures[2] = {nullptr, nullptr};
  Fixture*& f = fixtures[d == db::Dialect::kPostgres ? 1 : 0];
  if (f == nullptr) f = new Fixture(d);  // lives until the process ends
  if (f->why.empty()) {
    if (auto err = f->Use()) f->why = err.Text();
  }
  if (!f->why.empty()) {
    state.SkipWithError(f->why.c_str());
    return nullptr;
  }
  return f;
}

void BM_SyncPass(benchmark::State& state, db::Dialect d) {
  Fixture* fp = F(state, d);
  if (fp == nullptr) return;
  Fixture& f = *fp;
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    (void)staking::ProcessSync(context::Background(), "staking-payouts-sync", {});
  }
  auto n = f.main.Count<staking::StakingPayout>();
  state.counters["stored"] = static_cast<double>(n.ok() ? *n : -1);
}

void BM_DirectInserts(benchmark::State& state, db::Dialect d) {
  Fixture* fp = F(state, d);
  if (fp == nullptr) return;
  Fixture& f = *fp;
  const decimal::Decimal price = decimal::Decimal::FromDoubleShortest(142.37).value();
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    for (int e = 1; e <= kEpochs; ++e) {
      for (int i = 0; i < kAccounts; ++i) {
        types::SqlDecimal amount(decimal::Decimal::FromParts(false, std::to_string(1'000'000'000ULL + e * 1000 + i), -9));
        staking::StakingPayout row{.UserID = 1,
                                   .Chain = "solana",
                                   .Address = Account(i),
                                   .Authority = "W",
                                   .TxHash = "inflation-" + std::to_string(e),
                                   .Epoch = static_cast<std::uint64_t>(e),
                                   .Slot = static_cast<std::uint64_t>(e * 10),
                                   .Time = global::Time::FromUnix(1'700'000'000 + e * 172800).UTC(),
                                   .Amount = amount,
                                   .ValueUSD = *amount.Mul(types::SqlDecimal(price)),
                                   .Meta = {{"postBalance", 0}}};
        (void)f.main.Insert(row);
      }
    }
  }
}

BENCHMARK_CAPTURE(BM_DirectInserts, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SyncPass, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_DirectInserts, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_SyncPass, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
