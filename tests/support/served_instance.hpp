#pragma once
// The test edition program started as a process of its own, for tests in
// which two instances talk to each other: its own data directory, main
// database, session database, credential directory and encryption secret,
// serving plain HTTP on a loopback address and a free port. The test
// edition program gives each instance's chat calls ports and a relay range
// of their own (testedition/calls.hpp).
//
//   testsupport::ServedInstance a({.program = TERMINAL_BIN, .dir = tmp / "a"});
//   ASSERT_TRUE(a.WaitReady()) << a.Log();
//   testsupport::RawClient(a.Port()).Send("GET", "/crumb");
//
// The process (its whole group) is killed when the object ends or Stop is
// called; Restart starts it again where it left off. The directory is left
// to the caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testedition/calls.hpp"

namespace childproc {
class Process;
}

namespace testsupport {

struct InstanceOptions {
  /// Absolute path of terminal_testedition.
  std::string program;
  std::filesystem::path dir;
  /// "sqlite" (a file under `dir`) or "postgres" with `db_dsn`.
  std::string db_type = "sqlite";
  std::string db_dsn;
};

class ServedInstance {
 public:
  explicit ServedInstance(InstanceOptions o);
  ~ServedInstance();
  ServedInstance(const ServedInstance&) = delete;
  ServedInstance& operator=(const ServedInstance&) = delete;

  /// Waits until the instance answers HTTP; false when it ended or did not
  /// answer within `limit`.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60));
  /// Kills the process; later calls do nothing.
  void Stop();
  /// Kills the process if it runs and starts it again on the same port,
  /// files, database and encryption secret; wait with WaitReady. The log
  /// keeps the earlier runs' output.
  void Restart();
  /// As Restart, with `extra` after the usual arguments for this run only
  /// (`{"--cpus", "1"}`: the instance's environment is its own, so a
  /// variable set in the test does not reach it).
  void Restart(const std::vector<std::string>& extra);
  /// From the next start on, the chat app's call listeners follow its
  /// stored settings (ports, switches, relay range) instead of taking
  /// ports of their own, or take their own again.
  void CallsFromSettings(bool on) { calls_from_settings_ = on; }
  std::uint16_t Port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string URL() const;
  /// The running process's id; 0 when none runs.
  int Pid() const;
  /// The tail of the instance's output, for failure messages.
  std::string Log() const;
  /// Empty when it started; else why not.
  const std::string& Unavailable() const { return unavailable_; }

 private:
  void Launch(int log_mode, const std::vector<std::string>& extra = {});

  InstanceOptions opts_;
  std::uint16_t port_ = 0;
  std::vector<std::string> args_;
  /// The calls' relay range, kept across restarts.
  testedition::RelayRange relay_ = testedition::NextRelayRange();
  bool calls_from_settings_ = false;
  std::unique_ptr<childproc::Process> proc_;
  std::string unavailable_;
};

}  // namespace testsupport
