#pragma once
// The two git operations of coverage reports, on libgit2: listing a
// remote's references and reading the directory units of one ref. The
// token travels only through libgit2's credential callback (user
// "x-access-token"), never in a URL, an argument list or a file.

#include <string>
#include <vector>

#include "global/error.hpp"

namespace agents::internal {

/// Initialises libgit2 once for the process; every caller of libgit2 in
/// the app calls it first. Thread-safe.
void InitLibgit2();

struct RemoteRef {
  std::string Name;  // "refs/heads/main"
  std::string Hash;  // 40 lower-case hex digits; a tag object's own hash for annotated tags
};

/// The references the remote at `url` advertises, over a detached remote
/// (no repository, nothing fetched). Without a token no credentials are
/// offered; a refused token is not offered twice. Redirects are not followed.
global::Result<std::vector<RemoteRef>> GitListRemote(const std::string& url, const std::string& token);

/// Fetches `full_ref` alone into a new bare repository at `dir` (which
/// must exist and be empty) and returns the directory units of the tree
/// that `hash` (as listed) names: directories other than the root that
/// directly hold a file or a link, sorted by bytes. A directory whose name
/// is ".git" or one of `ignore` (trimmed) is skipped with everything below
/// it, as is one whose path matches an `ignore` entry as a glob. Submodule
/// entries count as directories that hold nothing.
global::Result<std::vector<std::string>> GitFetchUnits(const std::string& url, const std::string& token,
                                                       const std::string& full_ref, const std::string& hash,
                                                       const std::string& dir, const std::vector<std::string>& ignore);

/// The same units of the tree that `hash` names in the bare repository at
/// `repo_dir`, without fetching.
global::Result<std::vector<std::string>> GitTreeUnits(const std::string& repo_dir, const std::string& hash,
                                                      const std::vector<std::string>& ignore);

}  // namespace agents::internal
