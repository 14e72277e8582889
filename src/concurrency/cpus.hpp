#pragma once
// How many CPUs this process may use, for sizing its threads: the CPUs of
// its affinity mask, cut to its cgroup's CPU quota. A server pinned to ten
// cores of a sixteen-core machine, or given two CPUs' worth of time by its
// container, sizes itself for ten or two.
//
//   std::size_t io_threads = concurrency::UsableCPUs();

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace concurrency {

/// The CPUs of the affinity mask, cut to the quota of the process's cgroup
/// and its parents (rounded up); at least 1. Measured once; thread-safe.
/// The operator's `--cpus` reaches the pools through their options instead.
std::size_t UsableCPUs();

namespace internal {
/// Where the cgroup quota is read: the process's cgroup list and the
/// mount points of the v2 hierarchy and of v1's cpu controller.
struct CgroupFiles {
  std::filesystem::path self = "/proc/self/cgroup";
  std::filesystem::path v2_root = "/sys/fs/cgroup";
  std::vector<std::filesystem::path> v1_cpu_roots = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
};
/// Measures afresh, for the calling thread's affinity mask and the quota
/// found through `files`.
std::size_t MeasureCPUs(const CgroupFiles& files = {});
/// The CPUs a cgroup v2 "cpu.max" text grants ("max 100000": none given,
/// "150000 100000": 1.5), nothing when it sets no limit or does not parse.
std::optional<double> QuotaFromCPUMax(std::string_view text);
/// The same from cgroup v1's quota and period files (quota -1: no limit).
std::optional<double> QuotaFromCFS(std::string_view quota_us, std::string_view period_us);
/// The process's cgroup path in "/proc/self/cgroup"'s text: of the cgroup
/// v2 hierarchy for an empty `controller` ("0::/a/b" -> "/a/b"), else of
/// the v1 hierarchy that lists it ("4:cpu,cpuacct:/a" -> "/a" for "cpu").
std::optional<std::string_view> CgroupPath(std::string_view proc_self_cgroup, std::string_view controller);
/// The count for `affinity` CPUs and an optional quota: the quota rounded
/// up when it is smaller, at least 1.
std::size_t Combine(std::size_t affinity, std::optional<double> quota);
}  // namespace internal

}  // namespace concurrency
