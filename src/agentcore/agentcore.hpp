#pragma once
// The agent core's records that the model step meets: model-facing
// messages projected from a session's log and the tools a model may call.
// Their behaviour (the projection, the tool registry, argument checks)
// lives with the agent core itself.

#include <cstdint>
#include <string>
#include <vector>

namespace agentcore {

/// One call a model asked for; `Args` is JSON text.
struct ToolCallInfo {
  std::string CallID;
  std::string Name;
  std::string Args;
};

/// The result of one call.
struct ToolResultInfo {
  std::string CallID;
  std::string Name;
  std::string Text;
};

/// One model-facing message.
struct Message {
  /// "user", "assistant" or "tool".
  std::string Role;
  std::string Text;
  std::int64_t Seq = 0;
  /// Data URLs of a user message.
  std::vector<std::string> Images;
  std::string Reasoning;
  std::vector<ToolCallInfo> ToolCalls;
  std::vector<ToolResultInfo> ToolResults;
  /// The call ID of a tool message that carries exactly one result.
  std::string CallID;
};

/// An agent tool as the model sees it.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Name() const = 0;
  virtual std::string Description() const = 0;
  /// JSON schema of the arguments object, as text.
  virtual std::string InputSchema() const = 0;
};

}  // namespace agentcore
