#pragma once
// Whether the npm "ws" peers can run: node on the PATH and the ws package
// under `modules` (deps/node-ws/node_modules from scripts/install-deps.sh).
//
//   std::string why = testsupport::NodeWsMissing(modules);
//   if (!why.empty()) GTEST_SKIP() << why;

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

/// Empty when both are there; otherwise what is missing.
inline std::string NodeWsMissing(const std::string& modules) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed (scripts/install-deps.sh)";
  if (!std::filesystem::exists(modules + "/ws/package.json")) {
    return "npm package ws missing under " + modules + "; run scripts/install-deps.sh";
  }
  return "";
}

}  // namespace testsupport
