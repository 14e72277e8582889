// The AI chat's "exchange_balances" tool over three connections of 500
// assets each, served by the test edition's fake exchange through the
// data-source manager, against the three "getBalances" calls of the typed
// exchange client alone (the same commands, their answers decoded and
// dropped). The tool's share on top is the connection lookup, a row per
// asset, the sort by connection and asset, and the reply. BM_Paired runs
// both sides in turns within each iteration and gives their ratio; on a
// shared machine that is the figure to read.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "apps/agents/exchange/accounts.hpp"
#include "apps/agents/exchange/aitools.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = agents::exchange;

constexpr int kConnections = 3;
constexpr int kAssets = 500;

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("exchange-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "main.db").string()))) std::abort();
    auto secret = enc::GenerateEncryptionSecret();
    if (!secret.ok() || enc::Init({.encryption_secret = *secret})) std::abort();
    if (db::Migrate(db::MainDB(), rec::Info<datasrc::Connection>())) std::abort();
    auto m = datasrc::DataSourceManager::New({.data_dir = dir.string()});
    if (!m.ok()) std::abort();
    manager = *m;
    datasrc::SetManager(manager);
    script->record = false;
    script->account_script = true;
    // Assets in reverse name order, so that the tool's sort has work to do.
    for (int i = kAssets; i > 0; --i) {
      const std::string asset = "A" + std::to_string(100000 + i);
      script->balances["spot"][asset] = {{"free", std::to_string(i) + ".5"}, {"used", "0"},
                                         {"total", std::to_string(i) + ".5"}};
    }
    manager->Registry().RegisterBuiltIn("venue", testedition::FakeExchangeFactory(script),
                                        testedition::FakeExchangeFields, {.Service = "venue", .Category = "cex"});
    for (int i = 0; i < kConnections; ++i) {
      datasrc::Connection c{.Label = "venue " + std::to_string(kConnections - i), .UserID = 1, .Type = "builtin",
                            .Service = "venue", .Category = "cex",
                            .Configuration = {{"apiKey", "k"}, {"region", "eu"}}};
      c.SetConfigFields(testedition::FakeExchangeFields());
      if (datasrc::core::InsertConnection(db::MainDB(), c)) std::abort();
      ids.push_back(c.ID);
    }
    for (auto& t : ex::AITools()) {
      if (t.Name == "exchange_balances") tool = t.Execute;
    }
    auto first = tool(context::Background(), 1, 0, "{}");
    if (!first.ok() || first->find("\"errors\"") != std::string::npos) std::abort();
  }
  ~Setup() {
    datasrc::SetManager(nullptr);
    manager.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::shared_ptr<testedition::FakeExchangeScript> script = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager;
  std::vector<std::uint64_t> ids;
  aichat::ExecuteFunc tool;
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

// The three getBalances commands alone.
std::size_t BareBalances(const Setup& s) {
  std::size_t assets = 0;
  for (std::uint64_t id : s.ids) {
    const datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = 1, .ConnectionID = id});
    auto got = src.GetBalances({});
    if (!got.ok()) std::abort();
    for (const auto& [scope, b] : got->Scopes) assets += b.Balances.size();
  }
  return assets;
}

void BM_Tool(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    auto r = s.tool(context::Background(), 1, 0, "{}");
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Tool)->Unit(benchmark::kMicrosecond);

void BM_BareGetBalances(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(BareBalances(s));
}
BENCHMARK(BM_BareGetBalances)->Unit(benchmark::kMicrosecond);

// The tool and the bare commands in turns within each iteration, so that
// both meet the same load; the counters are the mean times of each side and
// their ratio.
void BM_Paired(benchmark::State& state) {
  Setup& s = S();
  double tool = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.tool(context::Background(), 1, 0, "{}");
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
    if (BareBalances(s) != static_cast<std::size_t>(kConnections * kAssets)) state.SkipWithError("short answer");
    auto t2 = std::chrono::steady_clock::now();
    tool += std::chrono::duration<double, std::micro>(t1 - t0).count();
    bare += std::chrono::duration<double, std::micro>(t2 - t1).count();
    ++n;
  }
  if (n == 0) return;
  state.counters["tool_us"] = tool / static_cast<double>(n);
  state.counters["bare_us"] = bare / static_cast<double>(n);
  state.counters["ratio"] = bare > 0 ? tool / bare : 0;
}
BENCHMARK(BM_Paired)->Unit(benchmark::kMicrosecond);

}  // namespace
