// Expected values come from Python's decimal module.
#include "decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decimal/context.hpp"

namespace decimal {
namespace {

Decimal D(std::string_view s) {
  auto r = Parse(s, ParseOptions{.max_exponent = 2'000'000, .allow_special = true});
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? *r : Decimal::NaN();
}

TEST(DecimalParse, KeepsDigitsAndPrintsAllForms) {
  struct Case {
    const char* in;
    const char* sci;
    const char* plain;
    const char* trimmed;
  };
  const Case cases[] = {
      {"1.5", "1.5", "1.5", "1.5"},
      {"-2", "-2", "-2", "-2"},
      {"1e3", "1E+3", "1000", "1000"},
      {"12.3400", "12.3400", "12.3400", "12.34"},
      {"0", "0", "0", "0"},
      {"-0", "-0", "-0", "-0"},
      {"0.000", "0.000", "0.000", "0"},
      {"1E-7", "1E-7", "0.0000001", "0.0000001"},
      {"123.456e-2", "1.23456", "1.23456", "1.23456"},
      {".5", "0.5", "0.5", "0.5"},
      {"5.", "5", "5", "5"},
      {"1e-6", "0.000001", "0.000001", "0.000001"},
      {"0.0000001", "1E-7", "0.0000001", "0.0000001"},
      {"-1.23E+5", "-1.23E+5", "-123000", "-123000"},
      {"+00012", "12", "12", "12"},
      {"1234567890123456789012345", "1234567890123456789012345", "1234567890123456789012345",
       "1234567890123456789012345"},
      {"0e5", "0E+5", "0", "0"},
      {"100e-2", "1.00", "1.00", "1"},
      {"9.999e10", "9.999E+10", "99990000000", "99990000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->SciString(), c.sci);
    EXPECT_EQ(r->PlainString(false), c.plain);
    EXPECT_EQ(r->PlainString(true), c.trimmed);
  }
}

TEST(DecimalParse, RefusesMalformedTextAndAbsurdExponents) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid decimal \"\""},
      {"abc", "invalid decimal \"abc\""},
      {"1.2.3", "invalid decimal \"1.2.3\""},
      {"1e", "invalid decimal \"1e\""},
      {"1e+", "invalid decimal \"1e+\""},
      {" 1", "invalid decimal \" 1\""},
      {"1 ", "invalid decimal \"1 \""},
      {".", "invalid decimal \".\""},
      {"-", "invalid decimal \"-\""},
      {"1_000", "invalid decimal \"1_000\""},
      {"NaN", "invalid decimal \"NaN\""},  // specials only when asked for
      {"1e999999999", "decimal exponent out of range in \"1e999999999\""},
      {"1e-99999999999999999999999", "decimal exponent out of range in \"1e-99999999999999999999999\""},
      {"1e1000000", "decimal exponent out of range in \"1e1000000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(Parse("1e999999").ok());
  EXPECT_TRUE(Parse("1e-999999").ok());
  EXPECT_FALSE(Parse("1e11", ParseOptions{.max_exponent = 10}).ok());
}

TEST(DecimalParse, SpecialValuesWhenAllowed) {
  const ParseOptions opt{.allow_special = true};
  struct Case {
    const char* in;
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"Infinity", "Infinity", Kind::kInfinity}, {"-inf", "-Infinity", Kind::kInfinity},
      {"nan", "NaN", Kind::kNaN},                {"-NaN12", "-NaN12", Kind::kNaN},
      {"sNaN", "sNaN", Kind::kSNaN},             {"SNAN007", "sNaN7", Kind::kSNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in, opt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->SciString(), c.text);
    EXPECT_EQ(r->kind(), c.kind);
  }
  EXPECT_FALSE(Parse("infinit", opt).ok());
  EXPECT_FALSE(Parse("nan1x", opt).ok());
}

TEST(DecimalDouble, ExactAndShortestForms) {
  struct Case {
    double in;
    const char* exact;
    const char* shortest;
  };
  const Case cases[] = {
      {0.1, "0.1000000000000000055511151231257827021181583404541015625", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {1e22, "10000000000000000000000", "1E+22"},
      {1.0 / 3, "0.333333333333333314829616256247390992939472198486328125", "0.3333333333333333"},
      {123456.789, "123456.789000000004307366907596588134765625", "123456.789"},
      {-0.0, "-0", "-0"},
      {1152921504606846976.0, "1152921504606846976", "1.152921504606847E+18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exact);
    EXPECT_EQ(Decimal::FromDoubleExact(c.in).SciString(), c.exact);
    auto s = Decimal::FromDoubleShortest(c.in);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->SciString(), c.shortest);
  }
  // The smallest subnormal: 751 significant digits, exponent -1074.
  const Decimal tiny = Decimal::FromDoubleExact(5e-324);
  EXPECT_EQ(tiny.Exponent(), -1074);
  EXPECT_EQ(tiny.NumDigits(), 751);
  EXPECT_EQ(tiny.CoefficientDigits().substr(0, 10), "4940656458");

  EXPECT_EQ(Decimal::FromDoubleExact(std::numeric_limits<double>::quiet_NaN()).kind(), Kind::kNaN);
  EXPECT_EQ(Decimal::FromDoubleExact(-HUGE_VAL).SciString(), "-Infinity");
  EXPECT_FALSE(Decimal::FromDoubleShortest(HUGE_VAL).ok());
  EXPECT_FALSE(Decimal::FromDoubleShortest(std::numeric_limits<double>::quiet_NaN()).ok());
}

TEST(DecimalInt, FromAndToInt64) {
  const std::int64_t values[] = {0, 1, -1, 1234567890123, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (auto v : values) {
    SCOPED_TRACE(v);
    const Decimal d = Decimal::FromInt64(v);
    EXPECT_EQ(d.SciString(), std::to_string(v));
    std::int64_t back = 7;
    ASSERT_TRUE(d.ToInt64(back));
    EXPECT_EQ(back, v);
  }
  std::int64_t out = 0;
  EXPECT_TRUE(D("1.2000E+3").ToInt64(out));
  EXPECT_EQ(out, 1200);
  EXPECT_FALSE(D("1.5").ToInt64(out));
  EXPECT_FALSE(D("9223372036854775808").ToInt64(out));
}

TEST(DecimalCompare, ByValueIgnoringRepresentation) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0", "1", 0},          {"-0", "0", 0},           {"1E+3", "999.9999", 1},
      {"-1E+3", "-999.9999", -1}, {"0.001", "0.0009999", 1}, {"-5", "3", -1},
      {"12.30", "12.3", 0},     {"Infinity", "1E+999999", 1}, {"-Infinity", "-1E+999999", -1},
      {"-Infinity", "-Infinity", 0}, {"0", "-0.0000001", 1}, {"123456789012345678901", "123456789012345678900.5", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Decimal::Compare(D(c.a), D(c.b)), c.want);
    EXPECT_EQ(Decimal::Compare(D(c.b), D(c.a)), -c.want);
  }
}

TEST(DecimalExact, AddSubMulKeepEveryDigit) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* diff;
    const char* product;
  };
  const Case cases[] = {
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},
      {"1E+20", "1", "100000000000000000001", "99999999999999999999", "100000000000000000000"},
      {"123456789.123456789", "987654321.987654321", "1111111111.111111110", "-864197532.864197532",
       "121932631356500531.347203169112635269"},
      {"-5", "5", "0", "-10", "-25"},
      {"1.50", "-1.5", "0.00", "3.00", "-2.250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    EXPECT_EQ(Decimal::AddExact(D(c.a), D(c.b)).PlainString(false), c.sum);
    EXPECT_EQ(Decimal::SubExact(D(c.a), D(c.b)).PlainString(false), c.diff);
    auto p = Decimal::MulExact(D(c.a), D(c.b));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->PlainString(false), c.product);
  }
  // A zero result of the exact policy is never negative.
  EXPECT_FALSE(Decimal::AddExact(D("-5"), D("5")).IsNegative());
}

