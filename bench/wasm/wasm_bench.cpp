// What a WebAssembly module costs: a compile from the bytes, a compile that
// takes the code stored on disk, a new instance of a compiled module (its
// own isolate included), and one call of a trivial export.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "context/context.hpp"
#include "scripting/runtime.hpp"
#include "wasm/disk_cache.hpp"
#include "wasm/runtime.hpp"

namespace {

const std::string& Bytes() {
  static const std::string bytes = [] {
    if (scripting::InitPlatform()) throw std::runtime_error("V8 did not start");
    std::ifstream in(WASM_BENCH_MODULE, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return bytes;
}

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto mod = wasm::Module::Compile(Bytes());
    if (!mod.ok()) state.SkipWithError(mod.error().Text().c_str());
    benchmark::DoNotOptimize(mod);
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

void BM_CompileFromDiskCache(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("wasm-bench-" + std::to_string(::getpid()));
  auto cache = wasm::DiskCache::Open(dir.string());
  if (!cache.ok()) {
    state.SkipWithError(cache.error().Text().c_str());
    return;
  }
  (void)wasm::Module::Compile(Bytes(), {.cache = *cache});  // fills the cache
  for (auto _ : state) {
    auto mod = wasm::Module::Compile(Bytes(), {.cache = *cache});
    if (!mod.ok()) state.SkipWithError(mod.error().Text().c_str());
    benchmark::DoNotOptimize(mod);
  }
  state.counters["hits"] = static_cast<double>((*cache)->Stats().hits);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CompileFromDiskCache)->Unit(benchmark::kMicrosecond);

// A new instance of a compiled module: state.range(0) 0 makes and disposes
// of an isolate of its own on the calling thread, 1 takes one from the pool
// and gives it back.
void BM_Instantiate(benchmark::State& state) {
  auto mod = wasm::Module::Compile(Bytes());
  if (!mod.ok()) {
    state.SkipWithError(mod.error().Text().c_str());
    return;
  }
  const wasm::InstanceOptions o{.pooled_isolate = state.range(0) == 1};
  for (auto _ : state) {
    auto inst = (*mod)->Instantiate(context::Background(), o);
    if (!inst.ok()) state.SkipWithError(inst.error().Text().c_str());
    benchmark::DoNotOptimize(inst);
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Instantiate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(0)->Arg(1);

void BM_Call(benchmark::State& state) {
  auto mod = wasm::Module::Compile(Bytes());
  if (!mod.ok()) {
    state.SkipWithError(mod.error().Text().c_str());
    return;
  }
  auto inst = (*mod)->Instantiate(context::Background());
  if (!inst.ok()) {
    state.SkipWithError(inst.error().Text().c_str());
    return;
  }
  const std::vector<wasm::Value> args{std::int64_t{1} << 40, std::int64_t{3}};
  for (auto _ : state) {
    auto out = (*inst)->Call(context::Background(), "add_i64", args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Call)->Unit(benchmark::kMicrosecond);

}  // namespace
