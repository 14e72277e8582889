#include "global/sign.hpp"

#include <gtest/gtest.h>

#include "clk/clock.hpp"

namespace global {
namespace {

using namespace std::chrono_literals;

TEST(SignHMAC, MatchesOpenSSLCommandLine) {
  // Expected values from `openssl dgst -sha256 -hmac KEY`.
  EXPECT_EQ(SignHMAC("", "", "", "", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  const std::string sig = SignHMAC("key-secret", "1700000000", "POST", "/extapi/v1/orders", R"({"qty":1})");
  EXPECT_EQ(sig, "b73c660e1f5e2e73d8b3a82263194fe4db3f8536e573f4a4b0036bfaafab90d0");
  // Only the joined message counts, not where the parts are cut.
  EXPECT_EQ(SignHMAC("key-secret", "1700000000POST", "", "/extapi/v1/orders{", R"("qty":1})"), sig);
  EXPECT_NE(SignHMAC("key-secreT", "1700000000", "POST", "/extapi/v1/orders", R"({"qty":1})"), sig);
  // Each call is keyed afresh: an earlier key leaves nothing behind.
  EXPECT_EQ(SignHMAC("", "", "", "", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SignHMAC, KeyBytesMayContainZeros) {
  const std::string key("a\0b", 3);
  EXPECT_NE(SignHMAC(key, "m", "", "", ""), SignHMAC("a", "m", "", "", ""));
  EXPECT_EQ(SignHMAC(key, "m", "", "", "").size(), 64u);
}

TEST(IsTimestampValid, WindowBoundariesAndSyntax) {
  const Time now = Time::FromUnix(1'700'000'000);
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"1700000000", true},  {"1699999700", true},  {"1700000300", true},  {"1699999699", false},
      {"1700000301", false}, {"+1700000000", true}, {"1700000000.0", false}, {"17000-00000", false},
      {"1700000000-", false}, {" 1700000000", false}, {"", false},        {"-", false},
      {"0x6553f100", false}, {"-9223372036854775808", false}, {"9223372036854775808", false},
      {"9223372036854775807", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsTimestampValid(c.text, 300s, now), c.want);
  }
}

TEST(IsTimestampValid, FractionOfNowCounts) {
  const Time now = Time::FromUnix(1'700'000'000, 500'000'000);
  EXPECT_FALSE(IsTimestampValid("1699999700", 300s, now));  // 300.5 s ago
  EXPECT_TRUE(IsTimestampValid("1700000300", 300s, now));   // 299.5 s ahead
}

TEST(IsTimestampValid, PlainFormReadsTheProcessClock) {
  clk::Fake clock(clk::FromUnix(1'000));
  clk::ScopedDefault use(clock);
  EXPECT_TRUE(IsTimestampValid("700", 300s));
  clock.Advance(1s);
  EXPECT_FALSE(IsTimestampValid("700", 300s));
}

}  // namespace
}  // namespace global
