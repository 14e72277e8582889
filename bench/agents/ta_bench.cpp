// The AI chat's "ta_indicator" tool for each of its twelve indicators, with
// 1,000 candles from the test edition's fake exchange through the
// data-source manager (MACD and ADX: the 160 the tool fetches for them),
// against the bare indicator library loop over the same candles: build the
// indicator with its output series, feed every candle or close oldest
// first, Calc after each. The tool's share on top is the fetch (the
// connection lookup, the market list and one uncached candles command,
// answered typed from the fake's kept candle file), the copy of the
// candles' decimals and the reply. BM_Paired runs both sides in turns within each iteration and
// gives their ratio; on a shared machine that is the figure to read.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "apps/agents/exchange/accounts.hpp"
#include "apps/agents/exchange/ta_core.hpp"
#include "apps/agents/exchange/ta_tools.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "testedition/fake_exchange.hpp"
#include "trading_lib/ta/adx/adx.hpp"
#include "trading_lib/ta/aroon/aroon.hpp"
#include "trading_lib/ta/atr/atr.hpp"
#include "trading_lib/ta/batch.hpp"
#include "trading_lib/ta/bollinger/bollinger.hpp"
#include "trading_lib/ta/ema/ema.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/macd/macd.hpp"
#include "trading_lib/ta/obv/obv.hpp"
#include "trading_lib/ta/roc/roc.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"
#include "trading_lib/ta/stochastic/stochastic.hpp"
#include "trading_lib/ta/vwap/vwap.hpp"

namespace {

namespace fs = std::filesystem;
namespace ex = agents::exchange;

// The period that makes the tool fetch its maximum of 1,000 candles.
constexpr int kPeriod = 465;
constexpr int kBollingerPeriod = 940;

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("ta-bench-" + std::to_string(::getpid()));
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
    std::mt19937 rng(20261220);
    json::Value records = json::Value::array();
    std::int64_t close = 100000;
    for (int i = 0; i < 1000; ++i) {
      const std::int64_t open = close;
      close = std::max<std::int64_t>(100, open + static_cast<std::int64_t>(rng() % 301) - 150);
      const std::int64_t high = std::max(open, close) + static_cast<std::int64_t>(rng() % 80);
      const std::int64_t low = std::min(open, close) - static_cast<std::int64_t>(rng() % 80);
      auto cents = [](std::int64_t v) { return std::to_string(v / 100) + "." + std::to_string(100 + v % 100).substr(1); };
      records.push_back({{"openTime", 1700000000 + 3600 * i}, {"open", cents(open)}, {"high", cents(high)},
                         {"low", cents(low)}, {"close", cents(close)},
                         {"volume", std::to_string(rng() % 100000) + ".125"}});
    }
    script->candle_files["BENCH"] = records;
    script->markets = json::Value::array({{{"symbol", "BENCH"}, {"assetType", "spot"}, {"quantityTick", "0.001"}}});
    manager->Registry().RegisterBuiltIn("venue", testedition::FakeExchangeFactory(script),
                                        testedition::FakeExchangeFields, {.Service = "venue", .Category = "cex"});
    datasrc::Connection c{.Label = "venue", .UserID = 1, .Type = "builtin", .Service = "venue", .Category = "cex",
                          .Configuration = {{"apiKey", "k"}, {"region", "eu"}}};
    c.SetConfigFields(testedition::FakeExchangeFields());
    if (datasrc::core::InsertConnection(db::MainDB(), c)) std::abort();
    for (auto& t : ex::TAAITools()) {
      if (t.Name == "ta_indicator") tool = t.Execute;
    }
    auto fetched = ex::TAFetchCandles(1, 0, "BENCH", "spot", "", "1h", 1000);
    if (!fetched.ok() || fetched->Candles.size() != 1000) std::abort();
    candles.assign(fetched->Candles.begin(), fetched->Candles.end());
  }
  ~Setup() {
    datasrc::SetManager(nullptr);
    manager.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  std::shared_ptr<testedition::FakeExchangeScript> script = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager;
  aichat::ExecuteFunc tool;
  std::vector<market::Candle> candles;
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

struct Indicator {
  const char* name;
  int period;
  // Candles the tool fetches for it.
  std::size_t window;
};
const Indicator kIndicators[] = {
    {"sma", kPeriod, 1000},  {"ema", kPeriod, 1000},   {"rsi", kPeriod, 1000},
    {"macd", 0, 160},        {"atr", kPeriod, 1000},   {"bollinger", kBollingerPeriod, 1000},
    {"stochastic", kPeriod, 1000}, {"adx", 0, 160},    {"obv", kPeriod, 1000},
    {"vwap", kPeriod, 1000}, {"roc", kPeriod, 1000},   {"aroon", kPeriod, 1000},
};

void BM_Tool(benchmark::State& state) {
  Setup& s = S();
  const Indicator& ind = kIndicators[state.range(0)];
  state.SetLabel(ind.name);
  const std::string args = R"({"market":{"symbol":"BENCH","assetType":"spot"},"timeframe":"1h","indicator":")" +
                           std::string(ind.name) + R"(","period":)" + std::to_string(ind.period) + "}";
  for (auto _ : state) {
    auto r = s.tool(context::Background(), 1, 0, args);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Tool)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

