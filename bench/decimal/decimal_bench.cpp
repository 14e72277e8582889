// The decimal core on 16-digit operands: contextual arithmetic on values and
// through the num helpers (the indicators' path), exact money arithmetic,
// and text of a 12-digit price next to strtod and std::to_chars.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"
#include "num/helpers.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace {

using decimal::Decimal;

// Operand pairs of 16 significant digits at mixed exponents, cycled so that
// no branch predictor learns a single pair.
constexpr const char* kA[] = {"1234567.891234567", "98765.43210987654", "0.5555555555555555", "31415926535.89793",
                              "2718281.828459045", "-4444.444444444444", "16180339.88749895", "707106.7811865475"};
constexpr const char* kB[] = {"7654321.123456789", "3.141592653589793", "-12.34567890123456", "1414213.562373095",
                              "0.9999999999999999", "577215.6649015329", "-2.718281828459045", "8.888888888888888"};
constexpr std::size_t kPairs = 8;

std::vector<Decimal> Values(const char* const* texts) {
  std::vector<Decimal> out;
  for (std::size_t i = 0; i < kPairs; ++i) out.push_back(*decimal::Parse(texts[i]));
  return out;
}

template <class Op>
void ContextOp(benchmark::State& state, Op op) {
  const auto a = Values(kA);
  const auto b = Values(kB);
  const decimal::Context ctx;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(ctx, a[i], b[i]));
    i = (i + 1) % kPairs;
  }
}

