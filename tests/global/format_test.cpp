#include "global/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace global {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::optional<int> none;
  const Case cases[] = {
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%v %v %v", true, -7, 3.5), "true -7 3.5"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%q", "\x7f\xc2\x85\xc2\xad\xf0\x9f\xbf\xbe"), "\"\\x7f\\u0085\\u00ad\\U0001fffe\""},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%5d|%-4s|%05.2f", 42, "ab", 3.14159), "   42|ab  |03.14"},
      {Sprintf("%x %X %x", 255, 255, std::string("hi")), "ff FF 6869"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%T %T %T %T", true, std::uint8_t(1), 1.0, std::vector<std::string>{}),
       "bool uint8 float64 []string"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%.3s", "héllo"), "hél"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatsShortestWithExponentThresholds) {
  struct Case {
    double in;
    std::string v, json;
  };
  const Case cases[] = {
      {1234567.0, "1.234567e+06", "1234567"},
      {100000.0, "100000", "100000"},
      {0.1, "0.1", "0.1"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {7.0, "7", "7"},
      {-2.5, "-2.5", "-2.5"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Sprintf("%v", c.in), c.v);
    EXPECT_EQ(FormatFloatJSON(c.in), c.json);
  }
  EXPECT_EQ(Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(Sprintf("%v", -std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Sprintf, LongFixedPrecisionIsNotCut) {
  // 1e308 as a double has 309 integer digits; with 1000 decimals the text is
  // longer than any fixed buffer a formatter might guess.
  const std::string s = global::FormatFloat(1e308, 'f', 1000);
  ASSERT_EQ(s.size(), 309u + 1 + 1000);
  EXPECT_EQ(s.substr(0, 20), "10000000000000000109");
  EXPECT_EQ(s[309], '.');
  EXPECT_EQ(s.find_first_not_of('0', 310), std::string::npos);
  EXPECT_EQ(global::FormatFloat(-0.5, 'f', 3), "-0.500");
}

TEST(FormatDuration, GoForms) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {12ns, "12ns"},      {850us, "850µs"},      {1500ns, "1.5µs"},
      {250ms, "250ms"},     {90s, "1m30s"},      {1h, "1h0m0s"},        {3723500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},     {2s, "2s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace global
