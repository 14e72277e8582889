#pragma once
// Looking at directories on the server's disk without leaving a root: a
// recursive lister that honours .gitignore files at every level
// (`ListFiles`, and `IgnoreStack` for callers that walk themselves), a
// one-directory lister with type and extension filters (`ListDir`), and the
// server-wide file picker rooted at the setting "filepicker.root" with its
// two routes and `ResolveFullPath`.
//
// Every open, stat and directory read goes through a `Root`: the kernel
// resolves paths beneath it (files::OpenBeneath), so "..", absolute paths and
// symbolic links that point outside are refused.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined.hpp"
#include "fsbrowse/glob.hpp"
#include "fsbrowse/ignore.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "web/app.hpp"

namespace fsbrowse {

/// Files returned by ListFiles when the caller names no maximum.
inline constexpr int kDefaultMaxFiles = 20000;
/// Entries read from one directory, by ListDir and by each step of
/// ListFiles; the rest of a larger directory is left unread.
inline constexpr std::size_t kMaxDirEntries = 100000;

struct FileInfo {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  bool IsSymlink = false;
  std::int64_t Size = 0;
  static void Describe(rec::Record<FileInfo>& r) {
    r.Name("fsbrowse.FileInfo");
    r.Field("Name", &FileInfo::Name).Json("name");
    r.Field("Path", &FileInfo::Path).Json("path");
    r.Field("IsDir", &FileInfo::IsDir).Json("isDir");
    r.Field("IsSymlink", &FileInfo::IsSymlink).Json("isSymlink");
    r.Field("Size", &FileInfo::Size).Json("size");
  }
};

struct ListDirRequest {
  std::string Path;
  std::string Filter;
  std::vector<std::string> Extensions;
  static void Describe(rec::Record<ListDirRequest>& r) {
    r.Name("fsbrowse.ListDirRequest");
    r.Field("Path", &ListDirRequest::Path).Json("path");
    r.Field("Filter", &ListDirRequest::Filter).Json("filter");
    r.Field("Extensions", &ListDirRequest::Extensions).Json("extensions");
  }
};

struct ListDirResponse {
  std::string CurrentPath;
  std::vector<FileInfo> Files;
  std::string ScopeRoot;
  /// The directory held more entries than were read.
  bool Truncated = false;
  static void Describe(rec::Record<ListDirResponse>& r) {
    r.Name("fsbrowse.ListDirResponse");
    r.Field("CurrentPath", &ListDirResponse::CurrentPath).Json("currentPath");
    r.Field("Files", &ListDirResponse::Files).Json("files");
    r.Field("ScopeRoot", &ListDirResponse::ScopeRoot).Json("scopeRoot").OmitEmpty();
    r.Field("Truncated", &ListDirResponse::Truncated).Json("truncated").OmitEmpty();
  }
};

struct FilesRequest {
  std::string Path;
  std::int64_t Max = 0;
  static void Describe(rec::Record<FilesRequest>& r) {
    r.Name("fsbrowse.FilesRequest");
    r.Field("Path", &FilesRequest::Path).Json("path");
    r.Field("Max", &FilesRequest::Max).Json("max");
  }
};

struct FilesResponse {
  std::string Path;
  std::vector<std::string> Files;
  bool Truncated = false;
  static void Describe(rec::Record<FilesResponse>& r) {
    r.Name("fsbrowse.FilesResponse");
    r.Field("Path", &FilesResponse::Path).Json("path");
    r.Field("Files", &FilesResponse::Files).Json("files");
    r.Field("Truncated", &FilesResponse::Truncated).Json("truncated");
  }
};

/// A browse path ("", "/", "~", "~/docs", "docs/../docs") as a clean path
/// relative to the root; "." is the root. Leading ".." elements stay (and
/// are refused when opened).
std::string CleanBrowseRel(std::string_view browse);
/// "/" for ".", else "/" + rel.
std::string BrowseDisplayPath(std::string_view rel);

struct ListFilesResult {
  std::string path;  // display form of the start directory
  std::vector<std::string> files;
  bool truncated = false;
};

/// Every file below `browse` (its parent when it names a file), honouring
/// .gitignore files from that directory down; ".git" directories are never
/// entered. At most `max` paths (below 1: kDefaultMaxFiles), sorted.
global::Result<ListFilesResult> ListFiles(const Root& root, std::string_view browse, int max);

/// The entries of one directory (the parent when `browse` names a file):
/// `filter` "files" or "dirs" keeps one kind; `extensions` filter files.
/// At most `max_entries` entries are read; `Truncated` says more were left.
global::Result<ListDirResponse> ListDir(const Root& root, std::string_view browse, std::string_view filter,
                                        const std::vector<std::string>& extensions,
                                        std::size_t max_entries = kMaxDirEntries);

/// True when `extensions` is empty or holds the name's extension (from the
/// last "." of its last element, compared without case).
bool MatchesExtension(std::string_view name, const std::vector<std::string>& extensions);

/// Where the picker is rooted: the setting's directory, or the picker's own
/// folder "filepicker" in the data directory (`own`; a user area handed out
/// whole, made 0700 when first needed) while the setting keeps the value it
/// was given at first (no administrator chose one) or names the data
/// directory or that folder.
struct PickerRoot {
  std::string path;
  bool own = false;
};
/// The root the settings and the data directory ask for now.
PickerRoot ChoosePickerRoot();

/// The picker: opens the root of ChoosePickerRoot (creating it; its own
/// folder only at the first request that needs it), reopens it when the
/// setting changes, and registers "/fsbrowse/list" and "/fsbrowse/files" on
/// `api` (the signed-in group mounted at /api). A value that cannot be
/// created or opened is logged at error level and leaves the picker without
/// a root (its routes answer "File system root not initialized") until the
/// setting names a usable directory. Fails when a route cannot be mounted.
global::Error RegisterRoutes(web::RouteGroup& api);

/// Only the two routes, over the root installed with SetPickerRoot.
global::Error AddRoutes(web::RouteGroup& api);

/// Installs `root` as the picker's root (tests; start-up uses RegisterRoutes).
void SetPickerRoot(std::shared_ptr<Root> root);

struct PickerState;
/// Installs a fresh picker (no root) for the owner's lifetime.
global::Installed<PickerState> InstallPickerState();

/// A path chosen in the picker as an absolute path inside its root; ".."
/// cannot climb above the root. Unchanged when no root is open.
std::string ResolveFullPath(std::string_view browse);

/// Opens `rel` (from ResolveFullPath's inputs) through the picker's root, so
/// a link inside that points outside is refused.
global::Result<files::UniqueFd> OpenInPicker(std::string_view browse, int flags);

}  // namespace fsbrowse