TEST(DecimalExact, MulReportsExponentOverflow) {
  const Decimal big = Decimal::FromParts(false, "1", 2'000'000'000);
  auto r = Decimal::MulExact(big, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "decimal exponent overflow");
  // Trailing zeros can bring a tiny product back into range.
  const Decimal tiny = Decimal::FromParts(false, "100", -2'000'000'000);
  const Decimal tiny2 = Decimal::FromParts(false, "1000", -147'483'650);
  auto ok = Decimal::MulExact(tiny, tiny2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Exponent(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(ok->CoefficientDigits(), "1000");
}

TEST(DecimalRounding, RescaleWithEveryMode) {
  struct Case {
    const char* in;
    Rounding mode;
    const char* want;  // at exponent -1
  };
  const Case cases[] = {
      {"2.45", Rounding::kHalfEven, "2.4"},  {"2.55", Rounding::kHalfEven, "2.6"},
      {"2.45", Rounding::kHalfUp, "2.5"},    {"-2.45", Rounding::kHalfUp, "-2.5"},
      {"2.45", Rounding::kHalfDown, "2.4"},  {"2.451", Rounding::kHalfDown, "2.5"},
      {"2.41", Rounding::kUp, "2.5"},        {"-2.49", Rounding::kDown, "-2.4"},
      {"-2.41", Rounding::kFloor, "-2.5"},   {"-2.49", Rounding::kCeiling, "-2.4"},
      {"0.0001", Rounding::kCeiling, "0.1"}, {"0.0001", Rounding::kHalfUp, "0.0"},
      {"0.05", Rounding::kHalfUp, "0.1"},    {"3", Rounding::kDown, "3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(D(c.in).Rescale(-1, c.mode).PlainString(false), c.want);
  }
  EXPECT_EQ(D("123").Rescale(2, Rounding::kHalfUp).SciString(), "1E+2");
}

TEST(DecimalRounding, DivToExponentHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},         {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},       {"1", "4", "0.2500000000000000"},
      {"5", "1E+17", "0.0000000000000001"},     {"-5", "1E+17", "-0.0000000000000001"},
      {"15", "1E+17", "0.0000000000000002"},    {"1E-20", "3", "0.0000000000000000"},
      {"123.45", "-0.007", "-17635.7142857142857143"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    auto r = Decimal::DivToExponent(D(c.a), D(c.b), -16, Rounding::kHalfUp);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->PlainString(false), c.want);
  }
  auto z = Decimal::DivToExponent(D("1"), D("0.00"), -16, Rounding::kHalfUp);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Text(), "decimal division by zero");
}

TEST(DecimalValue, CopiesShareAndNeverChange) {
  const Decimal a = D("12.5");
  Decimal b = a;
  b = b.Neg();
  EXPECT_EQ(a.SciString(), "12.5");
  EXPECT_EQ(b.SciString(), "-12.5");
  // A coefficient beyond the inline range is shared by copies, never changed
  // through one of them.
  const Decimal big = D("-123456789012345678901234567890123456789012345");
  ASSERT_FALSE(big.IsInline());
  Decimal big_copy = big;
  big_copy = big_copy.Neg();
  EXPECT_EQ(big.SciString(), "-123456789012345678901234567890123456789012345");
  EXPECT_EQ(big_copy.SciString(), "123456789012345678901234567890123456789012345");
  EXPECT_EQ(D("1.2300").Reduced().SciString(), "1.23");
  EXPECT_EQ(D("0.000").Reduced().Exponent(), 0);
}

}  // namespace
}  // namespace decimal
