#pragma once
// Projects and their workspaces in the agents app's database: a project
// groups a user's tasks, names extra mount roots, pinned context files and
// a context rule; a workspace is one working directory of a project, on
// the server's disk or on one of the user's machines.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace agents {

/// One project of a user (table "agent_projects"). The two lists are kept
/// as JSON arrays of strings.
struct AgentProject {
  std::string ID;
  std::uint64_t UserID = 0;
  std::string Name;  // as given, not trimmed
  std::string Roots = "[]";  // normalised absolute mount roots
  std::string PinnedContext = "[]";  // as given, in the given order
  std::string ContextExpr;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<AgentProject>& r);
};

/// One workspace of a project (table "agent_workspaces").
struct AgentWorkspace {
  std::string ID;
  std::string ProjectID;
  std::uint64_t UserID = 0;
  std::string Name;  // unique within the project
  std::string Path;  // cleaned absolute path, on the server or the machine
  std::string MachineID;  // empty: the server's own disk
  static void Describe(rec::Record<AgentWorkspace>& r);
};

/// What a task's scope needs of its project, read at once: the mount roots
/// as Store::ProjectScopeRoots gives them and the project's workspaces.
struct ProjectScopeRead {
  std::vector<std::string> Roots;
  std::vector<AgentWorkspace> Workspaces;
};

/// A stored list: empty when the text is not a JSON array of strings.
std::vector<std::string> DecodePathList(const std::string& stored);
/// The stored form of a list (an empty list is "[]").
std::string EncodePathList(const std::vector<std::string>& list);

/// The JSON forms: field names as keys, the lists as arrays.
json::Value ToJSON(const AgentProject& p);
json::Value ToJSON(const AgentWorkspace& w);

/// Partial changes: an absent member keeps the column, a present one (even
/// empty) is applied.
struct ProjectUpdate {
  std::optional<std::string> Name;
  std::optional<std::vector<std::string>> Roots, PinnedContext;
  std::optional<std::string> ContextExpr;
};
struct WorkspaceUpdate {
  std::optional<std::string> Name, Path, MachineID;
};

/// "invalid: machine offline" and "invalid: machine unreachable"; both
/// wrap ErrInvalidInput.
extern const global::Error ErrMachineOffline;
extern const global::Error ErrMachineUnreachable;

/// Roots cleaned lexically, each absolute, later duplicates dropped;
/// "invalid: root path %q must be absolute" otherwise.
global::Result<std::vector<std::string>> NormaliseRoots(const std::vector<std::string>& roots);
/// The path cleaned lexically; "invalid: workspace path %q must be
/// absolute" when it does not begin with "/".
global::Result<std::string> CleanWorkspacePath(const std::string& path);

}  // namespace agents
