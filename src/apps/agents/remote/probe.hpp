#pragma once
// The machine check behind the machine test route: its own short-lived SSH
// connection, outside the manager, reporting reachability, the host key,
// the login, a write test in the login directory and the developer tools.

#include <cstdint>
#include <string>

#include "apps/agents/remote/manager.hpp"
#include "apps/agents/remote/ssh.hpp"
#include "global/json.hpp"

namespace agents::remote {

inline constexpr const char* kStatusOK = "ok";
inline constexpr const char* kStatusUnreachable = "unreachable";
inline constexpr const char* kStatusHostKeyUnknown = "host_key_unknown";
inline constexpr const char* kStatusHostKeyMismatch = "host_key_mismatch";
inline constexpr const char* kStatusAuthFailed = "auth_failed";
inline constexpr const char* kStatusError = "error";

/// The directory of the agent-helper in the login directory.
inline constexpr const char* kHelperDir = ".brimel-agent";

/// Outcome of one machine check.
struct TestResult {
  std::string Status;
  std::string Fingerprint;  // presented host key, when the handshake got that far and the login was not refused
  std::int64_t LatencyMs = 0;  // TCP connect to the end of the handshake; 0 when the connect failed
  bool WriteProbe = false;
  std::string Uname, GoVersion, NodeVersion, GitVersion, RgVersion;
  std::string Error;
};

/// {"status", "latencyMs", "writeProbe"} and the other keys when not empty.
json::Value ToJSON(const TestResult& r);

/// Checks the machine of `cfg` (host, port, user, key and pin; the helper
/// flags are ignored). Never fails as such: every problem is a status.
/// Touches no stored state.
TestResult Probe(const context::Context& c, const MachineConfig& cfg);

/// Output, exit code and error of one command on a client the caller owns.
struct RunOnResult {
  std::string Output;  // standard output followed by standard error
  int ExitCode = -1;
  global::Error Err;
};
RunOnResult RunOn(const context::Context& c, SshClient& client, const std::string& command);

/// uname -srm and the versions of Go, Node.js, git and ripgrep; empty where
/// missing, all empty when the probe command failed.
struct ToolVersions {
  std::string Uname, Go, Node, Git, Rg;
};
ToolVersions ProbeEnv(const context::Context& c, SshClient& client);

}  // namespace agents::remote
