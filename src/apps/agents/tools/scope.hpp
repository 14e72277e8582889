#pragma once
// The file scope of one agent session and the resolution of every path
// argument against it.
//
// Resolution here is lexical only: it picks the root a path belongs to and
// the path relative to it. Containment comes from doing every file access
// through the root's confined handle (files::OpenBeneath), which refuses
// "..", absolute links and link chains that lead outside.
//
//   Scope sc = ScopeOf(req);
//   auto r = Resolve(sc, " docs/a.md ");   // Workspace, "/w", "docs/a.md"
//   auto fd = fsops::Open(r->root, r->rel, O_RDONLY);

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace agents::tools {

using agentcore::DirHandle;
using agentcore::RootRef;
using agentcore::ToolRequest;
using agentcore::ToolResult;

/// What a session's tools may reach: the workspace (handle and path) and
/// the mounted roots, the workspace first.
struct Scope {
  DirHandle Workspace;
  std::string WorkspacePath;
  std::vector<RootRef> Roots;
  /// A handle or a path (a remote workspace has only the path).
  bool HasWorkspace() const { return Workspace != nullptr || !WorkspacePath.empty(); }
};

Scope NewScope(DirHandle workspace, std::string workspace_path, std::vector<RootRef> roots);
Scope ScopeOf(const ToolRequest& req);

/// A path argument resolved against a scope: the root handle (absent for a
/// remote workspace), the root's path and the "/"-separated path relative
/// to it ("." only for a mounted root named by its own absolute path).
struct Resolved {
  DirHandle root;
  std::string root_path;
  std::string rel;
  /// The argument was absolute (only filled by ResolveScope).
  bool absolute = false;
};

/// Resolves a path argument; fails with the messages the tools answer
/// ("path must not be empty", "path %q escapes the mounted roots", ...).
/// Touches no file. Thread-safe.
global::Result<Resolved> Resolve(const Scope& scope, std::string_view path);
/// As Resolve, except that an empty path names the whole workspace (".")
/// and `absolute` tells whether the argument began with "/".
global::Result<Resolved> ResolveScope(const Scope& scope, std::string_view path);
/// The key a file of a scope is remembered under: `rel` alone when the
/// root path is empty, else both joined and cleaned.
std::string ScopeKey(std::string_view root_path, std::string_view rel);
/// A path argument that must stay workspace-relative, cleaned; an absolute
/// one is read as relative to the workspace.
global::Result<std::string> CleanRel(std::string_view path);

/// One field of a tool's argument record for DecodeArgs. Keys match the
/// field's name without regard to case; unknown keys are ignored.
struct ArgField {
  std::string_view name;
  std::variant<std::string*, bool*, std::int64_t*, std::vector<std::string>*, json::Value*> out;
};

/// Decodes the request's Args into `fields`. On failure `fail` is the
/// tool's answer ("invalid arguments: <parser's message>", an error) and
/// the result false. A JSON null leaves every field as it was.
bool DecodeArgs(const ToolRequest& req, const std::vector<ArgField>& fields, ToolResult& fail);

/// An error result.
inline ToolResult Fail(std::string text) { return ToolResult{.Text = std::move(text), .IsError = true}; }

}  // namespace agents::tools
