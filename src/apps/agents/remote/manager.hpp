#pragma once
// The agents app's SSH connections to its users' machines: at most one
// record per (user, machine), dialled lazily, redialled with back-off,
// checked with keep-alives, trusted only with a pinned host key, evicted
// after ten minutes without use.
//
// The manager knows no database: a lookup turns (user, machine) into the
// settings of one dial, and a sink reports the helper's state back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "apps/agents/remote/remote.hpp"
#include "apps/agents/remote/ssh.hpp"
#include "clk/clock.hpp"
#include "context/context.hpp"

namespace agents::remote {

/// What one dial needs.
struct MachineConfig {
  std::string Host;  // an address with ":" is an IPv6 literal
  int Port = 0;      // 0 means 22
  std::string User;
  std::string PrivateKey;        // clear text; lives only for a dial
  std::string KnownFingerprint;  // the pin; empty: nothing is trusted
  bool HelperEnabled = false;
  bool AutoInstall = false;
};

/// (context, user ID, machine ID) -> settings, or the store's error
/// (record-not-found for a deleted machine).
using LookupFunc = std::function<global::Result<MachineConfig>(const context::Context&, std::uint64_t, const std::string&)>;
/// (context, user ID, machine ID, helper version, helper mode) -> error.
using HelperStateSink = std::function<global::Error(const context::Context&, std::uint64_t, const std::string&,
                                                    const std::string&, const std::string&)>;

/// The status of one machine connection.
struct StatusSnapshot {
  bool Online = false;
  bool Dialing = false;
  std::string LastError;  // the last dial's failure, only while offline
  std::int64_t LatencyMs = 0;
  bool operator==(const StatusSnapshot&) const = default;
};

/// A running agent-helper on a machine, as the connection holds it.
class HelperClient {
 public:
  virtual ~HelperClient() = default;
  /// The transport that sends each call to the helper.
  virtual std::shared_ptr<Transport> AsTransport() = 0;
  virtual void Close() = 0;
};

class Manager;
namespace internal {
struct ManagerState;
}

/// One connection record. Thread-safe.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Key {
    std::uint64_t user = 0;
    std::string machine;
    auto operator<=>(const Key&) const = default;
  };

  const Key& ID() const { return key_; }
  /// Starts a dial loop unless connected or already dialling.
  void Kick();
  /// Stops the record for good; closes its helper and SSH client.
  void Halt();
  /// Drops `client` if it is still the current one, then kicks.
  void MarkDead(const std::shared_ptr<SshClient>& client, const std::string& reason);
  /// The client for one operation (moves the last use), or ErrOffline /
  /// the host-key error of the last dial.
  global::Result<std::shared_ptr<SshClient>> ClientForOp();
  /// (version, present) of ripgrep on the machine, probed once per record.
  std::pair<std::string, bool> RipgrepVersion();
  StatusSnapshot Snapshot() const;
  /// Runs one command line on a new session: output is standard output
  /// followed by standard error. A broken session marks the client dead
  /// and gives ErrConnLost; an ended context KILLs the program and gives
  /// the context's error with exit code -1.
  struct RunResult {
    std::string Output;
    int ExitCode = -1;
    global::Error Err;
  };
  RunResult Run(const context::Context& c, const std::string* stdin_data, const std::string& command);
  /// Sets the helper fields (the helper setup's only way in).
  void SetHelperState(std::shared_ptr<HelperClient> helper, bool active);
  /// Empties the helper fields if they still hold `helper` and closes it,
  /// then drops the SSH client ("helper stream died") so that the dial
  /// loop connects again and a new helper is started.
  void DropHelper(const std::shared_ptr<HelperClient>& helper);
  /// The helper, when it is active.
  std::shared_ptr<HelperClient> ActiveHelper() const;
  /// The transport of this record: the helper's while it is active, else
  /// plain shell commands.
  std::shared_ptr<Transport> DispatchTransport();
  /// The manager's helper cache directory and state sink.
  std::string HelperCacheDir() const;
  HelperStateSink StateSink() const;
  /// The record's clock (the manager's).
  const clk::Clock& Clock() const;

  Conn(std::shared_ptr<internal::ManagerState> mgr, Key key);

 private:
  friend class Manager;
  friend struct internal::ManagerState;
  void DialLoop();
  global::Result<MachineConfig> DialOnce();
  void KeepAliveLoop(std::shared_ptr<SshClient> client);
  clk::TimePoint LastUsed() const;

  const Key key_;
  std::shared_ptr<internal::ManagerState> mgr_;
  std::stop_source stop_;

  mutable std::mutex mu_;
  std::shared_ptr<SshClient> client_;
  bool dialing_ = false;
  clk::Duration backoff_{};
  global::Error last_dial_err_;
  clk::TimePoint last_used_;
  clk::Duration latency_{};
  std::string rg_version_;
  bool rg_probed_ = false;
  std::shared_ptr<HelperClient> helper_;
  bool helper_active_ = false;
};

/// Back-off after the n-th consecutive failed dial: 0.5 s doubled, at most 30 s.
clk::Duration NextBackoff(clk::Duration current);

/// Idle time after which the eviction sweep halts a record.
inline constexpr std::chrono::minutes kIdleEviction{10};

class Manager {
 public:
  /// An empty manager; its eviction sweep runs every 60 s on `clock`.
  explicit Manager(LookupFunc lookup, const clk::Clock& clock = clk::Default());
  /// Shuts down.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Directory for built helper payloads.
  void SetHelperCacheDir(std::string dir);
  std::string HelperCacheDir() const;
  void SetHelperStateSink(HelperStateSink sink);
  /// Runs after each successful dial, as a task of its own, with the
  /// settings that dial used (the helper deployment).
  void SetHelperSetup(std::function<void(std::shared_ptr<Conn>, MachineConfig)> setup);

  /// Gets or creates the record, kicks it and returns its transport; never
  /// waits for the connection.
  std::shared_ptr<Transport> TransportFor(std::uint64_t user, const std::string& machine);
  /// The existing record's status, or the zero snapshot; creates nothing.
  StatusSnapshot Status(std::uint64_t user, const std::string& machine) const;
  /// The helper's transport when a record exists and its helper is active.
  std::pair<std::shared_ptr<Transport>, bool> HelperTransport(std::uint64_t user, const std::string& machine) const;
  /// Removes the installed agent-helper from the machine and redials.
  global::Error RemoveHelper(const context::Context& c, std::uint64_t user, const std::string& machine);
  /// Stops the sweep and halts and forgets every record. Idempotent.
  void Shutdown();

  /// Gets or creates the record without kicking it.
  std::shared_ptr<Conn> ConnFor(std::uint64_t user, const std::string& machine);
  /// Number of records held.
  std::size_t Size() const;

 private:
  std::shared_ptr<internal::ManagerState> st_;
};

}  // namespace agents::remote
