#pragma once
// Opening paths that come from outside (archive entries, uploaded names,
// request parameters) below a root directory without ever leaving it.
//
// Lexical checks are not enough: a symbolic link already on disk, or one
// swapped in between the check and the open, can lead a clean-looking path
// outside. `OpenBeneath` lets the kernel resolve the path with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS); on kernels without
// openat2 it walks the path one component at a time with O_NOFOLLOW.
//
//   auto root = OpenDirectory(dest);
//   auto fd = OpenBeneath(root->Get(), "emoji/pack/a.png", O_RDONLY);

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "global/error.hpp"

namespace files {

/// A file descriptor owned by one object; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Error payload of failed system calls on paths: operation ("open",
/// "mkdir", ...), the path as given and the errno value. The error's text is
/// "op path: reason".
struct PathError {
  std::string op;
  std::string path;
  int code = 0;
};

/// An error "op path: reason" carrying a `PathError` payload.
global::Error MakePathError(std::string_view op, std::string_view path, int code);

/// The errno of the first `PathError` in the chain, or 0.
int PathErrorCode(const global::Error& err);

/// Sentinel wrapped by every refusal of a path that would leave its root:
/// "path escapes its root".
extern const global::Error kErrOutsideRoot;

/// Opens a directory given by a trusted path (a root for the calls below).
global::Result<UniqueFd> OpenDirectory(const std::string& path);

/// Opens `relative_path` beneath the directory `root_fd` with open(2)
/// `flags` (O_CLOEXEC is always added) and `mode` for O_CREAT.
/// Absolute paths, ".." steps that climb out, symbolic links that resolve
/// outside the root and magic links (/proc/self/fd/...) are refused with an
/// error wrapping `kErrOutsideRoot`. An empty path or "." opens the root
/// itself. Thread-safe.
global::Result<UniqueFd> OpenBeneath(int root_fd, std::string_view relative_path, int flags,
                             mode_t mode = 0);

/// Creates the directory `relative_path` and its missing parents beneath
/// `root_fd` with `mode`, every step confined as in `OpenBeneath`; an
/// existing directory is no error. Returns the opened directory.
global::Result<UniqueFd> MkdirAllBeneath(int root_fd, std::string_view relative_path, mode_t mode);

namespace internal {
/// The walk used when the kernel lacks openat2: every component is opened
/// with O_NOFOLLOW, so it refuses symbolic links altogether. Exposed for
/// tests.
global::Result<UniqueFd> OpenBeneathByWalk(int root_fd, std::string_view relative_path, int flags,
                                   mode_t mode);
}  // namespace internal

}  // namespace files
