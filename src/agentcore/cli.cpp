#include "agentcore/cli.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace agentcore {

struct CLIRegistry {
  std::shared_mutex mu;
  std::map<std::string, CLIRuntimeFactory> factories;
};

global::Installed<CLIRegistry> InstallCLIRegistry() { return global::Install<CLIRegistry>(); }

namespace {

CLIRegistry& Reg() { return global::SlotOf<CLIRegistry>().Get(); }

std::string Normalise(const std::string& name) {
  auto b = std::find_if_not(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
  auto e = std::find_if_not(name.rbegin(), name.rend(), [](unsigned char c) { return std::isspace(c); }).base();
  std::string out = b < e ? std::string(b, e) : std::string();
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void RegisterCLIRuntime(const std::string& service, CLIRuntimeFactory factory) {
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  if (!r.factories.emplace(Normalise(service), std::move(factory)).second) {
    throw std::logic_error("agentcore: duplicate CLI runtime for service " + service);
  }
}

bool EnsureCLIRuntime(const std::string& service, CLIRuntimeFactory factory) {
  auto& r = Reg();
  std::unique_lock lk(r.mu);
  return r.factories.emplace(Normalise(service), std::move(factory)).second;
}

bool IsCLIService(const std::string& service) {
  auto& r = Reg();
  std::shared_lock lk(r.mu);
  return r.factories.count(Normalise(service)) > 0;
}

global::Result<std::shared_ptr<CLIRuntime>> CLIRuntimeFor(const std::string& service, const CLIConfig& config) {
  CLIRuntimeFactory factory;
  {
    auto& r = Reg();
    std::shared_lock lk(r.mu);
    auto it = r.factories.find(Normalise(service));
    if (it == r.factories.end()) return std::shared_ptr<CLIRuntime>();
    factory = it->second;
  }
  return factory(config);
}

}  // namespace agentcore
