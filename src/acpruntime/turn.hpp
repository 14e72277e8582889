#pragma once
// One running turn: the agent's updates become the turn's callbacks.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "acpclient/records.hpp"
#include "agentcore/cli.hpp"
#include "context/context.hpp"

namespace acpruntime {

struct ToolState {
  std::string id, name, title, kind, status;
  std::string input, output;
  std::string text;
  bool announced = false;
  std::string sent;
  bool own = false;
};

struct ActiveTurn {
  agentcore::CLITurnHost host;
  bool has_host = false;
  agentcore::CLITurnEvents events;
  context::Context runCtx;
  std::vector<agentcore::CLITool> tools;

  std::mutex mu;
  bool closed = false;
  std::string msgID;
  bool has_msg = false;
  std::string text, reason;
  std::map<std::string, ToolState> calls;
  std::vector<std::string> order;

  /// Handles one update under `mu`.
  void Dispatch(const acpclient::SessionUpdate& u);
  /// Closes the last step, fails running calls, reports the usage.
  void Finish(const std::optional<acpclient::PromptUsage>& usage);
  /// The tool name of an update: "_meta".claudeCode.toolName, else its name,
  /// without a leading "mcp__acp__".
  static std::string ToolNameFrom(const std::string& meta, const std::string& name);

 private:
  void FlushStep(const std::string& stop);
  void OnToolUpdate(const acpclient::ToolCallUpdate& u);
  void Report(ToolState& s);
  bool Own(const std::string& name) const;
};

/// Raw JSON that holds a value: not blank and not null.
bool HasValue(const std::string& raw);
/// Raw JSON that holds input: a value that is a non-empty object or not an
/// object at all.
bool HasInput(const std::string& raw);

}  // namespace acpruntime
