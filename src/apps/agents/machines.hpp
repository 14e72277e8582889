#pragma once
// Users' SSH machines in the agents app's database: the record, a partial
// change, and the errors of the machine operations of the agents store.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/agents/remote/remote.hpp"
#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace agents {

/// One machine of a user (table "agent_machines"). The key is kept only
/// sealed with the owner's encryptor and never written to JSON.
struct AgentMachine {
  std::string ID;  // 32 lower-case hex characters
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Host;
  std::int64_t Port = 22;
  std::string User;
  std::string KeyEnc;
  std::string HostKeyFingerprint;  // the pin; empty: not trusted
  bool HelperEnabled = true;
  std::string HelperVersion;
  std::string HelperMode;  // "helper", "exec-fallback" or empty
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::int64_t UpdatedAt = 0;
  static std::string TableName() { return "agent_machines"; }
  static void Describe(rec::Record<AgentMachine>& r);
};

/// The JSON form: the field names as keys, without KeyEnc.
json::Value ToJSON(const AgentMachine& m);

/// A partial change; absent fields are kept.
struct MachineUpdate {
  std::optional<std::string> Name, Host;
  std::optional<std::int64_t> Port;
  std::optional<std::string> User, Key, HostKeyFingerprint;
  std::optional<bool> HelperEnabled;
  std::optional<std::string> HelperVersion, HelperMode;
};

/// "machine is referenced by a workspace".
extern const global::Error ErrMachineReferenced;

/// Calls `Stat(path)` until it succeeds, fails with an error other than
/// offline or connection lost, or half of `limit` has passed (50 ms apart);
/// the last error, or none. Time is read from and waited on `clock`.
global::Error RemoteProbeWait(remote::Transport& t, const std::string& path, std::chrono::milliseconds limit,
                              const clk::Clock& clock = clk::Default());

}  // namespace agents
