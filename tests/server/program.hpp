#pragma once
// Runs the built terminal program as a child process in a directory of its
// own and collects its exit status and everything it printed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace programtest {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

/// Runs `command` through the shell in `dir`, standard input closed;
/// without `with_stderr` the output is standard output alone.
inline Outcome Shell(const std::string& command, const fs::path& dir, bool with_stderr = true) {
  std::string line = "cd " + ShellQuote(dir.string()) + " && { " + command + "; } </dev/null " +
                     (with_stderr ? "2>&1" : "2>/dev/null");
  Outcome o;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  int status = ::pclose(p);
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

/// Runs the terminal program with `args` in `dir`; the credential store and
/// the home directory lie in `dir` too, so no run touches the user's own.
inline Outcome RunTerminal(const std::vector<std::string>& args, const fs::path& dir, bool with_stderr = true) {
  std::string cmd = "env -u KVT_TERMINAL_ENCRYPTION_SECRET -u KVT_TERMINAL_DB_TYPE -u KVT_TERMINAL_APP_DATA_DIR";
  cmd += " KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9";  // no test reaches the exchange
  cmd += " HOME=" + ShellQuote(dir.string()) + " KVT_CREDENTIAL_DIR=" + ShellQuote((dir / "cred").string());
  cmd += " " + ShellQuote(TERMINAL_BIN);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  return Shell(cmd, dir, with_stderr);
}

/// A fresh directory per test, removed afterwards.
class ProgramDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("terminal-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

}  // namespace programtest
