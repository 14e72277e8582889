#pragma once
// The browse scope of the agents app: which part of the server's file
// system a user may name as a project root, pinned context file or local
// workspace, chosen by the administrator ("fsBrowse.mode": "full", "base"
// or "user" under "fsBrowse.baseDir"), and the check of a workspace's
// target directory before it is stored.
//
//   if (auto err = agents::ValidateRootsScope(user, {"/srv/x"})) ...   // refusal text for the client
//   if (auto err = agents::ValidateWorkspaceTarget(c, store, user, machine, path)) ...

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"

namespace agents {

class Store;

inline constexpr std::string_view kScopeFull = "full";
inline constexpr std::string_view kScopeBase = "base";
inline constexpr std::string_view kScopeUser = "user";

/// "full", "base" or "user" from the global setting (anything else: full).
std::string FsScopeMode();
/// The mode a user is held to: the setting's for an administrator, "user"
/// for everyone else, who sees only their own folder under the base.
std::string FsScopeModeAs(bool admin);
std::string FsScopeModeFor(std::uint64_t user);
/// The base directory: the setting, else the server account's home, else ".".
std::string FsScopeBase();
/// The user's scope directory (not created) in the user's mode: none in
/// mode full, the base in mode base, the base joined with the user name in
/// mode user;
/// "resolve user: %w" when the user's row cannot be read.
global::Result<std::string> FsScopeDir(std::uint64_t user);
/// The scope directory with symbolic links resolved ("" in mode full).
global::Result<std::string> FsScopeResolvedDir(std::uint64_t user);

/// Whether the path, cleaned, equals or lies under /proc, /sys, /dev, the
/// application data directory or another of the server's own files.
bool PathScopeDenied(std::string_view path);
/// For a non-administrator also: whether the path (links resolved where
/// possible) holds one of the server's own files, "/" included.
bool PathScopeDeniedFor(std::string_view path, bool admin);
/// Lexical containment: equal paths are inside; a relative path that
/// leaves the base (or mixes absolute and relative) is not.
bool PathInsideBase(std::string_view base, std::string_view path);
/// `path` with symbolic links resolved; the path as given when that fails.
std::string ResolvedOrGiven(const std::string& path);

/// Every path must pass the denial and, outside mode full, lie inside
/// the user's scope directory (both resolved where possible); the first
/// refusal is "root %s is outside the allowed filesystem scope".
global::Error ValidateRootsScope(std::uint64_t user, const std::vector<std::string>& paths);
/// The paths that pass, in order: not denied and, outside mode full,
/// existing inside the resolved scope directory. None when that directory
/// cannot be had.
std::vector<std::string> FilterPathsInScope(std::uint64_t user, const std::vector<std::string>& paths);
/// The same for a caller that knows whether the user is an administrator.
std::vector<std::string> FilterPathsInScopeAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths);
/// As FilterPathsInScope; each dropped path is logged.
std::vector<std::string> FilterMountRoots(std::uint64_t user, const std::vector<std::string>& paths);
std::vector<std::string> FilterMountRootsAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths);

/// A directory opened for a task's scope under the name it was stored with.
struct OpenedRoot {
  std::string Path;
  files::UniqueFd Fd;
};

/// A task's local workspace opened for mounting. The denial (for a
/// non-administrator also a directory holding the data directory) is
/// applied to the directory that was opened, so a link swapped in after
/// the check cannot lead the handle elsewhere. A denied path is refused
/// with "root %s is outside the allowed filesystem scope"; a failed open
/// returns its error.
global::Result<files::UniqueFd> OpenWorkspaceRootAs(const std::string& path, bool admin);
/// The roots of FilterMountRootsAs, each opened with the same guarantee, in
/// order. A dropped root is logged as denied, one that cannot be opened as
/// unavailable.
std::vector<OpenedRoot> OpenMountRootsAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths);

/// The check of a workspace's target: a local path goes through
/// ValidateRootsScope; a machine's path must be absolute, outside the
/// machine's denied subtrees and the helper payload, and an existing
/// directory there (probed within 4 seconds).
global::Error ValidateWorkspaceTarget(const context::Context& c, const Store& store, std::uint64_t user,
                                      const std::string& machine, const std::string& path);

}  // namespace agents
