#pragma once
// The tools of one run and the policy of each: which tools enter (the
// registry, the user's outside MCP tools, the skill's allow list, the
// message's own list), which leave (other users' tools, those switched off
// at their source or by the user), which are swapped for variants (a
// remote workspace's file tools, a shell bound to the message's sandbox
// mode), and the user's per-tool and per-group policy settings resolved
// against each tool's own default. Also the switch that lets a running
// turn go on without asking.
//
//   agents::ToolSetSources src = agents::SettingsToolSources();
//   src.registry = &app.Tools();
//   auto set = agents::AssembleRunTools(c, src, task, {.enabled_tools = msg.tools}, task.UserID);
//   handle.tools = set.tools; handle.policies = set.policies;
//
// Policy words are "auto", "ask" and "deny". A user entry may tighten any
// tool, but lifting a tool that asks by default to "auto" needs the
// global "exec.allowYolo".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/store.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents {

using ToolList = std::vector<agentcore::ToolPtr>;
/// Tool (or group) name -> policy word.
using PolicyMap = std::map<std::string, agentcore::PolicyMode>;

/// A skill a task follows: its prompt, the tools it allows (none listed:
/// all) and the files it seeds the workspace with (relative path ->
/// content).
struct Skill {
  std::string ID;
  std::string Name;
  std::string Prompt;
  std::vector<std::string> ToolAllowlist;
  std::map<std::string, std::string> SeedFiles;
};

// ---- the optional capabilities of a tool, with their fallbacks ----

/// OwnerUserID, else 0 (shared).
std::uint64_t ToolOwner(const agentcore::Tool& t);
/// ToolDisabled, else false.
bool ToolIsDisabled(const agentcore::Tool& t);
/// DefaultPolicy when the tool declares a non-empty one, else "auto".
agentcore::PolicyMode ToolDefaultPolicy(const agentcore::Tool& t);
/// ToolSource, else "builtin".
std::string ToolGroup(const agentcore::Tool& t);

// ---- policy words and settings ----

/// The trimmed, lower-cased word when it is "auto", "ask" or "deny", and
/// true; otherwise "" and false.
std::pair<agentcore::PolicyMode, bool> ParsePolicyMode(std::string_view text);
/// Entries "name=mode": split at the first "=", the name trimmed (case
/// kept), the mode checked by ParsePolicyMode and stored lower-cased; an
/// entry without "=", with an empty name or an unknown mode is skipped; a
/// later entry replaces an earlier one of the same name.
PolicyMap ParseUserPolicies(const std::vector<std::string>& entries);
/// The run's policy map: none when both maps are empty. Otherwise, per
/// tool, the user entry under its name, else the group entry under its
/// group; a candidate "auto" over a default "ask" is refused unless
/// `allow_yolo`, and a refused user entry does not fall back to the group.
std::optional<PolicyMap> ResolveUserPolicies(const ToolList& tools, const PolicyMap& user, const PolicyMap& group,
                                             bool allow_yolo);

// ---- filters and swaps; each keeps the order of its input ----

/// Tools without an owner, with owner 0, or owned by `user`.
ToolList FilterOwnedTools(const ToolList& tools, std::uint64_t user);
/// Tools that do not report themselves disabled.
ToolList FilterDisabledTools(const ToolList& tools);
/// Tools whose name is not in `names` (exact); an empty list keeps all.
ToolList FilterUserDisabled(const ToolList& tools, const std::vector<std::string>& names);
/// The base tools, then each extra tool whose name is not yet present,
/// sorted by name in byte order.
ToolList AppendRunTools(const ToolList& base, const ToolList& extra);
/// Each tool with a same-named remote variant replaced by it in place;
/// remote tools without a local namesake are not added.
ToolList WithRemoteTools(const ToolList& tools, const ToolList& remote);
/// Shell tools (and tools that bind a mode) replaced by copies whose mode
/// is always `mode`.
ToolList WithShellMode(const ToolList& tools, const std::string& mode);

// ---- assembly ----

