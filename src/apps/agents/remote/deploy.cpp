#include "apps/agents/remote/deploy.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/agents/remote/helper/scope.hpp"
#include "apps/agents/remote/helper/server.hpp"
#include "apps/agents/remote/helper/wire.hpp"
#include "context/context.hpp"
#include "apps/agents/remote/internal/trim.hpp"
#include "global/format.hpp"

#ifndef TERMINAL_HELPER_BUILD_TREE
#define TERMINAL_HELPER_BUILD_TREE ""
#endif
#ifndef TERMINAL_HELPER_CMAKE
#define TERMINAL_HELPER_CMAKE ""
#endif

namespace agents::remote {

namespace {

struct UnameRow {
  std::string_view kernel, machine, os, arch;
};
constexpr std::array<UnameRow, 7> kPlatforms = {{
    {"Linux", "x86_64", "linux", "amd64"},
    {"Linux", "aarch64", "linux", "arm64"},
    {"Linux", "arm64", "linux", "arm64"},
    {"Linux", "armv6l", "linux", "arm"},
    {"Linux", "armv7l", "linux", "arm"},
    {"Darwin", "arm64", "darwin", "arm64"},
    {"Darwin", "x86_64", "darwin", "amd64"},
}};

// The platform this program was compiled for: the only one whose helper
// the build tree can make.
constexpr Platform HostPlatform() {
#if defined(__x86_64__)
  return {"linux", "amd64"};
#elif defined(__aarch64__)
  return {"linux", "arm64"};
#else
  return {"", ""};
#endif
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

using internal::Trim;

}  // namespace

global::Result<Platform> PlatformFromUname(std::string_view uname) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < uname.size()) {
    const auto b = uname.find_first_not_of(" \t\r\n", i);
    if (b == std::string_view::npos) break;
    auto e = uname.find_first_of(" \t\r\n", b);
    if (e == std::string_view::npos) e = uname.size();
    fields.push_back(uname.substr(b, e - b));
    i = e;
  }
  if (fields.size() < 2) return global::Errorf("uname %q: cannot derive platform", uname);
  for (const auto& row : kPlatforms) {
    if (row.kernel == fields.front() && row.machine == fields.back()) {
      return Platform{std::string(row.os), std::string(row.arch)};
    }
  }
  return global::Errorf("uname %q: unsupported platform", uname);
}

std::optional<std::string> LookupHelperArtifact(std::string_view os, std::string_view arch) {
  const char* dir = std::getenv(kHelperArtifactsEnv);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  const std::string base(dir);
  auto version = ReadWhole(base + "/helper.version");
  if (!version || Trim(*version) != helper::kHelperVersion) return std::nullopt;
  for (const char* form : {"%s/agent-helper_%s-%s", "%s/agent-helper-%s-%s"}) {
    auto bytes = ReadWhole(global::Sprintf(form, base, os, arch));
    if (bytes && !bytes->empty()) return bytes;
  }
  return std::nullopt;
}

HelperBuild HelperBuild::Recorded(std::string cache_dir) {
  HelperBuild b;
  b.cache_dir = std::move(cache_dir);
  b.build_tree = TERMINAL_HELPER_BUILD_TREE;
  b.cmake = TERMINAL_HELPER_CMAKE;
  return b;
}

global::Result<std::string> BuildHelperFor(const HelperBuild& b, std::string_view os, std::string_view arch) {
  namespace fs = std::filesystem;
  if (auto prebuilt = LookupHelperArtifact(os, arch)) return std::move(*prebuilt);
  const std::string cache_file = global::Sprintf("%s/agent-helper-%s-%s-%s", b.cache_dir, helper::kHelperVersion, os, arch);
  if (auto cached = ReadWhole(cache_file); cached && !cached->empty()) return std::move(*cached);
  std::error_code ec;
  fs::create_directories(b.cache_dir, ec);
  if (ec) return global::Errorf("mkdir %s: %s", b.cache_dir, ec.message());
  ::chmod(b.cache_dir.c_str(), 0755);

  // The build tree stands in for the source tree: it knows the compiler,
  // the libraries and the helper target.
  if (b.build_tree.empty() || !fs::exists(fs::path(b.build_tree) / "CMakeCache.txt") || b.cmake.empty()) {
    return global::Error::New("cannot locate module root for the helper build");
  }
  const std::string building = cache_file + ".building";
  const Platform host = HostPlatform();
  if (os != host.os || arch != host.arch) {
    return global::Errorf("build helper: %s: %s", global::Sprintf("no toolchain for %s/%s", os, arch),
                          global::Sprintf("this build tree makes the helper for %s/%s only", host.os, host.arch));
  }
  auto run = helper::RunProcess(context::Background(), b.build_tree,
                                {b.cmake, "--build", b.build_tree, "--target", "agent-helper"}, {}, 900);
  global::Error failure;
  if (!run.ok()) {
    failure = run.error();
  } else if (run->ExitCode != 0 || run->TimedOut) {
    failure = global::Errorf("exit status %d", run->ExitCode);
  } else {
    fs::copy_file(fs::path(b.build_tree) / "src" / "agent-helper", building, fs::copy_options::overwrite_existing, ec);
    if (ec) failure = global::Errorf("copy %s: %s", building, ec.message());
  }
  if (failure) {
    fs::remove(building, ec);
    return global::Errorf("build helper: %v: %s", failure, run.ok() ? run->Output : std::string());
  }
  auto bytes = ReadWhole(building);
  if (!bytes) {
    fs::remove(building, ec);
    return global::Errorf("read %s: %s", building, helper::SysText(errno));
  }
  fs::rename(building, cache_file, ec);
  if (ec) fs::remove(building, ec);
  return std::move(*bytes);
}

}  // namespace agents::remote
