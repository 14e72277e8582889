#include "concurrency/cpus.hpp"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace concurrency {
namespace {

std::optional<double> ParseNumber(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

std::string ReadSmallFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::string out(4096, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::size_t AffinityCPUs() {
  // Masks beyond the fixed cpu_set_t for machines with more CPUs.
  for (std::size_t n = CPU_SETSIZE; n <= 1 << 16; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<std::size_t>(count);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The smallest quota on the way from the process's cgroup up to the root of
// each hierarchy.
std::optional<double> CgroupQuota(const internal::CgroupFiles& files) {
  namespace fs = std::filesystem;
  std::optional<double> best;
  auto keep = [&best](std::optional<double> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  // Each level from the process's own group up to the hierarchy's root.
  auto walk = [](const fs::path& root, std::string_view rel, const auto& read) {
    fs::path dir = root / fs::path(std::string(rel)).relative_path();
    for (int depth = 0; depth < 64; ++depth) {
      read(dir);
      if (dir == root || !dir.has_parent_path()) break;
      dir = dir.parent_path();
    }
  };
  const std::string self = ReadSmallFile(files.self);
  if (auto rel = internal::CgroupPath(self, "")) {
    walk(files.v2_root, *rel,
         [&](const fs::path& dir) { keep(internal::QuotaFromCPUMax(ReadSmallFile(dir / "cpu.max"))); });
  }
  if (auto rel = internal::CgroupPath(self, "cpu")) {
    for (const auto& mount : files.v1_cpu_roots) {
      walk(mount, *rel, [&](const fs::path& dir) {
        keep(internal::QuotaFromCFS(ReadSmallFile(dir / "cpu.cfs_quota_us"),
                                    ReadSmallFile(dir / "cpu.cfs_period_us")));
      });
    }
  }
  return best;
}

}  // namespace

std::size_t UsableCPUs() {
  static const std::size_t measured = internal::MeasureCPUs();
  return measured;
}

namespace internal {

std::size_t MeasureCPUs(const CgroupFiles& files) { return Combine(AffinityCPUs(), CgroupQuota(files)); }

std::optional<double> QuotaFromCPUMax(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = ParseNumber(text.substr(0, space));
  auto period = ParseNumber(text.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<double> QuotaFromCFS(std::string_view quota_us, std::string_view period_us) {
  auto quota = ParseNumber(quota_us);
  auto period = ParseNumber(period_us);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return *quota / *period;
}

std::optional<std::string_view> CgroupPath(std::string_view text, std::string_view controller) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // hierarchy-ID:controller-list:path
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view list = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      if (line.substr(0, first) == "0" && list.empty()) return path;
      continue;
    }
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (list.substr(0, comma) == controller) return path;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return std::nullopt;
}

std::size_t Combine(std::size_t affinity, std::optional<double> quota) {
  std::size_t n = std::max<std::size_t>(1, affinity);
  if (quota && *quota > 0) n = std::min(n, static_cast<std::size_t>(std::ceil(*quota)));
  return std::max<std::size_t>(1, n);
}

}  // namespace internal
}  // namespace concurrency
