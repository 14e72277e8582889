#pragma once
// The files a user reaches through the browse scope: the confined browse
// root and the translation of browse paths into it, a workspace's file
// list, uploads into a workspace, image previews, and directory listings
// on the user's machines with their home directories remembered.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/agents/remote/remote.hpp"
#include "apps/agents/store.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/error.hpp"

namespace agents {

/// "Path is outside the allowed filesystem scope." (a browse path that
/// leaves the root).
extern const global::Error ErrOutsideBrowseScope;

/// Upload caps: 50 MiB per file, 51 MiB per request.
inline constexpr std::int64_t kUploadFileMax = 50LL * 1024 * 1024;
inline constexpr std::size_t kUploadBodyMax = 51ULL * 1024 * 1024;
/// Image previews and attachments: 4 MiB.
inline constexpr std::int64_t kImageMax = 4LL * 1024 * 1024;

/// The user's browse root: "/" in mode full, else the scope directory
/// (created), which must resolve inside the resolved base.
global::Result<std::shared_ptr<fsbrowse::Root>> FsScopeRoot(std::uint64_t user);
/// A browse path as a path relative to the root: "", "/", ".", "~" are the
/// root; "~/x" is below it; otherwise an absolute path must lie under the
/// root's path ("/" takes every absolute path). ErrOutsideBrowseScope else.
global::Result<std::string> FsScopeRel(const std::string& root_path, const std::string& path);

/// The image type named by the first bytes (png, jpeg, gif, webp), or "".
std::string SniffImageMIME(std::string_view head);
/// `path` placed under `base` so that it cannot leave it ("\" read as
/// "/", "." and ".." resolved as in an absolute path); "empty image path".
global::Result<std::string> WorkspaceImagePath(const std::string& base, const std::string& path);
/// Whether the lower-cased extension is .png, .jpg, .jpeg, .gif or .webp.
bool HasImageExtension(std::string_view path);

/// {"path", "files", "truncated"}: the workspace's files relative to it.
global::Result<fsbrowse::ListFilesResult> WorkspaceFileList(const context::Context& c, const Store& store,
                                                           std::uint64_t user, const std::string& workspace);
/// Stores `content` under the file name's last element in the workspace
/// directory, created exclusively (the next free "name-N.ext" on a clash);
/// the stored name relative to the workspace.
global::Result<std::string> UploadToWorkspace(const context::Context& c, const Store& store, std::uint64_t user,
                                              const std::string& workspace, const std::string& file_name,
                                              const std::string& content);
/// The workspace directory `rel` of the browse root opened as a root of its
/// own, so that no link inside the workspace leads a read out of it.
global::Result<std::shared_ptr<fsbrowse::Root>> OpenWorkspaceRoot(const fsbrowse::Root& browse, const std::string& rel);
/// The reported size and the bytes of an image file beneath the root: at
/// most 4 MiB plus one byte are read, nothing when the size is over 4 MiB.
global::Result<std::pair<std::int64_t, std::string>> ReadWorkspaceImage(const fsbrowse::Root& root,
                                                                       const std::string& rel);
/// The content type and bytes of an image of the workspace.
global::Result<std::pair<std::string, std::string>> WorkspaceImagePreview(const context::Context& c,
                                                                          const Store& store, std::uint64_t user,
                                                                          const std::string& workspace,
                                                                          const std::string& path);

/// One directory on a machine, filtered as the local list; `path` "", "~"
/// and "." are `home`, "~/x" is below it.
global::Result<fsbrowse::ListDirResponse> RemoteListDir(remote::Transport& t, const std::string& home,
                                                        const std::string& path, const std::string& filter,
                                                        const std::vector<std::string>& extensions);

/// Machine ID -> home directory, found once per machine for the life of
/// the process. Thread-safe.
class MachineHomes {
 public:
  /// The cached home, or the one `printf %s "$HOME"` prints on the
  /// machine, waiting up to 2 seconds for a connection being dialled
  /// (errors are not cached).
  global::Result<std::string> Home(const std::string& machine, const std::shared_ptr<remote::Transport>& t);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> homes_;
};

}  // namespace agents
