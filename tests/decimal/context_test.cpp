// Expected values come from Python's decimal module with
// Context(prec=16, rounding=ROUND_HALF_EVEN, traps=[]).
#include "decimal/context.hpp"

#include <gtest/gtest.h>

namespace decimal {
namespace {

Decimal D(std::string_view s) {
  auto r = Parse(s, ParseOptions{.max_exponent = 2'000'000, .allow_special = true});
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : Decimal::NaN();
}

TEST(DecimalContext, ArithmeticMatchesGeneralDecimalArithmetic) {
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
      {"-7", "3", "-4", "-10", "-21", "-2.333333333333333"},
      {"0.1", "0.2", "0.3", "-0.1", "0.02", "0.5"},
      {"1.00", "4", "5.00", "-3.00", "4.00", "0.25"},
      {"6.0", "2", "8.0", "4.0", "12.0", "3.0"},
      {"123456789.123456789", "987654321.987654321", "1111111111.111111", "-864197532.8641975",
       "1.219326313565005E+17", "0.1249999988609375"},
      {"1E-999990", "1E+10", "10000000000.00000", "-10000000000.00000", "1E-999980", "1E-1000000"},
      {"9999999999999999", "1", "1.000000000000000E+16", "9999999999999998", "9999999999999999",
       "9999999999999999"},
      {"1", "0", "1", "1", "0", "Infinity"},
      {"0", "0", "0", "0", "0", "NaN"},
      {"-1", "0", "-1", "-1", "-0", "-Infinity"},
      {"1E+999999", "10", "1.000000000000000E+999999", "1.000000000000000E+999999", "Infinity", "1E+999998"},
      {"NaN", "1", "NaN", "NaN", "NaN", "NaN"},
      {"sNaN5", "NaN3", "NaN5", "NaN5", "NaN5", "NaN5"},
      {"Infinity", "-Infinity", "NaN", "Infinity", "-Infinity", "NaN"},
      {"-0", "0", "0", "-0", "-0", "NaN"},
      {"-0", "-0", "-0", "0", "0", "NaN"},
      {"0.000", "-0.00", "0.000", "0.000", "-0.00000", "NaN"},
      {"1E-1000000", "1E-20", "1.000000000000000E-20", "-1.000000000000000E-20", "0E-1000014", "1E-999980"},
      {"12345678901234567890", "0.001", "1.234567890123457E+19", "1.234567890123457E+19",
       "1.234567890123457E+16", "1.234567890123457E+22"},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    EXPECT_EQ(ctx.Add(a, b).SciString(), c.sum);
    EXPECT_EQ(ctx.Sub(a, b).SciString(), c.diff);
    EXPECT_EQ(ctx.Mul(a, b).SciString(), c.product);
    EXPECT_EQ(ctx.Div(a, b).SciString(), c.quotient);
  }
}

// Random operands of 1 to 30 digits (many of them all nines, to provoke
// carries) with exponents from -25 to 15, plus special values.
struct RandomCase {
  const char *a, *b, *sum, *diff, *product, *quotient, *root;
};
#include "random_cases.inc"

TEST(DecimalContext, RandomOperandsMatchTheReference) {
  const Context ctx;
  for (const auto& c : kRandomCases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    EXPECT_EQ(ctx.Add(a, b).SciString(), c.sum);
    EXPECT_EQ(ctx.Sub(a, b).SciString(), c.diff);
    EXPECT_EQ(ctx.Mul(a, b).SciString(), c.product);
    EXPECT_EQ(ctx.Div(a, b).SciString(), c.quotient);
    EXPECT_EQ(ctx.Sqrt(ctx.Abs(a)).SciString(), c.root);
  }
}

TEST(DecimalContext, SquareRoot) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2", "1.414213562373095"},
      {"4", "2"},
      {"0.04", "0.2"},
      {"1E-7", "0.0003162277660168379"},
      {"100", "10"},
      {"-1", "NaN"},
      {"-0", "-0"},
      {"1E+3", "31.62277660168379"},
      {"0.0", "0.0"},
      {"Infinity", "Infinity"},
      {"-Infinity", "NaN"},
      {"123456789012345678901234567890", "351364182882014.4"},
      {"0.5", "0.7071067811865475"},
      {"1e-1000000", "1E-500000"},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ctx.Sqrt(D(c.in)).SciString(), c.want);
  }
}

TEST(DecimalContext, OtherRoundingModesAndOverflow) {
  Context floor_ctx;
  floor_ctx.rounding = Rounding::kFloor;
  // Under floor rounding x - x is -0 and overflow stops at the largest value.
  EXPECT_EQ(floor_ctx.Sub(D("5"), D("5")).SciString(), "-0");
  EXPECT_EQ(floor_ctx.Mul(D("1E+999999"), D("10")).SciString(), "9.999999999999999E+999999");
  EXPECT_EQ(floor_ctx.Mul(D("-1E+999999"), D("10")).SciString(), "-Infinity");
  EXPECT_EQ(floor_ctx.Div(D("2"), D("3")).SciString(), "0.6666666666666666");

  Context small;
  small.precision = 3;
  EXPECT_EQ(small.Add(D("999"), D("1")).SciString(), "1.00E+3");
  EXPECT_EQ(small.Plus(D("0.99951")).SciString(), "1.00");
}

TEST(DecimalContext, UnaryOperations) {
  const Context ctx;
  EXPECT_EQ(ctx.Minus(D("0")).SciString(), "0");
  EXPECT_EQ(ctx.Minus(D("-0")).SciString(), "0");
  EXPECT_EQ(ctx.Minus(D("1.5")).SciString(), "-1.5");
  EXPECT_EQ(ctx.Minus(D("sNaN")).SciString(), "NaN");
  EXPECT_EQ(ctx.Abs(D("-12345678901234567")).SciString(), "1.234567890123457E+16");
  EXPECT_EQ(ctx.Plus(D("-Infinity")).SciString(), "-Infinity");
  EXPECT_EQ(ctx.ToIntegral(D("-2.5"), Rounding::kFloor).SciString(), "-3");
  EXPECT_EQ(ctx.ToIntegral(D("2.5"), Rounding::kFloor).SciString(), "2");
  EXPECT_EQ(ctx.ToIntegral(D("1E+3"), Rounding::kFloor).SciString(), "1E+3");
}

TEST(DecimalContext, FormatFixed) {
  struct Case {
    const char* in;
    int places;
    const char* want;
  };
  // format(Decimal(in), f".{places}f") in the half-even context.
  const Case cases[] = {
      {"2.5", 0, "2"},          {"3.5", 0, "4"},        {"1.005", 2, "1.00"},  {"1.015", 2, "1.02"},
      {"1E+3", 2, "1000.00"},   {"-0.001", 2, "-0.00"}, {"0", 3, "0.000"},     {"123.456", 1, "123.5"},
      {"Infinity", 2, "Infinity"}, {"NaN", 2, "NaN"},   {"0.000001", 8, "0.00000100"},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ctx.FormatFixed(D(c.in), c.places), c.want);
  }
}

}  // namespace
}  // namespace decimal
