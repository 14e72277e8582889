// Parse, add and divide money values the way journal and tax code does.
#include <benchmark/benchmark.h>

#include "types/sqldecimal/sqldecimal.hpp"

namespace {

void BM_SqlDecimalParseAddDiv(benchmark::State& state) {
  const char* prices[] = {"101.2375", "0.00001234", "65432.10", "-12.5", "1e3"};
  const auto qty = *types::SqlDecimal::Parse("3");
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = types::SqlDecimal::Parse(prices[i % 5]);
    auto b = types::SqlDecimal::Parse(prices[(i + 1) % 5]);
    auto sum = a->Add(*b);
    auto q = sum.Div(qty);
    benchmark::DoNotOptimize(q);
    ++i;
  }
}
BENCHMARK(BM_SqlDecimalParseAddDiv);

void BM_SqlDecimalString(benchmark::State& state) {
  const auto d = *types::SqlDecimal::Parse("65432.1012345678");
  for (auto _ : state) benchmark::DoNotOptimize(d.String());
}
BENCHMARK(BM_SqlDecimalString);

}  // namespace
