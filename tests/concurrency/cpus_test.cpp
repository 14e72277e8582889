#include "concurrency/cpus.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <optional>
#include <string>

namespace {

using concurrency::internal::CgroupPath;
using concurrency::internal::Combine;
using concurrency::internal::QuotaFromCFS;
using concurrency::internal::QuotaFromCPUMax;

TEST(UsableCPUs, CgroupQuotaTexts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 1.5}, {"200000 100000", 2.0},
      {"50000 100000\n", 0.5},        {"", std::nullopt},       {"garbage", std::nullopt},
      {"0 100000", std::nullopt},     {"100000 0", std::nullopt}, {"-1 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QuotaFromCPUMax(c.text), c.want);
  }
  EXPECT_EQ(QuotaFromCFS("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(QuotaFromCFS("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(QuotaFromCFS("", "100000"), std::nullopt);
}

TEST(UsableCPUs, CgroupPathOfEachHierarchy) {
  const std::string mixed = "9:name=systemd:/\n4:memory:/m\n2:cpu,cpuacct:/box/a\n0::/user.slice/s\n";
  EXPECT_EQ(CgroupPath(mixed, ""), std::optional<std::string_view>("/user.slice/s"));
  EXPECT_EQ(CgroupPath(mixed, "cpu"), std::optional<std::string_view>("/box/a"));
  EXPECT_EQ(CgroupPath(mixed, "cpuacct"), std::optional<std::string_view>("/box/a"));
  EXPECT_EQ(CgroupPath(mixed, "cpuset"), std::nullopt);
  EXPECT_EQ(CgroupPath("4:memory:/m\n", ""), std::nullopt);
  EXPECT_EQ(CgroupPath("0::/", ""), std::optional<std::string_view>("/"));
  EXPECT_EQ(CgroupPath("broken line\n0::/x", ""), std::optional<std::string_view>("/x"));
}

TEST(UsableCPUs, TheQuotaCutsTheMaskRoundedUp) {
  EXPECT_EQ(Combine(16, std::nullopt), 16u);
  EXPECT_EQ(Combine(16, 1.5), 2u);
  EXPECT_EQ(Combine(16, 0.2), 1u);
  EXPECT_EQ(Combine(4, 8.0), 4u) << "a quota above the mask gives no more threads";
  EXPECT_EQ(Combine(0, std::nullopt), 1u);
}

TEST(UsableCPUs, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(all), &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
  const std::size_t pinned = concurrency::internal::MeasureCPUs();
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(all), &all), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(concurrency::internal::MeasureCPUs(), static_cast<std::size_t>(CPU_COUNT(&all)));
  EXPECT_GE(concurrency::UsableCPUs(), 1u);
}

}  // namespace
