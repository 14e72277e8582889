#include "files/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "files/openat2.hpp"
#include "global/format.hpp"

namespace files {

using global::Error;
using global::Errorf;
using global::Result;
using global::Sprintf;

const Error kErrOutsideRoot = Error::New("path escapes its root");

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error MakePathError(std::string_view op, std::string_view path, int code) {
  std::string reason = std::strerror(code);
  // Lower-case the first letter so the text reads like the rest of ours
  // ("open x: no such file or directory").
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::WithPayload(Sprintf("%s %s: %s", op, path, reason),
                            PathError{std::string(op), std::string(path), code});
}

int PathErrorCode(const Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr ? p->code : 0;
}

Result<UniqueFd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakePathError("open", path, errno);
  return UniqueFd(fd);
}

namespace {

Error Escapes(std::string_view path) {
  return Errorf("open %s: %w", path, kErrOutsideRoot);
}

// Splits a relative path into its components, resolving "." and ".."
// lexically. Returns false when a ".." would climb above the start.
bool SplitClean(std::string_view path, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp == "..") {
      if (out.empty()) return false;
      out.pop_back();
    } else if (!comp.empty() && comp != ".") {
      out.emplace_back(comp);
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

namespace internal {

Result<UniqueFd> OpenBeneathByWalk(int root_fd, std::string_view relative_path, int flags,
                                   mode_t mode) {
  if (!relative_path.empty() && relative_path.front() == '/') return Escapes(relative_path);
  std::vector<std::string> comps;
  // Symbolic links are refused below, so resolving ".." lexically matches
  // what the kernel would do.
  if (!SplitClean(relative_path, comps)) return Escapes(relative_path);
  if (comps.empty()) {
    int fd = ::openat(root_fd, ".", (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CLOEXEC);
    if (fd < 0) return MakePathError("open", relative_path, errno);
    return UniqueFd(fd);
  }
  UniqueFd dir;
  int cur = root_fd;
  for (std::size_t k = 0; k + 1 < comps.size(); ++k) {
    int fd = ::openat(cur, comps[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int code = errno;
      // ENOTDIR here usually means a symbolic link: refuse it as leaving
      // the confined walk.
      if (code == ELOOP || code == ENOTDIR) {
        struct stat st {};
        if (::fstatat(cur, comps[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return Escapes(relative_path);
        }
      }
      return MakePathError("open", relative_path, code);
    }
    dir.Reset(fd);
    cur = dir.Get();
  }
  int fd = ::openat(cur, comps.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP || code == ENOTDIR) {
      struct stat st {};
      if (::fstatat(cur, comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Escapes(relative_path);
      }
    }
    return MakePathError("open", relative_path, code);
  }
  return UniqueFd(fd);
}

}  // namespace internal

Result<UniqueFd> OpenBeneath(int root_fd, std::string_view relative_path, int flags, mode_t mode) {
  if (!relative_path.empty() && relative_path.front() == '/') return Escapes(relative_path);
  if (HaveOpenAt2()) {
    std::string path = relative_path.empty() ? std::string(".") : std::string(relative_path);
    int fd = OpenAt2(root_fd, path.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(fd);
    const int code = errno;
    if (code == EXDEV) return Escapes(relative_path);
    if (code != ENOSYS) return MakePathError("open", relative_path, code);
  }
  return internal::OpenBeneathByWalk(root_fd, relative_path, flags, mode);
}

Result<UniqueFd> MkdirAllBeneath(int root_fd, std::string_view relative_path, mode_t mode) {
  if (!relative_path.empty() && relative_path.front() == '/') return Escapes(relative_path);
  std::vector<std::string> comps;
  if (!SplitClean(relative_path, comps)) return Escapes(relative_path);
  Result<UniqueFd> parent = OpenBeneath(root_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!parent.ok()) return parent.error();
  std::string prefix;
  for (const std::string& comp : comps) {
    if (!prefix.empty()) prefix += '/';
    prefix += comp;
    Result<UniqueFd> next = OpenBeneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
    if (!next.ok()) {
      if (PathErrorCode(next.error()) != ENOENT) return next.error();
      // `parent` was itself opened beneath the root, and mkdirat never
      // follows a link in its last component.
      if (::mkdirat(parent->Get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
        return MakePathError("mkdir", prefix, errno);
      }
      next = OpenBeneath(root_fd, prefix, O_RDONLY | O_DIRECTORY);
      if (!next.ok()) return next.error();
    }
    parent = std::move(next);
  }
  return parent;
}

}  // namespace files
