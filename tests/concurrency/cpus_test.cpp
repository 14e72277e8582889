#include "concurrency/cpus.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// A cgroup tree on disk as the kernel shows it: the process's cgroup list,
// a v2 hierarchy and a v1 cpu hierarchy, each level with its own limit.
class FakeCgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("cpus_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    files_.self = root_ / "proc_self_cgroup";
    files_.v2_root = root_ / "v2";
    files_.v1_cpu_roots = {root_ / "v1" / "cpu,cpuacct"};
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // MeasureCPUs in a child process whose affinity is the first `cpus` CPUs
  // this process may use (0: left as it is), so the test's own threads keep
  // theirs.
  std::size_t MeasureInChild(int cpus) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (cpus > 0) {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (::sched_getaffinity(0, sizeof(all), &all) != 0) ::_exit(2);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
          if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
        }
        if (::sched_setaffinity(0, sizeof(some), &some) != 0) ::_exit(3);
      }
      const std::size_t n = concurrency::internal::MeasureCPUs(files_);
      const bool ok = ::write(fds[1], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n));
      ::_exit(ok ? 0 : 4);
    }
    ::close(fds[1]);
    std::size_t n = 0;
    const bool read_all = ::read(fds[0], &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return read_all ? n : 0;
  }

  static int AllowedCPUs() {
    cpu_set_t all;
    CPU_ZERO(&all);
    return ::sched_getaffinity(0, sizeof(all), &all) == 0 ? CPU_COUNT(&all) : 1;
  }

  std::filesystem::path root_;
  concurrency::internal::CgroupFiles files_;
};

TEST_F(FakeCgroup, TheAffinityOfAChildCountsWhenNoQuotaIsSet) {
  Write(files_.self, "0::/user.slice/app\n");
  Write(files_.v2_root / "user.slice" / "app" / "cpu.max", "max 100000\n");
  Write(files_.v2_root / "user.slice" / "cpu.max", "max 100000\n");
  const int allowed = AllowedCPUs();
  std::vector<int> masks = {1};
  if (allowed >= 2) masks.push_back(2);
  if (allowed >= 3) masks.push_back(allowed);
  for (int mask : masks) {
    SCOPED_TRACE(std::to_string(mask) + " CPUs in the mask");
    EXPECT_EQ(MeasureInChild(mask), static_cast<std::size_t>(mask));
  }
}

TEST_F(FakeCgroup, TheSmallestQuotaOnThePathToTheRootCuts) {
  if (AllowedCPUs() < 3) GTEST_SKIP() << "needs three CPUs to show a cut";
  struct Case {
    const char* name;
    const char* self;
    std::vector<std::pair<std::string, std::string>> files;  // path under root_, text
    std::size_t want;  // for a mask of three CPUs
  };
  const std::vector<Case> cases = {
      {"v2 quota on the group itself", "0::/a/b\n", {{"v2/a/b/cpu.max", "150000 100000\n"}}, 2},
      {"v2 quota on a parent", "0::/a/b\n",
       {{"v2/a/b/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "100000 100000\n"}}, 1},
      {"v2 quota on the root", "0::/a\n", {{"v2/cpu.max", "200000 100000\n"}}, 2},
      {"v2 quota above the mask", "0::/a\n", {{"v2/a/cpu.max", "800000 100000\n"}}, 3},
      {"v2 quota of a group the process is not in", "0::/a\n", {{"v2/other/cpu.max", "100000 100000\n"}}, 3},
      {"v1 quota", "3:cpu,cpuacct:/box\n0::/\n",
       {{"v1/cpu,cpuacct/box/cpu.cfs_quota_us", "150000\n"}, {"v1/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 without a limit", "3:cpu,cpuacct:/box\n",
       {{"v1/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"}, {"v1/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       3},
      {"both hierarchies: the smaller", "3:cpu,cpuacct:/box\n0::/a\n",
       {{"v2/a/cpu.max", "250000 100000\n"},
        {"v1/cpu,cpuacct/box/cpu.cfs_quota_us", "100000\n"},
        {"v1/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       1},
      {"no cgroup list", "", {{"v2/cpu.max", "100000 100000\n"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    Write(files_.self, c.self);
    for (const auto& [path, text] : c.files) Write(root_ / path, text);
    EXPECT_EQ(MeasureInChild(3), c.want);
  }
}

}  // namespace
