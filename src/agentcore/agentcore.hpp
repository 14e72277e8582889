#pragma once
// The agent core's records that the model step meets: model-facing
// messages projected from a session's log and the tools a model may call.
// Their behaviour lives beside them: the event log and its projection in
// events.hpp, the tool registry and argument checks in tools.hpp, the
// session inbox and confirmation gate in inbox.hpp and confirm.hpp.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"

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

/// An open directory that a tool's paths are resolved beneath (files::OpenBeneath).
using DirHandle = std::shared_ptr<const files::UniqueFd>;

/// An extra mount root of the session's project.
struct RootRef {
  std::string Path;
  DirHandle Root;
};

/// One call of a tool as the run engine hands it over.
struct ToolRequest {
  /// The model's call id.
  std::string CallID;
  std::string SessionID;
  std::string ProjectID;
  std::string WorkspaceID;
  std::uint64_t UserID = 0;
  /// JSON text of the arguments, already checked with ValidateToolArgs.
  std::string Args;
  /// Confined to the session's workspace; may be absent.
  DirHandle Workspace;
  std::string WorkspacePath;
  std::vector<RootRef> Roots;
  /// Ends when the call must stop.
  context::Context Signal;
  /// The user approved this call.
  bool Approved = false;
};

/// What the model reads back. An error returned by Execute is a failure of
/// the call itself; `IsError` marks a result the model should read as a
/// failed call.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

/// "auto" runs without asking, "ask" asks through the confirmation gate,
/// "deny" refuses.
using PolicyMode = std::string;
inline constexpr const char* kPolicyAuto = "auto";
inline constexpr const char* kPolicyAsk = "ask";
inline constexpr const char* kPolicyDeny = "deny";

/// An agent tool as the model sees it.
class Tool {
 public:
  virtual ~Tool() = default;
  /// Text shown to the model.
  virtual std::string Description() const = 0;
  /// Runs one call.
  virtual global::Result<ToolResult> Execute(const context::Context& c, const ToolRequest& req) const = 0;
  /// JSON schema of the arguments object, as text.
  virtual std::string InputSchema() const = 0;
  /// Whether calls may overlap with other calls.
  virtual bool IsConcurrencySafe() const = 0;
  /// The unique name the model calls the tool by.
  virtual std::string Name() const = 0;
};

/// Optional hint of a tool: its own default policy (tools without it run
/// as "auto").
class DefaultPolicyProvider {
 public:
  virtual ~DefaultPolicyProvider() = default;
  virtual PolicyMode DefaultPolicy() const = 0;
};

/// Optional hint of a tool: the policy for one call; an empty answer leaves
/// the default in force.
class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;
  virtual PolicyMode PolicyFor(const std::string& args_json) const = 0;
};

/// Optional hint of a per-user tool (a user script's, say): the user who
/// owns it; 0 means shared.
class OwnerProvider {
 public:
  virtual ~OwnerProvider() = default;
  virtual std::uint64_t OwnerUserID() const = 0;
};

/// Optional hint of a tool that can be switched off where it comes from
/// (an outside server's configuration).
class DisabledProvider {
 public:
  virtual ~DisabledProvider() = default;
  virtual bool ToolDisabled() const = 0;
};

}  // namespace agentcore