template <class Step>
void Candles(const std::vector<market::Candle>& candles, Step step) {
  ta::CandleSeries in(static_cast<std::int64_t>(candles.size()));
  for (const auto& c : candles) {
    in.Add(c);
    step(in);
  }
}

template <class Step>
void Closes(const std::vector<market::Candle>& candles, Step step) {
  ta::ValueSeries in(static_cast<std::int64_t>(candles.size()));
  for (const auto& c : candles) {
    in.Add(c.Close);
    step(in);
  }
}

// One pass of the bare library loop over `candles` for `ind`.
void BareOnce(const Indicator& ind, const std::vector<market::Candle>& candles) {
  const auto n = static_cast<std::int64_t>(candles.size());
  const std::string name = ind.name;
  const int p = ind.period;
  {  // the series live for one pass
    auto out = std::make_shared<ta::ValueSeries>(n), o2 = std::make_shared<ta::ValueSeries>(n),
         o3 = std::make_shared<ta::ValueSeries>(n), o4 = std::make_shared<ta::ValueSeries>(n);
    if (name == "sma") {
      auto x = ta::ma::NewMA(p, {ta::ma::WithValueSeries(out)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in, 0); });
    } else if (name == "ema") {
      auto x = ta::ema::NewEMA(p, {ta::ema::WithValueSeries(out)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in, 0); });
    } else if (name == "rsi") {
      auto x = ta::rsi::NewRSI(p, {ta::rsi::WithValueSeries(out)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in); });
    } else if (name == "macd") {
      auto x = ta::macd::NewMACD(12, 26, 9, {ta::macd::WithValueSeries(out, o2, o3)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in, 0); });
    } else if (name == "atr") {
      auto x = ta::atr::NewATR(p, {ta::atr::WithValueSeries(out)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in, 0); });
    } else if (name == "bollinger") {
      auto x = ta::bollinger::NewBollinger(p, {ta::bollinger::WithValueSeries(out, o2, o3)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in, 0); });
    } else if (name == "stochastic") {
      auto x = ta::stochastic::NewStochastic(p, 3, {ta::stochastic::WithValueSeries(out, o2)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in, 0); });
    } else if (name == "adx") {
      auto x = ta::adx::NewADX(14, {ta::adx::WithValueSeries(out, o2, o3, o4)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in, 0); });
    } else if (name == "obv") {
      auto x = ta::obv::NewOBV({ta::obv::WithValueSeries(out)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in, 0); });
    } else if (name == "vwap") {
      auto x = ta::vwap::NewVWAP(p, {ta::vwap::WithValueSeries(out)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in, 0); });
    } else if (name == "roc") {
      auto x = ta::roc::NewROC(p, {ta::roc::WithValueSeries(out)});
      Closes(candles, [&](const ta::ValueSeries& in) { x.Calc(in, 0); });
    } else {
      auto x = ta::aroon::NewAroon(p, {ta::aroon::WithValueSeries(out, o2)});
      Candles(candles, [&](const ta::CandleSeries& in) { x.Calc(in); });
    }
    benchmark::DoNotOptimize(out->Latest());
  }
}

