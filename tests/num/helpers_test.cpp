// Expected values come from Python's decimal module with
// Context(prec=16, rounding=ROUND_HALF_EVEN, traps=[]).
#include "num/helpers.hpp"

#include <gtest/gtest.h>

#include <gmp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// Every allocation of the test program, through operator new or GMP.
std::atomic<std::size_t> g_allocations{0};

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace num {
namespace {

void* CountedAlloc(std::size_t n) {
  ++g_allocations;
  return std::malloc(n);
}
void* CountedRealloc(void* p, std::size_t, std::size_t n) {
  ++g_allocations;
  return std::realloc(p, n);
}
void CountedFree(void* p, std::size_t) { std::free(p); }

std::size_t Allocations() {
  static const bool hooked = [] {
    mp_set_memory_functions(CountedAlloc, CountedRealloc, CountedFree);
    return true;
  }();
  (void)hooked;
  return g_allocations.load();
}

Num N(std::string_view s) {
  Num n = FromString(s);
  EXPECT_TRUE(s.find("NaN") != std::string_view::npos || !IsNaN(n)) << s;
  return n;
}

TEST(NumMake, ConstantsIntegersAndFloats) {
  EXPECT_EQ(Print(Zero()), "0");
  EXPECT_EQ(Print(One()), "1");
  EXPECT_EQ(Print(FromInt(-1234567890123456789)), "-1234567890123456789");  // not rounded
  EXPECT_EQ(Print(NaN()), "sNaN");
  EXPECT_NE(NaN(), NaN());  // a new value each time

  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.1, "0.1000000000000000055511151231257827021181583404541015625"},
      {-1.5, "-1.5"},
      {1e-07, "9.99999999999999954748111825886258685613938723690807819366455078125E-8"},
      {123456789.123, "123456789.1229999959468841552734375"},
      {1180591620717411303424.0, "1180591620717411303424"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-HUGE_VAL, "-Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Print(FromFloat64(c.in)), c.want);
  }
}

TEST(NumMake, FromStringSyntaxAndDefaults) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1.5", "1.5"},       {"1e3", "1E+3"},         {"-0", "-0"},          {"1.000", "1.000"},
      {"0.0000001", "1E-7"}, {"Infinity", "Infinity"}, {"-inf", "-Infinity"}, {"nan", "NaN"},
      {"sNaN", "sNaN"},     {"123456789012345678901234", "123456789012345678901234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Print(FromString(c.in)), c.want);
  }
  const Num def = FromInt(7);
  EXPECT_EQ(FromString("abc", {def, FromInt(8)}), def);  // the default itself
  EXPECT_NE(FromString("12", {def}), def);
  EXPECT_EQ(Print(FromString("12", {def})), "12");
  const Num bad = FromString("1,5");
  EXPECT_TRUE(IsNaN(bad));
  EXPECT_EQ(Print(bad), "NaN");
  EXPECT_TRUE(IsNaN(FromString("1e999999999")));
}

