#include <gtest/gtest.h>

#include "global/format.hpp"
#include "global/semver.hpp"

namespace {

TEST(Semver, OrdersVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},           {"v1.0.0", "1.0.0", 0},           {"1.2", "1.2.0", 0},
      {"1.9.0", "1.10.0", -1},         {"2.0.0", "1.99.99", 1},          {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},     {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"v0.70.2-zelk5", "v0.71.0-zelk5", -1}, {"1.0.0+build.1", "1.0.0+build.2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = global::ParseSemver(c.a);
    auto b = global::ParseSemver(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(global::CompareSemver(*a, *b), c.want);
    EXPECT_EQ(global::CompareSemver(*b, *a), -c.want);
  }
}

TEST(Semver, RefusesMalformedVersions) {
  for (const char* bad : {"", "v", "1.", "1..2", "01.2.3", "1.2.3.4", "1.2.3-", "1.2.3-01", "a.b.c", "1.2.3-a..b",
                          "99999999999999999999.0.0", "1.2.3+"}) {
    SCOPED_TRACE(bad);
    auto v = global::ParseSemver(bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), global::Sprintf("invalid semantic version %q", std::string(bad)));
  }
}

}  // namespace
