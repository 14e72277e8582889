#pragma once
// Runs a shell command for the repository and scaffolding tests (Python
// oracles, openssl) and returns its standard output, or "" when it fails.

#include <cstdio>
#include <string>

namespace pluginmgrtest {

inline std::string Shell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0 ? out : "";
}

}  // namespace pluginmgrtest