TEST(NumCompare, ByValueAndNeverTrueWithNaN) {
  struct Case {
    const char* a;
    const char* b;
    bool eq, gt, gte, lt, lte;
  };
  const Case cases[] = {
      {"1.0", "1", true, false, true, false, true},
      {"2", "1.999999999999999999", false, true, true, false, false},
      {"-0", "0", true, false, true, false, true},
      {"-Infinity", "-1E+999999", false, false, false, true, true},
      {"NaN", "NaN", false, false, false, false, false},
      {"sNaN", "1", false, false, false, false, false},
      {"1", "NaN", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Num a = FromString(c.a);
    const Num b = FromString(c.b);
    EXPECT_EQ(Eq(a, b), c.eq);
    EXPECT_EQ(Gt(a, b), c.gt);
    EXPECT_EQ(Gte(a, b), c.gte);
    EXPECT_EQ(Lt(a, b), c.lt);
    EXPECT_EQ(Lte(a, b), c.lte);
  }
}

TEST(NumArithmetic, RoundedToSixteenDigitsWithoutTraps) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* diff;
    const char* product;
    const char* quotient;
  };
  const Case cases[] = {
      {"1", "3", "4", "-2", "3", "0.3333333333333333"},
      {"2", "3", "5", "-1", "6", "0.6666666666666667"},
      {"1E+20", "1", "1.000000000000000E+20", "1.000000000000000E+20", "1E+20", "1E+20"},
      {"0.1", "0.2", "0.3", "-0.1", "0.02", "0.5"},
      {"1", "0", "1", "1", "0", "Infinity"},
      {"0", "0", "0", "0", "0", "NaN"},
      {"-1", "0", "-1", "-1", "-0", "-Infinity"},
      {"sNaN", "1", "NaN", "NaN", "NaN", "NaN"},
      {"NaN", "sNaN", "NaN", "NaN", "NaN", "NaN"},
      {"Infinity", "Infinity", "Infinity", "NaN", "Infinity", "NaN"},
      {"1.10", "2.20", "3.30", "-1.10", "2.4200", "0.5"},
      {"-4.5", "1.5", "-3.0", "-6.0", "-6.75", "-3"},
      {"99999999999999995", "1", "1.000000000000000E+17", "9.999999999999999E+16", "1.000000000000000E+17",
       "1.000000000000000E+17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    const Num a = FromString(c.a);
    const Num b = FromString(c.b);
    EXPECT_EQ(Print(Add(a, b)), c.sum);
    EXPECT_EQ(Print(Sub(a, b)), c.diff);
    EXPECT_EQ(Print(Mul(a, b)), c.product);
    EXPECT_EQ(Print(Div(a, b)), c.quotient);
  }
  // Operands are never changed.
  const Num a = N("1.5");
  (void)Add(a, a);
  EXPECT_EQ(Print(a), "1.5");
}

TEST(NumArithmetic, UnaryHelpers) {
  struct Case {
    const char* in;
    const char* square;
    const char* negate;
    const char* abs;
    const char* sqrt;
  };
  const Case cases[] = {
      {"3", "9", "-3", "3", "1.732050807568877"},
      {"-1.5", "2.25", "1.5", "1.5", "NaN"},
      {"0", "0", "0", "0", "0"},
      {"-0", "0", "0", "0", "-0"},
      {"12345678.9", "152415787501905.2", "-12345678.9", "12345678.9", "3513.641828644462"},
      {"NaN", "NaN", "NaN", "NaN", "sNaN"},  // Sqrt of a NaN is the warm-up marker
      {"-Infinity", "Infinity", "Infinity", "Infinity", "NaN"},
      {"2", "4", "-2", "2", "1.414213562373095"},
      {"0.0001", "1E-8", "-0.0001", "0.0001", "0.01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Num x = FromString(c.in);
    EXPECT_EQ(Print(Square(x)), c.square);
    EXPECT_EQ(Print(Negate(x)), c.negate);
    EXPECT_EQ(Print(Abs(x)), c.abs);
    EXPECT_EQ(Print(Sqrt(x)), c.sqrt);
  }
}

TEST(NumFloorMod, FlooredRemainderAndTickRounding) {
  struct Case {
    const char* a;
    const char* b;
    const char* mod;
    const char* tick;
  };
  const Case cases[] = {
      {"-7", "3", "2", "-9"},
      {"7", "-3", "-2", "9"},
      {"7", "3", "1", "6"},
      {"101.237", "0.05", "0.037", "101.200"},
      {"-0.03", "0.05", "0.02", "-0.05"},
      {"12345.678912", "0.01", "0.008912", "12345.670000"},
      {"0.123456789", "0.00001", "0.000006789", "0.123450000"},
      {"5", "0", "NaN", "NaN"},
      {"0", "0.5", "0", "0"},
      {"1E+20", "7", "0E+5", "1.000000000000000E+20"},  // quotient rounded before the floor
      {"9999999999999999.5", "0.1", "-0.5", "1.000000000000000E+16"},
      {"Infinity", "1", "NaN", "NaN"},
      {"NaN", "1", "NaN", "NaN"},
      {"2.5", "2.5", "0.0", "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    const Num a = FromString(c.a);
    const Num b = FromString(c.b);
    EXPECT_EQ(Print(Mod(a, b)), c.mod);
    EXPECT_EQ(Print(RoundToTickSize(a, b)), c.tick);
  }
  EXPECT_TRUE(Eq(RoundToTickSize(N("101.237"), N("0.05")), N("101.2")));

  struct FloorCase {
    const char* in;
    const char* want;
  };
  const FloorCase floors[] = {
      {"2.7", "2"},   {"-2.7", "-3"},        {"-0.5", "-1"},     {"5", "5"},
      {"1E+3", "1E+3"}, {"0.000", "0"},      {"-0.000", "-0"},   {"12345678901234567.5", "1.234567890123457E+16"},
      {"-Infinity", "-Infinity"}, {"sNaN", "NaN"},
  };
  for (const auto& c : floors) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Print(Floor(FromString(c.in))), c.want);
  }
}