void BM_Context_Add(benchmark::State& s) {
  ContextOp(s, [](const decimal::Context& c, const Decimal& x, const Decimal& y) { return c.Add(x, y); });
}
void BM_Context_Mul(benchmark::State& s) {
  ContextOp(s, [](const decimal::Context& c, const Decimal& x, const Decimal& y) { return c.Mul(x, y); });
}
void BM_Context_Div(benchmark::State& s) {
  ContextOp(s, [](const decimal::Context& c, const Decimal& x, const Decimal& y) { return c.Div(x, y); });
}
void BM_Context_Sqrt(benchmark::State& s) {
  ContextOp(s, [](const decimal::Context& c, const Decimal& x, const Decimal&) { return c.Sqrt(x.Abs()); });
}
// Twenty prices of one market summed in order, as a moving average does.
void BM_Context_SumOfPrices(benchmark::State& state) {
  std::vector<Decimal> prices;
  for (int i = 0; i < 20; ++i) prices.push_back(Decimal::FromParts(false, std::to_string(6543210 + i * 137), -2));
  const decimal::Context ctx;
  for (auto _ : state) {
    Decimal sum;
    for (const auto& p : prices) sum = ctx.Add(sum, p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_Context_Add);
void BM_Context_AccumulatePrices(benchmark::State& state) {
  std::vector<Decimal> prices;
  for (int i = 0; i < 20; ++i) prices.push_back(Decimal::FromParts(false, std::to_string(6543210 + i * 137), -2));
  const decimal::Context ctx;
  for (auto _ : state) {
    decimal::Accumulator sum(ctx);
    for (const auto& p : prices) sum.Add(p);
    benchmark::DoNotOptimize(sum.Value());
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
// The recurrence of an exponential average: each result is the next step's
// operand, so this measures the latency of the three rounded operations.
// alpha = 2 / 21 and 1 - alpha (an EMA of 20) over two-decimal prices.
struct Average {
  decimal::Context ctx;
  Decimal alpha = ctx.Div(Decimal::FromInt64(2), Decimal::FromInt64(21));
  Decimal beta = ctx.Sub(Decimal::FromInt64(1), alpha);
  std::vector<Decimal> prices;
  Average() {
    for (int i = 0; i < 64; ++i) {
      prices.push_back(Decimal::FromParts(false, std::to_string(6543210 + i * 7919 % 5000), -2));
    }
  }
  // Runs prev = step(price, prev) once per iteration.
  template <class Step>
  void Run(benchmark::State& state, Step step) const {
    Decimal prev = *decimal::Parse("65000.55");
    std::size_t i = 0;
    for (auto _ : state) {
      prev = step(prices[i], prev);
      i = (i + 1) % prices.size();
    }
    benchmark::DoNotOptimize(prev);
  }
};

void BM_Context_AverageStep(benchmark::State& state) {
  const Average avg;
  avg.Run(state, [&](const Decimal& x, const Decimal& y) { return avg.ctx.AddProducts(avg.alpha, x, avg.beta, y); });
}
// The same recurrence as three separate operations.
void BM_Context_AverageStepApart(benchmark::State& state) {
  const Average avg;
  const auto& ctx = avg.ctx;
  avg.Run(state, [&](const Decimal& x, const Decimal& y) {
    return ctx.Add(ctx.Mul(avg.alpha, x), ctx.Mul(avg.beta, y));
  });
}
// The same recurrence through LinearStep, as EMA runs it (its kernel).
void BM_Context_AverageStepKernel(benchmark::State& state) {
  const Average avg;
  const decimal::LinearStep step(avg.ctx, avg.alpha, avg.beta);
  avg.Run(state, [&](const Decimal& x, const Decimal& y) { return step(x, y); });
}
BENCHMARK(BM_Context_AverageStep);
BENCHMARK(BM_Context_AverageStepApart);
BENCHMARK(BM_Context_AverageStepKernel);
BENCHMARK(BM_Context_SumOfPrices);
BENCHMARK(BM_Context_AccumulatePrices);
BENCHMARK(BM_Context_Mul);
BENCHMARK(BM_Context_Div);
BENCHMARK(BM_Context_Sqrt);

template <class Op>
void NumOp(benchmark::State& state, Op op) {
  std::vector<num::Num> a, b;
  for (std::size_t i = 0; i < kPairs; ++i) {
    a.push_back(num::FromString(kA[i]));
    b.push_back(num::FromString(kB[i]));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(a[i], b[i]));
    i = (i + 1) % kPairs;
  }
}

void BM_Num_Add(benchmark::State& s) { NumOp(s, [](const num::Num& x, const num::Num& y) { return num::Add(x, y); }); }
void BM_Num_Mul(benchmark::State& s) { NumOp(s, [](const num::Num& x, const num::Num& y) { return num::Mul(x, y); }); }
void BM_Num_Div(benchmark::State& s) { NumOp(s, [](const num::Num& x, const num::Num& y) { return num::Div(x, y); }); }
void BM_Num_Compare(benchmark::State& s) {
  NumOp(s, [](const num::Num& x, const num::Num& y) { return num::Lt(x, y); });
}
BENCHMARK(BM_Num_Add);
BENCHMARK(BM_Num_Mul);
BENCHMARK(BM_Num_Div);
BENCHMARK(BM_Num_Compare);

// A chain as the indicators run it: each result feeds the next operation.
void BM_Num_Chain(benchmark::State& state) {
  const num::Num alpha = num::Div(num::FromInt(2), num::FromInt(21));
  const num::Num beta = num::Sub(num::One(), alpha);
  const num::Num price = num::FromString("65432.10");
  num::Num prev = num::FromString("65000.55");
  for (auto _ : state) {
    prev = num::Add(num::Mul(alpha, price), num::Mul(beta, prev));
    benchmark::DoNotOptimize(prev);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_Num_Chain);

void BM_Money_Add(benchmark::State& state) {
  const auto a = *types::SqlDecimal::Parse("1234567.891234567");
  const auto b = *types::SqlDecimal::Parse("7654321.12");
  for (auto _ : state) benchmark::DoNotOptimize(a.Add(b));
}
void BM_Money_Mul(benchmark::State& state) {
  const auto a = *types::SqlDecimal::Parse("1234567.891234567");
  const auto b = *types::SqlDecimal::Parse("7654321.123456789");
  for (auto _ : state) benchmark::DoNotOptimize(a.Mul(b));
}
void BM_Money_Div(benchmark::State& state) {
  const auto a = *types::SqlDecimal::Parse("1234567.891234567");
  const auto b = *types::SqlDecimal::Parse("7654321.123456789");
  for (auto _ : state) benchmark::DoNotOptimize(a.Div(b));
}
BENCHMARK(BM_Money_Add);
BENCHMARK(BM_Money_Mul);
BENCHMARK(BM_Money_Div);

// ---- text of a 12-digit price ----

constexpr const char* kPrices[] = {"65432.1012345", "1234567.89012", "0.00123456789012", "-98765.4321098",
                                   "4321.09876543", "555555.555555", "12.3456789012", "-7.77777777777"};

void BM_Text_ParseMoney(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(types::SqlDecimal::Parse(kPrices[i]));
    i = (i + 1) % 8;
  }
}
void BM_Text_ParseStrtod(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strtod(kPrices[i], nullptr));
    i = (i + 1) % 8;
  }
}
void BM_Text_PrintMoney(benchmark::State& state) {
  std::vector<types::SqlDecimal> values;
  for (const char* p : kPrices) values.push_back(*types::SqlDecimal::Parse(p));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(values[i].String());
    i = (i + 1) % 8;
  }
}
void BM_Text_PrintToChars(benchmark::State& state) {
  std::vector<double> values;
  for (const char* p : kPrices) values.push_back(std::strtod(p, nullptr));
  std::size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
    benchmark::DoNotOptimize(r.ptr);
    benchmark::ClobberMemory();
    i = (i + 1) % 8;
  }
}
// The same digits into a std::string, as the money text is returned.
void BM_Text_PrintToCharsString(benchmark::State& state) {
  std::vector<double> values;
  for (const char* p : kPrices) values.push_back(std::strtod(p, nullptr));
  std::size_t i = 0;
  for (auto _ : state) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
    benchmark::DoNotOptimize(std::string(buf, r.ptr));
    i = (i + 1) % 8;
  }
}
void BM_Text_PrintNum(benchmark::State& state) {
  std::vector<num::Num> values;
  for (const char* p : kPrices) values.push_back(num::FromString(p));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(num::Print(values[i]));
    i = (i + 1) % 8;
  }
}
BENCHMARK(BM_Text_ParseMoney);
BENCHMARK(BM_Text_ParseStrtod);
BENCHMARK(BM_Text_PrintMoney);
BENCHMARK(BM_Text_PrintToChars);
BENCHMARK(BM_Text_PrintToCharsString);
BENCHMARK(BM_Text_PrintNum);

}  // namespace
