#pragma once
// Turns delegated to outside coding agents. A connection whose service has a
// registered runtime factory is not a model API: the run engine hands the
// whole turn to the runtime, which reports through the turn's callbacks and
// may call back into the host for permissions, files and the host's tools.
//
//   agentcore::RegisterCLIRuntime("acp", acpruntime::New);   // at start-up
//   if (agentcore::IsCLIService(conn.service)) {
//     auto rt = agentcore::CLIRuntimeFor(conn.service, config);
//     if (rt.ok() && *rt) (*rt)->RunTurn(ctx, turn, events);
//   }
//
// The registry only grows, during start-up; lookups may come from any thread.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "global/slot.hpp"

#include "context/context.hpp"
#include "global/error.hpp"

namespace agentcore {

/// A host tool offered to the outside agent for one turn.
struct CLITool {
  std::string Name;
  std::string Description;
  /// JSON schema of the input, as text.
  std::string Schema;
  /// Runs the tool through the host's own tool path: (result text, is error).
  std::function<std::pair<std::string, bool>(const context::Context&, const std::string& call_id,
                                             const std::string& args_json)>
      Run;
  /// One of the host's built-in harness tools, whose work an outside agent
  /// does with its own tools.
  bool HarnessNative = false;
};

struct PermissionOption {
  std::string ID, Name, Kind;
};
/// The agent asks whether it may run one of its own tool calls.
struct PermissionRequest {
  std::string SessionID, ToolCallID, Name, Title, Kind;
  std::string RawInput;
  std::vector<PermissionOption> Options;
};
struct PermissionDecision {
  std::string OptionID;
  bool Cancelled = false;
};

/// Host services a runtime may call during a turn.
struct CLITurnHost {
  std::function<global::Result<PermissionDecision>(const context::Context&, const PermissionRequest&)>
      RequestPermission;
  /// `line` counts from 1 (up to 1: from the start); `limit` 0 or less: all.
  std::function<global::Result<std::string>(const context::Context&, const std::string& path, std::int64_t line,
                                            std::int64_t limit)>
      ReadFile;
  std::function<global::Error(const context::Context&, const std::string& path, const std::string& content)>
      WriteFile;
};

struct CLITurn {
  std::string SessionKey;
  std::string Model;
  std::string Reasoning;
  std::string System;
  std::string Prompt;
  std::vector<CLITool> Tools;
  std::string Workspace;
  std::vector<std::string> Images;
  std::string Context;
  std::string ResumeID;
  bool Restart = false;
  std::function<std::string()> Recap;
  const CLITurnHost* Host = nullptr;
};

/// A state change of one of the agent's tool calls; "completed" and
/// "failed" are terminal, every other status means running.
struct ToolCallUpdate {
  std::string ID, Name, Title, Kind, Status;
  std::string RawInput, RawOutput;
  std::string ContentText;
};
struct PlanEntry {
  std::string Content, Priority, Status;
};
struct TurnUsage {
  std::int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0, ThoughtTokens = 0, CachedReadTokens = 0,
               CachedWriteTokens = 0;
};

/// Callbacks through which a runtime reports; each may be absent.
struct CLITurnEvents {
  std::function<void(const std::string&)> TextDelta;
  std::function<void(const std::string&)> ReasoningDelta;
  std::function<void(const std::string& text, const std::string& reasoning, const std::string& stop,
                     std::int64_t input_tokens, std::int64_t output_tokens)>
      StepDone;
  std::function<void(bool)> Compacting;
  std::function<void(const ToolCallUpdate&)> ToolCall;
  std::function<void(const std::vector<PlanEntry>&)> Plan;
  std::function<void(std::int64_t used, double cost)> Usage;
  std::function<void(const std::string& title)> SessionInfo;
  std::function<void(const std::string& session_id)> SessionBound;
  std::function<void(const agentcore::TurnUsage&)> TurnUsage;
};

class CLIRuntime {
 public:
  virtual ~CLIRuntime() = default;
  /// Runs one whole turn; returns when the agent finished it, the context
  /// ended, or on failure.
  virtual global::Error RunTurn(const context::Context& ctx, const CLITurn& turn, const CLITurnEvents& ev) = 0;
};

/// The connection's settings and live handles ("__acp", "__sdkClient").
using CLIConfig = std::map<std::string, std::any>;
using CLIRuntimeFactory = std::function<global::Result<std::shared_ptr<CLIRuntime>>(const CLIConfig&)>;

/// Stores the factory under the trimmed, lower-case name. A second factory
/// for the same name is a programming error: throws std::logic_error
/// "agentcore: duplicate CLI runtime for service <name as given>".
void RegisterCLIRuntime(const std::string& service, CLIRuntimeFactory factory);
/// Stores the factory unless the name has one already (a package whose
/// start-up may run again under the same registry); true when it stored it.
bool EnsureCLIRuntime(const std::string& service, CLIRuntimeFactory factory);
/// True when a factory is registered for the name in any letter case.
bool IsCLIService(const std::string& service);
/// The factory's result; no runtime and no error when none is registered.
global::Result<std::shared_ptr<CLIRuntime>> CLIRuntimeFor(const std::string& service, const CLIConfig& config);

struct CLIRegistry;
/// Installs an empty registry of CLI runtimes (one per services::Services)
/// for the owner's lifetime.
global::Installed<CLIRegistry> InstallCLIRegistry();

}  // namespace agentcore