struct TickCase {
  const char *x, *tick, *mod, *rounded;
  int dp;
  const char* printed;
};
#include "tick_cases.inc"

TEST(NumFloorMod, RandomPricesAndTicksMatchTheReference) {
  for (const auto& c : kTickCases) {
    SCOPED_TRACE(std::string(c.x) + " , " + c.tick);
    const Num x = FromString(c.x);
    const Num t = FromString(c.tick);
    EXPECT_EQ(Print(Mod(x, t)), c.mod);
    EXPECT_EQ(Print(RoundToTickSize(x, t)), c.rounded);
    EXPECT_EQ(PrintDP(x, c.dp), c.printed);
  }
}

TEST(NumMinMax, ReturnTheArgumentItself) {
  const Num two = N("2");
  const Num one_a = N("1");
  const Num one_b = N("1.0");
  EXPECT_EQ(Min({two, one_a, one_b}), one_a);
  EXPECT_EQ(Max({one_a, two, N("2.00")}), two);
  EXPECT_EQ(Max({one_b, one_a}), one_b);
  const Num none = Max();
  EXPECT_TRUE(IsNaN(none));
  EXPECT_EQ(Print(none), "sNaN");
  EXPECT_EQ(Print(Min()), "sNaN");
  const Num nan = NaN();
  EXPECT_EQ(Min({two, nan, one_a}), one_a);
}

TEST(NumCopy, IndependentValueAbsentStaysAbsent) {
  const Num x = N("-12.50");
  const Num c = Copy(x);
  EXPECT_NE(c, x);
  EXPECT_EQ(Print(c), "-12.50");
  EXPECT_EQ(Copy(nullptr), nullptr);
}

TEST(NumShared, ResetDropsOneReferenceOnly) {
  Num a = N("65432.10");
  Num b = a;
  a.Reset();
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Print(b), "65432.10");  // the other reference keeps the value
  a.Reset();                        // absent stays absent
  EXPECT_EQ(a, nullptr);
  // The cell of the last reference goes back to the thread's cache and the
  // next value takes it.
  const num::Decimal* cell = b.get();
  b.Reset();
  const Num c = N("1.5");
  EXPECT_EQ(c.get(), cell);
  EXPECT_EQ(Print(c), "1.5");
}

