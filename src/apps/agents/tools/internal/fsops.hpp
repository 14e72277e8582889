#pragma once
// File work through a session root's confined handle: every open, stat,
// directory creation, rename and removal is resolved beneath the root by
// the kernel (files::OpenBeneath), so no path reaches outside it; the walk
// is lexical and never follows a symbolic link.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agentcore/agentcore.hpp"
#include "files/confined.hpp"
#include "global/error.hpp"

namespace agents::tools::fsops {

using agentcore::DirHandle;

/// Refusal of a call on a scope without a local handle (a remote workspace).
global::Error NoHandle(std::string_view rel);

/// Opens `rel` ("." the root) beneath `root` with open(2) `flags`.
global::Result<files::UniqueFd> Open(const DirHandle& root, std::string_view rel, int flags, mode_t mode = 0);
/// stat(2) of `rel`, links inside the root followed.
global::Result<struct stat> Stat(const DirHandle& root, std::string_view rel);
/// Creates `rel` and its missing parents with `mode`.
global::Error MkdirAll(const DirHandle& root, std::string_view rel, mode_t mode);
/// Renames `from` to `to`, both beneath the root.
global::Error Rename(const DirHandle& root, std::string_view from, std::string_view to);
/// Removes the file or empty directory `rel`.
global::Error Remove(const DirHandle& root, std::string_view rel);
/// Reads at most `max` bytes of `fd` from its position; short only at the end.
global::Result<std::string> ReadUpTo(int fd, std::size_t max);
/// Writes all of `data`.
global::Error WriteAll(int fd, std::string_view data, std::string_view path);

/// Whether an error is a refused permission (EACCES or EPERM).
bool IsPermission(const global::Error& err);

/// One entry met by Walk.
struct Entry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
};

enum class Step : std::uint8_t { kContinue, kSkipDir, kStop };

/// Called for every entry (path relative to the root, "/"-separated). A
/// directory is first visited with no error; when it then cannot be read
/// it is visited again with that error. Returning kStop with `stop` set
/// ends the walk with that error.
using Visit = std::function<Step(const std::string& rel, const Entry& e, const global::Error& err, global::Error& stop)>;

/// Depth-first walk from `start` ("." the root), each directory's entries
/// in byte order of their names. Links are reported, never followed.
/// Returns the error a visit stopped with.
global::Error Walk(const DirHandle& root, const std::string& start, const Visit& visit);

}  // namespace agents::tools::fsops
