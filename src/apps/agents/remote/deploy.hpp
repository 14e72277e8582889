#pragma once
// Where the agent-helper program for a machine comes from: the platform
// named by the machine's "uname -srm", a prebuilt file in the directory
// that BRIMEL_HELPER_ARTIFACTS names, the manager's cache, or a build of
// the helper target in the build tree this server was built in.
//
//   auto platform = PlatformFromUname("Linux 6.1.0 x86_64");  // {linux, amd64}
//   auto bytes = BuildHelperFor(HelperBuild::Recorded(cache_dir), "linux", "amd64");

#include <optional>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace agents::remote {

/// Names the directory of prebuilt helper programs.
inline constexpr const char* kHelperArtifactsEnv = "BRIMEL_HELPER_ARTIFACTS";

struct Platform {
  std::string os;    // "linux", "darwin"
  std::string arch;  // "amd64", "arm64", "arm"
  bool operator==(const Platform&) const = default;
};

/// The platform of a "uname -srm" line: its first field (kernel) and last
/// (machine). Fails with "uname \"...\": cannot derive platform" for fewer
/// than two fields and "uname \"...\": unsupported platform" for a pair
/// outside the table.
global::Result<Platform> PlatformFromUname(std::string_view uname);

/// The prebuilt helper for the platform: the first non-empty readable
/// "agent-helper_<os>-<arch>" or "agent-helper-<os>-<arch>" in the
/// artifacts directory, used only when its "helper.version" holds the
/// helper version. Nothing when any of that is missing; never an error.
std::optional<std::string> LookupHelperArtifact(std::string_view os, std::string_view arch);

/// Where BuildHelperFor keeps and builds helper programs.
struct HelperBuild {
  std::string cache_dir;   // the manager's helper cache
  std::string build_tree;  // a configured build tree with the helper target; empty: none
  std::string cmake;       // the cmake program that drives it
  /// The cache directory with the build tree and cmake this server was
  /// built with (empty when that tree is gone).
  static HelperBuild Recorded(std::string cache_dir);
};

/// The helper program's bytes for the platform: a prebuilt file, else the
/// cache file "agent-helper-<version>-<os>-<arch>", else a build of the
/// helper target in the build tree, kept in the cache for next time.
/// Fails with "cannot locate module root for the helper build" without a
/// build tree and "build helper: <error>: <output>" when the build fails or
/// the platform has no toolchain here.
global::Result<std::string> BuildHelperFor(const HelperBuild& b, std::string_view os, std::string_view arch);

}  // namespace agents::remote