TEST(NumShared, MakeTwoGivesTwoReferencesToOneCell) {
  auto two = MakeTwo(*N("101.25"));
  EXPECT_EQ(two.first, two.second);
  EXPECT_EQ(Print(two.second), "101.25");
  const num::Decimal* cell = two.first.get();
  two.first.Reset();
  // The count was two: the cell stays with the other reference and the next
  // value takes another one.
  const Num other = N("7");
  EXPECT_NE(other.get(), cell);
  EXPECT_EQ(Print(two.second), "101.25");
  // The last reference returns it to the thread's cache.
  two.second.Reset();
  const Num next = N("8");
  EXPECT_EQ(next.get(), cell);
}

TEST(NumShared, ValuesCrossThreadsAndCellsAreReused) {
  // Values made on one thread are copied, read and dropped on others (the
  // cells then join those threads' caches) while every thread computes; each
  // value must read the same throughout, large coefficients included.
  std::vector<Num> shared;
  for (int i = 0; i < 64; ++i) {
    shared.push_back(FromString(std::to_string(i) + ".25"));
    shared.push_back(FromString(std::string(45, static_cast<char>('1' + i % 9)) + "E-3"));  // beyond 38 digits
  }
  std::vector<std::string> want;
  for (const auto& v : shared) want.push_back(Print(v));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Num> held;
      Num acc = Zero();
      for (int round = 0; round < 2000; ++round) {
        const Num& v = shared[static_cast<std::size_t>((round * 7 + t) % shared.size())];
        held.push_back(v);
        acc = Add(acc, Mul(v, One()));
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
      for (std::size_t i = 0; i < shared.size(); ++i) {
        if (Print(shared[i]) != want[i]) ++wrong;
      }
      if (IsNaN(acc)) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (std::size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(Print(shared[i]), want[i]);
}

TEST(NumShared, ChainsOfSixteenDigitOperationsAllocateNothing) {
  const Num alpha = Div(FromInt(2), FromInt(21));
  const Num beta = Sub(One(), alpha);
  const Num price = FromString("65432.10");
  Num prev = FromString("65000.55");
  prev = Add(Mul(alpha, price), Mul(beta, prev));
  const auto step = [&] {
    prev = Add(Mul(alpha, price), Mul(beta, prev));
    prev = Div(Sub(prev, Square(alpha)), One());
    if (!Lt(prev, price)) prev = Abs(Negate(prev));
  };
  step();  // the first step fills this thread's cache of cells
  const std::size_t before = Allocations();
  for (int i = 1; i < 1000; ++i) step();
  EXPECT_EQ(Allocations() - before, 0U);
  EXPECT_EQ(Print(prev), "65432.00476190477");  // Python decimal, same chain and context
  // A coefficient beyond 38 digits does allocate: the counter sees it.
  const Num big = Mul(FromString("12345678901234567890123"), FromString("98765432109876543210987"));
  EXPECT_GT(Allocations() - before, 0U);
  EXPECT_EQ(Print(big), "1.219326311370218E+45");
}

TEST(NumAbsent, CountsAsNaNWithoutStopping) {
  const Num absent;
  EXPECT_TRUE(IsNaN(absent));
  EXPECT_EQ(Print(Add(absent, One())), "NaN");
  EXPECT_FALSE(Eq(absent, absent));
  EXPECT_EQ(Print(absent), "<nil>");
  EXPECT_EQ(PrintDP(absent, 2), "<nil>");
}

TEST(NumPrint, FixedPointHalfEven) {
  struct Case {
    const char* in;
    int dp;
    const char* want;
  };
  const Case cases[] = {
      {"2.5", 0, "2"},          {"3.5", 0, "4"},           {"1.005", 2, "1.00"},
      {"-1.255", 2, "-1.26"},   {"100", 3, "100.000"},     {"1E-8", 4, "0.0000"},
      {"-0.0001", 2, "-0.00"},  {"123456789.987654321", 5, "123456789.98765"},
      {"sNaN", 2, "sNaN"},      {"-Infinity", 1, "-Infinity"}, {"1E+5", 0, "100000"},
      {"1.5", -1, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrintDP(FromString(c.in), c.dp), c.want);
  }
}

}  // namespace
}  // namespace num
