// One user-script run end to end on each engine: context, body, result
// conversion and disposal. The V8 engine reuses its warm isolate; the
// isolate engine makes a fresh one per run.
#include <benchmark/benchmark.h>

#include "scripting/runtime.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace {

void Run(benchmark::State& state, userscripts::Engine& engine, std::string_view body) {
  if (auto err = scripting::InitPlatform()) {  // once per program; later calls return at once
    state.SkipWithError(err.Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto ctx = engine.NewContext();
    if (!ctx.ok()) {
      state.SkipWithError(ctx.error().Text().c_str());
      return;
    }
    (void)(*ctx)->SetGlobal("userId", userscripts::Value(std::uint64_t{42}));
    auto out = engine.Execute(**ctx, body);
    (*ctx)->Dispose();
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

userscripts::Engine& V8() {
  static auto engine = v8engine::New();
  return *engine;
}

userscripts::Engine& Isolate() {
  static auto engine = isolateengine::New();
  return *engine;
}

constexpr std::string_view kObject = "({total: [1, 2, 3].reduce((a, b) => a + b), user: String(userId)})";

void BM_V8One(benchmark::State& s) { Run(s, V8(), "1"); }
void BM_V8Object(benchmark::State& s) { Run(s, V8(), kObject); }
void BM_IsolateOne(benchmark::State& s) { Run(s, Isolate(), "1"); }
void BM_IsolateObject(benchmark::State& s) { Run(s, Isolate(), kObject); }

BENCHMARK(BM_V8One)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_V8Object)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsolateOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsolateObject)->Unit(benchmark::kMicrosecond);

}  // namespace
