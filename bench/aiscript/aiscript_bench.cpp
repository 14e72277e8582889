// A sandbox run of `1` (fresh isolate, all globals installed, watchdog,
// output assembled) against running `1` in an empty context on a warm
// isolate, the floor that any per-run isolation stands on.
#include <benchmark/benchmark.h>

#include "context/context.hpp"
#include "datasrc/aiscript/aiscript.hpp"
#include "scripting/runtime.hpp"

namespace {

bool Ready(benchmark::State& state) {
  if (auto err = scripting::InitPlatform()) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

void BM_SandboxRunOne(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    auto out = aiscript::RunScript(context::Background(), "1", {}, {});
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_EmptyContextWarmIsolate(benchmark::State& state) {
  if (!Ready(state)) return;
  auto iso = scripting::Isolate::New();
  if (!iso.ok()) {
    state.SkipWithError(iso.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto run = std::make_shared<scripting::Run>(*iso);
    scripting::Lock lock(**iso);
    v8::Local<v8::Context> ctx = v8::Context::New(lock.V8());
    v8::Context::Scope in(ctx);
    auto v = run->Execute(ctx, "", "1");
    if (!v.ok()) {
      state.SkipWithError(v.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(*v);
  }
}

BENCHMARK(BM_SandboxRunOne)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyContextWarmIsolate)->Unit(benchmark::kMicrosecond);

}  // namespace
