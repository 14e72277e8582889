// The manager's request path against what it wraps, from 1 and 16 threads:
// a cached Request against a bare read of the same cache key (decoded into
// a Response), and an uncached Request to the test edition's fake exchange
// against the fake's own HandleCommand; the key and the missed read alone
// show where the uncached path's difference goes.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "datasrc/datasrc.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace fs = std::filesystem;
using datasrc::Command;
using datasrc::Response;

// One manager over a SQLite database in a temporary directory, with two
// connections to the fake: one whose markets are cached for an hour, one
// that never caches.
struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("datasrc-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "main.db").string()))) std::abort();
    auto secret = enc::GenerateEncryptionSecret();
    if (!secret.ok() || enc::Init({.encryption_secret = *secret})) std::abort();
    if (db::Migrate(db::MainDB(), rec::Info<datasrc::Connection>())) std::abort();
    auto m = datasrc::DataSourceManager::New({.data_dir = dir.string()});
    if (!m.ok()) std::abort();
    manager = *m;
    cached->markets_cache_seconds = 3600;
    uncached->markets_cache_seconds = 0;
    cached->record = uncached->record = false;
    manager->Registry().RegisterBuiltIn("cached", testedition::FakeExchangeFactory(cached), testedition::FakeExchangeFields,
                                        {.Service = "cached"});
    manager->Registry().RegisterBuiltIn("uncached", testedition::FakeExchangeFactory(uncached),
                                        testedition::FakeExchangeFields, {.Service = "uncached"});
    cached_id = Add("cached");
    uncached_id = Add("uncached");
    if (!manager->Request(context::Background(), cached_id, cmd).Result) std::abort();  // fills the cache
    direct = *manager->Registry().GetInstance(uncached_id);
  }
  ~Setup() {
    manager.reset();
    fs::remove_all(dir);
  }
  std::uint64_t Add(const std::string& service) {
    datasrc::Connection c{.Label = service, .UserID = 1, .Type = "builtin", .Service = service, .Category = "cex",
                          .Configuration = {{"apiKey", "k"}, {"region", "eu"}}};
    c.SetConfigFields(testedition::FakeExchangeFields());
    if (datasrc::core::InsertConnection(db::MainDB(), c)) std::abort();
    return c.ID;
  }

  fs::path dir;
  std::shared_ptr<testedition::FakeExchangeScript> cached = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<testedition::FakeExchangeScript> uncached = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager;
  datasrc::core::DataSourcePtr direct;
  std::uint64_t cached_id = 0, uncached_id = 0;
  Command cmd{.Name = "getMarkets", .Params = {{"quote", "USD"}, {"limit", 100}}};
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_CachedRequest(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    Response r = s.manager->Request(context::Background(), s.cached_id, s.cmd);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CachedRequest)->Threads(1)->Threads(16)->UseRealTime();

// The read the request path makes (Find decodes from the file's pages).
void BM_BareCacheRead(benchmark::State& state) {
  Setup& s = S();
  const std::string key = datasrc::DataSourceManager::CacheKey(s.cached_id, s.cmd);
  for (auto _ : state) {
    Response r;
    if (!s.manager->Cache().Find(key, r)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareCacheRead)->Threads(1)->Threads(16)->UseRealTime();

// What an uncached Request pays before the source: the read that misses,
// as the request path makes it.
void BM_BareCacheMiss(benchmark::State& state) {
  Setup& s = S();
  const std::string key = datasrc::DataSourceManager::CacheKey(s.uncached_id, s.cmd);
  for (auto _ : state) {
    Response r;
    if (s.manager->Cache().Find(key, r)) state.SkipWithError("hit");
    benchmark::DoNotOptimize(r);
  }
}

// The key of a command with two parameters.
void BM_CacheKey(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    std::string key = datasrc::DataSourceManager::CacheKey(s.uncached_id, s.cmd);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_CacheKey)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareCacheMiss)->Threads(1)->Threads(16)->UseRealTime();

void BM_UncachedRequest(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    Response r = s.manager->Request(context::Background(), s.uncached_id, s.cmd);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UncachedRequest)->Threads(1)->Threads(16)->UseRealTime();

void BM_DirectHandleCommand(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    Response r = s.direct->HandleCommand(context::Background(), s.cmd);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectHandleCommand)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
