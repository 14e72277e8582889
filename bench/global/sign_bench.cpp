// Cost of signing one external API request: every signed call is checked
// with SignHMAC before its handler runs.

#include <benchmark/benchmark.h>

#include <string>

#include "global/sign.hpp"

namespace {

void BM_SignHMAC(benchmark::State& state) {
  const std::string secret(64, 'k');
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(global::SignHMAC(secret, "1700000000", "POST", "/extapi/v1/orders", body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignHMAC)->Arg(0)->Arg(256)->Arg(4096)->Arg(65536);

void BM_IsTimestampValid(benchmark::State& state) {
  const global::Time now = global::Time::FromUnix(1'700'000'000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(global::IsTimestampValid("1700000123", std::chrono::seconds(300), now));
  }
}
BENCHMARK(BM_IsTimestampValid);

}  // namespace