/// Where a run's tools and policies come from; every member but the
/// registry may be empty, and an empty one is skipped with its step.
struct ToolSetSources {
  const agentcore::Registry* registry = nullptr;
  /// The user's outside MCP tools without waiting for connections; tried
  /// before `mcp_tools`.
  std::function<ToolList(const context::Context&, std::uint64_t user)> mcp_tools_snapshot;
  std::function<ToolList(const context::Context&, std::uint64_t user)> mcp_tools;
  /// "tools.disabled" of the user.
  std::function<std::vector<std::string>(std::uint64_t user)> disabled_tools;
  /// The user's skill by ID (the store's not-found error when missing).
  std::function<global::Result<Skill>(const context::Context&, std::uint64_t user, const std::string& id)> get_skill;
  /// Writes a loaded skill's seed files into the task's workspace.
  std::function<void(const context::Context&, const Session&, const std::map<std::string, std::string>&)> seed_files;
  /// A list replaces the whole set (also an empty one); none keeps it.
  std::function<std::optional<ToolList>(const context::Context&, const Session&)> override_tools;
  /// The variants of a task whose workspace is on a machine, and whether
  /// it is.
  std::function<std::pair<ToolList, bool>(const Session&)> remote_tools;
  /// Raw "tools.policies" and "tools.groupPolicies" entries of the user.
  std::function<std::vector<std::string>(std::uint64_t user)> tool_policies;
  std::function<std::vector<std::string>(std::uint64_t user)> group_policies;
  /// "exec.allowYolo".
  std::function<bool()> allow_yolo;
};

/// The four settings readers over the app's settings ("tools.disabled",
/// "tools.policies", "tools.groupPolicies", "exec.allowYolo"), each read
/// anew at every call; the rest left empty.
ToolSetSources SettingsToolSources();

/// What the message asks of its run.
struct RunToolOptions {
  /// When not empty, only these tools (exact names).
  std::vector<std::string> enabled_tools;
  /// When not empty, an already checked sandbox mode for the shell tools.
  std::string sandbox_mode;
};

/// The run's fixed tool list, its policy map (none: every call uses the
/// tool's own policy) and the skill it follows.
struct RunToolSet {
  ToolList tools;
  std::optional<PolicyMap> policies;
  std::optional<Skill> skill;
};

/// The tools of one run of `task` for `user`, in this order: the
/// registry; the MCP tools merged and the disabled ones dropped; other
/// users' tools dropped; "tools.disabled" applied; the skill's allow list
/// (a skill that fails to load is logged and ignored) and its seed files;
/// the override; the message's tool list; the remote variants; the
/// sandbox mode; then the policies resolved over the final list.
RunToolSet AssembleRunTools(const context::Context& c, const ToolSetSources& src, const Session& task,
                            const RunToolOptions& opts, std::uint64_t user);

// ---- live approvals ----

/// The approval-free switch of one running turn: written by the owner's
/// request, read at each call's policy decision on the run's thread.
class LiveApproval {
 public:
  explicit LiveApproval(bool on = false) : on_(on) {}
  bool On() const { return on_.load(std::memory_order_acquire); }
  void Set(bool on) { on_.store(on, std::memory_order_release); }

 private:
  std::atomic<bool> on_;
};

/// What switching live approvals needs of the run engine.
class LiveRuns {
 public:
  virtual ~LiveRuns() = default;
  /// Under the engine's lock of its runs: sets the running turn's switch
  /// and returns true; false when the task has no running turn.
  virtual bool SetAutoApprove(const std::string& session, bool on) = 0;
};

/// Turns approval-free execution of the task's running turn on or off.
/// False, without further report, when turning on is not permitted
/// (`allow_yolo` empty or false), the task is not `user`'s, or no turn
/// runs.
bool SetLiveApprovals(const context::Context& c, const Store& store, LiveRuns& runs,
                      const std::function<bool()>& allow_yolo, std::uint64_t user, const std::string& session,
                      bool on);

}  // namespace agents
