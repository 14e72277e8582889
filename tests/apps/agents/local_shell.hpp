#pragma once
// The shell back end of tests that run the shell tool over a real
// directory: Landlock where the kernel has it (through the build's helper
// program), otherwise a plain runner that runs each command with bash in
// the request's directory, unconfined.

#include <memory>
#include <string>

#include "apps/agents/exec/exec.hpp"
#include "driver.hpp"

namespace agentstest {

class LocalRunner final : public agents::exec::Provider {
 public:
  global::Error Available(const context::Context&) override { return {}; }
  std::string Name() const override { return "local"; }
  global::Error ReleaseSession(const context::Context&, const std::string&) override { return {}; }
  global::Result<agents::exec::Result> Run(const context::Context&, const agents::exec::Request& req,
                                           std::string*) override {
    std::string out = Shell("cd " + ShQuote(req.Cwd) + " && bash -c " + ShQuote(req.Argv.back()) + " 2>&1");
    return agents::exec::Result{.Output = out, .ExitCode = 0, .Enforcement = "none"};
  }
};

inline std::shared_ptr<agents::exec::Provider> ShellBackend(const std::string& landlock_helper) {
  auto abi = agents::exec::ProbeABI();
  if (abi.ok() && *abi > 0)
    return std::make_shared<agents::exec::LandlockManager>(agents::exec::LandlockOptions{.self_exe = landlock_helper});
  return std::make_shared<LocalRunner>();
}

}  // namespace agentstest