std::vector<market::Candle> Window(const Indicator& ind) {
  const auto& all = S().candles;
  return {all.end() - static_cast<std::ptrdiff_t>(ind.window), all.end()};
}

void BM_BareLibrary(benchmark::State& state) {
  const Indicator& ind = kIndicators[state.range(0)];
  state.SetLabel(ind.name);
  const std::vector<market::Candle> candles = Window(ind);
  for (auto _ : state) BareOnce(ind, candles);
}
BENCHMARK(BM_BareLibrary)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

// The tool and the bare loop in turns within each iteration, so that both
// meet the same load on a shared machine; the counters are the mean times
// of each side and their ratio.
void BM_Paired(benchmark::State& state) {
  Setup& s = S();
  const Indicator& ind = kIndicators[state.range(0)];
  state.SetLabel(ind.name);
  const std::vector<market::Candle> candles = Window(ind);
  const std::string args = R"({"market":{"symbol":"BENCH","assetType":"spot"},"timeframe":"1h","indicator":")" +
                           std::string(ind.name) + R"(","period":)" + std::to_string(ind.period) + "}";
  double tool = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.tool(context::Background(), 1, 0, args);
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
    BareOnce(ind, candles);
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
BENCHMARK(BM_Paired)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Where the tool's share goes: the fetch of 1,000 candles alone (connection
// lookup, market list, candles command, decode and decimal parse).
void BM_FetchOnly(benchmark::State& state) {
  S();
  for (auto _ : state) {
    auto r = ex::TAFetchCandles(1, 0, "BENCH", "spot", "", "1h", 1000);
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FetchOnly)->Unit(benchmark::kMicrosecond);

// Its parts: the connection lookup, the candles command through the typed
// client (records copied out of the answer), the candles the tool takes,
// and the conversion of 1,000 records into decimal candles.
void BM_FetchConnections(benchmark::State& state) {
  S();
  for (auto _ : state) benchmark::DoNotOptimize(ex::ExchangeConnectionsFor(1, 0));
}
BENCHMARK(BM_FetchConnections)->Unit(benchmark::kMicrosecond);

// The fetch the benchmarks below time: 1,000 hourly candles of the bench market.
plugin_common::exchange::GetOHLCVParams ThousandCandles() {
  plugin_common::trading::Market m;
  m.Symbol = "BENCH";
  m.AssetType = "spot";
  return {.Market = m, .Timeframe = "1h", .Limit = 1000};
}

void BM_FetchCommand(benchmark::State& state) {
  S();
  const datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = 1, .ConnectionID = 1});
  const plugin_common::exchange::GetOHLCVParams ask = ThousandCandles();
  for (auto _ : state) {
    auto r = src.GetOHLCV(context::Background(), ask);
    if (!r.ok() || r->size() != 1000) state.SkipWithError("fetch");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FetchCommand)->Unit(benchmark::kMicrosecond);

// The candles as the tool takes them: handed over typed by the source,
// their decimals parsed once for every call, copied into indicator candles.
void BM_FetchTypedCandles(benchmark::State& state) {
  S();
  const datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = 1, .ConnectionID = 1});
  const plugin_common::exchange::GetOHLCVParams ask = ThousandCandles();
  for (auto _ : state) {
    auto r = src.GetCandles(context::Background(), ask);
    if (!r.ok() || r->size() != 1000) state.SkipWithError("fetch");
    auto candles = ex::TACandlesFrom(*r);
    benchmark::DoNotOptimize(candles);
  }
}
BENCHMARK(BM_FetchTypedCandles)->Unit(benchmark::kMicrosecond);

void BM_FetchConvert(benchmark::State& state) {
  S();
  const datasrc::helpers::exchange::ExchangeDataSrc src({.UserID = 1, .ConnectionID = 1});
  const plugin_common::exchange::GetOHLCVParams ask = ThousandCandles();
  const auto records = src.GetOHLCV(context::Background(), ask);
  if (!records.ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(ex::TACandlesFromRecords(*records));
}
BENCHMARK(BM_FetchConvert)->Unit(benchmark::kMicrosecond);

}  // namespace
