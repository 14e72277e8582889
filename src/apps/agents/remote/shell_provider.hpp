#pragma once
// The shell backend of a workspace on a user's machine: every command runs
// in the agent-helper's shell state of its session (working directory and
// variables kept between calls). Nothing confines a command on the machine
// itself, so the backend only checks that the command's directory and
// binds lie in the workspace, refuses the read-only mode and reports its
// enforcement as "partial" ("none" for danger-full-access).
//
//   auto prov = std::make_shared<remote::ShellProvider>("dev1", mgr, user, machine_id, "/home/me/proj");
//   auto r = prov->Run(ctx, {.SessionID = s, .Cwd = "/home/me/proj", .Argv = {"bash", "-c", "make"}});

#include <cstdint>
#include <memory>
#include <string>

#include "apps/agents/exec/exec.hpp"
#include "apps/agents/remote/manager.hpp"
#include "clk/clock.hpp"

namespace agents::remote {

/// How long a command waits for the machine's helper to run, and how often
/// it looks.
inline constexpr std::chrono::seconds kShellHelperWait{30};
inline constexpr std::chrono::milliseconds kShellHelperPoll{100};
/// Time-out of a command that asks for none.
inline constexpr std::int64_t kShellDefaultTimeout = 30;

/// Whether `path` is `root` or lies below it, by text alone: both cleaned
/// lexically, links not resolved; a relative path is never inside an
/// absolute root.
bool RemotePathContains(const std::string& root, const std::string& path);

/// Thread-safe; holds no state beyond its fields.
class ShellProvider final : public exec::Provider {
 public:
  /// `machine` is the machine's display name (messages only); the helper
  /// wait runs on `clock`.
  ShellProvider(std::string machine, std::shared_ptr<Manager> mgr, std::uint64_t user, std::string machine_id,
                std::string ws_root, const clk::Clock& clock = clk::Default());

  /// No error while the machine is online or dialling; else
  /// "exec backend unavailable: machine <name> offline". Dials nothing.
  global::Error Available(const context::Context& c) override;
  std::string Name() const override { return "remote-helper"; }
  /// Resets the session's shell state when the helper runs; else nothing.
  global::Error ReleaseSession(const context::Context& c, const std::string& session) override;
  /// Scope and mode checks before anything reaches the machine, then the
  /// command in the session's shell state (its own time-out, 30 s when it
  /// gives none). A command past its time-out fails with "killed after Ns:
  /// context deadline exceeded" and its output in `partial`. A lost helper
  /// or connection is "exec backend unavailable: machine <name> helper
  /// unreachable".
  global::Result<exec::Result> Run(const context::Context& c, const exec::Request& req,
                                   std::string* partial = nullptr) override;

 private:
  const std::string machine_;
  const std::shared_ptr<Manager> mgr_;
  const std::uint64_t user_;
  const std::string machine_id_;
  const std::string ws_root_;
  const clk::Clock& clock_;
};

}  // namespace agents::remote
