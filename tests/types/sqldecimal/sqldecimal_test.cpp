// Expected quotients and roundings come from Python's decimal module (exact
// fractions rounded half away from zero).
#include "types/sqldecimal/sqldecimal.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "global/format.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "support/nested_json.hpp"

namespace types {
namespace {

SqlDecimal S(std::string_view s) {
  auto r = SqlDecimal::Parse(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? *r : SqlDecimal();
}

TEST(SqlDecimalText, PlainFormWithoutTrailingZerosOrExponent) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1.50", "1.5"},   {"2.000", "2"},     {"-0.25", "-0.25"},  {"1200", "1200"},      {"0", "0"},
      {"-0", "0"},       {"-0.000", "0"},    {"1e3", "1000"},     {"1.2e-3", "0.0012"},  {"+7", "7"},
      {"12.3400", "12.34"}, {"-1E+2", "-100"}, {"123456789012345678901234567890.000000000000000000001",
                                               "123456789012345678901234567890.000000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const SqlDecimal d = S(c.in);
    EXPECT_EQ(d.String(), c.want);
    EXPECT_EQ(d.Value(), c.want);
    EXPECT_EQ(d.ToJSON(), std::string("\"") + c.want + "\"");
  }
  EXPECT_EQ(SqlDecimal().String(), "0");
  EXPECT_EQ(SqlDecimal().AsDecimal().Exponent(), 1);
  EXPECT_TRUE(SqlDecimal().IsZero());
  EXPECT_STREQ(SqlDecimal::kColumnType, "text");
}

TEST(SqlDecimalText, ParseRefusesBadTextAndHugeExponents) {
  EXPECT_EQ(SqlDecimal::Parse("abc").error().Text(), "invalid decimal \"abc\"");
  EXPECT_EQ(SqlDecimal::Parse("NaN").error().Text(), "invalid decimal \"NaN\"");
  EXPECT_EQ(SqlDecimal::Parse("1e999999999").error().Text(), "decimal exponent out of range in \"1e999999999\"");
  EXPECT_FALSE(SqlDecimal::Parse("1e10001").ok());
  EXPECT_TRUE(SqlDecimal::Parse("1e10000").ok());
}

TEST(SqlDecimalText, EveryValueReadsBackFromItsText) {
  // Products of values within the parse bound have exponents beyond it; the
  // text a value is stored as must still read back.
  const std::string long_fraction = "0." + std::string(12000, '0') + "7";
  struct Case {
    std::string name;
    SqlDecimal value;
  } cases[] = {
      {"product of small values", *S("2e-6000").Mul(S("-5e-6000"))},
      {"product of large values", *S("3e9000").Mul(S("7e9000"))},
      {"square of a square", *S("1.5e-4000").Mul(*S("1.5e-4000").Mul(S("1.5e-4000")))},
      {"long fraction written out", S(long_fraction)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = SqlDecimal::Parse(c.value.String());
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.value);
    auto scanned = SqlDecimal::ScanString(c.value.Value());
    ASSERT_TRUE(scanned.ok());
    EXPECT_EQ(*scanned, c.value);
    auto json = SqlDecimal::FromJSONText(c.value.ToJSON());
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.value);
  }
  // A short text still cannot stand for a long plain form.
  EXPECT_FALSE(SqlDecimal::Parse("7e-12001").ok());
  EXPECT_FALSE(SqlDecimal::Parse("0.7e-12000").ok());
}

TEST(SqlDecimalScan, EveryStoredType) {
  EXPECT_EQ(SqlDecimal::ScanNull().String(), "0");
  EXPECT_EQ(SqlDecimal::ScanInt64(-42).String(), "-42");
  EXPECT_EQ(SqlDecimal::ScanInt64(std::numeric_limits<std::int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(SqlDecimal::ScanDouble(0.1)->String(), "0.1");
  EXPECT_EQ(SqlDecimal::ScanDouble(1e21)->String(), "1000000000000000000000");
  EXPECT_FALSE(SqlDecimal::ScanDouble(std::nan("")).ok());
  EXPECT_FALSE(SqlDecimal::ScanDouble(-HUGE_VAL).ok());
  EXPECT_EQ(SqlDecimal::ScanString("")->String(), "0");
  EXPECT_EQ(SqlDecimal::ScanBytes("")->String(), "0");
  EXPECT_EQ(SqlDecimal::ScanString("12.3400")->Value(), "12.34");
  EXPECT_EQ(SqlDecimal::ScanBytes("12.3400")->ToJSON(), "\"12.34\"");

  auto s = SqlDecimal::ScanString("abc");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "SqlDecimal.Scan: failed to parse string \"abc\": invalid decimal \"abc\"");
  EXPECT_EQ(s.error().Unwrap().Text(), "invalid decimal \"abc\"");
  auto b = SqlDecimal::ScanBytes("1,5");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "SqlDecimal.Scan: failed to parse bytes \"1,5\": invalid decimal \"1,5\"");
  EXPECT_EQ(SqlDecimal::ScanUnsupported("bool").Text(), "SqlDecimal.Scan: unsupported type bool");
}

TEST(SqlDecimalJSON, ReadsNullStringsAndBareNumbers) {
  struct Case {
    const char* json;
    const char* want;  // nullptr: fails
  };
  const Case cases[] = {
      {"null", "0"},        {"\"\"", "0"},         {"\"1.50\"", "1.5"}, {"0.1", "0.1"},
      {"12", "12"},         {"-3.25e2", "-325"},   {"18446744073709551615", "18446744073709551615"},
      {"\"abc\"", nullptr}, {"true", nullptr},     {"[1]", nullptr},    {"{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SqlDecimal::FromJSON(nlohmann::json::parse(c.json));
    auto raw = SqlDecimal::FromJSONText(c.json);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok());
      EXPECT_FALSE(raw.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_TRUE(raw.ok()) << raw.error().Text();
    EXPECT_EQ(r->String(), c.want);
    EXPECT_EQ(raw->String(), c.want);
  }
  // Raw text keeps digits that a binary float would lose.
  EXPECT_EQ(SqlDecimal::FromJSONText(" 0.10000000000000000001 ")->String(), "0.10000000000000000001");
  EXPECT_EQ(SqlDecimal::FromJSON(nlohmann::json::parse("\"abc\"")).error().Text(), "invalid decimal \"abc\"");
}

TEST(SqlDecimalFromAny, NumbersAndTextOnly) {
  struct Case {
    const char* name;
    std::any in;
    const char* want;   // text form on success
    const char* error;  // exact error otherwise
  };
  const Case cases[] = {
      {"int32", std::any(std::int32_t{-5}), "-5", nullptr},
      {"int64", std::any(std::int64_t{9007199254740993}), "9007199254740993", nullptr},
      {"long long", std::any(-7LL), "-7", nullptr},
      {"float64", std::any(0.1), "0.1", nullptr},
      {"string", std::any(std::string("1.2300")), "1.23", nullptr},
      {"const char*", std::any(static_cast<const char*>("-4e1")), "-40", nullptr},
      {"bad string", std::any(std::string("abc")), nullptr, "invalid decimal \"abc\""},
      {"uint8", std::any(std::uint8_t{5}), nullptr, "expected string or number, got uint8"},
      {"uint64", std::any(std::uint64_t{5}), nullptr, "expected string or number, got uint64"},
      {"uint32", std::any(5U), nullptr, "expected string or number, got uint32"},
      {"float32", std::any(1.5F), nullptr, "expected string or number, got float32"},
      {"bool", std::any(true), nullptr, "expected string or number, got bool"},
      {"empty", std::any(), nullptr, "expected string or number, got <nil>"},
      {"decimal", std::any(SqlDecimal()), nullptr, "expected string or number, got sqldecimal.SqlDecimal"},
      {"nan", std::any(std::nan("")), nullptr, "cannot convert NaN to a decimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SqlDecimal::FromAny(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(SqlDecimalFromAny, DecodedJSONValues) {
  struct Case {
    const char* json;
    const char* want;
    const char* error;
  };
  const Case cases[] = {
      {"-5", "-5", nullptr},
      {"0.1", "0.1", nullptr},
      {"\"2.50\"", "2.5", nullptr},
      {"true", nullptr, "expected string or number, got bool"},
      {"null", nullptr, "expected string or number, got <nil>"},
      {"{\"a\":1}", nullptr, "expected string or number, got map[string]interface {}"},
      {"[1,2]", nullptr, "expected string or number, got []interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SqlDecimal::FromAny(nlohmann::json::parse(c.json));
    if (c.want != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(SqlDecimalArithmetic, ExactSumsAndProducts) {
  EXPECT_EQ((S("0.1") + S("0.2")).String(), "0.3");
  EXPECT_EQ((S("1e20") + S("0.000000000000000000001")).String(), "100000000000000000000.000000000000000000001");
  EXPECT_EQ((S("1.5") - S("1.50")).String(), "0");
  EXPECT_FALSE((S("1.5") - S("1.50")).IsNegative());
  EXPECT_EQ((-S("2.5")).String(), "-2.5");
  EXPECT_EQ(S("-2.5").Abs().String(), "2.5");
  EXPECT_EQ(S("0").Neg().String(), "0");
  EXPECT_EQ(S("1.1").Mul(S("-1.1"))->String(), "-1.21");
  EXPECT_EQ(S("123456789.123456789").Mul(S("987654321.987654321"))->String(),
            "121932631356500531.347203169112635269");
}

TEST(SqlDecimalArithmetic, DivisionKeepsSixteenPlacesHalfAwayFromZero) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"10", "4", "2.5"},
      {"-1", "7", "-0.1428571428571429"},
      {"0.00000000000000005", "1", "0.0000000000000001"},
      {"-0.00000000000000005", "1", "-0.0000000000000001"},
      {"0.00000000000000004", "1", "0"},
      {"-0.00000000000000004", "1", "0"},
      {"123456789.987654321", "0.0003", "411522633292.18107"},
      {"1E+20", "3", "33333333333333333333.3333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    auto r = S(c.a).Div(S(c.b));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->String(), c.want);
  }
  auto z = S("1").Div(SqlDecimal());
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Text(), "decimal division by zero");
}

// Random operands of 1 to 25 digits (some all fives, to land on ties) with
// exponents from -20 to 8.
struct MoneyCase {
  const char *a, *b, *sum, *diff, *product, *quotient, *rounded;
};
#include "money_cases.inc"

TEST(SqlDecimalArithmetic, RandomOperandsMatchTheReference) {
  for (const auto& c : kMoneyCases) {
    SCOPED_TRACE(std::string(c.a) + " , " + c.b);
    const SqlDecimal a = S(c.a);
    const SqlDecimal b = S(c.b);
    EXPECT_EQ((a + b).String(), c.sum);
    EXPECT_EQ((a - b).String(), c.diff);
    EXPECT_EQ(a.Mul(b)->String(), c.product);
    EXPECT_EQ(a.Div(b)->String(), c.quotient);
    EXPECT_EQ(a.Round(2).String(), c.rounded);
  }
}

TEST(SqlDecimalArithmetic, RoundHalfAwayFromZero) {
  struct Case {
    const char* in;
    std::int32_t places;
    const char* want;
  };
  const Case cases[] = {
      {"1.005", 2, "1.01"},  {"-1.005", 2, "-1.01"}, {"1250", -2, "1300"}, {"-1249.5", 0, "-1250"},
      {"2.5", 0, "3"},       {"0.0001", 2, "0"},     {"1.23", 5, "1.23"},  {"-0.004", 2, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(S(c.in).Round(c.places).String(), c.want);
  }
  EXPECT_EQ(S("1.5").Round(std::numeric_limits<std::int32_t>::max()).String(), "1.5");
}

TEST(SqlDecimalCompare, ByValue) {
  EXPECT_EQ(S("1.0"), S("1"));
  EXPECT_LT(S("-2"), S("1e-30"));
  EXPECT_GT(S("1e3"), S("999.99"));
  EXPECT_LE(S("0.10"), S("0.1"));
  EXPECT_NE(S("0.1"), S("0.10000000000000000001"));
  EXPECT_EQ(S("-3").Sign(), -1);
}

TEST(SqlDecimalConvert, FromDecimalRefusesSpecialValues) {
  EXPECT_EQ(SqlDecimal::FromDecimal(decimal::Decimal::FromInt64(-3))->String(), "-3");
  EXPECT_EQ(SqlDecimal::FromDecimal(decimal::Decimal::FromDoubleExact(-0.0))->String(), "0");
  EXPECT_EQ(SqlDecimal::FromDecimal(decimal::Decimal::NaN()).error().Text(), "cannot convert NaN to a decimal");
  EXPECT_EQ(SqlDecimal::FromDecimal(decimal::Decimal::Infinity(true)).error().Text(),
            "cannot convert -Infinity to a decimal");
}

TEST(SqlDecimalFormat, NamesAndTextForRecordsAndMessages) {
  EXPECT_EQ(global::TypeName<SqlDecimal>(), "sqldecimal.SqlDecimal");
  EXPECT_EQ(global::Sprintf("%v|%s", S("1.50"), S("-0.250")), "1.5|-0.25");
}

TEST(SqlDecimalJSON, DeeplyNestedInputIsRefusedWithoutRecursing) {
  for (const auto& c : testsupport::kNestingCases) {
    SCOPED_TRACE(testsupport::CaseName(c));
    const std::string text = testsupport::NestedText(c.shape, c.depth);
    auto raw = SqlDecimal::FromJSONText(text);
    ASSERT_FALSE(raw.ok());
    // Within the cap the document parses and is no decimal; beyond it the
    // document itself is refused.
    EXPECT_EQ(raw.error().Text().starts_with("invalid decimal "), c.accepted) << raw.error().Text().substr(0, 80);
    auto value = SqlDecimal::FromJSON(testsupport::NestedValue(c.shape, c.depth));
    ASSERT_FALSE(value.ok());
    EXPECT_TRUE(value.error().Text().starts_with("invalid decimal ")) << value.error().Text().substr(0, 80);
  }
}

// A money record as a request body carries it.
struct Trade {
  SqlDecimal Price;
  SqlDecimal Qty;
  std::vector<SqlDecimal> Fills;
  std::optional<SqlDecimal> Fee;
  std::map<std::string, SqlDecimal> Legs;
  static void Describe(rec::Record<Trade>& r) {
    r.Field("Price", &Trade::Price).Json("price");
    r.Field("Qty", &Trade::Qty).Json("qty");
    r.Field("Fills", &Trade::Fills).Json("fills");
    r.Field("Fee", &Trade::Fee).Json("fee");
    r.Field("Legs", &Trade::Legs).Json("legs");
  }
};

constexpr const char* kThirtyDigits = "123456789012345678901234567.891";
constexpr const char* kTwoTo70 = "1180591620717411303424";

// `fields` with every number a bare JSON number, and the same record written
// back, where each decimal is a JSON string of its text form.
struct RoundTrip {
  std::string name;
  std::string body;
  std::string want;
};

std::vector<RoundTrip> RoundTrips() {
  const std::string a = kThirtyDigits, b = kTwoTo70;
  std::string many_in, many_out;
  for (int i = 0; i < 20; ++i) {
    const std::string n = i % 2 == 0 ? a : "-" + b;
    many_in += (i ? "," : "") + n;
    many_out += std::string(i ? "," : "") + "\"" + n + "\"";
  }
  return {
      {"30 digits and 2^70",
       R"({"price":)" + a + R"(,"qty":)" + b + "}",
       R"({"price":")" + a + R"(","qty":")" + b + R"(","fills":[],"fee":null,"legs":{}})"},
      {"negative, in a list that grows, optional, map",
       R"({"price":-)" + a + R"(,"fills":[)" + many_in + R"(],"fee":)" + b + R"(,"legs":{"x":)" + a + "}}",
       R"({"price":"-)" + a + R"(","qty":"0","fills":[)" + many_out + R"(],"fee":")" + b + R"(","legs":{"x":")" +
           a + R"("}})"},
      {"more than 17 digits after the point and an exponent",
       R"({"price":0.10000000000000000001,"qty":1.2345678901234567890123e5})",
       R"({"price":"0.10000000000000000001","qty":"123456.78901234567890123","fills":[],"fee":null,"legs":{}})"},
      {"below the range of a double",
       R"({"price":1e-400})",
       R"({"price":"0.)" + std::string(399, '0') + R"(1","qty":"0","fills":[],"fee":null,"legs":{}})"},
      {"short numbers as before",
       R"({"price":0.1,"qty":12})",
       R"({"price":"0.1","qty":"12","fills":[],"fee":null,"legs":{}})"},
      {"a repeated key takes the later number",
       R"({"price":)" + a + R"(,"price":2.5})",
       R"({"price":"2.5","qty":"0","fills":[],"fee":null,"legs":{}})"},
  };
}

TEST(SqlDecimalRecord, BareNumbersKeepEveryDigitThroughDecodeAndEncode) {
  for (const auto& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    Trade t;
    auto err = rec::FromJSON(c.body, t);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(rec::ToJSON(t), c.want);
  }
  // A bare number as the whole document.
  SqlDecimal d;
  ASSERT_FALSE(rec::FromJSON(kTwoTo70, d));
  EXPECT_EQ(d.String(), kTwoTo70);
}

// A request context with what ReadJSON and ReplyOK use.
struct BodyCtx {
  std::string body;
  int status = 200;
  std::string sent;
  std::string_view Body() const { return body; }
  std::string_view Path() const { return "/api/journal/trade"; }
  std::string ClientIP() const { return "10.0.0.1"; }
  void SendJSON(std::string s) { sent = std::move(s); }
  BodyCtx& Status(int code) {
    status = code;
    return *this;
  }
  void StopExecution() {}
};

TEST(SqlDecimalRecord, RequestBodyNumbersComeBackDigitForDigit) {
  for (const auto& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    BodyCtx ctx{.body = c.body};
    Trade t;
    ASSERT_TRUE(global::ReadJSON(ctx, t));
    global::ReplyOK(ctx, t);
    EXPECT_EQ(ctx.status, 200);
    EXPECT_EQ(ctx.sent, R"({"result":true,"data":)" + c.want + R"(,"code":0})");
  }
}

}  // namespace
}  // namespace types
